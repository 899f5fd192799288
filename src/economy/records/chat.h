#pragma once
// Conversations of an economy and their chat messages, idempotent by request id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

Result<std::string> create_conversation(Conn& c, std::string_view economy_id, const std::optional<std::string>& agent_id,
                                        std::string_view title, std::string_view origin);
// The economy's most recently used conversation without an agent, created ("Harness") when there is none.
Result<std::string> ensure_harness_conversation(Conn& c, std::string_view economy_id);
// As ensure_harness_conversation without creating one; a failed read gives none.
std::optional<std::string> latest_economy_conversation(Conn& c, std::string_view economy_id);
// Appends a message and announces it. A request id already used returns the stored row unchanged,
// whatever else differs.
Result<Json> post_chat_message(Conn& c, std::string_view conversation_id, std::string_view role, std::string_view body,
                               const Json& data, const std::optional<std::string>& request_id);
// One page of messages older than the cursor (time, then id), returned oldest first, with the
// cursor of the next older page.
Result<Json> chat_page(Conn& c, std::string_view conversation_id, std::optional<int64_t> before,
                       const std::optional<std::string>& before_id, int64_t limit);

}  // namespace quorvane
