/*
 * Publishes a path from an agent's workspace as a shared version in two phases. The caller, the
 * workspace, the path and its source are settled first, and the source is staged outside the
 * database transaction. A write transaction then places and records the staged copy. Each step
 * returns its error at once, so a refused path stages nothing.
 */
#include "api/methods/publish_handler.h"

#include <nlohmann/json.hpp>

#include "api/methods/agent_lookup.h"
#include "api/methods/checks.h"
#include "store/store.h"
#include "tools/versions/publication_source.h"
#include "tools/versions/publish.h"
#include "util/params.h"

namespace quorvane {

Result<Json> tools_publish(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params) {
  const AgentCaller* agent = ctx.agent();
  if (!agent) return fail(invalid_error("agents publish from their workspace; the user can use `quorvane tools publish`"));
  auto workspace = agent_workspace_path(store, agent->agent_id);
  if (!workspace) return fail(workspace.error());
  auto path = required_param(params, "path");
  if (!path) return fail(path.error());
  auto source = resolve_publication_source(store, agent->turn_id, economy_id, *workspace, *path);
  if (!source) return fail(source.error());
  PublishRequest request{source->path, source->root, economy_id, agent->agent_id, params, agent->turn_id};
  // Reading, hashing and copying happen before the transaction, which only places the copy and records it.
  auto staged = stage_publication(store, request);
  if (!staged) return fail(staged.error());
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    // The turn can end while staging runs, so it is checked in the same transaction that records
    // the version.
    if (auto running = require_running_turn(c, ctx); !running) return fail(running.error());
    return publish_tool(c, request, *staged);
  });
}

}  // namespace quorvane
