#pragma once
// What became of an invocation, answered from what is durable; never runs or changes anything.

#include <optional>
#include <string>

#include "store/conn.h"

namespace quorvane {

// The durable invocation's answer, the receipt's stored result, its status, or the note that nothing
// was recorded; both lookups stay inside the economy, and a receipt id selects alone.
Result<Json> get_tool_result(Conn& c, const std::string& economy_id, const std::optional<std::string>& request_id,
                             const std::optional<std::string>& receipt_id);

}  // namespace quorvane
