#pragma once
// Goals through the API: listing, creation and updates by the user or the harness, the revision
// history, and a worker's progress report on its own goal.

#include <string>
#include <string_view>

#include "api/methods/context.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// The economy's goals with `agents` and `completed_turns`: open, ongoing, intermediate, blocked, then
// the rest, each by creation.
Result<Json> goal_listing(Conn& c, std::string_view economy_id);
Result<Json> goals_list(Store& store, const std::string& economy_id);
// `goal.create`: {id, reward, status}; an agent may hang goals only under goals of its economy and job.
Result<Json> goal_create(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params);
// `goal.update`: a new revision from the parameters; closing a goal as done pays its reward once.
Result<Json> goal_update(Store& store, const RequestContext& ctx, const Json& params);
// `goal.history`: the goal's revisions, first first.
Result<Json> goal_history(Store& store, const Json& params);
// `quorvane_goal_progress`: records the report; blocked, claim_done and need_decision wake the harness
// while the goal is still open.
Result<Json> goal_progress(Store& store, const RequestContext& ctx, const std::string& status,
                           const std::string& evidence);

}  // namespace quorvane
