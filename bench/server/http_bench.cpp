// The floor under the daemon's request cost: our server (eight accept threads, a thread per request)
// answering a bare echo route over loopback, driven by our client with one TCP connection per request.

#include <benchmark/benchmark.h>

#include "loopback_load.h"

namespace {

void BM_HttpEcho(benchmark::State& state) { bench::run_echo_floor(state); }

BENCHMARK(BM_HttpEcho)->Apply(bench::client_counts);

}  // namespace
