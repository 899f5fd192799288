#pragma once
// The core benchmark: the program's own overhead on a fresh store, phase by phase, with no daemon.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cli/client/args.h"
#include "util/error.h"

namespace quorvane {

class Store;
struct TurnThreads;

struct CoreBenchOptions {
  int64_t agents = 2000;
  int64_t ops = 500;
  int64_t corpus = 2000;
  bool script_full_access = false;
};
// Each count is a decimal that fits in 64 bits (optionally led by "+"), else its default.
CoreBenchOptions core_bench_options(const CliFlags& flags);

// The benchmark economy on an open store, as the phases after set-up need it.
struct CoreBench {
  std::shared_ptr<Store> store;
  std::string folder;
  std::string economy_id;
  std::string goal_id;
  std::vector<std::string> workers;  // at most 50; empty with no logical agents
  double spawn_ms_total = 0;
  int64_t rss_after_agents_kb = 0;
  // Started by the dispatch phase; the destructor stops the scheduler and joins every turn thread.
  std::jthread scheduler;
  std::shared_ptr<TurnThreads> turn_threads;
  // Per dispatch sample, milliseconds from the slot freeing to the next turn's claim.
  std::vector<double> dispatch_claims_ms;
  ~CoreBench();
};

// One sample of each phase, in milliseconds; none where the sample needs a worker and there is none.
Result<std::optional<double>> control_operation(CoreBench& bench, int64_t i);
Result<std::optional<double>> receipt_capture(CoreBench& bench, int64_t k);
Result<std::optional<double>> memory_search(CoreBench& bench, int64_t k);
// The i-th live-view post, untimed.
Result<void> live_view_post(CoreBench& bench, int64_t i);
// A thread waits for the store's next event while `change` runs; until that thread has ended.
Result<double> live_view_sample(CoreBench& bench, const std::function<Result<void>()>& change);

// Settings, economy, goal, the logical agents and the worker list.
Result<void> prepare_core_bench(CoreBench& bench, const CoreBenchOptions& options);
Result<std::vector<double>> measure_control_operations(CoreBench& bench, int64_t ops);
Result<std::vector<double>> measure_receipt_captures(CoreBench& bench, int64_t ops);
Result<std::vector<double>> measure_live_view(CoreBench& bench, int64_t samples);
// The shared-memory corpus in one write transaction.
Result<void> write_memory_corpus(CoreBench& bench, int64_t corpus);
Result<std::vector<double>> measure_memory_retrieval(CoreBench& bench, int64_t samples);
// Runs the 40 script turns under the scheduler; "bench_incomplete" unless all completed.
Result<std::vector<double>> measure_dispatch(CoreBench& bench);
// After the dispatch: its floor, `samples` bare starts of the script agents' stamp script, as many at once as
// the dispatch has slots.
Result<std::vector<double>> measure_dispatch_floor(CoreBench& bench, size_t samples);

// The text of the k-th retrieval sample.
std::string core_retrieval_query(int64_t k);
// Samples per phase for a given number of operations.
int64_t live_view_samples(int64_t ops);
int64_t retrieval_samples(int64_t ops);

// The five metrics' texts and p95 targets in report order.
struct CoreMetric {
  const char* text;
  double target_p95_ms;
};
extern const CoreMetric kCoreMetrics[5];

Result<void> run_bench_core(const CliFlags& flags);

}  // namespace quorvane
