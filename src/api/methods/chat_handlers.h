#pragma once
// Handlers of the user's conversations with an economy: sending a message (which queues the answering
// agent's turn), opening a conversation, and reading conversations back.

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `chat.send` and `quorvane_ask`: stores the user's message once per request id and queues the turn
// of the agent that answers in the conversation; without any economy, one is created from the text.
// `quorvane_ask` then waits for that turn.
Result<Json> chat_send(Store& store, const RequestContext& ctx, std::string_view method, const Json& params);
// A conversation with the named agent of this economy ("Direct: <name>"), else an agent-less one.
Result<Json> chat_new(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);
// One page of a conversation of this economy, oldest first, with the cursor of the next older page.
Result<Json> chat_page_view(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);
// The economy's conversations, most recently updated first, each with its newest message's body.
Result<Json> chat_conversations(Store& store, const std::string& economy_id);

}  // namespace quorvane
