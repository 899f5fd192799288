/*
 * Keeps what agents follow and moves request threads through their states. An action on a thread
 * passes its checks first, then is recorded, moves the thread, may link a contribution, is posted
 * to the board and is announced as an event. These writes belong together: each step returns on
 * failure without undoing the ones before it, so the caller's write transaction has to cover them
 * all. The follows stored here are the rows that message delivery matches posts against.
 */
#include "board/messages/requests.h"

#include <algorithm>
#include <array>
#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "board/messages/board.h"
#include "economy/records/edges.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/lowercase.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Ties the two request parameters that add and remove one sort of follow to the `target_kind` they
// are stored under.
struct FollowParam {
  std::string_view follow;
  std::string_view unfollow;
  std::string_view target_kind;
};

// The last column must match the kinds named in the follows query of message delivery; a follow
// stored under another word would never match a post.
constexpr std::array<FollowParam, 5> kFollowParams = {{{"threads", "unfollow_threads", "thread"},
                                                       {"areas", "unfollow_areas", "area"},
                                                       {"goals", "unfollow_goals", "goal"},
                                                       {"peers", "unfollow_peers", "peer"},
                                                       {"kinds", "unfollow_kinds", "kind"}}};

constexpr std::array<std::string_view, 7> kActions = {"offer",    "claim",    "collaborate", "resolve_existing",
                                                      "complete", "withdraw", "release"};

// The action alone decides the new state, except that `offer` and `collaborate` keep the current
// one.
std::string state_after(std::string_view action, const std::string& current) {
  if (action == "claim") return "claimed";
  if (action == "release") return "open";
  if (action == "complete" || action == "resolve_existing") return "resolved";
  if (action == "withdraw") return "withdrawn";
  return current;
}

// Delivery compares areas exactly with lower-cased ones. Folding on both follow and unfollow also
// lets "Docs" remove what "docs" added.
std::string follow_target(std::string_view target_kind, const std::string& value) {
  return target_kind == "area" ? unicode_lower(value) : value;
}

// The refused-claim reply when another agent holds the claim and was active within the window.
Result<std::optional<Json>> claim_refusal(Conn& c, const std::string& thread_id, const std::string& actor,
                                          int64_t now) {
  // Called when the thread's state is `claimed`, so the newest claim is the standing one and
  // earlier, released claims do not matter.
  auto claim = query_json_first(c,
                                "SELECT agent_id, created_at FROM request_updates WHERE thread_id=?1 AND "
                                "action='claim' ORDER BY created_at DESC LIMIT 1",
                                {thread_id}, kNoJsonColumns);
  if (!claim) return fail(claim.error());
  if (claim->is_null()) return std::optional<Json>{};
  std::string holder = member_text(*claim, "agent_id").value_or("");
  // The holder may claim again, which records a newer claim and so restarts the window.
  if (holder == actor) return std::optional<Json>{};
  // A holder with no receipts gives 0, leaving the time of the claim to count.
  auto last_receipt = query_count(c, "SELECT COALESCE(MAX(started_at),0) FROM receipts WHERE agent_id=?1", {holder});
  if (!last_receipt) return fail(last_receipt.error());
  int64_t active_at = std::max((*claim)["created_at"].get<int64_t>(), *last_receipt);
  // With a claim 7 hours old and a receipt 5 hours old, 18,000,000 ms have passed and the claim
  // holds; without the receipt it is 25,200,000 ms and the thread may be taken over. Exactly
  // 21,600,000 ms still counts as fresh.
  if (now - active_at > kClaimFreshMs) return std::optional<Json>{};
  return std::optional<Json>{Json{{"claimed", false}, {"holder", holder}, {"note", kClaimedNote}}};
}

// `resolve_existing` with ref "ctb_1" and note "same fix" becomes "resolve existing ctb_1 — same
// fix". Trimming removes the space left behind when ref and note are both empty.
std::string board_text(std::string action, const std::string& ref, const std::string& note) {
  std::ranges::replace(action, '_', ' ');
  std::string text = action + " " + ref;
  if (!note.empty()) text += " \u2014 " + note;
  return trim(text);
}

}  // namespace

Result<Json> update_follows(Conn& c, const std::string& agent_id, const Json& params) {
  const int64_t now = now_ms();
  int64_t changed = 0;
  for (const FollowParam& p : kFollowParams) {
    // Additions run before removals within a kind, so a target named in both lists ends up not
    // followed.
    for (const std::string& value : param_string_list(params, p.follow)) {
      // Following something already followed inserts nothing and does not raise `changed`.
      auto n = execute(c,
                       "INSERT OR IGNORE INTO follows(agent_id,target_kind,target,created_at) VALUES(?1,?2,?3,?4)",
                       {agent_id, p.target_kind, follow_target(p.target_kind, value), now});
      if (!n) return fail(n.error());
      changed += *n;
    }
    for (const std::string& value : param_string_list(params, p.unfollow)) {
      auto n = execute(c, "DELETE FROM follows WHERE agent_id=?1 AND target_kind=?2 AND target=?3",
                       {agent_id, p.target_kind, follow_target(p.target_kind, value)});
      if (!n) return fail(n.error());
      changed += *n;
    }
  }
  // Read after the changes, so the reply shows the resulting follows.
  auto following = query_json(c, "SELECT target_kind, target FROM follows WHERE agent_id=?1 ORDER BY target_kind",
                              {agent_id}, kNoJsonColumns);
  if (!following) return fail(following.error());
  return Json{{"changed", changed}, {"following", std::move(*following)}};
}

Result<Json> update_request_thread(Conn& c, const std::string& economy_id, const std::string& actor,
                                   const std::optional<std::string>& actor_turn, const Json& params) {
  auto thread_id = required_param(params, "thread_id");
  if (!thread_id) return fail(thread_id.error());
  auto action = required_param(params, "action");
  if (!action) return fail(action.error());
  if (std::ranges::find(kActions, *action) == kActions.end())
    return fail("invalid", fmt::format("action must be one of {}", fmt::join(kActions, ", ")));

  auto request_id = request_key(params, "ru");
  if (!request_id) return fail(request_id.error());
  // Looked up by request id alone and before the thread: a retry gets its stored update back even
  // if the thread has moved on, and the other parameters of the retry are not compared.
  auto earlier = query_json_first(c, "SELECT * FROM request_updates WHERE request_id=?1", {*request_id});
  if (!earlier) return fail(earlier.error());
  if (!earlier->is_null()) return Json{{"update", std::move(*earlier)}, {"duplicate", true}};

  // The economy is part of the condition, so a thread of another economy is answered as not found.
  auto thread = query_json_first(c, "SELECT state, kind FROM threads WHERE id=?1 AND economy_id=?2",
                                 {*thread_id, economy_id}, kNoJsonColumns);
  if (!thread) return fail(thread.error());
  if (thread->is_null()) return fail(not_found_error("thread", *thread_id));
  const std::string current = member_text(*thread, "state").value_or("open");
  const std::string kind = member_text(*thread, "kind").value_or("discussion");
  const std::string ref = param_string(params, "ref").value_or("");
  const std::string note = param_string(params, "note").value_or("");
  const int64_t now = now_ms();

  if (*action == "claim" && current == "claimed") {
    auto refusal = claim_refusal(c, *thread_id, actor, now);
    if (!refusal) return fail(refusal.error());
    // Returned before anything is written. The refused request id is therefore not used up, and
    // the same call can succeed once the claim is stale.
    if (*refusal) return std::move(**refusal);
  }
  const std::string state = state_after(*action, current);

  auto id = new_id_at("ru", now);
  if (!id) return fail(id.error());
  auto recorded = execute(c,
                          "INSERT INTO request_updates(id,request_id,thread_id,agent_id,action,ref,note,created_at) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                          {*id, *request_id, *thread_id, actor, *action, ref, note, now});
  if (!recorded) return fail(recorded.error());

  // For `complete` with ref "ctb_1" and note "tests pass" this gives "complete: ctb_1 tests pass";
  // other actions give an empty text, which keeps the thread's earlier resolution in the update
  // below.
  std::string resolution =
      *action == "complete" || *action == "resolve_existing" ? trim(*action + ": " + ref + " " + note) : "";
  auto moved = execute(c,
                       "UPDATE threads SET state=?1, updated_at=?2, resolution=CASE WHEN ?3<>'' THEN ?3 ELSE "
                       "resolution END WHERE id=?4",
                       {state, now, resolution, *thread_id});
  if (!moved) return fail(moved.error());

  // Only a ref with this prefix is linked as a contribution. Any other ref is still kept in the
  // update, the post and the event.
  if (ref.starts_with("ctb_")) {
    std::string_view rel = *action == "resolve_existing" ? "resolved_by" : "produced";
    if (auto edge = upsert_edge(c, economy_id, "thread", *thread_id, rel, "contribution", ref); !edge)
      return fail(edge.error());
  }

  Json post = {{"thread_id", *thread_id},
               {"text", board_text(*action, ref, note)},
               {"kind", kind},
               {"refs", ref.empty() ? Json::array() : Json::array({ref})}};
  // The acting turn is passed for the wake limit alone; no turn is stored with the message.
  auto posted = post_message(c, economy_id, actor, std::nullopt, post, actor_turn);
  if (!posted) return fail(posted.error());

  auto event = emit_event(c, economy_id, "request.updated", actor, *thread_id,
                          Json{{"action", *action}, {"state", state}, {"ref", ref}});
  if (!event) return fail(event.error());
  return Json{{"thread_id", *thread_id}, {"action", *action}, {"state", state}, {"claimed", true}};
}

}  // namespace quorvane
