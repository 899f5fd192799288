/*
 * Writes goals together with the rows that follow from them: a history row for the revision, graph
 * edges on creation, and an event at the end. An update merges the changes over the stored row, so
 * what the changes leave out keeps its value, and saves the result under the next revision number.
 * When that update moves the goal into done, it picks recipients, fits the reward into the
 * issuance budget and posts one ledger entry per recipient. No transaction is opened here, so
 * making the several statements succeed or fail together is up to the caller.
 */
#include "economy/records/goals.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "economy/records/edges.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/json_numbers.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {

namespace {

// The statuses an update accepts; creation writes just the first two.
constexpr std::string_view kStatuses[] = {"open", "ongoing", "intermediate", "blocked", "done", "cancelled"};
// Limits the copy of the evidence in the event; the goals row keeps the full text.
constexpr size_t kEventEvidenceBytes = 400;

// Workers the reward is split among: the named candidates that worked on the goal, else the
// goal's assigned workers. Each agent counts once.
Result<std::vector<std::string>> reward_recipients(Conn& c, std::string_view economy_id, std::string_view goal_id,
                                                   const Json& changes) {
  std::vector<std::string> recipients;
  for (const auto& candidate : param_string_list(changes, "credit_agents")) {
    // Dropping repeats here matters for the split: a worker named twice would otherwise raise the
    // divisor and shrink the shares.
    if (std::find(recipients.begin(), recipients.end(), candidate) != recipients.end()) continue;
    // A named worker qualifies by being assigned to the goal or by having had a turn on it, so
    // someone since moved to another goal can still be credited.
    auto eligible = query_i64(c,
                              "SELECT COUNT(*)>0 FROM agents WHERE id=?1 AND economy_id=?2 AND role='worker' AND "
                              "(goal_id=?3 OR id IN (SELECT agent_id FROM turns WHERE goal_id=?3))",
                              {candidate, economy_id, goal_id});
    if (eligible && eligible->value_or(0) != 0) recipients.push_back(candidate);
  }
  // One qualifying name is enough to leave the assigned workers out; they are the fallback when no
  // name qualifies.
  if (!recipients.empty()) return recipients;
  auto assigned = query_json(c, "SELECT id FROM agents WHERE goal_id=?1 AND role='worker' ORDER BY created_at, rowid",
                             {goal_id}, kNoJsonColumns);
  if (!assigned) return fail(assigned.error());
  for (const auto& row : *assigned) recipients.push_back(row["id"].get<std::string>());
  return recipients;
}

}  // namespace

Result<Json> create_goal(Conn& c, std::string_view economy_id, const NewGoal& goal) {
  int64_t now = now_ms();
  // Id, row, first history entry and economy timestamp share this one time.
  auto id = new_id_at("goal", now);
  if (!id) return fail(id.error());
  auto policy = load_policy(c, economy_id);
  if (!policy) return fail(policy.error());

  bool known = goal.kind == "task" || goal.kind == "milestone" || goal.kind == "infrastructure" || goal.kind == "ongoing";
  std::string kind = known ? goal.kind : "task";
  std::string status = kind == "ongoing" ? "ongoing" : "open";
  // Infrastructure goals take the same default as tasks. An ongoing goal defaults to 0, so
  // finishing it pays nothing unless a reward was set.
  double default_reward = kind == "ongoing"     ? 0
                          : kind == "milestone" ? policy_number(policy->body, {"outcome_reward", "default_milestone"}, 120)
                                                : policy_number(policy->body, {"outcome_reward", "default_goal"}, 300);
  double reward = goal.reward.value_or(default_reward);
  // Checked after the default is filled in, so a policy value out of bounds is refused too, before
  // anything is written.
  if (auto bounded = check_credit_bounds(reward, "reward"); !bounded) return fail(bounded.error());
  // The column keeps the areas as they were written; the edges further down use the folded key.
  std::string areas = to_json_text(Json(goal.areas));

  if (auto r = execute(c,
                       "INSERT INTO goals(id,economy_id,parent_id,title,description,kind,status,reward,created_by,"
                       "created_at,updated_at,areas) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?10,?11)",
                       {*id, economy_id, goal.parent_id, goal.title, goal.description, kind, status, reward,
                        goal.created_by, now, areas});
      !r)
    return fail(r.error());
  // The goal inherits the job of the agent that created it. A creator without a job, such as one
  // with no agents row, leaves job_id null.
  auto job = query_text(c, "SELECT job_id FROM agents WHERE id=?1", {goal.created_by});
  if (!job) return fail(job.error());
  if (auto r = execute(c, "UPDATE goals SET job_id=?1 WHERE id=?2", {*job, *id}); !r) return fail(r.error());
  // The goals insert names no revision, so the column's default has to agree with the 1 written
  // here; the first update then becomes revision 2.
  if (auto r = execute(c,
                       "INSERT INTO goal_history(goal_id,revision,title,description,status,changed_by,at) "
                       "VALUES(?1,1,?2,?3,?4,?5,?6)",
                       {*id, goal.title, goal.description, status, goal.created_by, now});
      !r)
    return fail(r.error());
  if (goal.parent_id)
    if (auto r = upsert_edge(c, economy_id, "goal", *id, "part_of", "goal", *goal.parent_id); !r) return fail(r.error());
  // Areas that differ only in case meet in one edge: "Docs" and "docs" on one goal give a single
  // in_area edge of weight 2.
  for (const auto& area : goal.areas)
    if (auto r = upsert_edge(c, economy_id, "goal", *id, "in_area", "area", area_key(area)); !r) return fail(r.error());
  // Marks the economy as recently used, which counts when an economy is resolved by latest update.
  if (auto r = execute(c, "UPDATE economies SET updated_at=?1 WHERE id=?2", {now, economy_id}); !r)
    return fail(r.error());
  Json data = {{"title", goal.title},
               {"kind", kind},
               {"reward", finite_or_null(reward)},
               {"parent_id", goal.parent_id ? Json(*goal.parent_id) : Json(nullptr)}};
  if (auto r = emit_event(c, std::string(economy_id), "goal.created", goal.created_by, *id, data); !r)
    return fail(r.error());
  return Json{{"id", *id}, {"status", status}, {"reward", finite_or_null(reward)}};
}

Result<Json> update_goal(Conn& c, std::string_view goal_id, const Json& changes, std::string_view changed_by) {
  // Read without parsing, so that evidence text that happens to be JSON is kept as text.
  auto row = query_json_first(c, "SELECT * FROM goals WHERE id=?1", {goal_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("goal", goal_id));
  std::string economy_id = text_member(*row, "economy_id");
  std::string old_status = text_member(*row, "status");

  std::string title = param_str(changes, "title").value_or(text_member(*row, "title"));
  std::string description = param_str(changes, "description").value_or(text_member(*row, "description"));
  std::string status = param_str(changes, "status").value_or(old_status);
  std::string evidence = param_str(changes, "evidence").value_or(text_member(*row, "evidence"));
  const Json& stored_reward = (*row)["reward"];
  std::optional<double> new_reward = param_f64(changes, "reward");
  // Bounds apply to a newly given reward; the stored one is taken over as it is.
  if (new_reward)
    if (auto bounded = check_credit_bounds(*new_reward, "reward"); !bounded) return fail(bounded.error());
  // A stored reward that is not a number counts as 0, which also means no payout below.
  double reward = new_reward.value_or(stored_reward.is_number() ? stored_reward.get<double>() : 0.0);
  // Runs before the first write, so an unknown status leaves goal and history untouched.
  if (std::find(std::begin(kStatuses), std::end(kStatuses), status) == std::end(kStatuses))
    return fail(invalid_error("status must be open, ongoing, intermediate, blocked, done or cancelled"));
  const Json& stored_revision = (*row)["revision"];
  // Without a readable stored revision the goal is taken to be at 1, matching the history row made
  // at creation.
  int64_t revision = stored_revision.is_number_integer() ? stored_revision.get<int64_t>() + 1 : 2;

  int64_t now = now_ms();
  std::optional<int64_t> closed_at;
  if (status == "done" || status == "cancelled") closed_at = now;
  // COALESCE keeps the earlier closing time when the new status is not a closing one, so a
  // reopened goal still shows when it was last closed; closing it again overwrites that time.
  if (auto r = execute(c,
                       "UPDATE goals SET title=?1, description=?2, status=?3, reward=?4, evidence=?5, revision=?6, "
                       "updated_at=?7, closed_at=COALESCE(?8,closed_at) WHERE id=?9",
                       {title, description, status, reward, evidence, revision, now, closed_at, goal_id});
      !r)
    return fail(r.error());
  // History takes the merged values, not the changes alone, so a revision can be read by itself.
  // Reward and evidence are not part of it.
  if (auto r = execute(c,
                       "INSERT INTO goal_history(goal_id,revision,title,description,status,changed_by,at) "
                       "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                       {goal_id, revision, title, description, status, changed_by, now});
      !r)
    return fail(r.error());

  Json rewarded = Json::array();
  // Compares with the status read before the update, so editing a goal that is already done pays
  // nothing, while a move from cancelled to done does pay.
  if (status == "done" && old_status != "done" && reward > 0) {
    auto recipients = reward_recipients(c, economy_id, goal_id, changes);
    if (!recipients) return fail(recipients.error());
    if (!recipients->empty()) {
      auto policy = load_policy(c, economy_id);
      if (!policy) return fail(policy.error());
      double n = static_cast<double>(recipients->size());
      // Rounding down before asking the budget keeps the total from exceeding the reward. With 100
      // credits and three workers the share is 33.33 and 99.99 is requested; if the budget grants
      // 60, each worker gets 20. The second rounding does the same for the granted sum.
      double share = floor_to_cent(reward / n);
      auto capped = cap_to_issuance_budget(c, economy_id, n * share);
      if (!capped) return fail(capped.error());
      double paid = floor_to_cent(*capped / n);
      for (const auto& agent : *recipients) {
        // An exhausted budget, or a share below one cent, comes out as 0. No entry is posted then,
        // and the goal is done all the same.
        if (!(paid > 0)) break;
        // The idempotency key is made of goal and agent without the revision, so reopening and
        // finishing the goal again meets the same key.
        auto posted = post_ledger_entry(c, {.economy_id = economy_id,
                                            .account = agent,
                                            .kind = "issue_outcome",
                                            .amount = paid,
                                            .reason = "Outcome reward: " + title,
                                            .ref_kind = "goal",
                                            .ref_id = std::string(goal_id),
                                            .policy_version = policy->version,
                                            .idempotency_key = "outcome:" + std::string(goal_id) + ":" + agent});
        if (!posted) return fail(posted.error());
        // A recipient paid at an earlier closing is not paid again, and not listed as paid now.
        if (!posted->replayed) rewarded.push_back({{"agent", agent}, {"credits", posted->amount}});
      }
    }
  }

  // Built after the payout so that the event can name the credits that were posted.
  Json data = {{"status", status},
               {"revision", revision},
               {"rewarded", rewarded},
               {"evidence", truncate_with_ellipsis(evidence, kEventEvidenceBytes)}};
  if (auto r = emit_event(c, economy_id, "goal.updated", std::string(changed_by), std::string(goal_id), data); !r)
    return fail(r.error());
  // Moving the list out is fine here because the event data above holds its own copy.
  return Json{{"id", goal_id}, {"status", status}, {"revision", revision}, {"rewarded", std::move(rewarded)}};
}

}  // namespace quorvane
