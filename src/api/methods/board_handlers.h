#pragma once
// Handlers of the board, inbox, follows, request threads, peer directory and activity methods: each
// scopes the call (economy, actor, turn, visible economies) and hands the parameters to the comms
// services.

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `board.post`: one write transaction behind the running-turn check.
Result<Json> board_post(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);
// `board.list` over the economies of `scope` (default "connected").
Result<Json> board_list(Store& store, const std::string& economy_id, const Json& params);
// `thread.read` over the connected economies.
Result<Json> thread_read(Store& store, const std::string& economy_id, const Json& params);
// `quorvane_messages_inbox`, `quorvane_messages_acknowledge` and `quorvane_messages_follow`: the calling
// agent's own rows.
Result<Json> agent_messages(Store& store, const RequestContext& ctx, std::string_view method, const Json& params);
Result<Json> request_update(Store& store, const RequestContext& ctx, const std::string& economy_id,
                            const Json& params);
Result<Json> peers_find(Store& store, const std::string& economy_id, const Json& params);
// `activity.list` over the economies of `scope` (default "economy").
Result<Json> activity_list(Store& store, const std::string& economy_id, const Json& params);
Result<Json> activity_read(Store& store, const std::string& economy_id, const Json& params);

}  // namespace quorvane
