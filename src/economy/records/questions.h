#pragma once
// Questions to the user, shown as chat messages in the conversation that should carry them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// Stores an open question and posts it into the asking agent's job conversation, else the
// economy's harness conversation; tells the job when there is one. Returns the question id.
Result<std::string> raise_question(Conn& c, std::string_view economy_id, const std::optional<std::string>& agent_id,
                                   std::string_view kind, std::string_view text, const Json& options,
                                   const std::optional<std::string>& ref);
// Open questions oldest first, or the latest 100 in any state newest first.
Result<std::vector<Json>> list_questions(Conn& c, std::string_view economy_id, bool open_only);

}  // namespace quorvane
