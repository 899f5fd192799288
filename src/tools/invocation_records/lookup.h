#pragma once
// Finding a durable invocation's answer, and whether its worker runs in this process.

#include <optional>
#include <string>

#include "store/conn.h"

namespace quorvane {

// The answer of the economy's invocation with the receipt id, or without one the request id; none
// when no row matches.
Result<std::optional<Json>> find_legacy_invocation_answer(Conn& c, const std::string& economy_id,
                                                          const std::optional<std::string>& request_id,
                                                          const std::optional<std::string>& receipt_id);

bool legacy_invocation_in_flight(const std::string& id);

}  // namespace quorvane
