// The scheduler's idle tick, and a grant while the scheduler loop runs beside it, on an economy whose
// history holds 1,000 or 300,000 finished turns (with their events and status updates). Each large
// history is set beside its small twin of the same run: goal at most 1.5 times the small one's time.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/rpc.h"
#include "api/methods/state.h"
#include "bench_store.h"
#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "scheduler/dispatch/scheduler.h"
#include "small_twin.h"
#include "store/query.h"
#include "store/store.h"

namespace {

using namespace quorvane;

constexpr int kWorkers = 20;
constexpr int64_t kHistoryStart = 1'000'000'000'000;  // 2001, long before now: every turn is old

// One economy with a harness and idle workers, whose past turns all ended long ago. Every tenth turn
// is the harness's and the last one is too, so the harness has no unread worker news to wake for.
struct HistoryStore : BenchStore {
  std::string economy;
  std::string worker;

  explicit HistoryStore(int64_t turns) {
    if (!error.empty()) return;
    auto filled = store->write_transaction([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "bench", "");
      if (!eco) return fail(eco.error());
      economy = (*eco)["id"].get<std::string>();
      auto harness = agent_id_by_role(c, economy, "harness");
      if (!harness) return fail(harness.error());
      auto conversation = ensure_harness_conversation(c, economy);
      if (!conversation) return fail(conversation.error());
      for (int i = 0; i < kWorkers; ++i) {
        AgentSpec spec;
        spec.name = "w" + std::to_string(i);
        auto w = spawn_agent(c, economy, spec);
        if (!w) return fail(w.error());
        if (i == 0) worker = (*w)["id"].get<std::string>();
      }
      // Turn i was queued at start + 10 i, ran from + 1 and ended at + 5; a worker's turn left its event.
      SqlParams params = {turns, economy, *harness, kHistoryStart, int64_t{kWorkers}};
      if (auto r = execute(c,
                           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1), "
                           "w(id,k) AS (SELECT id, ROW_NUMBER() OVER (ORDER BY id)-1 FROM agents WHERE economy_id=?2 "
                           "AND role='worker') "
                           "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,priority,queued_at,started_at,"
                           "ended_at,tokens_in,tokens_out,capability) SELECT 'th_'||i, ?2, CASE WHEN i%10=9 OR i=?1-1 "
                           "THEN ?3 ELSE w.id END, CASE WHEN i%10=9 OR i=?1-1 THEN 'harness' ELSE 'worker' END, "
                           "'old work', 'completed', 0, ?4+i*10, ?4+i*10+1, ?4+i*10+5, 100, 50, '' "
                           "FROM n JOIN w ON w.k=i%?5",
                           params);
          !r)
        return fail(r.error());
      if (auto r = execute(c,
                           "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) SELECT ended_at, economy_id, "
                           "'turn.completed', agent_id, id, '{}' FROM turns WHERE id LIKE 'th_%' AND role='worker'");
          !r)
        return fail(r.error());
      if (auto r = execute(c,
                           "INSERT INTO chat(id,conversation_id,role,body,data,created_at) SELECT 'ch_'||id, ?1, "
                           "'update', 'Work update', json_object('kind','runtime_status','observed_at',ended_at,"
                           "'fingerprint','f'), ended_at FROM turns WHERE id LIKE 'th_%' AND role='harness'",
                           {*conversation});
          !r)
        return fail(r.error());
      // The workers were created before the harness's last turn, like the rest of the history.
      if (auto r = execute(c, "UPDATE events SET at=?1 WHERE economy_id=?2", {kHistoryStart, economy}); !r)
        return fail(r.error());
      return {};
    });
    if (!filled) error = filled.error().message;
  }
};

HistoryStore& history(int64_t turns) {
  static std::map<int64_t, std::unique_ptr<HistoryStore>> stores;
  auto& slot = stores[turns];
  if (!slot) slot = std::make_unique<HistoryStore>(turns);
  return *slot;
}

void BM_IdleTickWithHistory(benchmark::State& state) {
  HistoryStore& h = history(state.range(0));
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  int64_t claimed = 0;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) claimed += static_cast<int64_t>(scheduler_tick(h.store).size());
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  if (claimed > 0) state.SkipWithError("an idle tick claimed a turn");
  report_against_small_twin(state, "tick", spent.count() / static_cast<double>(state.iterations()), 1000);
}
BENCHMARK(BM_IdleTickWithHistory)->Arg(1000)->Arg(300000)->Unit(benchmark::kMicrosecond);

// The owner grants credits over the RPC layer while the scheduler loop wakes for every posting.
void BM_GrantWithHistory(benchmark::State& state) {
  HistoryStore& h = history(state.range(0));
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  ApiState api{*h.store};
  RequestContext owner = RequestContext::for_owner("bench");
  std::jthread loop([store = h.store](std::stop_token stop) { scheduler_loop(store, stop); });
  Json params = {{"agent", h.worker}, {"credits", 1}, {"economy", h.economy}};
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto granted = handle_rpc_call(api, owner, "agent.grant", params);
    if (!granted) {
      state.SkipWithError(granted.error().message.c_str());
      break;
    }
  }
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  report_against_small_twin(state, "grant", spent.count() / static_cast<double>(state.iterations()), 1000);
}
BENCHMARK(BM_GrantWithHistory)->Arg(1000)->Arg(300000)->Unit(benchmark::kMicrosecond);

}  // namespace
