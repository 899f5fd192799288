#pragma once
// Recording one entry of an economy's shared memory, which is also a contribution of kind "memory".

#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

inline constexpr std::string_view kMemoryRecordedNote =
    "Shared with every agent in this economy. Authorship recorded automatically.";

// Inside the caller's write transaction: one new entry (no key, so every call makes one) with its
// contribution at "memory/<id>", search row, relations, supersession and memory.recorded event.
// params: `kind`, `title`, `body`, `status`, `refs`, `areas`, `observed_at`, `turn_id`, `supersedes`.
// Answers {memory_id, contribution_id, kind, status, note}.
Result<Json> record_memory(Conn& c, std::string_view economy_id, const std::optional<std::string>& agent_id,
                           const Json& params);

// The status a contribution of a memory entry takes from the entry's stored status.
std::string_view memory_contribution_status(std::string_view entry_status);
// The text an entry's contribution version hashes: the title, a line feed, the body.
std::string memory_content(std::string_view title, std::string_view body);

}  // namespace quorvane
