// One scheduler tick's steps (queueing and the dispatch transaction, no thread and no wait) with
// 1,000 or 10,000 queued turns over 1,000 agents; claimed turns are ended between ticks.
// Dispatch is bounded by the free slots, so the larger queue should cost about the same.
//
// BM_SwarmSizes sets a swarm of 10,000 agents beside one of 100 in the same process: a tick alone, a grant
// and its tick, a spawn through agent.spawn and its tick (swarms all idle), and a tick alone and a resume with
// its tick (a turn queued for every agent of a paused economy), once more with the last update an hour old, so
// that the tick's check-in may post each time. The sizes run in interleaved blocks (A B A B
// ...); the gate is the median ratio of block means, at most 1.5. Beside each figure: an empty write
// transaction on the same store (the floor), the cores, the load and the concurrency (one thread).

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/methods.h"
#include "bench_home.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"

namespace {

using namespace quorvane;

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;
  explicit Fixture(int queued) {
    dir = make_bench_home();
    if (dir.empty()) std::abort();
    store = open_store(dir + "/quorvane.db").value();
    (void)store->write_transaction([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "bench", "");
      std::string economy = (*eco)["id"].get<std::string>();
      std::vector<std::string> agents;
      for (int i = 0; i < 1000; ++i) {
        AgentSpec spec;
        spec.name = "w" + std::to_string(i);
        agents.push_back((*spawn_agent(c, economy, spec))["id"].get<std::string>());
      }
      for (int i = 0; i < queued; ++i)
        (void)enqueue_turn(c, economy, agents[static_cast<size_t>(i) % agents.size()], "work", 0, std::nullopt,
                           std::nullopt);
      return {};
    });
  }
  ~Fixture() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_SchedulerTick(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  Json limits = Json::object();
  for (auto _ : state) {
    (void)f.store->write_transaction([](Conn& c) { return queue_wanting_agents(c); });
    auto claimed = dispatch_turns_txn(*f.store, active_turn_limit(limits), limits);
    state.PauseTiming();
    (void)f.store->write_transaction([&](Conn& c) -> Result<void> {
      for (const auto& t : claimed.value_or(std::vector<ClaimedTurn>{}))
        (void)execute(c, "UPDATE turns SET status='completed' WHERE id=?1", {t.turn_id});
      (void)execute(c, "UPDATE agents SET status='queued' WHERE status='running'");
      return {};
    });
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SchedulerTick)->Arg(1000)->Arg(10000)->Iterations(200)->Unit(benchmark::kMicrosecond);

using Clock = std::chrono::steady_clock;

// An economy of `agents` workers in its own database file of the shared bench home: all idle, or each with a
// turn queued while the economy is paused. The scheduler loop does not run; the benchmark ticks it.
struct Swarm {
  std::shared_ptr<Store> store;
  std::string economy;
  std::string first_worker;
};

// Ticks as the loop would until the tick leaves nothing behind.
void settle(const Swarm& swarm) {
  for (bool more = true; more;) scheduler_tick(swarm.store, &more);
}

Swarm make_swarm(const std::string& dir, int agents, bool paused_queue) {
  Swarm swarm;
  swarm.store = open_store(dir + "/swarm-" + std::to_string(agents) + (paused_queue ? "-paused" : "-idle") + ".db").value();
  auto made = swarm.store->write_transaction([&](Conn& c) -> Result<void> {
    auto eco = create_economy(c, "swarm", "");
    if (!eco) return fail(eco.error());
    swarm.economy = (*eco)["id"].get<std::string>();
    if (auto r = set_setting(c, "limits", Json{{kLiveAgentsPerEconomy, 1000000}}); !r) return r;
    for (int i = 0; i < agents; ++i) {
      AgentSpec spec;
      spec.name = "w" + std::to_string(i);
      spec.endowment = 100.0;
      auto agent = spawn_agent(c, swarm.economy, spec);
      if (!agent) return fail(agent.error());
      std::string id = (*agent)["id"].get<std::string>();
      if (i == 0) swarm.first_worker = id;
      if (paused_queue)
        if (auto t = enqueue_turn(c, swarm.economy, id, "work", 0, std::nullopt, std::nullopt); !t) return fail(t.error());
    }
    if (paused_queue)
      if (auto r = execute(c, "UPDATE economies SET status='paused' WHERE id=?1", {swarm.economy}); !r)
        return fail(r.error());
    return {};
  });
  if (!made) std::abort();
  settle(swarm);
  return swarm;
}

void call(const Swarm& swarm, std::string_view method, const Json& params) {
  if (!dispatch_method(*swarm.store, RequestContext::for_owner("bench"), method, params, nullptr)) std::abort();
}

// Turns the timed step started are put back in the queue, and the economy paused again, before the next step.
void requeue_and_pause(const Swarm& swarm) {
  (void)swarm.store->write_transaction([&](Conn& c) -> Result<void> {
    (void)execute(c, "UPDATE agents SET status='queued' WHERE id IN (SELECT agent_id FROM turns WHERE status='running')");
    (void)execute(c, "UPDATE turns SET status='queued',started_at=NULL WHERE status='running'");
    (void)execute(c, "UPDATE economies SET status='paused' WHERE id=?1", {swarm.economy});
    return {};
  });
  settle(swarm);
}

// Moves the economy's start and its harness conversation back an hour, so the next tick's check-in may post.
void age_updates(const Swarm& swarm) {
  (void)swarm.store->write_transaction([&](Conn& c) -> Result<void> {
    (void)execute(c, "UPDATE economies SET created_at=created_at-3600000 WHERE id=?1", {swarm.economy});
    (void)execute(c,
                  "UPDATE chat SET created_at=created_at-3600000, data=CASE WHEN json_valid(data) AND "
                  "json_type(data,'$.observed_at') IN ('integer','real') THEN json_set(data,'$.observed_at',"
                  "json_extract(data,'$.observed_at')-3600000) ELSE data END WHERE conversation_id IN (SELECT id FROM "
                  "conversations WHERE economy_id=?1 AND agent_id IS NULL)",
                  {swarm.economy});
    return {};
  });
}

struct Step {
  const char* name;
  bool paused_queue;
  std::function<void(const Swarm&)> timed;
  std::function<void(const Swarm&)> after = nullptr;   // untimed
  std::function<void(const Swarm&)> before = nullptr;  // untimed, once for each swarm before the step's first block
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

void BM_SwarmSizes(benchmark::State& state) {
  constexpr int kSmall = 100;
  constexpr int kBig = 10000;
  constexpr int kPairs = 8;
  constexpr int kPerBlock = 25;
  set_turn_thread_starter([](std::function<void()>) {});
  std::string dir = make_bench_home();
  if (dir.empty()) std::abort();
  Swarm idle[2] = {make_swarm(dir, kSmall, false), make_swarm(dir, kBig, false)};
  Swarm paused[2] = {make_swarm(dir, kSmall, true), make_swarm(dir, kBig, true)};
  const Step steps[] = {
      {"tick alone, all idle", false, [](const Swarm& s) { scheduler_tick(s.store); }, nullptr},
      {"grant and its tick, all idle", false,
       [](const Swarm& s) {
         call(s, "agent.grant", {{"agent", s.first_worker}, {"credits", 1}, {"economy", s.economy}});
         scheduler_tick(s.store);
       },
       nullptr},
      {"agent.spawn and its tick, all idle", false,
       [](const Swarm& s) {
         call(s, "agent.spawn", {{"economy", s.economy}, {"endowment", 0}});
         scheduler_tick(s.store);
       },
       [](const Swarm& s) {
         // The spawned agent's turn ends at once, so every spawn finds a free slot.
         (void)s.store->write_transaction([](Conn& c) {
           return execute(c, "UPDATE turns SET status='completed' WHERE status='running'");
         });
       }},
      {"tick alone, queue of a paused economy", true, [](const Swarm& s) { scheduler_tick(s.store); }, nullptr},
      {"resume and its tick, queue of a paused economy", true,
       [](const Swarm& s) {
         call(s, "economy.resume", {{"economy", s.economy}});
         scheduler_tick(s.store);
       },
       requeue_and_pause},
      {"resume and its tick, when a check-in may post", true,
       [](const Swarm& s) {
         call(s, "economy.resume", {{"economy", s.economy}});
         scheduler_tick(s.store);
       },
       [](const Swarm& s) {
         requeue_and_pause(s);
         age_updates(s);
       },
       age_updates},
  };
  double load[3] = {0, 0, 0};
  bool gate = true;
  for (auto _ : state) {
    if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
    std::printf("\nswarm sizes %d vs %d agents: %u cores, load %.2f %.2f %.2f, concurrency 1, %d pairs of %d\n", kSmall,
                kBig, std::thread::hardware_concurrency(), load[0], load[1], load[2], kPairs, kPerBlock);
    std::printf("%-48s %9s %9s %9s %9s %9s %9s %7s\n", "step", "p50 ms", "p95 ms", "floor", "p50 big", "p95 big",
                "floor", "ratio");
    for (const Step& step : steps) {
      const Swarm* pair = step.paused_queue ? paused : idle;
      if (step.before)
        for (int size = 0; size < 2; ++size) step.before(pair[size]);
      std::vector<double> times[2], floors[2], ratios;
      for (int p = 0; p < kPairs; ++p) {
        double block_mean[2];
        for (int size = 0; size < 2; ++size) {
          std::vector<double> block;
          for (int i = 0; i < kPerBlock; ++i) {
            auto t0 = Clock::now();
            step.timed(pair[size]);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            block.push_back(ms);
            times[size].push_back(ms);
            if (step.after) step.after(pair[size]);
            auto f0 = Clock::now();
            (void)pair[size].store->write_transaction([](Conn&) -> Result<void> { return {}; });
            floors[size].push_back(std::chrono::duration<double, std::milli>(Clock::now() - f0).count());
          }
          block_mean[size] = mean(block);
        }
        ratios.push_back(block_mean[1] / block_mean[0]);
      }
      double ratio = percentile(ratios, 0.5);
      if (ratio > 1.5) gate = false;
      std::printf("%-48s %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %7.2f\n", step.name, percentile(times[0], 0.5),
                  percentile(times[0], 0.95), percentile(floors[0], 0.5), percentile(times[1], 0.5),
                  percentile(times[1], 0.95), percentile(floors[1], 0.5), ratio);
      state.counters[std::string("ratio: ") + step.name] = ratio;
    }
  }
  set_turn_thread_starter(nullptr);
  for (auto& s : idle) s.store.reset();
  for (auto& s : paused) s.store.reset();
  std::filesystem::remove_all(dir);
  if (!gate) state.SkipWithError("a step at 10,000 agents costs more than 1.5 times the same step at 100");
}
BENCHMARK(BM_SwarmSizes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
