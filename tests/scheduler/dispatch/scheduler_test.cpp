/*
 * Checks how a queued turn comes to run: turns enter the queue directly or from agents that ask
 * for one, and a dispatch claims them by priority and age within the active-turn limit and the
 * token budget. Many tests set up their state with plain SQL and then read the rows and events
 * that a call leaves behind. A claimed turn holds its slot and its agent until its status changes,
 * so the order of dispatches and endings matters within a test. Restart recovery, the scheduler's
 * thread and its single ticks are run against the same kind of store.
 */
#include <limits>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/turns/recovery.h"
#include "scheduler/turns/turns.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "support/process_fixture.h"
#include "support/store_fixture.h"
#include "util/hash.h"

namespace quorvane {
namespace {

// The events of one kind, in one economy or in all.
EventFilter kind_filter(const std::string& kind, std::optional<std::string> economy = std::nullopt) {
  EventFilter filter;
  filter.economy_id = std::move(economy);
  filter.kinds = {kind};
  return filter;
}

// One economy with its harness and two workers, all idle.
struct SchedulerTest : testing::StoreTest {
  // Ids filled in by SetUp; every test starts from these three agents.
  std::string economy, harness, worker_a, worker_b;

  void SetUp() override {
    // Errors leave the lambda as a Result and are asserted once below, because an ASSERT macro can
    // only be used where the function returns void.
    auto made = write([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "test", "ship it");
      if (!eco) return fail(eco.error());
      economy = (*eco)["id"].get<std::string>();
      // The harness comes with the new economy, so it is looked up by its role and not spawned
      // like the workers.
      auto h = agent_id_by_role(c, economy, "harness");
      if (!h) return fail(h.error());
      harness = *h;
      for (auto [name, out] : {std::pair{"a", &worker_a}, std::pair{"b", &worker_b}}) {
        AgentSpec spec;
        spec.name = name;
        auto w = spawn_agent(c, economy, spec);
        if (!w) return fail(w.error());
        *out = (*w)["id"].get<std::string>();
      }
      return {};
    });
    ASSERT_TRUE(made) << made.error().message;
  }

  // A refusal is recorded as a test failure and gives an empty id, so use this only where queueing
  // has to succeed; tests of refusals call enqueue_turn themselves.
  std::string queue(const std::string& agent, int64_t priority, std::optional<std::string> conversation = std::nullopt,
                    std::optional<std::string> request = std::nullopt, const std::string& prompt = "work") {
    auto id = write([&](Conn& c) { return enqueue_turn(c, economy, agent, prompt, priority, conversation, request); });
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or("");
  }
  // Gives the first row, or null when nothing matches; some tests use that null to show that an
  // agent has no turn.
  Json row(const std::string& sql, SqlParams params = {}) {
    return read([&](Conn& c) { return query_json_first(c, sql, params, kNoJsonColumns); }).value();
  }
  // The limits are used twice, for the number of slots and for the other rules such as the token
  // budget. The ids come back in the order they were claimed, so a test can compare the order too.
  std::vector<std::string> dispatch(const Json& limits = Json::object()) {
    auto claimed = dispatch_turns_txn(*store, active_turn_limit(limits), limits);
    EXPECT_TRUE(claimed) << claimed.error().message;
    std::vector<std::string> ids;
    for (const auto& t : claimed.value_or(std::vector<ClaimedTurn>{})) ids.push_back(t.turn_id);
    return ids;
  }
  // Changes only the turn. The agent's row keeps the status it had, and the agent can still be
  // given its next turn.
  void end_turn(const std::string& id) {
    ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE turns SET status='completed' WHERE id=?1", {id}); }));
  }
  void set_limits(const Json& limits) {
    ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, "limits", limits); }));
  }
};

TEST_F(SchedulerTest, EnqueueIsIdempotentAndSetsTheAgentWaiting) {
  // The 400 characters are more than the event keeps, which is checked below.
  std::string first = queue(worker_a, 0, std::nullopt, std::string("req-1"), std::string(400, 'x'));
  // The repeated request id gives back the first turn, and the new priority and prompt are
  // dropped: the stored priority stays 0, not 9.
  std::string again = queue(worker_a, 9, std::nullopt, std::string("req-1"), "other");
  EXPECT_EQ(first, again);
  Json turn = row("SELECT status,priority,capability,role FROM turns WHERE id=?1", {first});
  EXPECT_EQ(turn["status"], "queued");
  EXPECT_EQ(turn["priority"], 0);
  EXPECT_EQ(turn["capability"], "");  // queued turns hold no usable capability
  EXPECT_EQ(turn["role"], "worker");
  Json agent = row("SELECT status,wait_reason FROM agents WHERE id=?1", {worker_a});
  EXPECT_EQ(agent["status"], "queued");
  EXPECT_EQ(agent["wait_reason"], "waiting for an execution slot");
  auto events = read([&](Conn& c) { return query_events(c, kind_filter("turn.queued", economy)); });
  // Two calls, but one turn and so one event.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]["data"]["prompt"], std::string(300, 'x') + "…");
  EXPECT_EQ((*events)[0]["subject"], first);
}

TEST_F(SchedulerTest, EnqueueRefusals) {
  std::string other;
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    auto eco = create_economy(c, "other", "");
    if (!eco) return fail(eco.error());
    other = (*eco)["id"].get<std::string>();
    auto r = execute(c, "UPDATE agents SET status='retired' WHERE id=?1", {worker_b});
    if (!r) return fail(r.error());
    return {};
  }));
  // Each case breaks one condition: the agent belongs to another economy, it is retired, or it
  // does not exist. The last has no refusal code of its own and comes back as a storage error.
  struct Case {
    std::string economy, agent, code;
  } cases[] = {{other, worker_a, "invalid"}, {economy, worker_b, "retired"}, {economy, "agt_missing", "storage"}};
  for (const auto& c : cases) {
    auto r = write([&](Conn& conn) { return enqueue_turn(conn, c.economy, c.agent, "p", 0, std::nullopt, std::nullopt); });
    ASSERT_FALSE(r) << c.agent;
    EXPECT_EQ(r.error().code, c.code);
  }
}

TEST_F(SchedulerTest, DispatchOrderAndOneTurnPerAgent) {
  // Queued first but with the lowest priority, so it shows that priority counts before age.
  std::string low = queue(worker_a, 0);
  std::string high = queue(worker_b, 5);
  std::string second_b = queue(worker_b, 5);
  // Two slots: the higher priority first; worker b's second turn is listed but not claimed beside
  // its first, and the lower priority waits for the next tick.
  EXPECT_EQ(dispatch(), (std::vector<std::string>{high}));
  EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {second_b})["status"], "queued");
  // One slot is still free. Worker b is busy with its first turn, so the slot goes to the lower
  // priority instead of staying empty.
  EXPECT_EQ(dispatch(), (std::vector<std::string>{low}));
  Json started = row("SELECT status,lease_pid,capability FROM turns WHERE id=?1", {high});
  EXPECT_EQ(started["status"], "running");
  EXPECT_EQ(started["capability"].get<std::string>().size(), 64u);  // a digest, never the clear value
  // Limit reached: nothing claimed, no wait reason rewritten.
  EXPECT_TRUE(dispatch().empty());
  // Ending this turn frees a slot and worker b at once, and its second turn needs both.
  end_turn(high);
  EXPECT_EQ(dispatch(), (std::vector<std::string>{second_b}));
}

TEST_F(SchedulerTest, ClaimedCapabilityMatchesTheStoredDigest) {
  std::string id = queue(worker_a, 0);
  auto claimed = dispatch_turns_txn(*store, 2, Json::object());
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 1u);
  // The clear capability exists only in the claim handed to the caller; the row keeps its SHA-256
  // digest, which is 64 hex digits against the 48 characters here.
  EXPECT_EQ(claimed->front().capability.size(), 48u);
  EXPECT_EQ(row("SELECT capability FROM turns WHERE id=?1", {id})["capability"], sha256_hex(claimed->front().capability));
}

TEST_F(SchedulerTest, ActiveTurnLimit) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A missing value, a string or a fraction falls back to 2, while a whole number written as 7.0
  // is accepted. 9223372036854775808 is one more than an int64_t can hold and clamps to the
  // maximum; anything below 1 is raised to 1, so a limit cannot stop dispatch altogether.
  struct Case {
    Json limits;
    int64_t want;
  } cases[] = {{Json::object(), 2},
               {{{"max_active", "5"}}, 2},
               {{{"max_active", 2.5}}, 2},
               {{{"max_active", 9223372036854775808ull}}, kMax},
               {{{"max_active", 1e19}}, kMax},
               {{{"max_active", 1e300}}, kMax},
               {{{"max_active", -1e19}}, 1},
               {{{"max_active", 7.0}}, 7},
               {{{"max_active", 0}}, 1},
               {{{"max_active", -3}}, 1},
               {{{"max_active", 5}}, 5},
               {Json(nullptr), 2}};
  for (const auto& c : cases) EXPECT_EQ(active_turn_limit(c.limits), c.want) << c.limits.dump();
}

// Budgets beyond the integer range clamp to it rather than wrapping or being dropped.
TEST_F(SchedulerTest, TokenBudgetsClampToTheIntegerRange) {
  // No tokens have been used in this store, so a budget stops only when it is zero or less. 0.5
  // must not be cut down to 0, which would stop the dispatch.
  struct Case {
    Json budget;
    bool stops;
  } cases[] = {{1e19, false}, {9223372036854775808ull, false}, {1e300, false}, {-1e19, true}, {0.0, true}, {0.5, false}};
  for (const auto& c : cases) {
    auto r = read([&](Conn& conn) { return check_model_token_budget(conn, Json{{"model_token_budget", c.budget}}); });
    ASSERT_TRUE(r) << r.error().text();
    // There are two layers: `r` tells whether the check could be made, and the value inside it is
    // present only when the budget stops dispatch.
    EXPECT_EQ(r->has_value(), c.stops) << c.budget.dump();
  }
}

TEST_F(SchedulerTest, TokenBudgetStopsDispatchAndExplains) {
  std::string done = queue(worker_a, 0);
  ASSERT_TRUE(write([&](Conn& c) {
    // Tokens in and out count together: 600 and 400 make the 1000 that the budgets below are
    // measured against.
    return execute(c, "UPDATE turns SET status='completed',tokens_in=600,tokens_out=400 WHERE id=?1", {done});
  }));
  queue(worker_b, 0);
  EXPECT_TRUE(dispatch({{"model_token_budget", 1000}}).empty());
  EXPECT_EQ(row("SELECT wait_reason FROM agents WHERE id=?1", {worker_b})["wait_reason"],
            "model token budget reached (1000 of 1000); raise it in Settings → Limits");
  // Reaching the budget is enough to stop, so 1000 of 1000 admits nothing, while 1001 leaves one
  // token and admits the turn.
  EXPECT_EQ(dispatch({{"model_token_budget", 1001}}).size(), 1u);
}

TEST_F(SchedulerTest, PausedEconomyAdmitsOnlyDirectHarnessMessages) {
  std::string conversation = row("SELECT id FROM conversations WHERE economy_id=?1", {economy})["id"];
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE economies SET status='paused' WHERE id=?1", {economy}); }));
  std::string work = queue(worker_a, 10);
  std::string auto_harness = queue(harness, 0);
  // Five slots are allowed, so a lack of slots cannot be what holds the two turns back.
  EXPECT_TRUE(dispatch({{"max_active", 5}}).empty());
  EXPECT_EQ(row("SELECT wait_reason FROM agents WHERE id=?1", {worker_a})["wait_reason"],
            "Worker execution is paused; the harness can still answer user messages");
  EXPECT_EQ(row("SELECT wait_reason FROM agents WHERE id=?1", {harness})["wait_reason"],
            "Automatic coordination is paused; direct user messages can still be answered");
  // This turn belongs to a conversation, and it passes the harness's older automatic turn, which
  // stays queued. Priority alone does not open the pause: the worker's turn has 10 as well.
  std::string direct = queue(harness, 10, conversation);
  EXPECT_EQ(dispatch({{"max_active", 5}}), (std::vector<std::string>{direct}));
}

TEST_F(SchedulerTest, HarnessUpdatesFoldIntoTheClaimedTurn) {
  std::string id = queue(harness, 10, std::nullopt, std::nullopt, "hello");
  // Stands for an update that arrives once the harness already has a turn in the queue.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE agents SET wants_turn=1,next_prompt='worker b finished' WHERE id=?1", {harness});
  }));
  dispatch();
  EXPECT_EQ(row("SELECT prompt FROM turns WHERE id=?1", {id})["prompt"],
            "hello\n\nUpdates received before dispatch:\nworker b finished");
  Json agent = row("SELECT wants_turn,next_prompt,status FROM agents WHERE id=?1", {harness});
  // The flag has to be cleared with the merge, or the next pass over wanting agents would queue a
  // second turn for the same update.
  EXPECT_EQ(agent["wants_turn"], 0);
  EXPECT_EQ(agent["status"], "running");
}

TEST_F(SchedulerTest, WantingAgentsQueueOrSleepWithoutCredit) {
  // Worker a brings its own prompt and worker b an empty one, so that the default prompt is seen
  // as well.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE agents SET wants_turn=1,next_prompt=CASE WHEN id=?1 THEN 'do x' ELSE '' END "
                      "WHERE id IN (?1,?2)",
                   {worker_a, worker_b});
  }));
  double balance_b = read([&](Conn& c) -> Result<double> { return balance_of(c, worker_b); }).value();
  // Worker b's available credit at the policy minimum: it sleeps and keeps asking.
  ASSERT_TRUE(write([&](Conn& c) {
    // Reserving the whole balance leaves nothing available although the balance itself is
    // unchanged.
    return execute(c, "UPDATE balances SET reserved=?2 WHERE account=?1", {worker_b, balance_b});
  }));
  ASSERT_TRUE(write([](Conn& c) { return queue_wanting_agents(c); }));
  EXPECT_EQ(row("SELECT prompt,priority FROM turns WHERE agent_id=?1", {worker_a})["prompt"], "do x");
  Json b = row("SELECT status,wait_reason,wants_turn FROM agents WHERE id=?1", {worker_b});
  EXPECT_EQ(b["status"], "sleeping");
  EXPECT_EQ(b["wait_reason"], "out of credits: needs a loan, a grant, or new reuse income (no slot held)");
  // The wish has to survive the sleep, since the next pass finds the agent by it.
  EXPECT_EQ(b["wants_turn"], 1);
  // Once the reservation is gone the same pass queues the sleeping worker, and its empty prompt is
  // replaced by the default one.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE balances SET reserved=0 WHERE account=?1", {worker_b}); }));
  ASSERT_TRUE(write([](Conn& c) { return queue_wanting_agents(c); }));
  EXPECT_EQ(row("SELECT prompt FROM turns WHERE agent_id=?1", {worker_b})["prompt"], "Continue toward your goal.");
}

TEST_F(SchedulerTest, OneBrokenAgentDoesNotHoldUpTheOthers) {
  // A worker whose economy's policy cannot be read cannot be checked for credit; the harness still queues.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE agents SET wants_turn=1 WHERE id IN (?1,?2)", {worker_a, harness});
  }));
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "INSERT INTO policies(economy_id,version,body,created_at) VALUES(?1,99,'not json',1)", {economy});
  }));
  // The pass as a whole succeeds although one agent could not be checked; an error here would undo
  // the harness's turn too.
  ASSERT_TRUE(write([](Conn& c) { return queue_wanting_agents(c); }));
  EXPECT_FALSE(row("SELECT id FROM turns WHERE agent_id=?1", {harness}).is_null());
  EXPECT_TRUE(row("SELECT id FROM turns WHERE agent_id=?1", {worker_a}).is_null());
  // The broken agent is left as it was and still asks, so it can be queued once its policy can be
  // read.
  EXPECT_EQ(row("SELECT status, wants_turn FROM agents WHERE id=?1", {worker_a}),
            (Json{{"status", "idle"}, {"wants_turn", 1}}));
}

// A retired agent's queued turn is never admitted, whatever queued it and whenever the slots free up.
TEST_F(SchedulerTest, RetiredAgentsNeverRunAgain) {
  std::string turn = queue(worker_a, 0);
  // A budget of 0 counts as reached, so the turn stays in the queue until the agent is retired.
  EXPECT_TRUE(dispatch({{"model_token_budget", 0}}).empty());
  ASSERT_TRUE(write([&](Conn& c) { return set_agent_status(c, worker_a, "retired", "retired by the user"); }));
  EXPECT_TRUE(read([](Conn& c) { return list_dispatchable_turns(c, 5); })->empty());
  EXPECT_TRUE(dispatch().empty());
  // Claiming by id goes round the listing, so the claim has to check the agent itself. It reports
  // success without a turn, not an error.
  auto claimed = write([&](Conn& c) { return claim_queued_turn(c, turn, 1); });
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(claimed->has_value());
  EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {turn})["status"], "queued");
  EXPECT_EQ(row("SELECT status FROM agents WHERE id=?1", {worker_a})["status"], "retired");
  // No economy is given, so the filter covers all of them: nothing was started anywhere.
  EXPECT_TRUE(read([&](Conn& c) { return query_events(c, kind_filter("turn.started")); })->empty());
}

// A limit the dispatch cannot read admits nothing: a guess could overrun it.
TEST_F(SchedulerTest, AnUnreadableCountOrTokenTotalDispatchesNothing) {
  // Each case names one read to be refused: the count, which is needed even without limits, and
  // the token total, which matters only when a budget is set. That is why the second case carries
  // one.
  struct Case {
    const char* table;
    const char* column;
    Json limits;
  } cases[] = {{"", "count", Json::object()}, {"model_token_usage", "tokens", Json{{"model_token_budget", 1000}}}};
  std::string turn = queue(worker_a, 0);
  for (const auto& c : cases) {
    // The denial needs a connection, which is at hand only inside the write, but it has to last
    // through the dispatch; the pointer outside the lambda keeps it alive.
    std::unique_ptr<testing::ScopedReadDenial> deny;
    ASSERT_TRUE(write([&](Conn& conn) -> Result<void> {
      deny = std::make_unique<testing::ScopedReadDenial>(conn, c.table, c.column);
      return {};
    }));
    auto claimed = dispatch_turns_txn(*store, active_turn_limit(c.limits), c.limits);
    // Lifted before the checks below, which read from the store themselves.
    deny.reset();
    // The caller gets an error and not an empty list, so a failed read cannot be taken for an
    // empty queue.
    EXPECT_FALSE(claimed) << c.column;
    EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {turn})["status"], "queued") << c.column;
  }
  // With the denial gone the same turn is claimed under the same budget, so the failures left
  // nothing behind.
  EXPECT_EQ(dispatch({{"model_token_budget", 1000}}), (std::vector<std::string>{turn}));
}

TEST_F(SchedulerTest, RestartRecoveryInterruptsEveryRunningTurn) {
  std::string worker_turn = queue(worker_a, 0);
  std::string retired_turn = queue(worker_b, 0);
  // Both slots are taken by the workers here; the harness's turn is queued afterwards so that
  // recovery also meets a turn that has not started.
  dispatch();
  std::string queued = queue(harness, 10);
  // The lease names this very process: recovery still interrupts it.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE agents SET status='retired' WHERE id=?1", {worker_b});
  }));
  ASSERT_TRUE(write([&](Conn& c) {
    // This receipt names no turn, yet recovery has to close it as well, since nothing can report
    // its result any more.
    return execute(c, "INSERT INTO receipts(id,economy_id,kind,tool,status,started_at,summary) "
                      "VALUES('rcpt_1',?1,'invoke','t','running',1,'ran')", {economy});
  }));
  // A native tool use of the interrupted turn still running ends unknown; another turn's is not touched.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "INSERT INTO receipts(id,economy_id,kind,tool,status,started_at,summary,turn_id) "
                      "VALUES('rcpt_2',?1,'native','Bash','running',1,'ls',?2),"
                      "('rcpt_3',?1,'native','Bash','running',1,'ls',?3)", {economy, worker_turn, queued});
  }));
  ASSERT_TRUE(recover_after_restart(*store));
  EXPECT_EQ(row("SELECT status FROM receipts WHERE id='rcpt_2'")["status"], "unknown");
  EXPECT_EQ(row("SELECT status FROM receipts WHERE id='rcpt_3'")["status"], "running");
  Json turn = row("SELECT status,error,capability FROM turns WHERE id=?1", {worker_turn});
  EXPECT_EQ(turn["status"], "interrupted");
  EXPECT_EQ(turn["error"], "runtime restarted while this turn ran; state preserved");
  // An interrupted turn loses its capability, like a queued one that has not got it yet.
  EXPECT_EQ(turn["capability"], "");
  Json a = row("SELECT status,wait_reason,wants_turn,next_prompt FROM agents WHERE id=?1", {worker_a});
  EXPECT_EQ(a["status"], "idle");
  EXPECT_EQ(a["wait_reason"], "recovered after restart");
  // The worker is made to ask again with a prompt to resume, so an ordinary pass over wanting
  // agents restarts its work.
  EXPECT_EQ(a["wants_turn"], 1);
  EXPECT_TRUE(a["next_prompt"].get<std::string>().starts_with("Resume your previous work"));
  Json b = row("SELECT status,wants_turn FROM agents WHERE id=?1", {worker_b});
  EXPECT_EQ(b["status"], "retired");
  // The retired worker's turn is interrupted too, but the agent must not be made to ask for
  // another.
  EXPECT_EQ(b["wants_turn"], 0);
  EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {retired_turn})["status"], "interrupted");
  EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {queued})["status"], "queued");
  EXPECT_EQ(row("SELECT status FROM agents WHERE id=?1", {harness})["status"], "queued");
  Json receipt = row("SELECT status,summary FROM receipts WHERE id='rcpt_1'");
  EXPECT_EQ(receipt["status"], "unknown");
  EXPECT_EQ(receipt["summary"], "ran (runtime restarted before the invocation result was committed)");
  // Counts on each call, because the number is compared before and after a second recovery.
  auto interrupted = [&] {
    return read([&](Conn& c) { return query_events(c, kind_filter("turn.interrupted")); })->size();
  };
  EXPECT_EQ(interrupted(), 2u);
  // Nothing is running any more, so a second recovery finds no turn to interrupt and the count
  // stays at 2.
  ASSERT_TRUE(recover_after_restart(*store));
  EXPECT_EQ(interrupted(), 2u);
}

TEST_F(SchedulerTest, SchedulerThreadRunsTheQueue) {
  // The loop shares ownership of the store. From here on the fixture's `store` is empty, so
  // dispatch() cannot be used in this test.
  std::shared_ptr<Store> shared(std::move(store));
  store.reset();
  std::string id = shared->write_transaction([&](Conn& c) {
    return enqueue_turn(c, economy, harness, "hi", 10, std::nullopt, std::nullopt);
  }).value();
  {
    // The jthread asks the loop to stop and joins it at the end of this block, so the loop is over
    // before the final read. It holds its own pointer to the store.
    std::jthread loop([shared](std::stop_token stop) { scheduler_loop(shared, stop); });
    // No model runtime is installed here, so the claimed turn fails; wait for that, for as long as a loaded
    // machine may need.
    testing::eventually([&] {
      auto status = shared->read_pooled([&](Conn& c) { return query_text(c, "SELECT status FROM turns WHERE id=?1", {id}); });
      return status && status->value_or("") == "failed";
    });
  }
  // Read again after the wait, which does not itself assert the outcome, so that a timeout shows
  // as a wrong status.
  auto status = shared->read_pooled([&](Conn& c) { return query_text(c, "SELECT status FROM turns WHERE id=?1", {id}); });
  EXPECT_EQ(status->value_or(""), "failed");
}

// Drops the value that execute returns, so a write can end with this call where a Result<void> is
// wanted.
Result<void> run_scheduler_sql(Conn& c, std::string_view sql, const SqlParams& params) {
  auto r = execute(c, sql, params);
  if (!r) return fail(r.error());
  return {};
}

// Claimed turns stay "running" and no runtime starts, while alive.
struct DiscardedTurnThreads {
  // The starter receives the work and lets it go without calling it. The destructor removes this
  // starter, since it is set globally and would reach later tests.
  DiscardedTurnThreads() { set_turn_thread_starter([](std::function<void()>) {}); }
  ~DiscardedTurnThreads() { set_turn_thread_starter(nullptr); }
};

// Agents that stay as they were every tick (here, workers whose policy cannot be read) do not hold up the
// agents after them, however many there are.
TEST_F(SchedulerTest, AgentsThatCannotBeQueuedDoNotHoldUpTheOnesAfterThem) {
  std::string evaluator;
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    // Ten more than one pass may queue, and all made before the evaluator, so a pass that used up
    // its share on them would not get to it.
    for (int i = 0; i < kQueuedPerTick + 10; ++i) {
      AgentSpec spec;
      spec.name = "stuck" + std::to_string(i);
      spec.next_prompt = "go";
      if (auto w = spawn_agent(c, economy, spec); !w) return fail(w.error());
    }
    AgentSpec spec;
    spec.name = "after";
    // An evaluator, unlike a worker, is queued although the policy cannot be read, so it can
    // follow the stuck agents in the same economy.
    spec.role = "evaluator";
    spec.next_prompt = "check";
    auto e = spawn_agent(c, economy, spec);
    if (!e) return fail(e.error());
    evaluator = (*e)["id"].get<std::string>();
    return run_scheduler_sql(c, "INSERT INTO policies(economy_id,version,body,created_at) VALUES(?1,99,'not json',1)",
                             {economy});
  }));
  ASSERT_TRUE(write([](Conn& c) { return queue_wanting_agents(c); }));
  EXPECT_EQ(row("SELECT prompt FROM turns WHERE agent_id=?1", {evaluator})["prompt"], "check");
  // The evaluator's turn is the only one: none of the stuck workers got in.
  EXPECT_EQ(row("SELECT COUNT(*) AS n FROM turns WHERE economy_id=?1", {economy})["n"], 1);
}

// Each economy gives its own first turns; merged, they keep the one queue order across economies, and a
// paused economy's worker turns stay out while its harness's direct message gets in.
TEST_F(SchedulerTest, DispatchOrderHoldsAcrossEconomies) {
  std::string other_economy, other_worker, paused_economy, paused_harness, paused_worker, paused_conversation;
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    auto other = testing::create_test_economy(c, "other", "");
    auto paused = testing::create_test_economy(c, "paused", "");
    // Both economies are checked before their ids are read below.
    if (!other || !paused) return fail("internal", "economy");
    other_economy = other->id;
    paused_economy = paused->id;
    paused_harness = paused->harness;
    paused_conversation = paused->conversation;
    AgentSpec spec;
    spec.name = "o";
    other_worker = (*spawn_agent(c, other_economy, spec))["id"].get<std::string>();
    paused_worker = (*spawn_agent(c, paused_economy, spec))["id"].get<std::string>();
    return run_scheduler_sql(c, "UPDATE economies SET status='paused' WHERE id=?1", {paused_economy});
  }));
  auto queue_in = [&](const std::string& eco, const std::string& agent, int64_t priority,
                      std::optional<std::string> conversation = std::nullopt) {
    auto id = write([&](Conn& c) { return enqueue_turn(c, eco, agent, "w", priority, conversation, std::nullopt); });
    EXPECT_TRUE(id) << id.error().message;
    // Distinct queue times, in the order queued.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return id.value_or("");
  };
  // Queued before all the others, so it would lead the turns of priority 0 if the pause were not
  // respected.
  std::string paused_work = queue_in(paused_economy, paused_worker, 0);
  std::string a1 = queue_in(economy, worker_a, 0);
  std::string o1 = queue_in(other_economy, other_worker, 0);
  std::string b1 = queue_in(economy, worker_b, 0);
  std::string direct = queue_in(paused_economy, paused_harness, 10, paused_conversation);
  auto listed = read([](Conn& c) { return list_dispatchable_turns(c, 10); });
  ASSERT_TRUE(listed) << listed.error().message;
  // The direct message comes first by its priority of 10 although it was queued last. The rest
  // follow by age, and the two economies alternate: a1, o1, b1.
  EXPECT_EQ(*listed, (std::vector<std::string>{direct, a1, o1, b1}));
  // The limit applies to the merged list, not to each economy, so two places go to the direct
  // message and the oldest turn.
  auto first_two = read([](Conn& c) { return list_dispatchable_turns(c, 2); });
  EXPECT_EQ(*first_two, (std::vector<std::string>{direct, a1}));
  EXPECT_EQ(dispatch({{"max_active", 10}}), (std::vector<std::string>{direct, a1, o1, b1}));
  EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {paused_work})["status"], "queued");
  EXPECT_EQ(row("SELECT wait_reason FROM agents WHERE id=?1", {paused_worker})["wait_reason"],
            "Worker execution is paused; the harness can still answer user messages");
}

// A swarm that wants more than a tick queues or relabels is served by the ticks that follow at once: every
// agent gets its turn and every queued agent ends with the reason its economy's state gives.
TEST_F(SchedulerTest, ABacklogLargerThanATickIsFinishedByTheTicksThatFollow) {
  // Twice the larger of the two shares and 7 more, so neither queueing nor relabelling can be
  // finished in two ticks.
  const int workers = static_cast<int>(std::max(kQueuedPerTick, kReasonsPerTick)) * 2 + 7;
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    // The limit on live agents is raised so that the whole swarm can be spawned, and a single slot
    // leaves nearly all of its turns waiting.
    if (auto r = set_setting(c, "limits", Json{{kLiveAgentsPerEconomy, 100000}, {"max_active", 1}}); !r) return r;
    for (int i = 0; i < workers; ++i) {
      AgentSpec spec;
      spec.name = "n" + std::to_string(i);
      spec.next_prompt = "go";
      if (auto w = spawn_agent(c, economy, spec); !w) return fail(w.error());
    }
    return run_scheduler_sql(c, "UPDATE economies SET status='paused' WHERE id=?1", {economy});
  }));
  std::shared_ptr<Store> shared(std::move(store));
  // Lives to the end of the test, so no tick starts real work and each claimed turn stays running
  // until the lambda below ends it.
  DiscardedTurnThreads discard;
  auto count = [&](std::string_view sql) {
    return shared->read_pooled([&](Conn& c) { return query_count(c, sql, {economy}); }).value();
  };
  // Set by each tick: true when it left work that the next one should take up at once.
  bool more = false;
  // One tick, then the turns it started end at once, so a slot is free at every dispatch.
  auto tick = [&] {
    scheduler_tick(shared, &more);
    ASSERT_TRUE(shared->write_transaction([&](Conn& c) -> Result<void> {
      // The agents are set idle before their turns are completed, because they are found through
      // turns that are still running; the other way round the subquery would find none.
      if (auto r = run_scheduler_sql(c, "UPDATE agents SET status='idle' WHERE id IN (SELECT agent_id FROM turns "
                                        "WHERE status='running')", {});
          !r)
        return r;
      return run_scheduler_sql(c, "UPDATE turns SET status='completed' WHERE status='running'", {});
    }));
  };
  const std::string turns_of_swarm = "SELECT COUNT(*) FROM turns WHERE economy_id=?1";
  tick();
  EXPECT_EQ(count(turns_of_swarm), 0);  // paused: nobody is queued
  ASSERT_TRUE(shared->write_transaction(
      [&](Conn& c) { return run_scheduler_sql(c, "UPDATE economies SET status='active' WHERE id=?1", {economy}); }));
  tick();
  // The first tick after the pause queues exactly its share and not the whole swarm.
  EXPECT_EQ(count(turns_of_swarm), kQueuedPerTick);
  // The loop's own rule: tick again while a tick queued something (its events wake it) or says it left work.
  for (int ticks = 0; ticks < 100; ++ticks) {
    // The count before the tick shows whether it queued anything. The loop ends when a tick queued
    // nothing and left nothing, and the cap of 100 keeps a fault from running forever.
    int64_t before = count(turns_of_swarm);
    tick();
    if (!more && count(turns_of_swarm) == before) break;
  }
  EXPECT_FALSE(more);
  // Looks for swarm members that have no turn at all; one agent passed over would show here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE economy_id=?1 AND name LIKE 'n%' AND NOT EXISTS("
                  "SELECT 1 FROM turns t WHERE t.agent_id=agents.id)"),
            0);
  // The reason names the limit in force, 1, so a queued agent with an older or missing text is
  // counted here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE economy_id=?1 AND status='queued' AND "
                  "wait_reason<>'waiting for an execution slot (1 active allowed)'"),
            0);
  // Makes sure the next step tests something: if one tick could relabel all the queued agents,
  // `more` would not have to be true below.
  EXPECT_GT(count("SELECT COUNT(*) FROM agents WHERE economy_id=?1 AND status='queued'"), kReasonsPerTick);

  // Paused again, the queued workers' reasons change a tick's share at a time, and all of them in the end.
  ASSERT_TRUE(shared->write_transaction(
      [&](Conn& c) { return run_scheduler_sql(c, "UPDATE economies SET status='paused' WHERE id=?1", {economy}); }));
  tick();
  // One tick cannot change all the reasons, so it has to say that work is left.
  EXPECT_TRUE(more);
  for (int ticks = 0; more && ticks < 100; ++ticks) tick();
  // Only workers are counted, since a paused harness is given a different reason.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agents WHERE economy_id=?1 AND status='queued' AND role='worker' AND "
                  "wait_reason<>'Worker execution is paused; the harness can still answer user messages'"),
            0);
}

}  // namespace
}  // namespace quorvane
