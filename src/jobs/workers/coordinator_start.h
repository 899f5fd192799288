#pragma once
// The start of an agent job: its coordinator, goal and conversation on first start, the job running
// on the validated context, and the coordinator's first turn of the generation.

#include <cstdint>
#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

inline constexpr std::string_view kCoordinatorPromptHead = "Execute this finite exact job. Objective: ";
inline constexpr std::string_view kCoordinatorPromptTail =
    ". Read the job context and inspect existing reusable capabilities. Coordinate workers internally, verify useful "
    "outputs and deliver a structured result with quorvane_job_deliver. Do not operate unrelated jobs or old economy "
    "agents.";

// In one write transaction of its own; "context_revision" when the job's context moved past `revision`.
Result<void> start_agent_job(Store& store, const std::string& job_id, int64_t generation, int64_t revision,
                             const Json& validation);

}  // namespace quorvane
