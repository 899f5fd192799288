#pragma once
// The job-centred section of a job-bound turn's prompt.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

class Conn;

// None for a turn without a job; otherwise the section text, ending with a line feed. Only reads.
Result<std::optional<std::string>> job_turn_prompt_section(Conn& c, const std::string& turn_id);

}  // namespace quorvane
