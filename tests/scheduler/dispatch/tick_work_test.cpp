#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/methods/methods.h"
#include "bench/core_floors.h"
#include "economy/records/agents.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/progress/check_ins.h"
#include "scheduler/turns/outcome.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/statement_work.h"
#include "support/store_fixture.h"
#include "support/temp_home.h"
#include "util/ids.h"

namespace quorvane {
namespace {

enum class SwarmState { AllIdle, AllWantingPaused, AllQueuedPaused };

const char* swarm_state_name(SwarmState s) {
  switch (s) {
    case SwarmState::AllIdle: return "all idle";
    case SwarmState::AllWantingPaused: return "all wanting a turn in a paused economy";
    case SwarmState::AllQueuedPaused: return "a turn queued for each in a paused economy";
  }
  return "";
}

// An economy of `workers` workers in the given state, in its own database file of the home.
struct TickSwarm {
  SwarmState state;
  int workers;
  std::string path;
  std::string economy;
  std::string first_worker;
};

TickSwarm build_tick_swarm(const testing::TempHome& home, SwarmState state, int workers) {
  TickSwarm swarm;
  swarm.state = state;
  swarm.workers = workers;
  swarm.path = home.file("swarm-" + std::to_string(static_cast<int>(state)) + "-" + std::to_string(workers) + ".db");
  auto store = open_store(swarm.path).value();
  auto made = store->write_transaction([&](Conn& c) -> Result<void> {
    auto eco = testing::create_test_economy(c, "swarm", "build it");
    if (!eco) return fail(eco.error());
    swarm.economy = eco->id;
    // The live-agent bound is not what is measured here.
    if (auto r = set_setting(c, "limits", Json{{kLiveAgentsPerEconomy, 1000000}}); !r) return r;
    for (int i = 0; i < workers; ++i) {
      AgentSpec spec;
      spec.name = "w" + std::to_string(i);
      if (state == SwarmState::AllWantingPaused) spec.next_prompt = "work";
      auto agent = spawn_agent(c, swarm.economy, spec);
      if (!agent) return fail(agent.error());
      std::string id = (*agent)["id"].get<std::string>();
      if (i == 0) swarm.first_worker = id;
      if (state == SwarmState::AllQueuedPaused)
        if (auto t = enqueue_turn(c, swarm.economy, id, "work", kPriorityOwnRequest, std::nullopt, std::nullopt); !t)
          return fail(t.error());
    }
    if (state != SwarmState::AllIdle)
      if (auto r = execute(c, "UPDATE economies SET status='paused' WHERE id=?1", {swarm.economy}); !r)
        return fail(r.error());
    return {};
  });
  EXPECT_TRUE(made) << made.error().message;
  return swarm;
}

struct TickWorkTest : ::testing::Test {
  testing::TempHome home;
  void SetUp() override {
    // Claimed turns stay "running"; no runtime is started.
    set_turn_thread_starter([](std::function<void()>) {});
  }
  void TearDown() override { set_turn_thread_starter(nullptr); }

  // The statement work of `operation` on a fresh copy of the swarm, once the ticks before it have settled it and
  // `prepare` has run; `check` looks at what it left. Neither is measured.
  testing::StatementWork measure(const TickSwarm& swarm, const std::string& label,
                                 const std::function<void(const std::shared_ptr<Store>&)>& prepare,
                                 const std::function<void(const std::shared_ptr<Store>&)>& operation,
                                 const std::function<void(const std::shared_ptr<Store>&)>& check) {
    std::string copy = home.file(label + ".db");
    EXPECT_TRUE(copy_database(swarm.path, copy));
    std::shared_ptr<Store> store = open_store(copy).value();
    // As the loop does: tick again at once while the tick says it left work behind.
    for (bool more = true; more;) scheduler_tick(store, &more);
    if (prepare) prepare(store);
    auto work = testing::measure_statement_work(*store, [&] { operation(store); });
    if (check) check(store);
    return work;
  }
};

// Sorts no index can spare: the live jobs, the economies a name matches, an economy's harness conversations, the
// queued turns of live jobs, and what a check-in that may post reads since the last update (ended turns, notes).
const std::vector<std::string_view> kTickNeededSorts = {
    "FROM jobs WHERE state IN", "FROM economies WHERE id=?1 OR name=?1",
    "FROM conversations WHERE economy_id=?1 AND agent_id IS NULL", "FROM jobs j CROSS JOIN turns t",
    "t.ended_at>?2 AND t.status IN", "m.created_at>?2 ORDER BY"};

Json tick_call_ok(Store& store, std::string_view method, const Json& params) {
  auto r = dispatch_method(store, RequestContext::for_owner(), method, params, nullptr);
  EXPECT_TRUE(r) << method << ": " << r.error().message;
  return r.value_or(Json());
}

// What each tick does, and what the calls it follows do, costs the same at 100 agents as at 1,000: the work
// follows what changed, not how many agents and queued turns the economy holds.
TEST_F(TickWorkTest, TheTickAndTheCallsBeforeItCostWhatChangedNotWhatExists) {
  using Operation = std::function<void(const TickSwarm&, const std::shared_ptr<Store>&)>;
  struct Row {
    const char* name;
    Operation operation;
    Operation prepare = nullptr;  // run before the measure starts
    Operation check = nullptr;    // run after it ends
  };
  // An hour on, a check-in may post: the last update is long past.
  const int64_t later = now_ms() + 3600000;
  const auto check_in_at = [](int64_t at) {
    return [at](const TickSwarm&, const std::shared_ptr<Store>& s) {
      ASSERT_TRUE(s->write_transaction([at](Conn& c) { return progress_check_ins(c, at); }));
    };
  };
  const auto resume = [](const TickSwarm& w, const std::shared_ptr<Store>& s) {
    tick_call_ok(*s, "economy.resume", {{"economy", w.economy}});
  };
  // One status was posted, counting every worker as waiting, where the workers wanted a turn or had one queued.
  const auto posted_once = [](const TickSwarm& w, const std::shared_ptr<Store>& s) {
    auto bodies = s->read_pooled([](Conn& c) {
      return query_json(c,
                        "SELECT body FROM chat WHERE json_valid(data) AND json_extract(data,'$.kind')="
                        "'runtime_status'");
    });
    ASSERT_TRUE(bodies) << bodies.error().message;
    if (w.state == SwarmState::AllIdle) {
      EXPECT_TRUE(bodies->empty());
      return;
    }
    ASSERT_EQ(bodies->size(), 1u);
    EXPECT_EQ((*bodies)[0]["body"].get<std::string>().rfind(
                  "Work update: 0 worker(s) running, " + std::to_string(w.workers) + " queued or ready.\n", 0),
              0u)
        << (*bodies)[0]["body"];
  };
  // Ticks until a tick leaves nothing for the next and announces nothing new, as the loop does.
  const auto settle = [](const std::shared_ptr<Store>& s) {
    auto last_event = [&] {
      return s->read_pooled([](Conn& c) { return query_i64(c, "SELECT MAX(seq) FROM events"); })
          .value_or(std::nullopt)
          .value_or(0);
    };
    for (int64_t seen = -1; seen != last_event();) {
      seen = last_event();
      for (bool more = true; more;) scheduler_tick(s, &more);
    }
  };
  // The turn a row ends, picked before the measure.
  std::string ending;
  const auto pick_running = [&](const std::shared_ptr<Store>& s) {
    auto id = s->read_pooled(
        [](Conn& c) { return query_text(c, "SELECT id FROM turns WHERE status='running' ORDER BY rowid LIMIT 1"); });
    ASSERT_TRUE(id) << id.error().message;
    ending = id->value_or("");
  };
  const Row operations[] = {
      {"a tick alone", [](const TickSwarm&, const std::shared_ptr<Store>& s) { scheduler_tick(s); }},
      {"a grant and its tick",
       [](const TickSwarm& w, const std::shared_ptr<Store>& s) {
         tick_call_ok(*s, "agent.grant", {{"agent", w.first_worker}, {"credits", 5}, {"economy", w.economy}});
         scheduler_tick(s);
       }},
      {"a spawn and its tick",
       [](const TickSwarm& w, const std::shared_ptr<Store>& s) {
         tick_call_ok(*s, "agent.spawn", {{"economy", w.economy}, {"task", "help"}});
         scheduler_tick(s);
       }},
      {"the check-ins an hour on, when an idle harness is woken and a check-in may post",
       [](const TickSwarm&, const std::shared_ptr<Store>& s) {
         ASSERT_TRUE(s->write_transaction([](Conn& c) { return progress_check_ins(c, now_ms() + 3600000); }));
       }},
      {"a resume and its tick",
       [](const TickSwarm& w, const std::shared_ptr<Store>& s) {
         tick_call_ok(*s, "economy.resume", {{"economy", w.economy}});
         scheduler_tick(s);
       }},
      {"the check-in an hour after a resume, which counts every waiting worker and posts", check_in_at(later), resume,
       posted_once},
      {"the check-in 45 s after one that posted, which finds nothing changed and stays quiet",
       check_in_at(later + 45000),
       [&](const TickSwarm& w, const std::shared_ptr<Store>& s) {
         resume(w, s);
         check_in_at(later)(w, s);
       },
       posted_once},
      {"a turn ends and the next queued turn is claimed, economy active",
       [&](const TickSwarm&, const std::shared_ptr<Store>& s) {
         if (!ending.empty()) {
           RuntimeOutcome done;
           done.ok = true;
           done.final_output = "done";
           ASSERT_TRUE(finish_turn_txn(*s, ending, done, 1000, "script", "m1"));
         }
         scheduler_tick(s);
       },
       [&](const TickSwarm& w, const std::shared_ptr<Store>& s) {
         resume(w, s);
         settle(s);
         pick_running(s);
       },
       [&](const TickSwarm& w, const std::shared_ptr<Store>& s) {
         if (w.state == SwarmState::AllIdle) return;
         auto counts = s->read_pooled([&](Conn& c) {
           return query_json_first(c,
                                   "SELECT (SELECT status FROM turns WHERE id=?1) AS ended, (SELECT COUNT(*) FROM "
                                   "turns WHERE status='running') AS running",
                                   {ending});
         });
         ASSERT_TRUE(counts) << counts.error().message;
         EXPECT_EQ((*counts)["ended"], "completed");
         EXPECT_EQ((*counts)["running"], 2);
       }},
      {"the re-tick a resume's tick asks for",
       [](const TickSwarm&, const std::shared_ptr<Store>& s) { scheduler_tick(s); },
       [&](const TickSwarm& w, const std::shared_ptr<Store>& s) {
         resume(w, s);
         scheduler_tick(s);
       }},
  };
  for (SwarmState state : {SwarmState::AllIdle, SwarmState::AllWantingPaused, SwarmState::AllQueuedPaused}) {
    // Above twice the tick's batch, so a re-tick after a resume has a whole batch left at both sizes.
    TickSwarm small = build_tick_swarm(home, state, 150);
    TickSwarm big = build_tick_swarm(home, state, 1000);
    for (size_t i = 0; i < std::size(operations); ++i) {
      const auto& [name, operation, prepare, check] = operations[i];
      SCOPED_TRACE(std::string(name) + ", " + swarm_state_name(state));
      std::string label = std::to_string(static_cast<int>(state)) + "-" + std::to_string(i);
      using Step = std::function<void(const std::shared_ptr<Store>&)>;
      const auto on = [](const Operation& step, const TickSwarm& w) -> Step {
        if (!step) return nullptr;
        return [&step, &w](const std::shared_ptr<Store>& s) { step(w, s); };
      };
      auto at_small = measure(small, label + "-small", on(prepare, small), on(operation, small), on(check, small));
      auto at_big = measure(big, label + "-big", on(prepare, big), on(operation, big), on(check, big));
      EXPECT_TRUE(testing::work_stays_flat(at_small, at_big, 300, kTickNeededSorts));
    }
  }
}

}  // namespace
}  // namespace quorvane
