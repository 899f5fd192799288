// Script turns through the daemon beside bare launches of the same sandboxed command, 4, 16 and 64 at once.
// The floor: the script's command as a script turn of the agent renders it (build_shared_code_command, then
// sandbox_command()), spawned and reaped with nothing else, by as many threads as the concurrency. The
// daemon: the same script as each agent's own, one queued turn per agent, run by the daemon's scheduler with
// `max_active` at the concurrency. Floor and daemon batches alternate, five pairs; each pair adds a daemon
// batch of a script that stamps its own start and end, which splits each turn's wall time:
//   slot free -> claim -> program start -> program end -> drain verified -> outcome committed
// (claims and outcomes carry milliseconds; the stamps and the drain are finer).
// Goal: at concurrency 16, turns per second at least 0.55 of bare launches per second (`ratio`, the median
// of the pairs' ratios).

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/core_floors.h"
#include "bench_daemon.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "platform/process.h"
#include "process/process_registry.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

// Each pair runs three batches over the same agents: bare launches, the plain script, then the
// stamping script. With an odd count, median() lands on a real middle pair: index 2 of 5.
constexpr int kPairs = 5;
constexpr const char* kScript = R"(echo '{"final":"done"}')";
// The two date calls run back to back, so the start-to-end split is little more than the cost of
// one date call. The output must stay JSON whose "final" is two nanosecond counts with one space
// between, because daemon_batch splits the text at that space.
constexpr const char* kStampScript = R"(a=$(date +%s%N); b=$(date +%s%N); echo "{\"final\":\"$a $b\"}")";

// System clock, not the steady one: these values are subtracted from stamps made by another
// process and from times stored in the database, so all of them need the same epoch.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The CPU time of this process and of every child it has reaped, in milliseconds.
double cpu_ms() {
  double total = 0;
  // RUSAGE_CHILDREN counts a child only once it has been waited for, so a batch must take its
  // second reading after its launches are reaped.
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  return total;
}

// Takes a copy, so the caller's order survives. An even count gives the upper of the two middle
// values: index 2 of 4.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, rounded. With 320 values and p 0.95, 0.95 * 319 + 0.5 is 303.55, so index 303 is
  // returned; the min keeps the index inside the vector.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The daemon, its benchmark economy and the times each turn's drain was verified.
struct Setup {
  BenchDaemon daemon;
  std::string economy;
  // The constructor reports failure here instead of throwing. When it is set, economy is empty and
  // no observer was installed, so it must be checked before anything else is used.
  std::string error;
  std::mutex drained_mu;
  std::map<std::string, double> drained_at;  // turn id -> wall ms its script's drain was verified
  int batch = 0;

  Setup() {
    if (!daemon.error.empty()) {
      error = daemon.error;
      return;
    }
    Store& store = *daemon.daemon->store;
    Json heuristic = {{"adapter", "heuristic"}};
    auto made = store.write_transaction([&](Conn& c) -> Result<std::string> {
      if (auto r = set_setting(c, "runtime", {{"worker", heuristic}, {"harness", heuristic}, {"evaluator", heuristic}});
          !r)
        return fail(r.error());
      auto eco = create_economy(c, "throughput", "");
      if (!eco) return fail(eco.error());
      return (*eco)["id"].get<std::string>();
    });
    if (!made) {
      error = made.error().text();
      return;
    }
    economy = *made;
    // The key is the turn id, which daemon_batch later looks up. The time is read before taking
    // the lock, so waiting for the mutex does not count as drain time. The lambda holds `this`, so
    // the object must stay at one address, as the static in setup() does.
    set_tool_unregister_observer([this](const std::string& key, pid_t) {
      double at = wall_ms();
      std::lock_guard lock(drained_mu);
      drained_at[key] = at;
    });
  }
  // The destructor body runs before any member is destroyed, so the observer is cleared while the
  // map and mutex it writes to still exist.
  ~Setup() { set_tool_unregister_observer(nullptr); }
};

Setup& setup() {
  // Built on first use and shared by the runs at every concurrency. A failed setup is not retried;
  // each later run skips with the same error.
  static Setup instance;
  return instance;
}

Result<std::vector<Json>> spawn_script_agents(Setup& s, int count, int concurrency) {
  Store& store = *s.daemon.daemon->store;
  return store.write_transaction([&](Conn& c) -> Result<std::vector<Json>> {
    std::vector<Json> agents;
    for (int i = 0; i < count; ++i) {
      AgentSpec spec;
      // The runs share one economy and earlier agents stay in it, so the concurrency is part of
      // the name: c4-0 and c16-0 do not clash.
      spec.name = fmt::format("c{}-{}", concurrency, i);
      spec.role = "worker";
      spec.runtime = "script";
      spec.script = kScript;
      spec.created_reason = "throughput bench";
      auto agent = spawn_agent(c, s.economy, std::move(spec));
      if (!agent) return fail(agent.error());
      agents.push_back(std::move(*agent));
    }
    return agents;
  });
}

struct Batch {
  double per_second = 0;
  double cpu_ms_each = 0;
  int peak_running = 0;
  // Filled only by a stamped daemon batch, one value per turn in each of the five vectors.
  std::vector<double> split[5];  // slot->claim, claim->start, start->end, end->drain, drain->commit
};

// The script turn's command as the daemon builds it for the agent, rendered for bwrap.
Result<Command> floor_command(const Json& agent, const std::string& economy, const std::string& script) {
  return script_floor_command(member_text(agent, "id").value_or(""), member_text(agent, "workspace").value_or("."),
                              economy, script, false, true);
}

Result<Batch> floor_batch(Setup& s, const std::vector<Json>& agents, int concurrency) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::mutex error_mu;
  std::string error;
  double cpu_before = cpu_ms();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t)
    threads.emplace_back([&] {
      // fetch_add returns the old value, so no agent is launched twice and a fast thread simply
      // takes more. Each thread overshoots once to stop: 64 agents and 16 threads leave the
      // counter at 80.
      for (size_t i; (i = next.fetch_add(1)) < agents.size();) {
        auto command = floor_command(agents[i], s.economy, kScript);
        auto ran = command ? run_captured(std::move(*command), "run") : Result<CapturedRun>(fail(command.error()));
        // The exact output is compared, including the newline from echo, so a launch that exits
        // with 0 without running the script properly is not counted as a quick one.
        if (ran && ran->status.status_code() == 0 && ran->out == "{\"final\":\"done\"}\n") continue;
        ++failures;
        std::lock_guard lock(error_mu);
        error = ran ? ran->err : ran.error().text();
      }
    });
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // One failed launch discards the whole batch, since a rate that included it would not be
  // comparable. The message carries the last error recorded.
  if (failures > 0) return fail("bench_floor", fmt::format("{} bare launches failed: {}", failures.load(), error));
  Batch b;
  b.per_second = static_cast<double>(agents.size()) / seconds;
  b.cpu_ms_each = (cpu_ms() - cpu_before) / static_cast<double>(agents.size());
  // Set from the thread count, not measured.
  b.peak_running = concurrency;
  return b;
}

// The most turns running at once, from their claims and ends.
int peak_running(const std::vector<Json>& turns) {
  std::vector<std::pair<int64_t, int>> edges;
  for (const Json& t : turns) {
    edges.emplace_back(t["started_at"].get<int64_t>(), 1);
    edges.emplace_back(t["ended_at"].get<int64_t>(), -1);
  }
  // Pairs sort by time and then by step, so at equal times an end (-1) comes before a start (+1).
  // Turns of 100 to 200 and 200 to 300 therefore give a peak of 1, not 2.
  std::sort(edges.begin(), edges.end());
  int running = 0, peak = 0;
  for (const auto& [at, step] : edges) peak = std::max(peak, running += step);
  return peak;
}

Result<Batch> daemon_batch(Setup& s, const std::vector<Json>& agents, int concurrency, bool stamped) {
  Store& store = *s.daemon.daemon->store;
  // The prompt is the batch's key: the number grows with each batch, so the queries below see only
  // this batch's turns although the agents are reused.
  std::string prompt = fmt::format("batch {}", ++s.batch);
  auto configured = store.write_transaction([&](Conn& c) -> Result<void> {
    if (auto r = set_setting(c, "limits", {{"max_active", concurrency}}); !r) return r;
    // Plain and stamped batches use the same agents, so each batch rewrites their scripts first.
    // This is committed before the clock starts and is not part of the measured time.
    for (const Json& agent : agents)
      if (auto r = execute(c, "UPDATE agents SET script=?1 WHERE id=?2",
                           {stamped ? kStampScript : kScript, member_text(agent, "id").value_or("")});
          !r)
        return fail(r.error());
    return {};
  });
  if (!configured) return fail(configured.error());

  double cpu_before = cpu_ms();
  auto start = Clock::now();
  // Read before queueing, so events from the queueing or from early turns are already newer than
  // seq and the first wait does not sleep through them.
  int64_t seq = store.latest_event_seq();
  // One transaction, so the scheduler sees the whole batch appear at once instead of starting on a
  // partly filled queue.
  auto queued = store.write_transaction([&](Conn& c) -> Result<void> {
    for (const Json& agent : agents)
      if (auto r = enqueue_turn(c, s.economy, member_text(agent, "id").value_or(""), prompt, 0, std::nullopt,
                                std::nullopt);
          !r)
        return fail(r.error());
    return {};
  });
  if (!queued) return fail(queued.error());
  double queued_at = wall_ms();
  store.notify_event_waiters();
  for (auto deadline = start + std::chrono::minutes(5);;) {
    // Counts ended turns whatever their status, so a failed turn does not hold the loop until the
    // deadline; the status is checked afterwards.
    auto ended = store.read_pooled([&](Conn& c) {
      return query_count(c, "SELECT COUNT(*) FROM turns WHERE prompt=?1 AND ended_at IS NOT NULL", {prompt});
    });
    if (!ended) return fail(ended.error());
    if (*ended >= static_cast<int64_t>(agents.size())) break;
    if (Clock::now() >= deadline) return fail("bench_incomplete", fmt::format("{}: {} turns ended", prompt, *ended));
    // The wait is capped at 20 ms so that the count and the five-minute deadline are checked again
    // even when no event arrives.
    seq = store.wait_for_event_seq(seq, std::chrono::milliseconds(20));
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Batch b;
  b.cpu_ms_each = (cpu_ms() - cpu_before) / static_cast<double>(agents.size());
  b.per_second = static_cast<double>(agents.size()) / seconds;

  auto rows = store.read_pooled([&](Conn& c) {
    return query_json(c, "SELECT id,status,error,started_at,ended_at,final_output FROM turns WHERE prompt=?1 "
                         "ORDER BY started_at", {prompt});
  });
  if (!rows) return fail(rows.error());
  // Any turn that did not complete rejects the batch. Checking for integers here also lets
  // peak_running and the split below read the times without a type error.
  for (const Json& t : *rows)
    if (t["status"] != "completed" || !t["started_at"].is_number_integer() || !t["ended_at"].is_number_integer())
      return fail("bench_incomplete", fmt::format("{}: a turn ended {}: {}", prompt, t["status"].dump(), t["error"].dump()));
  b.peak_running = peak_running(*rows);
  if (!stamped) return b;

  std::map<std::string, double> drained;
  {
    std::lock_guard lock(s.drained_mu);
    // Takes everything recorded so far and leaves the shared map empty. Entries from earlier plain
    // batches come along, but they are harmless because lookups go by turn id.
    drained.swap(s.drained_at);
  }
  for (size_t i = 0; i < rows->size(); ++i) {
    const Json& t = (*rows)[i];
    auto claimed = static_cast<double>(t["started_at"].get<int64_t>());
    auto committed = static_cast<double>(t["ended_at"].get<int64_t>());
    // A slot counts as free from the latest end of another turn at or before this claim, or from
    // queueing if that is later. Queued at 1000, with others ending at 1040, 1055 and 1070, a
    // claim at 1057 gives 1055, a wait of 2 ms. Claims are whole milliseconds, so a first turn can
    // come out slightly negative: queued at 1000.7 and claimed at 1000 gives -0.7.
    double slot_free = queued_at;
    for (size_t j = 0; j < rows->size(); ++j) {
      auto end = static_cast<double>((*rows)[j]["ended_at"].get<int64_t>());
      if (j != i && end <= claimed) slot_free = std::max(slot_free, end);
    }
    std::string stamps = member_text(t, "final_output").value_or("");
    size_t space = stamps.find(' ');
    auto program_start = parse_i64_text(stamps.substr(0, space));
    // Without a space there is no second stamp, and the empty value makes the check below fail the
    // batch.
    auto program_end = space == std::string::npos ? std::nullopt : parse_i64_text(stamps.substr(space + 1));
    auto drain = drained.find(member_text(t, "id").value_or(""));
    if (!program_start || !program_end || drain == drained.end())
      return fail("bench_incomplete", fmt::format("{}: a turn left no stamps or drain: {}", prompt, stamps));
    // The points are in time order and all in wall milliseconds; the stamps are nanoseconds, hence
    // the division by 1e6. The five differences add up to committed minus slot_free.
    double points[6] = {slot_free, claimed, static_cast<double>(*program_start) / 1e6,
                        static_cast<double>(*program_end) / 1e6, drain->second, committed};
    for (int k = 0; k < 5; ++k) b.split[k].push_back(points[k + 1] - points[k]);
  }
  return b;
}

void BM_ScriptTurnThroughput(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const int concurrency = static_cast<int>(state.range(0));
  // At least four turns per slot, and never fewer than 64: 64 turns at concurrency 4 and 16, 256
  // at 64.
  const int count = std::max(4 * concurrency, 64);
  auto agents = spawn_script_agents(s, count, concurrency);
  if (!agents) return state.SkipWithError(agents.error().text().c_str());

  std::vector<double> floor_rates, turn_rates, ratios, floor_cpu, turn_cpu;
  std::vector<double> split[5];
  int peak = 0;
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      auto floor = floor_batch(s, *agents, concurrency);
      if (!floor) return state.SkipWithError(floor.error().text().c_str());
      auto turns = daemon_batch(s, *agents, concurrency, false);
      if (!turns) return state.SkipWithError(turns.error().text().c_str());
      auto stamped = daemon_batch(s, *agents, concurrency, true);
      if (!stamped) return state.SkipWithError(stamped.error().text().c_str());
      floor_rates.push_back(floor->per_second);
      turn_rates.push_back(turns->per_second);
      // Only the plain batch enters the rates, CPU and peak, because the stamping script starts
      // extra date processes that the floor does not. Dividing within a pair lets slow drift in
      // machine load affect both sides alike.
      ratios.push_back(turns->per_second / floor->per_second);
      floor_cpu.push_back(floor->cpu_ms_each);
      turn_cpu.push_back(turns->cpu_ms_each);
      peak = std::max(peak, turns->peak_running);
      for (int k = 0; k < 5; ++k) split[k].insert(split[k].end(), stamped->split[k].begin(), stamped->split[k].end());
    }
  }
  const char* names[5] = {"slot_to_claim_ms", "claim_to_start_ms", "start_to_end_ms", "end_to_drain_ms",
                          "drain_to_commit_ms"};
  state.counters["launches_per_s"] = median(floor_rates);
  state.counters["turns_per_s"] = median(turn_rates);
  // The median of the pair ratios, which need not equal turns_per_s divided by launches_per_s.
  state.counters["ratio"] = median(ratios);
  state.counters["cpu_ms_per_launch"] = median(floor_cpu);
  state.counters["cpu_ms_per_turn"] = median(turn_cpu);
  // The highest peak of any pair; a value below the concurrency means the slots were never all
  // filled at once.
  state.counters["peak_running"] = peak;
  for (int k = 0; k < 5; ++k) state.counters[names[k]] = median(split[k]);
  // Read after the batches, so it includes the load this benchmark caused.
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  state.SetLabel(fmt::format("{} turns a batch, {} pairs, {} cores, load {:.1f}{}", count, kPairs,
                             std::thread::hardware_concurrency(), load[0],
                             concurrency == 16 ? " (goal: ratio at least 0.55)" : ""));
  std::string line = fmt::format("concurrency {:>2}: {:.0f} turns/s, {:.0f} launches/s, ratio {:.2f}; CPU ms per turn "
                                 "{:.2f}, per launch {:.2f}; per turn, p50 (p95) ms:",
                                 concurrency, median(turn_rates), median(floor_rates), median(ratios),
                                 median(turn_cpu), median(floor_cpu));
  for (int k = 0; k < 5; ++k) line += fmt::format(" {} {:.1f} ({:.1f})", names[k], median(split[k]), percentile(split[k], 0.95));
  // Goes to stderr, which keeps it out of the benchmark results on stdout.
  std::fprintf(stderr, "%s\n", line.c_str());
}
// One iteration already holds all the pairs. Real time is reported because the work happens in
// other threads and processes, which the main thread's CPU time would miss.
BENCHMARK(BM_ScriptTurnThroughput)
    ->ArgName("concurrency")
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
