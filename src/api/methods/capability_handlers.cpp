/*
 * Serves contribution details, shared-work search, status changes and the visibility check for
 * inspecting a tool. Each path first settles which economies count for the caller, then loads the
 * record and compares its economy with that list or with the caller's own. Agents are held to
 * connected economies, while the owner's lookups range over all of them. Reads share one pooled
 * connection per request where they can; the status change does its checks and its update in a
 * single write transaction.
 */
#include "api/methods/capability_handlers.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "capabilities/authorship/detail.h"
#include "capabilities/authorship/objects.h"
#include "capabilities/search/contribution_search.h"
#include "capabilities/search/contribution_status.h"
#include "capabilities/search/tool_versions.h"
#include "economy/records/economy.h"
#include "platform/paths.h"
#include "store/query.h"
#include "store/store.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {

namespace {

// Every economy, the owner's target first, so a path in the economy the owner works in wins.
Result<std::vector<std::string>> owner_path_economies(Store& store, const RequestContext& ctx, const Json& params) {
  std::vector<std::string> economies;
  // Having no target economy is normal for an owner who has named none, so "no_economy" just
  // leaves the front place empty. Any other error stops the lookup.
  if (auto target = resolve_target_economy(store, ctx, params)) economies.push_back(*target);
  else if (target.error().code != "no_economy") return fail(target.error());
  auto all = store.read_pooled([](Conn& c) { return query_json(c, "SELECT id FROM economies ORDER BY created_at, id"); });
  if (!all) return fail(all.error());
  for (const Json& row : *all) {
    std::string id = row["id"];
    // Skips the target, which is already in front. With target e2 and stored order e1, e2, e3 the
    // result is e2, e1, e3, so a path present in both e1 and e2 resolves to e2.
    if (std::ranges::find(economies, id) == economies.end()) economies.push_back(std::move(id));
  }
  return economies;
}

// Where the current version's content lies when it is one file (a stored object, or an imported file at the
// contribution's path): what the owner's page opens through /file. Null for a memory entry or a folder.
Json current_file(const Json& detail) {
  const std::string current = member_text(detail, "current_version").value_or("");
  for (const Json& version : detail.value("versions", Json::array())) {
    // A version without an id never equals the current one, since an empty optional differs from
    // any string.
    if (member_text(version, "id") != current) continue;
    const std::string ref = member_text(version, "content_ref").value_or("");
    // The prefix "object:" is 7 characters long, so substr(7) leaves the bare name. It must pass
    // is_object_name before it is turned into a path, so arbitrary text after the prefix does not
    // become a file location.
    if (ref.starts_with("object:") && is_object_name(std::string_view(ref).substr(7)))
      return object_path(std::string_view(ref).substr(7));
    const std::string path = member_text(detail, "path").value_or("");
    const std::string economy = member_text(detail, "economy_id").value_or("");
    // An imported file is located by the contribution's own path under its economy's folder; if
    // either part is missing, the answer stays null instead of pointing at a folder.
    if (ref.starts_with("hash:") && !path.empty() && !economy.empty()) return path_join(economy_dir(economy), path);
  }
  return nullptr;
}

}  // namespace

Result<Json> contribution_get(Store& store, const RequestContext& ctx, const Json& params) {
  auto reference = required_param(params, "id");
  if (!reference) return fail(reference.error());
  const AgentCaller* agent = ctx.agent();
  std::vector<std::string> path_economies;
  if (!agent) {
    // Done before the read below opens, because this helper makes pooled reads of its own.
    auto economies = owner_path_economies(store, ctx, params);
    if (!economies) return fail(economies.error());
    path_economies = std::move(*economies);
  }
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    if (agent) {
      // For an agent the list has two uses: it resolves path references, and it is the list the
      // found contribution is checked against.
      auto visible = visible_economies(c, agent->economy_id, "connected");
      if (!visible) return fail(visible.error());
      path_economies = std::move(*visible);
    }
    auto detail = get_contribution(c, *reference, path_economies);
    if (!detail) return fail(detail.error());
    // The check is on the record that was found, not on the reference, so knowing a contribution's
    // id is not enough to read it from an unconnected economy. The owner is exempt.
    if (agent && !economy_in_list(path_economies, *detail))
      return fail("forbidden", "that contribution is not shared with this economy");
    // Agents read shared work through quorvane_artifact_read; no path of the data folder reaches them.
    if (!agent) (*detail)["file"] = current_file(*detail);
    return detail;
  });
}

Result<Json> contributions_search(Store& store, const std::string& economy_id, const Json& params) {
  std::string scope = param_str(params, "scope").value_or("connected");
  // A missing query becomes empty text, while a missing kind or category stays an empty optional,
  // so the search can tell "no filter" from a value.
  std::string query = member_text(params, "query").value_or("");
  std::optional<std::string> kind = member_text(params, "kind");
  std::optional<std::string> category = member_text(params, "category");
  // An absent limit gives 10, 0 or a negative number gives 1, and 500 gives 50.
  int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(10), 1, 50);
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto visible = visible_economies(c, economy_id, scope);
    if (!visible) return fail(visible.error());
    auto hits = search_contributions(c, *visible, query, kind, category, limit);
    if (!hits) return fail(hits.error());
    return Json{{"results", std::move(*hits)}, {"note", kSharedWorkNote}};
  });
}

Result<Json> contribution_status(Store& store, const RequestContext& ctx, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    // The running turn, the record's economy and the authorship are checked in the transaction
    // that makes the change, so they hold for the state being changed.
    if (auto running = require_running_turn(c, ctx); !running) return fail(running.error());
    auto id = required_param(params, "contribution_id");
    if (!id) return fail(id.error());
    auto record = record_economy_id(c, "contributions", *id);
    if (!record) return fail(record.error());
    // Comes before the authorship test: being an author does not help when the contribution
    // belongs to another economy.
    if (auto same = check_record_economy(ctx, *record); !same) return fail(same.error());
    const AgentCaller* agent = ctx.agent();
    if (agent) {
      // Authorship of any version of the contribution is enough, not just of the current one. The
      // query yields 1 or 0.
      auto author = query_count(c,
                                "SELECT COUNT(*)>0 FROM version_authors va JOIN versions v ON v.id=va.version_id "
                                "WHERE v.contribution_id=?1 AND va.agent_id=?2",
                                {*id, agent->agent_id});
      // A failed authorship query counts as "not an author", so an error leads to refusal. The
      // harness passes regardless of the query.
      if ((!author || *author == 0) && !ctx.is_harness())
        return fail("forbidden",
                    "only its authors or the harness can change a contribution's status; post evidence on the board "
                    "instead");
    }
    // Read after the permission checks, so a caller without rights is told that first, whatever
    // the status parameter holds.
    auto status = required_param(params, "status");
    if (!status) return fail(status.error());
    std::string note = member_text(params, "note").value_or("");
    // The agent id is passed on as the one who made the change; an owner's change carries none.
    return set_contribution_status(c, *id, *status,
                                   agent ? std::optional<std::string>(agent->agent_id) : std::nullopt, note);
  });
}

Result<void> check_inspect_visibility(Store& store, const RequestContext& ctx, const Json& params) {
  const AgentCaller* agent = ctx.agent();
  if (!agent) return {};
  auto tool_id = required_param(params, "tool_id");
  if (!tool_id) return fail(tool_id.error());
  // The version must exist before its economy can be compared. Without a `version_id` the loader
  // receives an empty optional and picks the version itself.
  auto row = load_tool_version(store, *tool_id, param_str(params, "version_id"));
  if (!row) return fail(row.error());
  auto visible = connected_economies(store, agent->economy_id);
  if (!visible) return fail(visible.error());
  if (!economy_in_list(*visible, *row))
    return fail("forbidden", "Tool is outside this economy's explicitly connected shared work");
  return {};
}

}  // namespace quorvane
