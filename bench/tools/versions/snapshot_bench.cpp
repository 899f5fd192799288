// The snapshot tree hash of a folder of 1,000 small files beside a floor that hashes the same files with
// the same SHA-256 calls from a ready list, with no tree walk or serialisation. Goal: at most 1.3 times
// the floor, since publication holds the writer while it hashes and every run hashes again.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/versions/snapshot_tree.h"
#include "util/hash.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 1000;

struct SmallFiles {
  std::string root;
  std::vector<std::string> files;
  double floor_us = 0;
  SmallFiles() {
    std::string tmpl = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    for (int i = 0; i < kFiles; ++i) {
      std::string folder = root + "/d" + std::to_string(i % 10);
      fs::create_directories(folder);
      files.push_back(folder + "/file-" + std::to_string(i) + ".txt");
      std::ofstream(files.back()) << "small file " << i << std::string(200, 'x') << "\n";
    }
  }
  ~SmallFiles() { fs::remove_all(root); }
};

SmallFiles& small_files() {
  static SmallFiles instance;
  return instance;
}

// Runs the body once per iteration and answers the mean wall time in microseconds.
template <class F>
double timed_loop(benchmark::State& state, F&& body) {
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) body();
  auto spent = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  return state.iterations() > 0 ? spent / static_cast<double>(state.iterations()) : 0;
}

void BM_HashFilesFloor(benchmark::State& state) {
  auto& s = small_files();
  double mean = timed_loop(state, [&] {
    for (const auto& file : s.files) {
      auto hash = quorvane::sha256_file(file);
      if (!hash) state.SkipWithError("hash failed");
      benchmark::DoNotOptimize(hash);
    }
  });
  s.floor_us = mean;
  state.counters["mean_us"] = mean;
}
BENCHMARK(BM_HashFilesFloor)->Unit(benchmark::kMillisecond);

void BM_HashSnapshotTree(benchmark::State& state) {
  auto& s = small_files();
  double mean = timed_loop(state, [&] {
    auto tree = quorvane::hash_snapshot_tree(s.root);
    if (!tree) state.SkipWithError("tree hash failed");
    benchmark::DoNotOptimize(tree);
  });
  state.counters["mean_us"] = mean;
  if (s.floor_us > 0) {
    state.counters["of_floor"] = mean / s.floor_us;
    state.counters["goal_met"] = mean / s.floor_us <= 1.3 ? 1 : 0;
  }
}
BENCHMARK(BM_HashSnapshotTree)->Unit(benchmark::kMillisecond);

}  // namespace
