/*
 * Turns agents that want to work into running turns. Each tick does some upkeep, queues turns for
 * wanting agents in one transaction, claims queued turns for the free slots in a second, and
 * starts a thread for each claimed turn. Listing and claiming use the same admission condition,
 * and the claim repeats it because an earlier claim may have changed the picture. The loop ticks
 * again on an event, on a wake-up or after two seconds, so a step that failed is tried again on a
 * later tick.
 */
#include "scheduler/dispatch/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/disk_use.h"
#include "capabilities/authorship/objects.h"
#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "economy/records/agents.h"
#include "jobs/records/job_workers.h"
#include "jobs/workers/job_dispatch.h"
#include "scheduler/progress/check_ins.h"
#include "scheduler/turns/disk_room.h"
#include "scheduler/turns/turn_thread.h"
#include "scheduler/turns/turns.h"
#include "store/events.h"
#include "store/query.h"
#include "store/savepoint.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/thread.h"

namespace quorvane {

namespace {

static_assert(kHeldForBytesPrefix == "holding too many bytes: " && kHeldForBytesPrefix.size() == 24,
              "the wanting queries spell out the reason of an agent held for its bytes");

constexpr const char* kSleepWithReviews =
    "out of credits: waiting for pending reviews of its work to settle (no slot held)";
// This text is also a parameter of the wanting query, so it serves as data and not just as a
// message; the reason stored on the agent and the one queried must stay the same constant.
constexpr const char* kSleepNeedsCredit = "out of credits: needs a loan, a grant, or new reuse income (no slot held)";
constexpr const char* kWorkerPaused = "Worker execution is paused; the harness can still answer user messages";
constexpr const char* kHarnessPaused = "Automatic coordination is paused; direct user messages can still be answered";
constexpr const char* kDefaultPrompt = "Continue toward your goal.";

// A queued turn may start: an unbound turn of an active economy (or a direct message to the
// harness of a paused one), or a turn of its job's live generation whatever the economy's status;
// never a turn of a retired agent.
constexpr std::string_view kAdmission =
    "((t.job_id IS NULL AND (e.status='active' OR (e.status='paused' AND t.role='harness' AND "
    "t.conversation_id IS NOT NULL AND t.priority>=10))) OR EXISTS(SELECT 1 FROM jobs j WHERE j.id=t.job_id AND "
    "j.state IN ('running','waiting') AND j.generation=t.job_generation)) AND EXISTS(SELECT 1 FROM agents ta "
    "WHERE ta.id=t.agent_id AND ta.status<>'retired')";

// Queues a turn for the agent, or puts an out-of-credit worker to sleep; true when a turn was queued.
Result<bool> queue_one_agent(Conn& c, const std::string& id, const std::string& economy_id, const std::string& role) {
  // Runs before the balance is read, so credit granted here already counts in the test below.
  if (auto r = grant_job_runway(c, id); !r) return fail(r.error());
  if (role == "worker") {
    auto policy = load_policy(c, economy_id);
    if (!policy) return fail(policy.error());
    double min_balance = policy_number(policy->body, {"retirement", "min_balance"}, 0.0);
    // Reserved credit is not available, and reaching the minimum exactly is too little. With a
    // minimum of 0, a balance of 5 with 5 reserved sleeps, while 5 with 4 reserved goes on.
    if (balance_of(c, id) - reserved_of(c, id) <= min_balance) {
      // The joins can count one review several times, for instance through several receipts. That
      // does no harm, because the count only separates none from some.
      auto pending = query_i64(c,
                               "SELECT COUNT(*) FROM reviews r JOIN receipts rc ON rc.turn_id=r.turn_id "
                               "JOIN version_authors va ON va.version_id=rc.version_id "
                               "WHERE va.agent_id=?1 AND r.status IN ('pending','running')",
                               {id});
      if (!pending) return fail(pending.error());
      auto slept =
          set_agent_status(c, id, "sleeping", pending->value_or(0) > 0 ? kSleepWithReviews : kSleepNeedsCredit);
      if (!slept) return fail(slept.error());
      return false;
    }
  }
  auto next = query_text(c, "SELECT next_prompt FROM agents WHERE id=?1", {id});
  if (!next) return fail(next.error());
  // A missing and an empty prompt are treated alike: the agent still gets a turn, with the default
  // text.
  std::string prompt = next->value_or("").empty() ? std::string(kDefaultPrompt) : **next;
  auto turn = enqueue_turn(c, economy_id, id, prompt, kPriorityOwnRequest, std::nullopt, std::nullopt);
  if (!turn) return fail(turn.error());
  return true;
}

// The minimum balance of the economy's policy, or nothing when the policy cannot be read.
std::optional<double> policy_min_balance(Conn& c, const std::string& economy_id) {
  auto policy = load_policy(c, economy_id);
  // Reported as absent and not as an error, so one unreadable policy does not end the pass for the
  // other economies.
  if (!policy) return std::nullopt;
  return policy_number(policy->body, {"retirement", "min_balance"}, 0.0);
}

// A whole number member as an integer, clamped to the int64 range; any other value counts as absent.
std::optional<int64_t> clamped_integer_member(const Json& object, const char* name) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  // Must come before the integer test, which is also true for unsigned values. Anything above the
  // largest int64 is cut down to it, where a plain cast would turn it negative.
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kMax));
  if (it->is_number_integer()) return it->get<int64_t>();
  if (!it->is_number_float()) return std::nullopt;
  double d = it->get<double>();
  // 3.0 counts as 3, while 2.5 counts as absent.
  if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
  // The largest int64 has no exact double, so the test is against 2^63, the first value that no
  // longer fits. The lower end is strict because -2^63 itself fits.
  if (d >= kTwoTo63) return kMax;
  if (d < -kTwoTo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

Result<void> queue_wanting_agents(Conn& c) {
  // Counts queued turns across all economies and jobs. Agents that were put to sleep or failed do
  // not use up the tick's quota.
  int64_t queued = 0;
  // One agent's failure (policy, balance, runway, queueing) is undone alone; the others go on. Agents that stay
  // as they were (asleep, failing) are read again on every tick, so the pages go on past them.
  auto queue_rows = [&](const std::vector<Json>& rows) {
    for (const Json& agent : rows) {
      if (queued >= kQueuedPerTick) return;
      // A false result is a success, so the sleep that queue_one_agent wrote for a worker without
      // credit is kept.
      auto one = with_savepoint(c, [&](Conn& conn) {
        return queue_one_agent(conn, agent["id"].get<std::string>(), agent["economy_id"].get<std::string>(),
                               agent["role"].get<std::string>());
      });
      if (one && *one) ++queued;
    }
  };
  auto economies = query_json(c, "SELECT id FROM economies WHERE status='active'", {}, kNoJsonColumns);
  if (!economies) return fail(economies.error());
  for (const Json& economy : *economies) {
    std::string economy_id = economy["id"].get<std::string>();
    std::optional<double> min_balance = policy_min_balance(c, economy_id);
    for (const char* status : {"idle", "sleeping", "waiting"}) {
      // Pages go on from the last seq read. An offset would skip agents, because handling a page
      // changes the status by which its rows were selected.
      for (int64_t after = 0;;) {
        if (queued >= kQueuedPerTick) return {};
        auto rows = query_json(c, kWantingInActiveEconomySql,
                               {economy_id, status, kSleepNeedsCredit, min_balance, after}, kNoJsonColumns);
        if (!rows) return fail(rows.error());
        if (rows->empty()) break;
        after = rows->back()["seq"].get<int64_t>();
        queue_rows(*rows);
      }
    }
  }
  if (queued >= kQueuedPerTick) return {};
  auto bound = query_json(c, kWantingInLiveJobsSql, {}, kNoJsonColumns);
  if (!bound) return fail(bound.error());
  // Agents of live jobs share what the economies have left of the quota; the check inside
  // queue_rows stops the list when it is used up.
  queue_rows(*bound);
  return {};
}

int64_t active_turn_limit(const Json& limits) {
  // Without a usable number the limit is 2, and it cannot fall below 1: 0 and -3 both give 1, so a
  // bad setting slows dispatch but does not stop it.
  int64_t limit = clamped_integer_member(limits, "max_active").value_or(2);
  return limit < 1 ? 1 : limit;
}

Result<std::optional<std::string>> check_model_token_budget(Conn& c, const Json& limits) {
  std::optional<int64_t> budget = clamped_integer_member(limits, "model_token_budget");
  // No budget in the settings means no bound. A budget of 0 is a bound, and it is reached at once.
  if (!budget) return std::optional<std::string>();
  // A running total kept by triggers on `turns`, so the check costs the same however long the history.
  auto used = query_f64(c, "SELECT tokens FROM model_token_usage WHERE id=1");
  if (!used) return fail(used.error());
  if (!*used) return fail(error_from_storage("the model token total is missing"));
  double tokens = **used;
  // The total is stored as a float, and converting one of 2^63 or more to int64 is undefined, so
  // both ends are handled before the cast.
  int64_t total = tokens >= 9223372036854775808.0 ? std::numeric_limits<int64_t>::max()
                  : tokens <= 0                   ? 0
                                                  : static_cast<int64_t>(tokens);
  // With a budget of 1000, a total of 999 still admits turns and 1000 does not. The test looks at
  // tokens already used, not at what the next turn will use.
  if (total < *budget) return std::optional<std::string>();
  return std::optional<std::string>(
      fmt::format("model token budget reached ({} of {}); raise it in Settings → Limits", total, *budget));
}

Result<std::vector<std::string>> list_dispatchable_turns(Conn& c, int64_t limit) {
  // Walk the queue one priority at a time, highest first. At each priority every economy that may admit it
  // gives its first turns in queue order through its own queue index, and live jobs give theirs; merged, they
  // are the priority's turns in dispatch order. A paused economy's queue is not read below the harness's
  // priority, and the cost follows the free slots, not the length of any queue.
  std::vector<std::string> ids;
  auto economies = query_json(c, "SELECT id, status FROM economies WHERE status IN ('active','paused')", {},
                              kNoJsonColumns);
  if (!economies) return fail(economies.error());
  // This query takes turns without a job and the next one takes turns of jobs, so no turn can come
  // from both.
  const std::string in_economy =
      fmt::format("SELECT t.id, t.queued_at, t.rowid AS seq FROM turns t JOIN economies e ON e.id=t.economy_id "
                  "WHERE t.economy_id=?1 AND t.status='queued' AND t.priority=?2 AND t.job_id IS NULL AND {} AND "
                  "NOT EXISTS(SELECT 1 FROM turns r WHERE r.agent_id=t.agent_id AND r.status='running') "
                  "ORDER BY t.queued_at, t.rowid LIMIT ?3",
                  kAdmission);
  const std::string in_jobs =
      fmt::format("SELECT t.id, t.queued_at, t.rowid AS seq FROM jobs j CROSS JOIN turns t INDEXED BY turns_job "
                  "JOIN economies e ON e.id=t.economy_id WHERE j.state IN ('running','waiting') AND t.job_id=j.id "
                  "AND t.status='queued' AND t.priority=?1 AND {} AND NOT EXISTS(SELECT 1 FROM turns r WHERE "
                  "r.agent_id=t.agent_id AND r.status='running') ORDER BY t.queued_at, t.rowid LIMIT ?2",
                  kAdmission);
  // Empty for the first round, then the priority just handled, so each round looks strictly lower
  // and the walk ends even when a priority yields nothing.
  std::optional<int64_t> below;
  while (static_cast<int64_t>(ids.size()) < limit) {
    auto priority = below ? query_i64(c, "SELECT MAX(priority) FROM turns WHERE status='queued' AND priority<?1", {*below})
                          : query_i64(c, "SELECT MAX(priority) FROM turns WHERE status='queued'");
    if (!priority) return fail(priority.error());
    if (!*priority) break;
    const int64_t p = **priority;
    // Each source is asked for all the places still open, since the oldest turns may all lie in
    // one economy. With a limit of 3 and one id found, each gives up to 2, and the merged list is
    // cut to 2.
    const int64_t wanted = limit - static_cast<int64_t>(ids.size());
    std::vector<Json> candidates;
    auto take = [&](Result<std::vector<Json>> rows) -> Result<void> {
      if (!rows) return fail(rows.error());
      for (Json& row : *rows) candidates.push_back(std::move(row));
      return {};
    };
    for (const Json& economy : *economies) {
      if (economy["status"] == "paused" && p < kPriorityHarnessMessage) continue;
      if (auto r = take(query_json(c, in_economy, {economy["id"].get<std::string>(), p, wanted}, kNoJsonColumns)); !r)
        return fail(r.error());
    }
    if (auto r = take(query_json(c, in_jobs, {p, wanted}, kNoJsonColumns)); !r) return fail(r.error());
    // Each source is sorted by itself, but the joined list is not. The row number decides between
    // turns queued in the same millisecond, as it does in the queries.
    std::ranges::sort(candidates, [](const Json& a, const Json& b) {
      return std::pair(a["queued_at"].get<int64_t>(), a["seq"].get<int64_t>()) <
             std::pair(b["queued_at"].get<int64_t>(), b["seq"].get<int64_t>());
    });
    for (size_t i = 0; i < candidates.size() && static_cast<int64_t>(ids.size()) < limit; ++i)
      ids.push_back(candidates[i]["id"].get<std::string>());
    below = p;
  }
  return ids;
}

Result<std::optional<ClaimedTurn>> claim_queued_turn(Conn& c, const std::string& turn_id, int64_t pid) {
  // The plain token leaves through the returned ClaimedTurn, while the row stores its hash. It
  // cannot be read back from the database later.
  auto token = new_token_hex();
  if (!token) return fail(token.error());
  int64_t now = now_ms();
  // The update is test and claim in one. If an agent has two queued turns, both can be listed; the
  // first claim makes the agent's turn running, and the second then changes no row.
  auto changed = execute(c,
                         fmt::format("UPDATE turns AS t SET status='running',started_at=?2,lease_pid=?3,lease_at=?2,"
                                     "capability=?4 FROM economies e WHERE t.id=?1 AND e.id=t.economy_id "
                                     "AND t.status='queued' AND {} AND NOT EXISTS(SELECT 1 FROM turns r WHERE "
                                     "r.agent_id=t.agent_id AND r.status='running' AND r.id<>t.id)",
                                     kAdmission),
                         {turn_id, now, pid, sha256_hex(*token)});
  if (!changed) return fail(changed.error());
  // The turn was taken, cancelled or is no longer admitted. That is an ordinary outcome, so the
  // caller goes on to the next id.
  if (*changed == 0) return std::optional<ClaimedTurn>();
  auto turn = query_json_first(c, "SELECT agent_id,economy_id,role FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
  if (!turn) return fail(turn.error());
  std::string agent_id = (*turn)["agent_id"].get<std::string>();
  std::string economy_id = (*turn)["economy_id"].get<std::string>();
  if ((*turn)["role"] == "harness") {
    // Updates that arrived while the harness's turn was queued are appended to its prompt. This
    // must precede the clearing below, which would otherwise discard them. With nothing pending
    // the prompt stays as it was, and the clearing happens either way.
    auto folded = execute(c,
                          "UPDATE turns SET prompt=prompt||char(10)||char(10)||'Updates received before dispatch:'||"
                          "char(10)||(SELECT next_prompt FROM agents WHERE id=?2) WHERE id=?1 AND EXISTS("
                          "SELECT 1 FROM agents WHERE id=?2 AND wants_turn=1 AND next_prompt<>'')",
                          {turn_id, agent_id});
    if (!folded) return fail(folded.error());
    if (auto r = execute(c, "UPDATE agents SET wants_turn=0,next_prompt='' WHERE id=?1", {agent_id}); !r)
      return fail(r.error());
  }
  // Also empties the wait reason, which no longer applies once the agent runs.
  if (auto r = set_agent_status(c, agent_id, "running", ""); !r) return fail(r.error());
  auto event = emit_event(c, economy_id, "turn.started", agent_id, turn_id, Json::object());
  if (!event) return fail(event.error());
  return std::optional<ClaimedTurn>(ClaimedTurn{turn_id, *token});
}

// Writes at most about `at_most` reasons and returns true when that number was reached, so that
// the caller comes back for the rest. A budget text outranks the pause, and the pause outranks the
// wait for a slot.
Result<bool> settle_wait_reasons(Conn& c, int64_t limit, const std::optional<std::string>& budget, int64_t at_most) {
  const std::string slot = fmt::format("waiting for an execution slot ({} active allowed)", limit);
  auto economies = query_json(c, "SELECT id, status FROM economies", {}, kNoJsonColumns);
  if (!economies) return fail(economies.error());
  int64_t rewritten = 0;
  auto rewrite = [&](const std::string& agent, const std::string& reason) -> Result<void> {
    // An agent that already has this reason is not written and does not count, so repeated passes
    // move on to agents still to be corrected.
    auto changed = execute(c, "UPDATE agents SET wait_reason=?1 WHERE id=?2 AND wait_reason<>?1", {reason, agent});
    if (!changed) return fail(changed.error());
    rewritten += *changed;
    return {};
  };
  for (const Json& economy : *economies) {
    const std::string id = economy["id"].get<std::string>();
    // With a budget text every queued agent gets the same reason, so a paused economy needs no
    // separate treatment.
    const bool paused = !budget && economy["status"] == "paused";
    // The reason of every queued agent of the economy, or of its workers when it is paused. The index holds each
    // agent under its current reason, so the two ranges either side of it are exactly the agents to rewrite.
    const std::string common = budget ? *budget : paused ? std::string(kWorkerPaused) : slot;
    for (const char* side : {"<", ">"}) {
      if (rewritten >= at_most) return true;
      // The limit is what remains of the quota: with 100 allowed and 60 written, at most 40 rows
      // are read.
      auto rows = query_json(c,
                             fmt::format("SELECT id FROM agents WHERE economy_id=?1 AND status='queued' AND "
                                         "wait_reason{}?2 AND (?3=0 OR role='worker') LIMIT ?4",
                                         side),
                             {id, common, paused ? 1 : 0, at_most - rewritten}, kNoJsonColumns);
      if (!rows) return fail(rows.error());
      for (const Json& row : *rows)
        if (auto r = rewrite(row["id"].get<std::string>(), common); !r) return fail(r.error());
    }
    if (!paused) continue;
    // A paused economy's harness waits for a direct message; its job agents wait for a slot.
    auto harnesses = query_json(c,
                                "SELECT a.id, EXISTS(SELECT 1 FROM turns t WHERE t.agent_id=a.id AND t.status='queued' "
                                "AND t.conversation_id IS NOT NULL AND t.priority>=10) AS direct FROM agents a "
                                "INDEXED BY agents_harness WHERE a.economy_id=?1 AND a.role='harness' AND "
                                "a.status='queued'",
                                {id}, kNoJsonColumns);
    if (!harnesses) return fail(harnesses.error());
    // These two groups have no limit of their own, so the count can pass the quota, which is why
    // the tests use >= and not equality.
    for (const Json& row : *harnesses)
      if (auto r = rewrite(row["id"].get<std::string>(), row["direct"] == 1 ? slot : std::string(kHarnessPaused)); !r)
        return fail(r.error());
    auto job_agents = query_json(c,
                                 "SELECT a.id FROM jobs j CROSS JOIN agents a INDEXED BY agents_job WHERE j.state IN "
                                 "('running','waiting') AND j.economy_id=?1 AND a.job_id=j.id AND a.status='queued' "
                                 "AND a.role NOT IN ('worker','harness')",
                                 {id}, kNoJsonColumns);
    if (!job_agents) return fail(job_agents.error());
    for (const Json& row : *job_agents)
      if (auto r = rewrite(row["id"].get<std::string>(), slot); !r) return fail(r.error());
  }
  // Reaching the quota with the very last agent also reports true; the cost is one more pass that
  // finds nothing to write.
  return rewritten >= at_most;
}

Result<std::vector<ClaimedTurn>> dispatch_turns_txn(Store& store, int64_t limit, const Json& limits,
                                                    bool* reasons_left) {
  // Set before anything can return, so the caller reads a defined value even when the transaction
  // fails.
  if (reasons_left) *reasons_left = false;
  // Counting, listing and claiming share one write transaction, so no other writer can fill a slot
  // between the count and the claims.
  return store.write_transaction([&](Conn& c) -> Result<std::vector<ClaimedTurn>> {
    std::vector<ClaimedTurn> claimed;
    // A failed count or token sum dispatches nothing: admitting work on a guess could overrun the limits.
    auto running = count_running_turns(c);
    if (!running) return fail(running.error());
    // The difference is negative when the limit was lowered while turns ran: a limit of 2 with 3
    // running gives -1. Running turns are left alone, and nothing starts until the count drops
    // below the limit.
    if (limit - *running <= 0) return claimed;
    auto budget = check_model_token_budget(c, limits);
    if (!budget) return fail(budget.error());
    // Short of disk room nothing starts; every queued agent is told why.
    if (DiskRoom room = measure_disk_room(limits); room.low()) *budget = disk_room_reason(room);
    if (*budget) {
      auto left = settle_wait_reasons(c, limit, *budget, kReasonsPerTick);
      if (!left) return fail(left.error());
      if (reasons_left) *reasons_left = *left;
      return claimed;
    }
    // The number of ids asked for is the number of free slots, so the claims below cannot exceed
    // the limit.
    auto ids = list_dispatchable_turns(c, limit - *running);
    if (!ids) return fail(ids.error());
    int64_t pid = ::getpid();
    for (const auto& id : *ids) {
      auto turn = claim_queued_turn(c, id, pid);
      if (!turn) return fail(turn.error());
      if (*turn) claimed.push_back(std::move(**turn));
    }
    // Comes after the claims, so agents that just started are no longer queued and are not told
    // that they wait.
    auto left = settle_wait_reasons(c, limit, std::nullopt, kReasonsPerTick);
    if (!left) return fail(left.error());
    if (reasons_left) *reasons_left = *left;
    return claimed;
  });
}

Result<Json> economy_execution_status(Conn& c, const std::string& economy_id) {
  auto running = count_running_turns(c);
  auto waiting = query_json(c,
                            "SELECT name,status,wait_reason FROM agents WHERE economy_id=?1 "
                            "AND status IN ('queued','sleeping','waiting') ORDER BY name",
                            {economy_id}, kNoJsonColumns);
  if (!waiting) return fail(waiting.error());
  // A failed count shows as 0 here, whereas a failed list of waiting agents fails the call.
  return Json{{"running", running.value_or(0)}, {"waiting", *waiting}};
}

// Guards the starter below, which may be replaced while another thread starts a turn.
static std::mutex turn_thread_starter_mu;
static TurnThreadStarter turn_thread_starter;

void set_turn_thread_starter(TurnThreadStarter starter) {
  std::lock_guard lock(turn_thread_starter_mu);
  turn_thread_starter = std::move(starter);
}

// Touches queued turns and no others, so a turn already running goes on. Each one gets its own
// event, in the order of the rows, and the number cancelled is returned; the agent's own status is
// left to the caller.
Result<int64_t> cancel_queued_turns(Conn& c, const std::string& agent_id, std::string_view error) {
  auto queued = query_json(c, "SELECT id, economy_id FROM turns WHERE agent_id=?1 AND status='queued' ORDER BY rowid",
                           {agent_id}, kNoJsonColumns);
  if (!queued) return fail(queued.error());
  int64_t now = now_ms();
  for (const Json& turn : *queued) {
    std::string id = turn["id"].get<std::string>();
    auto r = execute(c, "UPDATE turns SET status='cancelled', ended_at=?2, error=?3 WHERE id=?1", {id, now, error});
    if (!r) return fail(r.error());
    auto event = emit_event(c, turn["economy_id"].get<std::string>(), "turn.cancelled", agent_id, id, Json::object());
    if (!event) return fail(event.error());
  }
  return static_cast<int64_t>(queued->size());
}

void start_turn_thread(const std::shared_ptr<Store>& store, ClaimedTurn turn) {
  std::string name = "turn-" + turn.turn_id;
  // Copied now because `turn` is moved into the thread's body, and the handler below still needs
  // the id.
  std::string turn_id = turn.turn_id;
  TurnThreadStarter starter;
  {
    std::lock_guard lock(turn_thread_starter_mu);
    // Copied under the lock and called outside it, so a slow starter does not block others and may
    // itself replace the starter.
    starter = turn_thread_starter;
  }
  try {
    // The body holds its own reference to the store, which keeps the store alive for a detached
    // thread. It can run just once, since it moves the id and the capability out of itself.
    std::function<void()> body = [store, name, turn = std::move(turn)]() mutable {
      set_current_thread_name(name);
      turn_thread_main(store, std::move(turn.turn_id), std::move(turn.capability));
    };
    // Without a starter the turn gets a detached thread that nobody joins. The thread's
    // constructor throws when the system has no thread to give, and that leads to the handler
    // below.
    if (starter) starter(std::move(body));
    else std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    // Nothing else would end the turn before the next restart: fail it now.
    (void)fail_unstarted_turn(*store, turn_id, std::string("the turn's thread could not be started: ") + e.what());
  }
}

// The upkeep steps are independent, and their errors are dropped so that one failure does not keep
// the others or the dispatch from running. Queueing commits before dispatch begins, so a turn
// queued in this tick can also start in it.
std::vector<ClaimedTurn> scheduler_tick(const std::shared_ptr<Store>& store, bool* more) {
  (void)settle_unrecorded_turn_ends(*store);
  if (live_turn_threads() > 0) (void)watch_disk_room(*store);
  (void)dispatch_job_workers(store);
  (void)progress_check_ins_txn(*store);
  // Unreadable limits become an empty object, which means two active turns and no token budget.
  Json limits = read_setting(*store, "limits").value_or(Json::object());
  // Agents waiting for what they keep are measured again whenever the bounds change.
  {
    static std::mutex bounds_mu;
    static std::optional<std::pair<int64_t, int64_t>> seen_bounds;
    HoldBounds bounds = hold_bounds(limits);
    std::pair<int64_t, int64_t> now{bounds.per_agent, bounds.per_economy};
    std::unique_lock lock(bounds_mu);
    // Empty at first, so the first tick of a process releases the held agents once. The new bounds
    // are noted and the lock dropped before the database work, so another thread that sees the
    // same bounds does not repeat it.
    if (seen_bounds != now) {
      seen_bounds = now;
      lock.unlock();
      (void)release_agents_held_for_bytes(*store);
    }
  }
  (void)store->write_transaction([](Conn& c) { return queue_wanting_agents(c); });
  auto claimed = dispatch_turns_txn(*store, active_turn_limit(limits), limits, more);
  if (!claimed) return {};
  // Threads start after the claiming transaction has ended, so a turn's thread finds its row
  // already running. Each gets a copy, which leaves the list whole for the caller.
  for (const auto& turn : *claimed) start_turn_thread(store, turn);
  return std::move(*claimed);
}

void scheduler_loop(std::shared_ptr<Store> store, std::stop_token stop) {
  // Wakes the waits below as soon as a stop is requested, so the loop does not sit out the rest of
  // its two seconds.
  std::stop_callback wake(stop, [&store] { store->notify_event_waiters(); });
  int64_t seen = 0;
  // Objects left by scans whose transaction never committed (a crash, a rollback) go once per start.
  (void)sweep_unreferenced_objects(*store);
  while (!stop.stop_requested()) {
    // Nothing more is dispatched from a damaged database; what runs already ends on its own.
    if (database_damage()) {
      // The wait keeps the loop from spinning while the damage lasts.
      seen = store->wait_for_event_seq(seen, std::chrono::seconds(2));
      continue;
    }
    bool more = false;
    scheduler_tick(store, &more);
    if (stop.stop_requested()) break;
    // Wait reasons are left to write, so the next tick follows at once without waiting for an
    // event.
    if (more) continue;
    // The next tick comes with an event, a wake-up or after 2 s; while turns run the disk's room is read
    // each second in between.
    const auto ticked = std::chrono::steady_clock::now();
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Counted from the end of the tick, so the one-second steps add up to the same two seconds
      // and do not restart them.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ticked + std::chrono::seconds(2) - now);
      if (left.count() <= 0) break;
      const bool watching = live_turn_threads() > 0;
      // While turns run, a quiet period is split in two: wait one second, read the disk, then wait
      // for what is left.
      const auto step = watching ? std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)) : left;
      int64_t next = store->wait_for_event_seq(seen, step);
      // A wake-up without a new event leaves the sequence unchanged, so a wait that ends before
      // its time also counts as woken.
      const bool woken = next != seen || std::chrono::steady_clock::now() - now < step;
      seen = next;
      if (woken || stop.stop_requested()) break;
      if (watching) (void)watch_disk_room(*store);
    }
  }
}

}  // namespace quorvane
