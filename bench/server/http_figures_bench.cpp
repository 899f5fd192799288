// The daemon's figures over HTTP, each beside `/health` on the same daemon in the same run: 500 calls of
// each, one client and one connection per call as our client makes them, the call and a `/health` in turns.
// The calls: `status`, the reads `economy.list` and `agents.list`, a control write (`economy.pause` and
// `economy.resume` in turns), and, without HTTP, `status` through the RPC layer, what it reads
// (`setup_status` on the daemon's store) and, of that, the model runtimes' lookups alone. Goals: `status`
// and the reads at p95 at most 1.5 times `/health`'s, the control write at most 2 times. Counters: p50_ms,
// p95_ms, health_p50_ms, health_p95_ms, x_health (the p95 over `/health`'s), goal (that ratio's goal) and
// goal_met.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/methods/authorize.h"
#include "api/methods/context.h"
#include "api/methods/setup_status.h"
#include "bench_daemon.h"
#include "cli/client/http_client.h"
#include "economy/records/economy.h"
#include "runtime/selection.h"
#include "store/settings.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 500;

struct HttpFigures {
  BenchDaemon daemon;
  std::string economy_id;
  std::string error;
  HttpFigures() {
    if (!daemon.daemon) {
      error = daemon.error;
      return;
    }
    quorvane::Store& store = *daemon.daemon->store;
    // An idle economy: its harness and evaluator want no turn, so the scheduler stays quiet.
    auto made = store.write_transaction([](quorvane::Conn& c) -> quorvane::Result<quorvane::Json> {
      quorvane::Json heuristic = {{"adapter", "heuristic"}};
      if (auto r = quorvane::set_setting(c, "runtime", {{"worker", heuristic}, {"harness", heuristic},
                                                        {"evaluator", heuristic}});
          !r)
        return quorvane::fail(r.error());
      return quorvane::create_economy(c, "bench", "benchmark economy");
    });
    if (!made) {
      error = made.error().message;
      return;
    }
    economy_id = made->value("id", "");
  }
};

HttpFigures& figures() {
  static HttpFigures instance;
  return instance;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<size_t>(std::round(static_cast<double>(samples.size() - 1) * p))];
}

double time_ms(const std::function<bool()>& call, bool& ok) {
  auto start = Clock::now();
  ok = call() && ok;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool health() {
  auto reply = quorvane::http_request(figures().daemon.daemon->owner_port, "GET", "/health", {}, {},
                                      std::chrono::seconds(10));
  return reply && reply->status == 200;
}

// One owner RPC over HTTP; answered when it is a result.
bool rpc(const std::string& method, const quorvane::Json& params) {
  const auto& d = *figures().daemon.daemon;
  quorvane::HttpHeaderList headers = {{"Authorization", "Bearer " + d.owner_token},
                                      {"Content-Type", "application/json"},
                                      {"X-Quorvane-Origin", "bench"}};
  std::string body = quorvane::Json{{"method", method}, {"params", params}}.dump();
  auto reply = quorvane::http_request(d.owner_port, "POST", "/rpc", headers, body, std::chrono::seconds(10));
  return reply && reply->status == 200;
}

// The i-th call and a `/health` in turns, kCalls times; the counters set the call beside `/health`.
void beside_health(benchmark::State& state, double goal, const std::function<bool(int)>& call) {
  HttpFigures& f = figures();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> calls, healths;
    bool ok = true;
    for (int i = 0; i < kCalls; ++i) {
      healths.push_back(time_ms(health, ok));
      calls.push_back(time_ms([&] { return call(i); }, ok));
    }
    if (!ok) {
      state.SkipWithError("a call was not answered");
      return;
    }
    double p95 = percentile(calls, 0.95);
    double health_p95 = percentile(healths, 0.95);
    state.counters["p50_ms"] = percentile(calls, 0.5);
    state.counters["p95_ms"] = p95;
    state.counters["health_p50_ms"] = percentile(healths, 0.5);
    state.counters["health_p95_ms"] = health_p95;
    state.counters["x_health"] = health_p95 > 0 ? p95 / health_p95 : 0;
    state.counters["goal"] = goal;
    state.counters["goal_met"] = health_p95 > 0 && p95 / health_p95 <= goal ? 1 : 0;
  }
}

void BM_HttpStatus(benchmark::State& state) {
  beside_health(state, 1.5, [](int) { return rpc("status", quorvane::Json::object()); });
}

void BM_HttpEconomyList(benchmark::State& state) {
  beside_health(state, 1.5, [](int) { return rpc("economy.list", quorvane::Json::object()); });
}

void BM_HttpAgentsList(benchmark::State& state) {
  beside_health(state, 1.5, [](int) { return rpc("agents.list", {{"economy", figures().economy_id}}); });
}

void BM_HttpPauseResume(benchmark::State& state) {
  beside_health(state, 2.0, [](int i) {
    return rpc(i % 2 == 0 ? "economy.pause" : "economy.resume", {{"economy", figures().economy_id}});
  });
}

// `status` through the RPC layer in process: the call without HTTP, beside `/health` over HTTP.
void BM_StatusInProcess(benchmark::State& state) {
  beside_health(state, 1.5, [](int) {
    auto result = quorvane::authorize_and_route(*figures().daemon.daemon->store,
                                                quorvane::RequestContext::for_owner("bench"), "status",
                                                quorvane::Json::object());
    return result.has_value();
  });
}

// What `status` reads: the handler's body on the daemon's store, without the RPC layer.
void BM_StatusReads(benchmark::State& state) {
  beside_health(state, 1.5, [](int) { return quorvane::setup_status(*figures().daemon.daemon->store).has_value(); });
}

// The part of what `status` reads that is no database read: finding and asking the model runtimes.
void BM_StatusRuntimeLookups(benchmark::State& state) {
  beside_health(state, 1.5, [](int) {
    quorvane::Json runtime = quorvane::runtime_status_json();
    auto codex = quorvane::find_codex_binary();
    bool ready = (codex && quorvane::codex_signed_in()) || quorvane::find_claude_binary().has_value();
    benchmark::DoNotOptimize(ready);
    return runtime.is_object() || !runtime.is_null();
  });
}

BENCHMARK(BM_HttpStatus)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpEconomyList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpAgentsList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpPauseResume)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusReads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusRuntimeLookups)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
