/*
 * Creates, lists, selects, renames, pauses, resumes and shares economies. Each change runs in a
 * write transaction that first checks that an agent caller's turn is still live, then updates the
 * rows and, for status and sharing, emits an event on the same connection. Creating an economy can
 * also start it: once the create transaction is over, the outcome text is routed as a chat.send
 * call. Names are resolved to ids before anything is stored, so settings and events hold ids.
 */
#include "api/methods/economy_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/methods/authorize.h"
#include "api/methods/checks.h"
#include "api/methods/methods.h"
#include "economy/records/economy.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr std::string_view kPausedNote =
    "Worker execution and automatic follow-ups are paused. The harness can still answer your messages. Running "
    "turns finish; use stop to cancel them.";
constexpr std::string_view kResumedNote = "Worker scheduling resumed.";
constexpr std::string_view kSharingNote =
    "Sharing between workspaces is controlled only by you; agents cannot change it.";

// True only for an explicit boolean false. An absent value, null, 0 or the text "false" all answer
// false here, which keeps the options tested with it, `start` and `both_ways`, on by default.
bool is_false(const Json& params, const char* name) {
  if (!params.is_object()) return false;
  auto it = params.find(name);
  return it != params.end() && it->is_boolean() && !it->get<bool>();
}

// Shares are stored between workspaces, so an economy id has to be mapped to its workspace first.
// A missing economy is an error here, not an empty id.
Result<std::string> workspace_of(Conn& c, const std::string& economy_id) {
  auto workspace = query_text(c, "SELECT workspace_id FROM economies WHERE id=?1", {economy_id});
  if (!workspace) return fail(workspace.error());
  if (!*workspace) return fail(not_found_error("economy", economy_id));
  return **workspace;
}

}  // namespace

// SUM over no rows and a missing totals row both give null, hence the COALESCE to 0; COUNT already
// gives 0 by itself.
Result<std::vector<Json>> list_economies(Conn& c) {
  return query_json(c,
                    "SELECT e.*,"
                    " COALESCE((SELECT SUM(n) FROM agent_counts k WHERE k.economy_id=e.id AND k.role='worker'),0) AS workers,"
                    " (SELECT COUNT(*) FROM agents a WHERE a.economy_id=e.id AND a.status='running') AS running,"
                    " (SELECT COUNT(*) FROM goals g WHERE g.economy_id=e.id AND g.status IN ('open','ongoing'))"
                    " AS open_goals,"
                    " COALESCE((SELECT contributions FROM economy_totals t WHERE t.economy_id=e.id),0) AS contributions"
                    " FROM economies e ORDER BY e.updated_at DESC");
}

Result<Json> economy_list(Store& store) {
  auto rows = store.read_pooled([](Conn& c) { return list_economies(c); });
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

Result<Json> economy_create(Store& store, const RequestContext& ctx, const Json& params) {
  // `outcome` wins over `text`, and with neither the outcome is empty. For example, {"text": "Sell
  // tea"} creates an economy with the outcome "Sell tea", named by economy_name_from_message
  // unless `name` is given, and then sends "Sell tea" as its first message.
  std::string outcome = param_string(params, "outcome").value_or(param_string(params, "text").value_or(""));
  std::string name = param_string(params, "name").value_or(economy_name_from_message(outcome));
  auto created = store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    return create_economy(c, name, outcome);
  });
  if (!created) return fail(created.error());
  Json reply = {{"economy", *created}};
  // Without an outcome there is nothing to send, so the economy is created but not started,
  // whatever `start` says.
  if (outcome.empty() || is_false(params, "start")) return reply;

  const Json& id = (*created)["id"];
  Json attachments = params.is_object() && params.contains("attachments") ? params["attachments"] : Json::array();
  Json send = {{"economy", id.is_string() ? id : Json("")}, {"text", outcome}, {"attachments", std::move(attachments)}};
  // Runs after the create transaction has returned, so an error from the send is what the caller
  // sees although the economy was already created. The send goes through the same authorization as
  // a direct chat.send call.
  auto started = authorize_and_route(store, ctx, "chat.send", send);
  if (!started) return fail(started.error());
  reply["started"] = std::move(*started);
  return reply;
}

Result<Json> economy_select(Store& store, const RequestContext& ctx, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto named = text_param(params, "economy");
    if (!named) return fail(named.error());
    // Resolving inside the write transaction means the id is looked up and stored on the same
    // connection. With no `economy` parameter, the economy that resolve_economy falls back to
    // becomes the stored selection.
    auto id = resolve_economy(c, *named);
    if (!id) return fail(id.error());
    if (auto stored = set_setting(c, "selected_economy", Json(*id)); !stored) return fail(stored.error());
    return Json{{"selected", *id}};
  });
}

Result<Json> economy_rename(Store& store, const RequestContext& ctx, const std::string& economy_id,
                            const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto name = required_param(params, "name");
    if (!name) return fail(name.error());
    // Moving updated_at also brings a renamed economy to the front of list_economies, which sorts
    // by it.
    auto changed = execute(c, "UPDATE economies SET name=?1, updated_at=?2 WHERE id=?3", {*name, now_ms(), economy_id});
    if (!changed) return fail(changed.error());
    if (*changed == 0) return fail(not_found_error("economy", economy_id));
    return Json{{"renamed", economy_id}};
  });
}

Result<Json> economy_set_status(Store& store, const RequestContext& ctx, const std::string& economy_id,
                                std::string_view status) {
  // Any status other than "active" is treated as a pause: it skips the review step below and
  // answers with the paused note.
  const bool resume = status == "active";
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    int64_t now = now_ms();
    auto changed = execute(c, "UPDATE economies SET status=?1, updated_at=?2 WHERE id=?3", {status, now, economy_id});
    if (!changed) return fail(changed.error());
    // Stops an unknown economy before its settings, reviews or events are touched.
    if (*changed == 0) return fail(not_found_error("economy", economy_id));
    if (resume) {
      if (auto r = set_setting(c, system_reviews_stopped_key(economy_id), Json(false)); !r) return fail(r.error());
      // Paused reviews go back to pending with the current time as their next attempt, so they do
      // not wait for an older schedule. Reviews in any other status are left alone.
      auto due = execute(c,
                         "UPDATE reviews SET status='pending',next_attempt_at=?1 WHERE economy_id=?2 AND "
                         "status='paused'",
                         {now, economy_id});
      if (!due) return fail(due.error());
    }
    auto event = emit_event(c, economy_id, "economy.status", std::nullopt, economy_id, Json{{"status", status}});
    if (!event) return fail(event.error());
    return Json{{"economy", economy_id}, {"status", status}, {"note", resume ? kResumedNote : kPausedNote}};
  });
}

Result<Json> economy_share(Store& store, const RequestContext& ctx, const std::string& economy_id,
                           std::string_view method, const Json& params) {
  auto with_text = required_param(params, "with");
  if (!with_text) return fail(with_text.error());
  // The other economy may be named by id or name, so the self-share test compares resolved ids;
  // comparing the raw text would miss an economy given by its own name. This read ends before the
  // write transaction, and workspace_of looks both economies up again there.
  auto other = store.read_pooled([&](Conn& c) { return resolve_economy(c, *with_text); });
  if (!other) return fail(other.error());
  if (*other == economy_id) return fail("invalid", "an economy cannot be shared with itself");
  const bool share = method == "economy.share";
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto mine = workspace_of(c, economy_id);
    if (!mine) return fail(mine.error());
    auto theirs = workspace_of(c, *other);
    if (!theirs) return fail(theirs.error());
    if (share) {
      constexpr std::string_view insert =
          "INSERT OR IGNORE INTO workspace_shares(from_ws,to_ws,created_at) VALUES(?1,?2,?3)";
      int64_t now = now_ms();
      // With workspaces w1 and w2 this stores the row w1 to w2, and the next step adds w2 to w1
      // unless `both_ways` is false. Each direction is a row of its own.
      if (auto r = execute(c, insert, {*mine, *theirs, now}); !r) return fail(r.error());
      if (!is_false(params, "both_ways")) {
        if (auto r = execute(c, insert, {*theirs, *mine, now}); !r) return fail(r.error());
      }
    } else {
      // Unsharing removes both directions whatever `both_ways` says, and it succeeds even if no
      // share existed.
      auto r = execute(c, "DELETE FROM workspace_shares WHERE (from_ws=?1 AND to_ws=?2) OR (from_ws=?2 AND to_ws=?1)",
                       {*mine, *theirs});
      if (!r) return fail(r.error());
    }
    auto event = emit_event(c, economy_id, "workspace.sharing", std::nullopt, economy_id,
                            Json{{"with", *other}, {"shared", share}});
    if (!event) return fail(event.error());
    return Json{{"economy", economy_id}, {"with", *other}, {"shared", share}, {"note", kSharingNote}};
  });
}

Result<bool> chat_economy_exists(Store& store, const Json& params) {
  return store.read_pooled(
      [&](Conn& c) -> Result<bool> {
        auto named = text_param(params, "economy");
        // A non-text `economy` and one that cannot be resolved both answer false instead of an
        // error. Without the parameter, the question becomes whether there is a default economy to
        // chat with.
        return named && resolve_economy(c, *named).has_value();
      });
}

}  // namespace quorvane
