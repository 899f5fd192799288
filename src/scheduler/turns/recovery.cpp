/*
 * Moves work that can no longer finish into a settled state and leaves its agents able to go on.
 * One function interrupts a single running turn inside the caller's transaction; the start-up
 * routine calls it for each turn still marked running. Around those calls it first repairs
 * balances, older invocations and jobs, then settles receipts, scarce actions, reviews and
 * leftover agent states. All these steps share one write transaction and stop at the first error,
 * and restored balances are reported only once it has succeeded.
 */
#include "scheduler/turns/recovery.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/records/agents.h"
#include "jobs/records/job_workers.h"
#include "jobs/rows/job_checks.h"
#include "scarce/records/recovery.h"
#include "scheduler/turns/turn_thread.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/invocation_records/reconcile.h"
#include "util/ids.h"
#include "util/text.h"

namespace quorvane {

namespace {
constexpr const char* kInterrupted = "runtime restarted while this turn ran; state preserved";
constexpr const char* kResumePrompt =
    "Resume your previous work: the Quorvane runtime restarted during your last turn. Check your workspace and "
    "continue.";
// One line in the log for all of them, and one finding each for the status answer.
void keep_restored_balances(Store& store, const std::vector<RestoredBalance>& restored) {
  if (restored.empty()) return;
  std::string line = "Quorvane set kept balances back to their ledger entries' sums:";
  for (const RestoredBalance& r : restored) {
    std::string message = fmt::format("the kept balance of account {} was {} while its ledger entries sum to {}; it "
                                      "was set back to {} at start",
                                      r.account, format_credits(r.kept), format_credits(r.ledger),
                                      format_credits(r.ledger));
    // The finding carries the plain numbers beside the message, whose amounts have already been
    // through format_credits.
    store.keep_start_finding(Json{{"kind", "kept_balance_restored"},
                                  {"account", r.account},
                                  {"economy_id", r.economy_id},
                                  {"kept", r.kept},
                                  {"ledger", r.ledger},
                                  {"message", std::move(message)}});
    line += fmt::format(" {} ({} kept, {} in the ledger)", r.account, format_credits(r.kept), format_credits(r.ledger));
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

// The status test in the first UPDATE is the gate. When it changes no row, the turn is already out
// of 'running' and the function returns success without touching receipts, agent or events, so a
// second call for the same turn does nothing.
Result<void> interrupt_turn(Conn& c, const Json& turn, const TurnInterruption& why, int64_t now) {
  std::string id = turn["id"].get<std::string>();
  std::string agent_id = turn["agent_id"].get<std::string>();
  auto ended = execute(c,
                       "UPDATE turns SET status='interrupted',ended_at=?2,error=?3,capability='' WHERE id=?1 AND "
                       "status='running'",
                       {id, now, why.error});
  if (!ended) return fail(ended.error());
  if (*ended == 0) return {};
  if (auto closed = mark_native_receipts_unknown_txn(c, id); !closed) return closed;
  auto status = query_text(c, "SELECT status FROM agents WHERE id=?1", {agent_id});
  if (!status) return fail(status.error());
  // An agent row that is not found reads as an empty status and so counts as not retired.
  bool retired = status->value_or("") == "retired";
  if (turn["role"] == "worker" || turn["role"] == "harness") {
    // When the job generation is no longer live, the agent still goes idle below but gets no new
    // prompt, so it does not resume work on a job that has moved on.
    auto live = check_turn_job_generation(c, id);
    if (!live) return fail(live.error());
    if (*live && !retired) {
      auto resume = execute(c, "UPDATE agents SET wants_turn=1,next_prompt=?2 WHERE id=?1", {agent_id, why.resume_prompt});
      if (!resume) return fail(resume.error());
    }
  }
  // A retired agent stays retired: an interruption never brings an agent back.
  if (!retired)
    if (auto s = set_agent_status(c, agent_id, "idle", why.wait_reason); !s) return s;
  // The event is emitted for a retired agent's turn too, since the turn itself did change.
  auto event = emit_event(c, turn["economy_id"].get<std::string>(), "turn.interrupted", agent_id, id,
                          Json{{"reason", std::string(why.event_reason)}});
  if (!event) return fail(event.error());
  return {};
}

Result<void> recover_after_restart_txn(Store& store, int64_t) {
  // A container often gives the daemon the same pid on every start, so the lease cannot tell an old
  // process from this one; recovery runs before this process has started any turn.
  std::vector<RestoredBalance> restored;
  auto recovered = store.write_transaction([&](Conn& c) -> Result<void> {
    auto balances = restore_kept_balances(c);
    if (!balances) return fail(balances.error());
    // Moved out of the lambda because the report is made after the transaction.
    restored = std::move(*balances);
    if (auto r = reconcile_legacy_invocations(c); !r) return r;
    // Jobs come before turns, so that the generation check in interrupt_turn sees job state as
    // recovery left it.
    if (auto r = recover_jobs_after_restart(c); !r) return r;
    auto turns = query_json(c, "SELECT id,economy_id,agent_id,role FROM turns WHERE status='running'", {},
                            kNoJsonColumns);
    if (!turns) return fail(turns.error());
    int64_t now = now_ms();
    const TurnInterruption restart{kInterrupted, kResumePrompt, "recovered after restart", "runtime restart"};
    for (const Json& turn : *turns)
      if (auto r = interrupt_turn(c, turn, restart, now); !r) return r;
    // interrupt_turn has settled the native receipts of each turn; this covers the 'invoke' ones,
    // whichever turn they belong to.
    auto receipts = execute(c,
                            "UPDATE receipts SET status='unknown',ended_at=?1,summary=summary||"
                            "' (runtime restarted before the invocation result was committed)' "
                            "WHERE kind='invoke' AND status='running'",
                            {now});
    if (!receipts) return fail(receipts.error());
    if (auto r = recover_scarce_actions_after_restart(c); !r) return r;
    if (auto r = execute(c, "UPDATE reviews SET status='pending' WHERE status='running'"); !r) return fail(r.error());
    // Catches agents whose status has no turn behind it. An agent marked 'queued' with no queued
    // or running turn goes idle with an empty wait reason, while one with a queued turn keeps its
    // status. Agents set idle by interrupt_turn no longer match, so their wait reason survives.
    auto idle = execute(c,
                        "UPDATE agents SET status='idle',wait_reason='' WHERE status IN ('running','queued') AND NOT "
                        "EXISTS(SELECT 1 FROM turns t WHERE t.agent_id=agents.id AND t.status IN ('running','queued'))");
    if (!idle) return fail(idle.error());
    return {};
  });
  if (!recovered) return recovered;
  keep_restored_balances(store, restored);
  return {};
}

Result<void> recover_after_restart(Store& store) { return recover_after_restart_txn(store, ::getpid()); }

}  // namespace quorvane
