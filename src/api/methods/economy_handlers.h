#pragma once
// Handlers of the economy lifecycle: listing, creation, selection, renaming, pause and resume, stop,
// and workspace sharing between economies.

#include <string>
#include <string_view>
#include <vector>

#include "api/methods/context.h"
#include "economy/records/economy.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// Every economy, most recently updated first, with its counts of workers, running agents, open goals
// and contributions.
Result<std::vector<Json>> list_economies(Conn& c);
Result<Json> economy_list(Store& store);
// Creates the economy and, when it has an outcome and `start` is not false, sends the outcome to its
// harness through a nested chat.send. {economy, started?}
Result<Json> economy_create(Store& store, const RequestContext& ctx, const Json& params);
Result<Json> economy_select(Store& store, const RequestContext& ctx, const Json& params);
Result<Json> economy_rename(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);
// "paused" or "active"; a resume also lifts the review stop and makes paused reviews due now.
Result<Json> economy_set_status(Store& store, const RequestContext& ctx, const std::string& economy_id,
                                std::string_view status);
// Pauses the economy, cancels its live work in one transaction, then kills its processes; cleanup
// failures after the commit are reported in the reply, never as the call's error.
Result<Json> economy_stop(Store& store, const RequestContext& ctx, const std::string& economy_id);
// `economy.share` or `economy.unshare` with the economy named by `with`.
Result<Json> economy_share(Store& store, const RequestContext& ctx, const std::string& economy_id,
                           std::string_view method, const Json& params);

// Whether the `economy` parameter (or, without one, the selected or newest economy) resolves; only a
// failure to read is an error.
Result<bool> chat_economy_exists(Store& store, const Json& params);

}  // namespace quorvane
