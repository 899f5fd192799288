#include "support/store_fixture.h"

#include <sqlite3.h>

namespace quorvane::testing {

StoreTest::StoreTest() {
  auto opened = open_store(home.file("quorvane.db"));
  if (!opened) throw std::runtime_error("open_store failed: " + opened.error().text());
  store = std::move(*opened);
}

ScopedReadDenial::ScopedReadDenial(Conn& c, std::string table, std::string column)
    : conn_(c), table_(std::move(table)), column_(std::move(column)) {
  sqlite3_set_authorizer(conn_.raw(), &ScopedReadDenial::check, this);
}

ScopedReadDenial::~ScopedReadDenial() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }

int ScopedReadDenial::check(void* self, int action, const char* a, const char* b, const char*, const char*) {
  auto* d = static_cast<ScopedReadDenial*>(self);
  if (action == SQLITE_READ && a && b && d->table_ == a && d->column_ == b) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace quorvane::testing
