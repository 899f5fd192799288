#pragma once
// Times the scheduler's job tick, `dispatch_job_workers`, on a prepared store and sets the case beside its
// small twin (goal at most 2 times its time).

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_store.h"
#include "jobs/workers/job_dispatch.h"
#include "small_twin.h"

inline void measure_job_tick(benchmark::State& state, BenchStore& s, const std::string& name, int64_t small_limit) {
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto ticked = quorvane::dispatch_job_workers(s.store);
    if (!ticked) {
      state.SkipWithError(ticked.error().message.c_str());
      return;
    }
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  report_against_small_twin(state, name, spent.count() / static_cast<double>(state.iterations()), small_limit, 2.0);
}
