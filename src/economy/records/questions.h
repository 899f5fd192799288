#pragma once
// Questions to the user, shown as chat messages in the conversation that should carry them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// Stores an open question and posts it into the asking agent's job conversation, else the
// economy's harness conversation; tells the job when there is one. Returns the question id. The text is
// the system's own; what the asking agent wrote travels apart as `agent_words`, with the agent's name.
Result<std::string> raise_question(Conn& c, std::string_view economy_id, const std::optional<std::string>& agent_id,
                                   std::string_view kind, std::string_view text, const Json& options,
                                   const std::optional<std::string>& ref,
                                   const std::optional<std::string>& agent_words = std::nullopt);
// Open questions oldest first, or the latest 100 in any state newest first; each with its agent's name as
// `agent_name` (null when the agent has no row).
Result<std::vector<Json>> list_questions(Conn& c, std::string_view economy_id, bool open_only);

}  // namespace quorvane
