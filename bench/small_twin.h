#pragma once
// Sets a benchmark's large case beside its small twin of the same run: the goal is at most `goal` (1.5
// unless given) times the small case's mean time.

#include <map>
#include <string>

#include <benchmark/benchmark.h>

// Mean microseconds per iteration of each benchmark at its small case.
inline std::map<std::string, double>& small_twins() {
  static std::map<std::string, double> times;
  return times;
}

// Records the mean; a case whose argument is at most small_limit is the small twin of its name.
inline void report_against_small_twin(benchmark::State& state, const std::string& name, double mean_us,
                                      int64_t small_limit, double goal = 1.5) {
  state.counters["mean_us"] = mean_us;
  if (state.range(0) <= small_limit) {
    small_twins()[name] = mean_us;
    return;
  }
  auto small = small_twins().find(name);
  if (small == small_twins().end() || small->second <= 0) return;
  double ratio = mean_us / small->second;
  state.counters["of_small"] = ratio;
  state.counters["goal_met"] = ratio <= goal ? 1 : 0;
}
