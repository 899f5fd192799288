#pragma once
// A nested unit of work inside the caller's write transaction: when the step fails, only its own
// writes are undone and the transaction goes on.

#include <type_traits>

#include "store/conn.h"

namespace quorvane {

Result<void> savepoint_begin(Conn& c);
Result<void> savepoint_release(Conn& c);
void savepoint_rollback(Conn& c);

template <class F>
auto with_savepoint(Conn& c, F&& step) -> std::invoke_result_t<F, Conn&> {
  using R = std::invoke_result_t<F, Conn&>;
  if (auto b = savepoint_begin(c); !b) return R(std::unexpect, b.error());
  R outcome = step(c);
  if (!outcome) {
    savepoint_rollback(c);
    return outcome;
  }
  if (auto r = savepoint_release(c); !r) {
    savepoint_rollback(c);
    return R(std::unexpect, r.error());
  }
  return outcome;
}

}  // namespace quorvane
