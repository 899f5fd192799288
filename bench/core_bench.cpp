// The five phases of `quorvane bench core` at its defaults (2,000 agents, 500 operations, a corpus of
// 2,000), run through the same functions, each beside its floor in the same run: a write transaction on a
// bare sqlite3 connection with the store's pragmas (control, receipt), the two FTS5 statements of the
// search (retrieval), a commit followed by a condition-variable wake of a waiting thread (live view), and
// bare sandbox starts of the same script, as many at once as the dispatch has slots (dispatch). Goal: each
// p95 at most a twentieth of its target. Counters: p95_ms, floor_p95_ms, x_floor (p95 over the floor's p95)
// and x_goal (p95 over the goal).

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "bench/bench_core.h"
#include "bench/bench_frame.h"
#include "memory_floor.h"
#include "store/store.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

const CoreBenchOptions kOptions{};

struct RemovedAtExit {
  std::string path;
  ~RemovedAtExit() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The benchmark's economy, prepared once; its folder goes when the program ends, after the turn threads.
struct CoreRun {
  RemovedAtExit folder;
  CoreBench bench;
  CoreRun() {
    auto made = temp_bench_home("core");
    if (!made) std::abort();
    folder.path = *made;
    auto store = open_store(*made + "/quorvane.db");
    if (!store) std::abort();
    bench.store = std::move(*store);
    bench.folder = *made;
    if (!prepare_core_bench(bench, kOptions)) std::abort();
  }
};

CoreRun& core_run() {
  static CoreRun run;
  return run;
}

// A bare connection to a scratch database beside the store's, with the store's pragmas.
class WriteFloor {
 public:
  explicit WriteFloor(const std::string& folder) {
    std::string path = folder + "/floor.db";
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) std::abort();
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", "PRAGMA foreign_keys=OFF",
                            "PRAGMA temp_store=MEMORY", "PRAGMA cache_size=-8000",
                            "CREATE TABLE IF NOT EXISTS floor(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"})
      if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    if (sqlite3_prepare_v2(db_, "INSERT INTO floor(body) VALUES(?1)", -1, &insert_, nullptr) != SQLITE_OK) std::abort();
  }
  ~WriteFloor() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  // BEGIN IMMEDIATE, one insert, COMMIT.
  void commit_one(int64_t i) {
    std::string body = "floor " + std::to_string(i);
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert_, 1, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

std::vector<double> write_floor(int64_t n) {
  WriteFloor floor(core_run().bench.folder);
  std::vector<double> samples;
  for (int64_t i = 0; i < n; ++i) {
    auto start = Clock::now();
    floor.commit_one(i);
    samples.push_back(elapsed_ms(start));
  }
  return samples;
}

// A waiter thread started as the live view's is; the sample covers a commit, the wake and the thread's end.
std::vector<double> wake_floor(int64_t n) {
  WriteFloor floor(core_run().bench.folder);
  std::vector<double> samples;
  for (int64_t i = 0; i < n; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    bool changed = false;
    std::thread waiter([&] {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(2), [&] { return changed; });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto start = Clock::now();
    floor.commit_one(i);
    {
      std::lock_guard lock(mu);
      changed = true;
    }
    cv.notify_all();
    waiter.join();
    samples.push_back(elapsed_ms(start));
  }
  return samples;
}

std::vector<double> retrieval_floor(int64_t n) {
  CoreBench& bench = core_run().bench;
  MemorySearchFloor floor(bench.store->path(), bench.economy_id);
  std::vector<double> samples;
  for (int64_t k = 0; k < n; ++k) {
    auto start = Clock::now();
    if (!floor.search(core_retrieval_query(k))) std::abort();
    samples.push_back(elapsed_ms(start));
  }
  return samples;
}

double p95_of(std::vector<double> samples, double target) {
  return latency_summary("", samples, target)["p95_ms"].get<double>();
}

// Runs one phase once and its floor with as many samples, and reports both p95s and the two ratios.
void run_phase(benchmark::State& state, size_t metric, const std::function<Result<std::vector<double>>()>& phase,
               const std::function<std::vector<double>(int64_t)>& floor) {
  for (auto _ : state) {
    auto samples = phase();
    if (!samples) {
      state.SkipWithError(samples.error().message.c_str());
      return;
    }
    double target = kCoreMetrics[metric].target_p95_ms;
    double p95 = p95_of(*samples, target);
    double floor_p95 = p95_of(floor(static_cast<int64_t>(samples->size())), target);
    state.counters["p95_ms"] = p95;
    state.counters["floor_p95_ms"] = floor_p95;
    state.counters["x_floor"] = floor_p95 > 0 ? p95 / floor_p95 : 0;
    state.counters["x_goal"] = p95 / (target / 20);
  }
}

void BM_CoreControl(benchmark::State& state) {
  run_phase(state, 0, [] { return measure_control_operations(core_run().bench, kOptions.ops); }, write_floor);
}
void BM_CoreReceipt(benchmark::State& state) {
  run_phase(state, 1, [] { return measure_receipt_captures(core_run().bench, kOptions.ops); }, write_floor);
}
void BM_CoreLiveView(benchmark::State& state) {
  run_phase(state, 2, [] { return measure_live_view(core_run().bench, live_view_samples(kOptions.ops)); }, wake_floor);
}
void BM_CoreRetrieval(benchmark::State& state) {
  if (!write_memory_corpus(core_run().bench, kOptions.corpus)) std::abort();
  run_phase(state, 3, [] { return measure_memory_retrieval(core_run().bench, retrieval_samples(kOptions.ops)); },
            retrieval_floor);
}
void BM_CoreDispatch(benchmark::State& state) {
  run_phase(state, 4, [] { return measure_dispatch(core_run().bench); }, [](int64_t n) {
    auto starts = measure_dispatch_floor(core_run().bench, static_cast<size_t>(n));
    if (!starts) std::abort();
    return std::move(*starts);
  });
}

// In the order of `bench core`: each phase finds what the earlier ones left.
BENCHMARK(BM_CoreControl)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreReceipt)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreLiveView)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreRetrieval)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoreDispatch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
