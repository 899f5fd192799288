#pragma once
// Read-only views of what agents actually did (their tool receipts and events) and of which workers
// fit a need.

#include <string>
#include <vector>

#include "store/conn.h"

namespace quorvane {

inline constexpr std::string_view kActivityNote =
    "Executed tool-call attempts only: operational facts, not private reasoning.";
inline constexpr std::string_view kPeersHint =
    "Often the useful answer is an existing tool: invoke it directly instead of waking its author.";

// A page of the economies' non-system receipts, newest first, with filters and a cursor.
Result<Json> list_activity(Conn& c, const std::vector<std::string>& economies, const Json& params);

// {"receipt": row} for a receipt id, else {"event": row} when the id is an event's sequence number.
Result<Json> read_activity(Conn& c, const std::vector<std::string>& economies, const std::string& id);

// The workers that fit the need or area, best first, with the shared work already found for it.
Result<Json> find_peers(Conn& c, const std::vector<std::string>& economies, const Json& params);

}  // namespace quorvane
