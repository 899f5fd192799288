// A board post and a finished tool receipt, each with its fan-out to followers, on a store whose
// agents hold 10,000 follows of other targets beside the same store with none. Delivery looks follows
// up by target, so the follows of other targets should cost next to nothing (goal: within 1.2 times).

#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench_store.h"
#include "board/messages/board.h"
#include "store/query.h"
#include "tools/versions/receipts.h"

namespace quorvane {
namespace {

constexpr int kAgents = 10;

std::string agent(int i) { return "ag_" + std::to_string(i % kAgents); }

// One store per follow count, filled once: an economy of ten workers, each following its share of
// threads, peers, goals and areas that no post or receipt of the run names.
BenchStore& board_store(int64_t follows) {
  static std::map<int64_t, std::unique_ptr<BenchStore>> stores;
  auto& slot = stores[follows];
  if (slot) return *slot;
  slot = std::make_unique<BenchStore>();
  if (!slot->error.empty()) std::abort();
  auto filled = slot->store->write_transaction([&](Conn& c) -> Result<void> {
    for (const char* sql : {"INSERT INTO workspaces(id,name,created_at) VALUES('ws_1','bench',1)",
                            "INSERT INTO economies(id,workspace_id,name,created_at,updated_at) "
                            "VALUES('eco_1','ws_1','bench',1,1)"}) {
      if (auto r = execute(c, sql); !r) return fail(r.error());
    }
    for (int i = 0; i < kAgents; ++i) {
      auto r = execute(c,
                       "INSERT INTO agents(id,economy_id,name,role,status,workspace,created_at,goal_id) "
                       "VALUES(?1,'eco_1',?1,'worker','running','',1,'goal_bench')",
                       {agent(i)});
      if (!r) return fail(r.error());
    }
    static const char* kKinds[] = {"thread", "peer", "goal", "area"};
    for (int64_t i = 0; i < follows; ++i) {
      auto r = execute(c, "INSERT INTO follows(agent_id,target_kind,target,created_at) VALUES(?1,?2,?3,1)",
                       {agent(static_cast<int>(i)), kKinds[i % 4], "other_" + std::to_string(i)});
      if (!r) return fail(r.error());
    }
    return {};
  });
  if (!filled) std::abort();
  return *slot;
}

void BM_BoardPost(benchmark::State& state) {
  BenchStore& bs = board_store(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    Json params = {{"text", "progress note " + std::to_string(n)},
                   {"areas", {"parsing"}},
                   {"goal_id", "goal_bench"},
                   {"kind", "finding"}};
    auto posted = bs.store->write_transaction([&](Conn& c) {
      return post_message(c, "eco_1", agent(static_cast<int>(n)), std::nullopt, params, std::nullopt);
    });
    if (!posted) state.SkipWithError(posted.error().message.c_str());
    ++n;
  }
}

void BM_FinishedReceipt(benchmark::State& state) {
  BenchStore& bs = board_store(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    NewReceipt receipt{.request_id = "bench:" + std::to_string(state.range(0)) + ":" + std::to_string(n),
                       .economy_id = "eco_1",
                       .kind = "native",
                       .tool = "grep",
                       .args = "{}",
                       .agent_id = agent(static_cast<int>(n)),
                       .turn_id = std::nullopt,
                       .contribution_id = std::nullopt,
                       .version_id = std::nullopt,
                       .retry_of = std::nullopt};
    auto recorded =
        bs.store->write_transaction([&](Conn& c) { return record_receipt(c, receipt, "success", "found it"); });
    if (!recorded) state.SkipWithError(recorded.error().message.c_str());
    ++n;
  }
}

BENCHMARK(BM_BoardPost)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FinishedReceipt)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quorvane
