/*
 * Gives a test its own store, reads rows and events back from it, seeds an economy and makes
 * chosen reads fail. Reads go through pooled readers and throw on an error, while seeding returns
 * its error so that the caller's transaction can pass it on.
 */
#include "support/store_fixture.h"

#include <sqlite3.h>

#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "store/events.h"

namespace quorvane::testing {

StoreTest::StoreTest() {
  // The home member is declared before the store, so the folder exists by now and outlives the
  // store on destruction.
  auto opened = open_store(home.file("quorvane.db"));
  if (!opened) throw std::runtime_error("open_store failed: " + opened.error().text());
  store = std::move(*opened);
}

std::vector<Json> StoreTest::rows(std::string_view sql, const SqlParams& params,
                                  std::span<const std::string_view> json_columns) {
  auto r = read([&](Conn& c) { return query_json(c, sql, params, json_columns); });
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

std::vector<Json> StoreTest::events(std::vector<std::string> kinds) {
  EventFilter filter;
  filter.kinds = std::move(kinds);
  auto r = read([&](Conn& c) { return query_events(c, filter); });
  if (!r) throw std::runtime_error(r.error().text());
  return *r;
}

Result<TestEconomy> create_test_economy(Conn& c, std::string_view name, std::string_view outcome) {
  auto eco = create_economy(c, name, outcome);
  if (!eco) return fail(eco.error());
  TestEconomy made{(*eco)["id"].get<std::string>(), (*eco)["conversation_id"].get<std::string>(), ""};
  auto harness = agent_id_by_role(c, made.id, "harness");
  if (!harness) return fail(harness.error());
  made.harness = *harness;
  return made;
}

ScopedReadDenial::ScopedReadDenial(Conn& c, std::string table, std::string column)
    : conn_(c), table_(std::move(table)), column_(std::move(column)) {
  // A connection has a single authorizer, so this replaces one set earlier and the destructor
  // leaves none; keep one denial per connection at a time. SQLite holds a pointer to this object
  // until then.
  sqlite3_set_authorizer(conn_.raw(), &ScopedReadDenial::check, this);
}

ScopedReadDenial::~ScopedReadDenial() { sqlite3_set_authorizer(conn_.raw(), nullptr, nullptr); }

int ScopedReadDenial::check(void* self, int action, const char* a, const char* b, const char*, const char*) {
  auto* d = static_cast<ScopedReadDenial*>(self);
  if (action == SQLITE_READ && a && b && d->table_ == a && d->column_ == b) return SQLITE_DENY;
  // For a function SQLite passes the name in the second argument, and function names ignore case,
  // unlike the exact table and column comparison above.
  if (action == SQLITE_FUNCTION && d->table_.empty() && b && sqlite3_stricmp(d->column_.c_str(), b) == 0)
    return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace quorvane::testing
