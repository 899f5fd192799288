#include "store/statement_trace.h"

#include <sqlite3.h>

#include <functional>

#include "store/store.h"

namespace quorvane {

namespace {

AppError trace_error(sqlite3* db) {
  return AppError{"storage", std::string("statement trace: ") + sqlite3_errmsg(db)};
}

}  // namespace

Result<std::unique_ptr<StatementTrace>> StatementTrace::attach(Store& store, unsigned mask, Callback callback,
                                                               void* context) {
  std::unique_ptr<StatementTrace> trace(new StatementTrace());
  auto attach_to = [&](Conn& c) -> Result<void> {
    if (sqlite3_trace_v2(c.raw(), mask, callback, context) != SQLITE_OK) return fail(trace_error(c.raw()));
    trace->connections_.push_back(c.raw());
    return {};
  };
  if (auto r = store.write_transaction(attach_to); !r) return fail(r.error());
  // Each nested read holds its reader, so the next one takes a different one: every idle reader, and new ones
  // up to the pool's size, all go back to the pool at the end.
  std::function<Result<void>(size_t)> hold = [&](size_t held) -> Result<void> {
    if (held >= Store::kPooledReaders && store.idle_readers() == 0) return {};
    return store.read_pooled([&](Conn& c) -> Result<void> {
      if (auto r = attach_to(c); !r) return r;
      return hold(held + 1);
    });
  };
  if (auto r = hold(0); !r) return fail(r.error());
  return trace;
}

StatementTrace::~StatementTrace() {
  for (sqlite3* db : connections_) sqlite3_trace_v2(db, 0, nullptr, nullptr);
}

}  // namespace quorvane
