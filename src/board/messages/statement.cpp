/*
 * Clamps page sizes: with `most` 100, a limit of 0 becomes 1 and 500 becomes 100.
 */
#include "board/messages/statement.h"

#include <algorithm>

#include "util/params.h"

namespace quorvane {

int64_t page_limit(const Json& params, int64_t fallback, int64_t most) {
  return std::clamp<int64_t>(param_i64(params, "limit").value_or(fallback), 1, most);
}

}  // namespace quorvane
