#pragma once
// How a turn relates to its job: the job's coordinator, the turn's exact binding, and whether a
// mutation by the turn stays inside its job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

class Store;

// The coordinator agent of the turn's job; none for a turn without a job or a job without one.
Result<std::optional<std::string>> turn_job_coordinator(Conn& c, const std::string& turn_id);

// The job's binding as the turn sees it: its job, generation, effective context revision, files,
// capability references and economy folder. None for a turn without a job; "not_found" for an unknown
// turn or job.
Result<std::optional<Json>> turn_job_binding_view(Conn& c, const std::string& turn_id);
// turn_job_binding_view on a pooled read-only connection.
Result<std::optional<Json>> read_turn_job_binding_view(Store& store, const std::string& turn_id);
// Inside the caller's write transaction: ties a new tool receipt to the live generation of its job, once;
// "job_cancelled" when that generation no longer admits receipts, "job_binding_conflict" when the receipt
// is not the job's own or is bound elsewhere.
Result<void> bind_receipt_to_job(Conn& c, const std::string& job_id, int64_t generation,
                                 const std::string& receipt_id);

// The target row (goals, turns, agents, reports or conversations) must belong to the acting turn's
// job, two rows without a job counting as the same job; else "job_scope".
Result<void> check_job_scope(Conn& c, const std::string& turn_id, std::string_view table, const std::string& row_id);
// Binds the agent to the turn's job, which must still be live; nothing for a turn without a job.
Result<void> bind_agent_to_turn_job(Conn& c, const std::string& turn_id, const std::string& agent_id);

}  // namespace quorvane
