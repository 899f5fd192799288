#pragma once
// The bound on authority questions an agent keeps open: each spend or deletion outside the user's
// authority asks the user once, and an agent may have only a few such questions waiting.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

class Conn;

// The refusal text when the agent already has the bound (limits.max_open_questions_per_agent) of open
// authority questions; none while another may be asked.
Result<std::optional<std::string>> authority_question_refusal(Conn& c, const std::string& agent_id);

}  // namespace quorvane
