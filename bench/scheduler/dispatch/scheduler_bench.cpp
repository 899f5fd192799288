// One scheduler tick's steps (queueing and the dispatch transaction, no thread and no wait) with
// 1,000 or 10,000 queued turns over 1,000 agents; claimed turns are ended between ticks.
// Dispatch is bounded by the free slots, so the larger queue should cost about the same.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_home.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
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

}  // namespace
