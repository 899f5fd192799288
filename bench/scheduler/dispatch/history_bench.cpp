// The scheduler's idle tick, a grant while the scheduler loop runs beside it, and the reads of the page and
// the agents, on an economy whose history holds 1,000 or 300,000 finished turns with what real use leaves
// beside them; and the page's first load and refresh in an economy of 100 or 10,000 workers. Each large case is
// set beside its small twin of the same run: goal at most 1.5 times the small one's time.

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/rpc.h"
#include "api/methods/state.h"
#include "bench_store.h"
#include "scheduler/dispatch/scheduler.h"
#include "small_twin.h"
#include "store/query.h"
#include "store/store.h"
#include "support/history_seed.h"

namespace {

using namespace quorvane;

// The economy of a history that looks like real use (support/history_seed.h), with `workers` workers.
struct HistoryStore : BenchStore {
  std::string economy;
  std::string worker;
  std::string author;

  std::string conversation;

  explicit HistoryStore(int64_t turns, int workers = testing::kHistoryWorkers) {
    if (!error.empty()) return;
    auto seeded = store->write_transaction([&](Conn& c) { return testing::seed_history(c, turns, workers); });
    if (!seeded) {
      error = seeded.error().message;
      return;
    }
    economy = seeded->economy;
    worker = seeded->workers.front();
    author = seeded->author;
    conversation = seeded->conversation;
  }
};

HistoryStore& history(int64_t turns) {
  static std::map<int64_t, std::unique_ptr<HistoryStore>> stores;
  auto& slot = stores[turns];
  if (!slot) slot = std::make_unique<HistoryStore>(turns);
  return *slot;
}

void BM_IdleTickWithHistory(benchmark::State& state) {
  HistoryStore& h = history(state.range(0));
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  int64_t claimed = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) claimed += static_cast<int64_t>(scheduler_tick(h.store).size());
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  if (claimed > 0) state.SkipWithError("an idle tick claimed a turn");
  report_against_small_twin(state, "tick", spent.count() / static_cast<double>(state.iterations()), 1000);
}
BENCHMARK(BM_IdleTickWithHistory)->Arg(1000)->Arg(300000)->Unit(benchmark::kMicrosecond);

// The owner grants credits over the RPC layer while the scheduler loop wakes for every posting.
void BM_GrantWithHistory(benchmark::State& state) {
  HistoryStore& h = history(state.range(0));
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  ApiState api{*h.store};
  RequestContext owner = RequestContext::for_owner("bench");
  std::jthread loop([store = h.store](std::stop_token stop) { scheduler_loop(store, stop); });
  Json params = {{"agent", h.worker}, {"credits", 1}, {"economy", h.economy}};
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto granted = handle_rpc_call(api, owner, "agent.grant", params);
    if (!granted) {
      state.SkipWithError(granted.error().message.c_str());
      break;
    }
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  report_against_small_twin(state, "grant", spent.count() / static_cast<double>(state.iterations()), 1000);
}
BENCHMARK(BM_GrantWithHistory)->Arg(1000)->Arg(300000)->Unit(benchmark::kMicrosecond);

// The reads measured below: a method and its parameters for a seeded history.
struct HistoryRead {
  const char* name;
  const char* method;
  bool by_agent;
};

constexpr HistoryRead kHistoryReads[] = {
    {"economy.get", "economy.get", false},        {"ledger.statement", "ledger.statement", false},
    {"agent ledger.statement", "ledger.statement", true}, {"activity.list", "activity.list", false},
    {"turn.list", "turn.list", false},            {"agents.list", "agents.list", false},
    {"agent.get", "agent.get", true},
};

constexpr int kPairs = 9;
constexpr int kBlockCalls = 30;

double percentile(std::vector<double> samples, double p) {
  std::ranges::sort(samples);
  return samples[std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())))];
}

// Each read at 1,000 turns and at the argument's, in interleaved blocks (small, large, small, …): the
// figure is the median of the pairs' ratios of block means, with p50 and p95 of each size and the floor of
// a bare statement on a pooled reader beside them.
void BM_ReadsWithHistory(benchmark::State& state) {
  HistoryStore& small = history(1000);
  HistoryStore& large = history(state.range(0));
  for (HistoryStore* h : {&small, &large})
    if (!h->error.empty()) {
      state.SkipWithError(h->error.c_str());
      return;
    }
  RequestContext owner = RequestContext::for_owner("bench");
  auto micros_of = [](auto&& step) {
    auto started = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
  };
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  fprintf(stderr, "reads: %u cores, load %.2f, one caller; %d pairs of %d calls; history 1000 vs %lld turns\n",
          std::thread::hardware_concurrency(), load[0], kPairs, kBlockCalls, static_cast<long long>(state.range(0)));
  for (auto _ : state) {
    std::vector<double> floor;
    for (int i = 0; i < kPairs * kBlockCalls; ++i)
      floor.push_back(micros_of([&] {
        (void)large.store->read_pooled([](Conn& c) { return query_i64(c, "SELECT 1"); });
      }));
    double floor_p50 = percentile(floor, 0.5);
    for (const HistoryRead& read : kHistoryReads) {
      std::vector<double> samples[2];
      std::vector<double> ratios;
      for (int pair = 0; pair < kPairs; ++pair) {
        double means[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
          HistoryStore& h = side == 0 ? small : large;
          ApiState api{*h.store};
          Json params = {{"economy", h.economy}};
          if (read.by_agent) params["agent"] = h.author;
          for (int call = 0; call < kBlockCalls; ++call) {
            bool ok = true;
            double us = micros_of([&] { ok = handle_rpc_call(api, owner, read.method, params).has_value(); });
            if (!ok) {
              state.SkipWithError(read.name);
              return;
            }
            samples[side].push_back(us);
            means[side] += us / kBlockCalls;
          }
        }
        ratios.push_back(means[1] / means[0]);
      }
      double ratio = percentile(ratios, 0.5);
      fprintf(stderr,
              "  %-24s 1k p50 %8.1f us p95 %8.1f | large p50 %8.1f us p95 %8.1f | floor p50 %5.1f us | "
              "median ratio %.2f %s\n",
              read.name, percentile(samples[0], 0.5), percentile(samples[0], 0.95), percentile(samples[1], 0.5),
              percentile(samples[1], 0.95), floor_p50, ratio, ratio <= 1.5 ? "goal met" : "GOAL MISSED");
      state.counters[read.name] = ratio;
    }
  }
}
BENCHMARK(BM_ReadsWithHistory)->Arg(300000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The page's own calls: those its first load makes (the status, the settings, the economies, the overview, the
// conversations and the first page of the conversation) and those one refresh makes (the overview and the
// economies), each as one sequence.
struct PageCall {
  const char* method;
  bool economy;
  bool conversation;
};
constexpr PageCall kFirstLoad[] = {{"status", false, false},          {"settings.get", false, false},
                                   {"economy.list", false, false},    {"economy.get", true, false},
                                   {"chat.conversations", true, false}, {"chat.page", true, true}};
constexpr PageCall kRefresh[] = {{"economy.get", true, false}, {"economy.list", false, false}};

HistoryStore& swarm(int workers) {
  static std::map<int, std::unique_ptr<HistoryStore>> stores;
  auto& slot = stores[workers];
  if (!slot) slot = std::make_unique<HistoryStore>(1000, workers);
  return *slot;
}

template <size_t N>
bool page_calls(HistoryStore& h, const PageCall (&calls)[N]) {
  ApiState api{*h.store};
  RequestContext owner = RequestContext::for_owner("bench");
  for (const PageCall& call : calls) {
    Json params = Json::object();
    if (call.economy) params["economy"] = h.economy;
    if (call.conversation) {
      params["conversation"] = h.conversation;
      params["limit"] = 40;
    }
    if (!handle_rpc_call(api, owner, call.method, params)) return false;
  }
  return true;
}

// The page's first load and one refresh with the argument's workers in the economy, each beside its twin of
// 100 workers in the same run: goal at most 1.5 times the small one's time.
void BM_PageWithAgents(benchmark::State& state) {
  HistoryStore& h = swarm(static_cast<int>(state.range(0)));
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  double first_load_us = 0, refresh_us = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    bool loaded = page_calls(h, kFirstLoad);
    auto between = std::chrono::steady_clock::now();
    bool refreshed = page_calls(h, kRefresh);
    auto ended = std::chrono::steady_clock::now();
    if (!loaded || !refreshed) {
      state.SkipWithError("a call of the page failed");
      return;
    }
    first_load_us += std::chrono::duration<double, std::micro>(between - started).count();
    refresh_us += std::chrono::duration<double, std::micro>(ended - between).count();
  }
  const double n = static_cast<double>(state.iterations());
  // The two sequences' figures, each under its own names.
  report_against_small_twin(state, "page first load", first_load_us / n, 100);
  for (const char* name : {"mean_us", "of_small", "goal_met"})
    if (auto it = state.counters.find(name); it != state.counters.end()) {
      state.counters[std::string("first_load_") + name] = it->second;
      state.counters.erase(it);
    }
  report_against_small_twin(state, "page refresh", refresh_us / n, 100);
  for (const char* name : {"mean_us", "of_small", "goal_met"})
    if (auto it = state.counters.find(name); it != state.counters.end()) {
      state.counters[std::string("refresh_") + name] = it->second;
      state.counters.erase(it);
    }
}
BENCHMARK(BM_PageWithAgents)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
