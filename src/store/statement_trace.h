#pragma once
// One SQLite trace callback on a store's writer and on every reader its pool keeps, for measuring what the
// store's own operations run.

#include <memory>
#include <vector>

#include "util/error.h"

struct sqlite3;

namespace quorvane {

class Store;

class StatementTrace {
 public:
  // sqlite3_trace_v2's callback: (kind, context, P, X).
  using Callback = int (*)(unsigned, void*, void*, void*);
  // Sets `callback` for the trace kinds in `mask` on the writer and on every pooled reader, all held at once
  // (readers the pool lacks are opened and join it). A connection has one callback for all kinds, so pass every
  // kind wanted here. Reads that run while other threads hold readers may go untraced; drop before the store.
  static Result<std::unique_ptr<StatementTrace>> attach(Store& store, unsigned mask, Callback callback,
                                                        void* context);
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  // The traced connections, the writer first.
  const std::vector<sqlite3*>& connections() const { return connections_; }

 private:
  StatementTrace() = default;
  std::vector<sqlite3*> connections_;
};

}  // namespace quorvane
