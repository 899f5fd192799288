/*
 * Records how a turn ends and sets off what follows from it. finish_turn_txn scans the workspace,
 * lets finish_turn write everything in one transaction, releases the scan and only then kills
 * leftover system work; fail_turn_txn ends a turn that could not run or be recorded, with a
 * smaller second transaction as a fallback. The inner functions write inside the caller's
 * transaction and hand back the keys to kill, because a kill cannot be rolled back. A turn that
 * has already ended is left alone by both paths.
 */
#include "scheduler/turns/outcome.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/checkpoints.h"
#include "capabilities/authorship/disk_use.h"
#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "process/child_registry.h"
#include "review/records/review_queue.h"
#include "scheduler/progress/turn_notes.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

constexpr int64_t kRetryWindowMs = 3'600'000;
constexpr int64_t kRetriesPerWindow = 2;
constexpr size_t kEventOutputLimit = 1500;
constexpr size_t kRetryErrorLimit = 200;
constexpr size_t kFailureEventLimit = 600;
constexpr std::string_view kHarnessWakePrompt =
    "Workers are idle. Check delivered work against the goals, verify completion claims, close or continue goals, "
    "start or redirect workers, and give the user a short update.";

// Answers whether the turn was still queued or running and is now "failed".
Result<bool> mark_turn_failed(Conn& c, const std::string& turn_id, const std::string& failure) {
  auto updated = execute(c,
                         "UPDATE turns SET status='failed', ended_at=?2, error=?3 WHERE id=?1 AND "
                         "status IN ('running','queued')",
                         {turn_id, now_ms(), failure});
  if (!updated) return fail(updated.error());
  return *updated > 0;
}

Result<Json> load_turn_row(Conn& c, const std::string& turn_id) {
  auto row = query_json_first(c, "SELECT * FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("turn", turn_id));
  return row;
}

// Charges a worker for its turn. With the default rates, 90,000 ms, 5,000 input tokens of which
// 3,000 were cached, and 2,000 output tokens cost 2 * 1.5 + 1 * 2 + 0.1 * 2 = 5.2 credits, posted
// as -5.2. The key "burn:" plus the turn id ties the charge to the turn.
Result<void> post_worker_burn(Conn& c, const std::string& economy_id, const std::string& agent_id,
                              const std::string& turn_id, const RuntimeOutcome& outcome, int64_t elapsed_ms) {
  auto policy = load_policy(c, economy_id);
  if (!policy) return fail(policy.error());
  double per_minute = policy_number(policy->body, {"burn", "per_active_minute"}, 2);
  double per_1k_out = policy_number(policy->body, {"burn", "per_1k_output_tokens"}, 1);
  double per_1k_uncached = policy_number(policy->body, {"burn", "per_1k_uncached_input_tokens"}, 0.1);
  double minutes = static_cast<double>(elapsed_ms) / 60000.0;
  // More cached than input tokens would give a negative count and lower the charge, hence the
  // floor at 0.
  double uncached = static_cast<double>(std::max<int64_t>(0, outcome.tokens_in - outcome.tokens_cached));
  double burn = per_minute * minutes + per_1k_out * static_cast<double>(outcome.tokens_out) / 1000.0 +
                uncached / 1000.0 * per_1k_uncached;
  burn = std::round(burn * 100.0) / 100.0;
  // Written as a negation so that NaN also ends here. A burn below half a hundredth has been
  // rounded to 0 and is not posted.
  if (!(burn > 0)) return {};
  LedgerPosting posting;
  posting.economy_id = economy_id;
  posting.account = agent_id;
  posting.kind = "burn";
  posting.amount = -burn;
  posting.reason = fmt::format("Active execution: {:.1f} min, {} output tokens", minutes, outcome.tokens_out);
  posting.ref_kind = "turn";
  posting.ref_id = turn_id;
  posting.policy_version = policy->version;
  posting.idempotency_key = "burn:" + turn_id;
  auto posted = post_ledger_entry(c, posting);
  if (!posted) return fail(posted.error());
  return {};
}

// What the turn's end event tells of the checkpoint. A failed recording sets only error: versions
// stays 0 and the other two stay null.
struct CheckpointResult {
  int64_t versions = 0;
  Json error = nullptr;
  Json limited = nullptr;
  Json refused = nullptr;
};

// A failed scan is undone alone and reported; only a failing savepoint statement ends the recording.
Result<CheckpointResult> record_turn_checkpoint(Conn& c, const std::string& economy_id, const std::string& agent_id,
                                                const std::string& turn_id, PreparedCheckpoints& prepared) {
  // The savepoint lets a failed recording be undone without losing the turn's status and burn,
  // already written in the same transaction.
  if (auto begun = c.exec("SAVEPOINT turn_checkpoint"); !begun) return fail(begun.error());
  CheckpointResult result;
  auto scanned = record_workspace_checkpoints(c, prepared);
  if (scanned) {
    if (auto released = c.exec("RELEASE turn_checkpoint"); !released) return fail(released.error());
    result.versions = static_cast<int64_t>(scanned->size());
    result.limited = scan_limited_json(prepared);
    result.refused = scan_refused_json(prepared);
    return result;
  }
  // The rows are about to be undone, so the flag that goes on to release_workspace_checkpoints
  // must not claim them.
  prepared.recorded = false;
  // ROLLBACK TO leaves the savepoint on the stack; RELEASE takes it off. The event comes after
  // both, or it would be undone as well.
  if (auto undone = c.exec("ROLLBACK TO turn_checkpoint; RELEASE turn_checkpoint"); !undone) return fail(undone.error());
  result.error = error_json(scanned.error());
  auto event = emit_event(c, economy_id, "checkpoint.failed", agent_id, turn_id, result.error);
  if (!event) return fail(event.error());
  return result;
}

Result<void> retry_after_transient_failure(Conn& c, const std::string& agent_id, const RuntimeOutcome& outcome,
                                           int64_t ended_at) {
  auto failures = query_count(c, "SELECT COUNT(*) FROM turns WHERE agent_id=?1 AND status='failed' AND ended_at>?2",
                            {agent_id, ended_at - kRetryWindowMs});
  if (!failures) return fail(failures.error());
  // The turn that just failed is already stored as failed with this ended_at, so it counts itself.
  // The first and second failure within an hour give 1 and 2 and are retried; the third gives 3
  // and is not. Failures of every kind count, not only transient ones.
  if (*failures > kRetriesPerWindow) return {};
  // Without an error text the prompt stays empty, and the update overwrites whatever next_prompt
  // held.
  std::string prompt;
  if (outcome.error)
    prompt = fmt::format("Resume: your previous turn hit a provider error ({}). Your workspace is intact; continue.",
                         truncate_with_ellipsis(*outcome.error, kRetryErrorLimit));
  auto asked = execute(c, "UPDATE agents SET wants_turn=1, next_prompt=?1 WHERE id=?2", {prompt, agent_id});
  if (!asked) return fail(asked.error());
  return {};
}

// Tells the user how a harness turn ended, in the turn's own conversation or else the economy's.
// The role differs with the place: an answer in the turn's own conversation is "assistant", one in
// the fallback is "update".
Result<void> post_harness_reply(Conn& c, const Json& turn, const std::string& turn_id, const std::string& economy_id,
                                const std::string& status, const RuntimeOutcome& outcome) {
  auto own_conversation = member_text(turn, "conversation_id");
  std::string conversation;
  if (own_conversation) {
    conversation = *own_conversation;
  } else {
    auto ensured = ensure_harness_conversation(c, economy_id);
    if (!ensured) return fail(ensured.error());
    conversation = *ensured;
  }
  Json data = {{"turn_id", turn_id}};
  std::string request_id = "reply:" + turn_id;
  if (status == "completed") {
    std::string body = trim_unicode_space(outcome.final_output);
    if (body.empty()) return {};
    // The same text may have reached the chat while the turn ran; it is not posted a second time.
    auto posted_before = summary_already_posted(c, turn_id, body);
    if (!posted_before) return fail(posted_before.error());
    if (*posted_before) return {};
    auto posted = post_chat_message(c, conversation, own_conversation ? "assistant" : "update", body, data, request_id);
    if (!posted) return fail(posted.error());
    return {};
  }
  // Reached for failed and cancelled turns alike. With neither an error nor a hint the text is
  // "The harness turn cancelled: no result. Your message is saved; send it again."
  std::string body = fmt::format("The harness turn {}: {}. Your message is saved; send it again{}.", status,
                                 outcome.error.value_or("no result"),
                                 outcome.settings_hint ? " or check Settings \u2192 Runtime" : "");
  auto posted = post_chat_message(c, conversation, "error", body, data, request_id);
  if (!posted) return fail(posted.error());
  return {};
}

// Posts only for a turn that belongs to a conversation and said something. The status is not
// looked at, so the text of a failed or cancelled worker turn is posted too.
Result<void> post_worker_reply(Conn& c, const Json& turn, const std::string& turn_id, const std::string& agent_id,
                               const RuntimeOutcome& outcome) {
  auto conversation = member_text(turn, "conversation_id");
  std::string body = trim_unicode_space(outcome.final_output);
  if (!conversation || body.empty()) return {};
  auto posted = post_chat_message(c, *conversation, "assistant", body, Json{{"turn_id", turn_id}, {"agent_id", agent_id}},
                                  "reply:" + turn_id);
  if (!posted) return fail(posted.error());
  return {};
}

// Wakes the harness of the same job scope when the last active worker went idle with goals still open; a
// running harness keeps the wake-up for the turn after its current one.
Result<void> wake_idle_harness(Conn& c, const Json& turn, const std::string& economy_id, int64_t worker_wanted_turn) {
  if (worker_wanted_turn != 0) return {};
  // IS matches NULL with NULL, so a worker outside all jobs wakes the harness that has no job;
  // with = no row would match.
  std::optional<std::string> job = member_text(turn, "job_id");
  // Whether any is active, not how many: the first found answers, however large the swarm.
  auto active = query_count(c,
                          "SELECT EXISTS(SELECT 1 FROM agents WHERE economy_id=?1 AND role='worker' AND job_id IS ?2 "
                          "AND (wants_turn=1 OR status IN ('queued','running')))",
                          {economy_id, job});
  if (!active) return fail(active.error());
  if (*active != 0) return {};
  auto open_goals = query_count(c,
                              "SELECT COUNT(*) FROM goals WHERE economy_id=?1 AND job_id IS ?2 AND "
                              "status IN ('open','ongoing','intermediate')",
                              {economy_id, job});
  if (!open_goals) return fail(open_goals.error());
  if (*open_goals == 0) return {};
  // A harness that is already waiting for a turn with a prompt keeps that prompt; otherwise it
  // would lose the text it was to be given. The CASE reads the row's old wants_turn, not the 1 set
  // beside it.
  auto woken = execute(c,
                       "UPDATE agents SET next_prompt=CASE WHEN wants_turn=1 AND next_prompt<>'' THEN next_prompt "
                       "ELSE ?3 END, wants_turn=1 WHERE economy_id=?1 AND role='harness' AND "
                       "job_id IS ?2",
                       {economy_id, job, kHarnessWakePrompt});
  if (!woken) return fail(woken.error());
  return {};
}

}  // namespace

Result<void> idle_agent_after_turn(Conn& c, const std::string& agent_id, std::string_view wait_reason) {
  auto status = query_text(c, "SELECT status FROM agents WHERE id=?1", {agent_id});
  if (!status) return fail(status.error());
  if (!*status) return fail(not_found_error("agent", agent_id));
  if (**status == "retired") return {};
  return set_agent_status(c, agent_id, "idle", wait_reason);
}

// The writes below belong to the caller's transaction, so an error from a step is returned for the
// caller to roll back all of them; only the checkpoint has a savepoint of its own. The order
// matters: the turn's row is updated early because the retry count reads it, and the agent is
// idled before a hold or a retry touches it.
Result<std::vector<std::string>> finish_turn(Conn& c, const std::string& turn_id, const RuntimeOutcome& full,
                                             int64_t elapsed_ms, std::string_view runtime, std::string_view model,
                                             PreparedCheckpoints& checkpoint) {
  // What the turn row, its events and its chat replies store of the answer.
  RuntimeOutcome outcome = full;
  if (outcome.final_output.size() > kFinalOutputMaxBytes)
    outcome.final_output = truncate_with_ellipsis(full.final_output, kFinalOutputMaxBytes);
  auto turn = load_turn_row(c, turn_id);
  if (!turn) return fail(turn.error());
  // The turn was ended by someone else meanwhile, for instance by a cancellation: nothing is
  // written and there is nothing to kill.
  if (member_text(*turn, "status").value_or("") != "running") return std::vector<std::string>{};
  std::string economy_id = member_text(*turn, "economy_id").value_or("");
  std::string agent_id = member_text(*turn, "agent_id").value_or("");
  std::string role = member_text(*turn, "role").value_or("worker");
  // An agent that holds more than it may keep has the turn fail with the refusal, and waits.
  const bool held = checkpoint.held && !checkpoint.error && !outcome.cancelled;
  // Even a run that succeeded becomes failed here. Clearing transient keeps the retry below from
  // asking for a turn at once; a cancelled turn or a scan that failed does not get this treatment.
  if (held) {
    outcome.ok = false;
    outcome.transient = false;
    outcome.error = checkpoint.held->text();
  }
  std::string status = outcome.cancelled ? "cancelled" : outcome.ok ? "completed" : "failed";
  int64_t ended_at = now_ms();

  auto updated = execute(c,
                         "UPDATE turns SET status=?1, ended_at=?2, final_output=?3, error=?4, runtime=?5, model=?6, "
                         "tokens_in=?7, tokens_cached=?8, tokens_out=?9, codex_session_id=?10, "
                         "codex_session_reused=?11 WHERE id=?12",
                         {status, ended_at, outcome.final_output, outcome.error, runtime, model, outcome.tokens_in,
                          outcome.tokens_cached, outcome.tokens_out, outcome.codex_session_id,
                          outcome.codex_session_reused, turn_id});
  if (!updated) return fail(updated.error());
  // Collected now but killed only after the commit: a rollback would leave the turn running and
  // still in need of this work.
  std::vector<std::string> system_work = system_work_keys_requiring_turn(turn_id);

  auto counted = execute(c, "UPDATE agents SET active_ms=active_ms+?1, turns=turns+1 WHERE id=?2", {elapsed_ms, agent_id});
  if (!counted) return fail(counted.error());
  if (role == "worker") {
    if (auto burnt = post_worker_burn(c, economy_id, agent_id, turn_id, outcome, elapsed_ms); !burnt)
      return fail(burnt.error());
  }
  auto recorded = record_turn_checkpoint(c, economy_id, agent_id, turn_id, checkpoint);
  if (!recorded) return fail(recorded.error());

  Json data = {{"status", status},
               {"role", role},
               {"output", truncate_with_ellipsis(outcome.final_output, kEventOutputLimit)},
               {"error", outcome.error ? Json(*outcome.error) : Json(nullptr)},
               {"elapsed_ms", elapsed_ms},
               {"tokens", {{"in", outcome.tokens_in}, {"cached", outcome.tokens_cached}, {"out", outcome.tokens_out}}},
               {"cost_usd", outcome.cost_usd && std::isfinite(*outcome.cost_usd) ? Json(*outcome.cost_usd) : Json(nullptr)},
               {"versions_recorded", recorded->versions},
               {"checkpoint_error", recorded->error},
               {"scan_limited", recorded->limited},
               {"checkpoint_refused", recorded->refused}};
  auto event = emit_event(c, economy_id, status == "completed" ? "turn.completed" : "turn.ended", agent_id, turn_id, data);
  if (!event) return fail(event.error());

  // Read before the retry below can set wants_turn: wake_idle_harness needs to know whether the
  // worker had already asked to go on. A retried worker is then still found by that function's own
  // query for active workers.
  auto wanted = query_i64(c, "SELECT wants_turn FROM agents WHERE id=?1", {agent_id});
  if (!wanted) return fail(wanted.error());
  if (!*wanted) return fail(not_found_error("agent", agent_id));
  if (auto idle = idle_agent_after_turn(c, agent_id, status == "completed" ? "" : "last turn did not complete"); !idle)
    return fail(idle.error());
  if (held)
    if (auto waits = hold_agent_for_bytes(c, agent_id, *checkpoint.held); !waits) return fail(waits.error());
  if (role == "worker" && status == "completed") {
    if (auto queued = enqueue_review(c, economy_id, turn_id); !queued) return fail(queued.error());
  }
  if (status == "failed" && outcome.transient) {
    if (auto retried = retry_after_transient_failure(c, agent_id, outcome, ended_at); !retried)
      return fail(retried.error());
  }
  if (role == "harness") {
    if (auto replied = post_harness_reply(c, *turn, turn_id, economy_id, status, outcome); !replied)
      return fail(replied.error());
  } else if (role == "worker") {
    if (auto replied = post_worker_reply(c, *turn, turn_id, agent_id, outcome); !replied) return fail(replied.error());
    if (auto woken = wake_idle_harness(c, *turn, economy_id, **wanted); !woken) return fail(woken.error());
  }
  return system_work;
}

// A failed read does not stop the turn from being ended: it travels in error, and finish_turn_txn
// goes ahead with an otherwise empty scan.
PreparedCheckpoints prepare_turn_checkpoint(Store& store, const std::string& turn_id) {
  auto turn = store.read_pooled([&](Conn& c) {
    return query_json_first(c, "SELECT economy_id,agent_id FROM turns WHERE id=?1 AND status='running'", {turn_id},
                            kNoJsonColumns);
  });
  PreparedCheckpoints nothing;
  if (!turn) nothing.error = turn.error();
  // Without a running turn the recording writes nothing, so there is nothing to scan for.
  if (!turn || turn->is_null()) return nothing;
  ScanBounds bounds = scan_bounds(read_setting(store, "limits").value_or(Json::object()));
  return prepare_workspace_checkpoints(store, member_text(*turn, "economy_id").value_or(""),
                                       member_text(*turn, "agent_id").value_or(""), turn_id, bounds);
}

Result<void> finish_turn_txn(Store& store, const std::string& turn_id, const RuntimeOutcome& outcome,
                             int64_t elapsed_ms, std::string_view runtime, std::string_view model) {
  // The scan runs before the transaction so that going through the workspace does not hold up
  // other writers.
  PreparedCheckpoints checkpoint = prepare_turn_checkpoint(store, turn_id);
  auto system_work = store.write_transaction(
      [&](Conn& c) { return finish_turn(c, turn_id, outcome, elapsed_ms, runtime, model, checkpoint); });
  // Called on both outcomes, ahead of the error return, and told whether the transaction
  // succeeded.
  release_workspace_checkpoints(store, checkpoint, system_work.has_value());
  if (!system_work) return fail(system_work.error());
  kill_children(*system_work);
  return {};
}

// For a turn without a usable outcome: no tokens, burn or checkpoint are recorded, the event says
// transient is false, and no retry is asked for.
Result<std::vector<std::string>> fail_turn(Conn& c, const std::string& turn_id, const std::string& failure) {
  auto turn = load_turn_row(c, turn_id);
  if (!turn) return fail(turn.error());
  std::string economy_id = member_text(*turn, "economy_id").value_or("");
  std::string agent_id = member_text(*turn, "agent_id").value_or("");
  auto failed = mark_turn_failed(c, turn_id, failure);
  if (!failed) return fail(failed.error());
  if (!*failed) return std::vector<std::string>{};
  std::vector<std::string> system_work = system_work_keys_requiring_turn(turn_id);

  if (auto idle = idle_agent_after_turn(c, agent_id, "last turn failed"); !idle) return fail(idle.error());
  auto event = emit_event(c, economy_id, "turn.failed", agent_id, turn_id,
                          Json{{"error", truncate_with_ellipsis(failure, kFailureEventLimit)}, {"transient", false}});
  if (!event) return fail(event.error());
  if (member_text(*turn, "role").value_or("") == "harness") {
    std::optional<std::string> conversation;
    // Takes the conversation from the job's record and not from the turn's conversation_id, which
    // post_harness_reply uses.
    if (auto job = member_text(*turn, "job_id")) {
      auto job_conversation = query_text(c, "SELECT conversation_id FROM jobs WHERE id=?1", {*job});
      if (!job_conversation) return fail(job_conversation.error());
      conversation = *job_conversation;
    }
    // A job without a conversation (or a job that is gone) still tells the user in the economy's own.
    if (!conversation) {
      auto ensured = ensure_harness_conversation(c, economy_id);
      if (!ensured) return fail(ensured.error());
      conversation = *ensured;
    }
    // The "fail:" prefix keeps this request id apart from the "reply:" one of a recorded outcome.
    auto posted = post_chat_message(c, *conversation, "error",
                                    fmt::format("The harness turn could not complete: {}", failure),
                                    Json{{"turn_id", turn_id}}, "fail:" + turn_id);
    if (!posted) return fail(posted.error());
  }
  return system_work;
}

Result<void> fail_turn_txn(Store& store, const std::string& turn_id, const std::string& failure) {
  auto system_work = store.write_transaction([&](Conn& c) { return fail_turn(c, turn_id, failure); });
  if (system_work) {
    kill_children(*system_work);
    return {};
  }
  // The second try leaves out the event, the chat message and the conversation lookup, so a fault
  // in one of those cannot block it too. It writes only the turn's and the agent's row.
  auto marked = store.write_transaction([&](Conn& c) -> Result<bool> {
    auto agent_id = query_text(c, "SELECT agent_id FROM turns WHERE id=?1 AND status IN ('running','queued')", {turn_id});
    if (!agent_id) return fail(agent_id.error());
    if (!*agent_id) return false;
    auto failed = mark_turn_failed(c, turn_id, failure);
    if (!failed) return fail(failed.error());
    // A plain update in place of idle_agent_after_turn: a missing agent changes no row here, where
    // that function would answer an error and undo the turn's mark.
    auto idle = execute(c,
                        "UPDATE agents SET status='idle', wait_reason='last turn failed' WHERE id=?1 AND "
                        "status<>'retired'",
                        {**agent_id});
    if (!idle) return fail(idle.error());
    return true;
  });
  // The keys were lost with the failed transaction, so the work is looked up by turn id.
  if (marked && *marked) kill_system_work_requiring_turn(turn_id);
  return fail(system_work.error());
}

}  // namespace quorvane
