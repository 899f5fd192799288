#pragma once
// An agent's working life as recorded facts, and the retirement of a worker that freezes it into the
// agent row and into shared memory.

#include <string_view>

#include "store/conn.h"

namespace quorvane {

inline constexpr std::string_view kRetiredNote =
    "Work, authorship, balance and pending rewards are preserved; reuse income continues.";

// {agent, direction, contributions, income_by_kind, failed_approaches, unresolved_opportunities, areas,
// recent_turn_results, note}; "not_found" "agent <id> does not exist" without a row. Only reads.
Result<Json> agent_memory_profile(Conn& c, std::string_view agent_id);

// Inside the caller's write transaction: a worker wants no turn, is retired with the reason and leaves
// a "life" memory entry; its ledger is untouched. Non-workers: "system_agent", nothing changed.
// Answers {agent, status, life_record, note}.
Result<Json> retire_agent_with_life_record(Conn& c, std::string_view agent_id, std::string_view reason);

}  // namespace quorvane
