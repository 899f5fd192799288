// The workspace checkpoint scan of an unchanged workspace (2,000 files, 20 MiB) beside a floor that only
// walks the same tree and hashes every file; and how long the turn's write transaction holds the writer to
// record 1,000 new files that were hashed and copied before it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_home.h"
#include "capabilities/authorship/checkpoints.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 2000;
// Integer division gives 10,485 bytes a file, so the whole tree is 20,970,000 bytes, 1,520 short
// of 20 MiB.
constexpr size_t kFileBytes = 20 * 1024 * 1024 / kFiles;

// A store with one agent whose workspace holds the files, already scanned once. The ids and the
// workspace path come from the records made in the constructor, and scan() uses them with a fixed
// turn id.
struct ScannedWorkspace {
  std::string home, economy, agent, workspace;
  std::unique_ptr<quorvane::Store> store;
  ScannedWorkspace() {
    home = make_bench_home();
    if (home.empty()) std::abort();
    store = quorvane::open_store(home + "/quorvane.db").value();
    auto made = store->write_transaction([&](quorvane::Conn& c) -> quorvane::Result<void> {
      auto eco = quorvane::create_economy(c, "bench", "scan");
      if (!eco) return quorvane::fail(eco.error());
      economy = (*eco)["id"].get<std::string>();
      auto a = quorvane::spawn_agent(c, economy, quorvane::AgentSpec{.name = "Scanner"});
      if (!a) return quorvane::fail(a.error());
      agent = (*a)["id"].get<std::string>();
      workspace = (*a)["workspace"].get<std::string>();
      return {};
    });
    if (!made) std::abort();
    std::string content(kFileBytes, 'x');
    for (int i = 0; i < kFiles; ++i) {
      // i % 20 spreads the files over 20 folders of 100 each.
      std::string folder = workspace + "/d" + std::to_string(i % 20);
      fs::create_directories(folder);
      // The number has 16 digits for every i, so it overwrites exactly the first 16 characters.
      // The size stays the same while each file gets its own content and hash.
      content.replace(0, 16, std::to_string(1'000'000'000'000'000 + i));
      (void)quorvane::atomic_write(folder + "/f" + std::to_string(i) + ".txt", content);
    }
    if (!scan()) std::abort();  // the first scan records everything; later ones find nothing new
  }
  ~ScannedWorkspace() { fs::remove_all(home); }
  bool scan() {
    auto done = quorvane::scan_workspace_checkpoints(*store, economy, agent, "turn_bench");
    return done.has_value();
  }
};

// The three benchmarks share this one tree, so what one of them adds is there for those that run
// later.
ScannedWorkspace& workspace() {
  static ScannedWorkspace instance;
  return instance;
}

void BM_ScanUnchangedWorkspace(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    if (!w.scan()) state.SkipWithError("scan failed");
  }
  // Both this benchmark and the floor count the same 20,970,000 bytes per iteration, so their
  // throughput can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_ScanUnchangedWorkspace)->Unit(benchmark::kMillisecond);

void BM_WalkAndHashFloor(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(w.workspace)) {
      if (!entry.is_regular_file()) continue;
      auto hash = quorvane::sha256_file(entry.path().string());
      benchmark::DoNotOptimize(hash);
      ++files;
    }
    // This count holds only while the tree has its first files. BM_RecordPreparedNewFiles adds
    // 1,000 a round, so it has to run after this benchmark.
    if (files != kFiles) state.SkipWithError("unexpected file count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFiles * kFileBytes);
}
BENCHMARK(BM_WalkAndHashFloor)->Unit(benchmark::kMillisecond);

void BM_RecordPreparedNewFiles(benchmark::State& state) {
  auto& w = workspace();
  constexpr int kNew = 1000;
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new folder each round gives paths the store has not recorded yet. The contents are built
    // from folder and index, so they differ between files too.
    std::string folder = w.workspace + "/new" + std::to_string(round++);
    fs::create_directories(folder);
    for (int i = 0; i < kNew; ++i)
      (void)quorvane::atomic_write(folder + "/n" + std::to_string(i) + ".md", folder + std::to_string(i));
    // Preparing stays outside the timer; only the write transaction that follows is measured.
    auto prepared = quorvane::prepare_workspace_checkpoints(*w.store, w.economy, w.agent, "turn_bench", {});
    state.ResumeTiming();
    auto recorded = w.store->write_transaction(
        [&](quorvane::Conn& c) { return quorvane::record_workspace_checkpoints(c, prepared); });
    state.PauseTiming();
    // Called after the transaction whether or not it worked, with a flag that says which.
    quorvane::release_workspace_checkpoints(*w.store, prepared, recorded.has_value());
    // Exactly 1,000 records show that the preparation picked up the new files and left out those
    // recorded before.
    if (!recorded || recorded->size() != kNew) state.SkipWithError("recording failed");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNew);
}
// The count is fixed because each round leaves its files behind: three rounds take the tree from
// 2,000 files to 5,000.
BENCHMARK(BM_RecordPreparedNewFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
