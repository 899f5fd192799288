// The daemon's /rpc over loopback (owner bearer token, a read-only method) against the floor in the same
// run: our own server with the same event loop answering a bare echo route. Goal per concurrency, and for
// 64 clients beside 1,000 idle connections: throughput at least half the floor's and p99 at most three
// times the floor's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "db/store.h"
#include "bench_daemon.h"
#include "loopback_load.h"
#include "server/daemon.h"
#include "util/files.h"

namespace {

constexpr int kIdleConnections = 1000;

std::map<int64_t, bench::LoadResult>& floors() {
  static std::map<int64_t, bench::LoadResult> results;
  return results;
}

BenchDaemon& bench_daemon() {
  static BenchDaemon instance;
  return instance;
}

void BM_EchoFloor(benchmark::State& state) {
  if (auto result = bench::run_echo_floor(state)) floors()[state.range(0)] = *result;
}

void run_daemon_rpc(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  bench::LoadRequest request;
  request.port = d.daemon->owner_port;
  request.target = "/rpc";
  request.headers = {{"Authorization", "Bearer " + d.daemon->owner_token},
                     {"Content-Type", "application/json"},
                     {"X-Quorvane-Origin", "bench"}};
  request.body = R"({"method":"economy.list","params":{}})";
  // Any reply of the RPC layer counts (a result, or its error while the method is not built);
  // a refused credential, a server failure or no reply does not.
  request.answered = [](const quorvane::HttpReply& reply) {
    return reply.status != 401 && reply.status < 500 && reply.body.starts_with("{\"");
  };
  bench::LoadResult result = bench::run_load(state, request);

  auto floor = floors().find(state.range(0));
  if (floor == floors().end() || floor->second.requests_per_second <= 0 || floor->second.p99_us <= 0) return;
  double throughput = result.requests_per_second / floor->second.requests_per_second;
  double p99 = result.p99_us / floor->second.p99_us;
  state.counters["throughput_of_floor"] = throughput;
  state.counters["p99_of_floor"] = p99;
  state.counters["goal_met"] = throughput >= 0.5 && p99 <= 3.0 ? 1 : 0;
}

void BM_DaemonRpc(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  if (!d.daemon) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  run_daemon_rpc(state);
}

// The same load while 1,000 idle connections stay open on the owner listener.
void BM_DaemonRpcBesideIdleConnections(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  if (!d.daemon) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  std::vector<quorvane::UniqueFd> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    quorvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(d.daemon->owner_port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("could not open the idle connections");
      return;
    }
    idle.push_back(std::move(fd));
  }
  run_daemon_rpc(state);
}

// The floor runs first so that each daemon run can be set beside it.
BENCHMARK(BM_EchoFloor)->Apply(bench::client_counts);

BENCHMARK(BM_DaemonRpc)->Apply(bench::client_counts);

BENCHMARK(BM_DaemonRpcBesideIdleConnections)
    ->ArgName("clients")
    ->Arg(64)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
