/*
 * Measures five latencies of the core and sets beside each a floor, the time of comparable work
 * with less of the program around it. run_bench_core prepares a temporary store, copies it for
 * recording and replay, and times control operations, receipts and live-view wakes in turns with
 * their bare replays. It then closes the copies, writes the memory corpus, times the searches and
 * last runs script turns through the scheduler. CoreBench carries the store, ids and workers from
 * step to step, so prepare_core_bench comes first, and the dispatch floor follows the dispatch
 * whose script agents it uses.
 */
#include "bench/bench_core.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/methods/authorize.h"
#include "api/methods/context.h"
#include "bench/bench_frame.h"
#include "bench/core_floors.h"
#include "board/memory/memory_record.h"
#include "board/memory/memory_search.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "platform/machine_facts.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/turns/recovery.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/versions/receipts.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/version.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

// Written as the max_active limit and used as the number of floor chains. dispatch_gaps skips the
// first 4 turns by a literal, so the two have to change together.
constexpr int64_t kMaxActive = 4;
constexpr int64_t kScriptAgents = 40;
// Corpus and queries pick from these words with a literal modulo 16, so the array length and those
// literals belong together.
constexpr std::array<const char*, 16> kTopics = {"scraper", "cleaning", "backtest", "pricing", "parser",  "dataset",
                                                 "market",  "forecast", "invoice",  "schema",  "browser", "game",
                                                 "render",  "physics",  "queue",    "ledger"};
// Used as a subquery that knows script agents by name alone: measure_dispatch names them s0, s1
// and so on, prepare_core_bench names its load a0, a1, so a load name must not begin with s.
constexpr const char* kScriptAgentsSql = "SELECT id FROM agents WHERE name LIKE 's%'";

// An absent, empty, negative or unparsable value gives the fallback without an error: "250" gives
// 250, "-5" the fallback.
int64_t count_option(const CliFlags& flags, const char* name, int64_t fallback) {
  auto it = flags.find(name);
  if (it == flags.end() || it->second.empty() || it->second.front() == '-') return fallback;
  return parse_i64_text(it->second).value_or(fallback);
}

Result<Json> owner_call(CoreBench& bench, std::string_view method, const Json& params) {
  return authorize_and_route(*bench.store, RequestContext::for_owner("bench"), method, params);
}

std::string id_text(const Json& result) {
  if (!result.is_object()) return {};
  auto it = result.find("id");
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<void> write_setting(Store& store, std::string_view key, const Json& value) {
  return store.write_transaction([&](Conn& c) { return set_setting(c, key, value); });
}

int64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// dispatch_gaps subtracts these fields from one another, so all three have to be milliseconds on
// the same clock.
struct DispatchedTurn {
  int64_t claimed_at = 0;
  int64_t ended_at = 0;  // 0 while it has not ended
  double program_start_ms = 0;
};

// Per turn after the fourth (in claim order): its program's start minus the latest earlier end not after its
// claim, which freed its slot; a turn with no such end has no gap. `claims` takes the part up to the claim.
std::vector<double> dispatch_gaps(const std::vector<DispatchedTurn>& turns, std::vector<double>& claims) {
  std::vector<double> gaps;
  claims.clear();
  for (size_t i = 4; i < turns.size(); ++i) {
    // Turns come in claim order, so the search looks only at earlier ones. With earlier ends at
    // 900, 990 and 1005, a fourth turn still running, a claim at 1000 and a program start at 1030,
    // the latest usable end is 990: the gap is 40 and its claim part 10.
    std::optional<int64_t> latest;
    for (size_t j = 0; j < i; ++j)
      if (turns[j].ended_at > 0 && turns[j].ended_at <= turns[i].claimed_at &&
          (!latest || turns[j].ended_at > *latest))
        latest = turns[j].ended_at;
    if (!latest) continue;
    gaps.push_back(turns[i].program_start_ms - static_cast<double>(*latest));
    claims.push_back(static_cast<double>(turns[i].claimed_at - *latest));
  }
  return gaps;
}

}  // namespace

// Keeps the turn threads for the destructor to join; mu guards the vector, which the starter
// callback fills while the scheduler runs.
struct TurnThreads {
  std::mutex mu;
  std::vector<std::thread> threads;
};

// Without turn_threads measure_dispatch has set up no scheduler, and nothing has to be stopped.
// Otherwise the order matters: the scheduler ends, the starter is cleared, and the collected
// threads are joined, because destroying a joinable std::thread terminates the process.
CoreBench::~CoreBench() {
  if (!turn_threads) return;
  // Assigning an empty jthread requests stop on the running one and joins it, so this blocks until
  // scheduler_loop returns.
  scheduler = {};
  set_turn_thread_starter(nullptr);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(turn_threads->mu);
    threads.swap(turn_threads->threads);
  }
  for (std::thread& t : threads) t.join();
}

// The order is fixed by use: run_bench_core pairs these entries by index with its samples and
// floor texts, and adds the claim figures to entry 4.
const CoreMetric kCoreMetrics[5] = {
    {"internal control operation (goal update / board post / ledger grant)", 20},
    {"use-receipt capture", 5},
    {"state change visible to a live view", 250},
    {"memory retrieval first result (FTS, corpus above)", 100},
    {"dispatch after a slot frees, to the script's own start (script turns)", 100},
};

CoreBenchOptions core_bench_options(const CliFlags& flags) {
  CoreBenchOptions o;
  o.agents = count_option(flags, "agents", o.agents);
  o.ops = count_option(flags, "ops", o.ops);
  o.corpus = count_option(flags, "corpus", o.corpus);
  o.script_full_access = flags.contains("script-full-access");
  return o;
}

// Joins two topics five places apart: k = 0 gives "scraper dataset", and k = 12 wraps round to
// "render cleaning". The queries repeat after 16.
std::string core_retrieval_query(int64_t k) {
  return fmt::format("{} {}", kTopics[static_cast<size_t>(k % 16)], kTopics[static_cast<size_t>((k + 5) % 16)]);
}

// A fifth of the operations, but at least 20: 1000 gives 200, 50 gives 20.
int64_t live_view_samples(int64_t ops) { return std::max<int64_t>(ops / 5, 20); }
int64_t retrieval_samples(int64_t ops) { return std::max<int64_t>(ops / 2, 50); }

// Settings come first, then the economy, the goal in it and the agents, since later steps use the
// ids of earlier ones. An error returns at once and leaves bench partly filled, and run_bench_core
// then gives up the run.
Result<void> prepare_core_bench(CoreBench& bench, const CoreBenchOptions& options) {
  Store& store = *bench.store;
  if (auto r = store.write_transaction([](Conn& c) { return ensure_default_settings(c); }); !r) return r;
  Json heuristic = {{"adapter", "heuristic"}};
  if (auto r = write_setting(store, "runtime", {{"worker", heuristic}, {"harness", heuristic}, {"evaluator", heuristic}});
      !r)
    return r;
  if (options.script_full_access)
    if (auto r = write_setting(store, "access", {{"machine", "full"}, {"network", true}}); !r) return r;
  if (auto r = write_setting(store, "limits", {{"max_active", kMaxActive}}); !r) return r;

  auto economy = store.write_transaction([](Conn& c) { return create_economy(c, "bench", "benchmark economy"); });
  if (!economy) return fail(economy.error());
  bench.economy_id = id_text(*economy);
  auto goal = owner_call(bench, "goal.create", {{"economy", bench.economy_id}, {"title", "bench goal"}});
  if (!goal) return fail(goal.error());
  bench.goal_id = id_text(*goal);

  auto start = Clock::now();
  auto spawned = store.write_transaction([&](Conn& c) -> Result<void> {
    for (int64_t i = 0; i < options.agents; ++i) {
      AgentSpec spec;
      spec.name = fmt::format("a{}", i);
      spec.role = "worker";
      spec.area = fmt::format("area{}", i % 20);
      spec.created_reason = "bench";
      if (auto r = spawn_agent(c, bench.economy_id, std::move(spec)); !r) return fail(r.error());
    }
    return {};
  });
  if (!spawned) return spawned;
  bench.spawn_ms_total = round_millis(elapsed_ms(start));
  bench.rss_after_agents_kb = process_rss_kb();

  // At most 50 workers serve as authors and grant targets, picked by index modulo their number.
  // When the list is empty, grants, receipts and the corpus are skipped.
  auto workers = store.read_pooled([&](Conn& c) {
    return query_json(c, "SELECT id FROM agents WHERE economy_id=?1 AND role='worker' LIMIT 50", {bench.economy_id});
  });
  if (!workers) return fail(workers.error());
  for (const Json& row : *workers) bench.workers.push_back(id_text(row));
  return {};
}

// i % 3 picks the operation: 0 updates the goal, 1 posts to the board, 2 grants a credit. With 50
// workers, i = 5 is a grant to the worker at index 5 under request id g5. An empty optional means
// there was nothing to time.
Result<std::optional<double>> control_operation(CoreBench& bench, int64_t i) {
  // A grant needs an agent: with none there is no call to time.
  if (i % 3 == 2 && bench.workers.empty()) return std::nullopt;
  auto start = Clock::now();
  Result<Json> result;
  if (i % 3 == 0) {
    result = owner_call(bench, "goal.update", {{"goal_id", bench.goal_id}, {"description", fmt::format("rev {}", i)}});
  } else if (i % 3 == 1) {
    result = owner_call(bench, "board.post",
                        {{"economy", bench.economy_id}, {"text", fmt::format("status update {}", i)}, {"kind", "progress"}});
  } else {
    const std::string& agent = bench.workers[static_cast<size_t>(i) % bench.workers.size()];
    result = owner_call(bench, "agent.grant",
                        {{"agent", agent}, {"credits", 1}, {"reason", "bench"}, {"request_id", fmt::format("g{}", i)}});
  }
  if (!result) return fail(result.error());
  // Dropping the answer before the clock is read puts the cost of freeing it into the sample.
  result = Json();
  return elapsed_ms(start);
}

Result<std::optional<double>> receipt_capture(CoreBench& bench, int64_t k) {
  if (bench.workers.empty()) return std::nullopt;
  NewReceipt receipt;
  receipt.request_id = fmt::format("r{}", k);
  receipt.economy_id = bench.economy_id;
  receipt.agent_id = bench.workers[static_cast<size_t>(k) % bench.workers.size()];
  receipt.kind = "native";
  receipt.tool = "shell";
  receipt.args = "ls";
  auto start = Clock::now();
  auto recorded = bench.store->write_transaction([&](Conn& c) { return record_receipt(c, receipt, "success", "ls"); });
  if (!recorded) return fail(recorded.error());
  return elapsed_ms(start);
}

Result<void> live_view_post(CoreBench& bench, int64_t i) {
  auto posted = owner_call(bench, "board.post", {{"economy", bench.economy_id}, {"text", fmt::format("visibility {}", i)}});
  if (!posted) return fail(posted.error());
  return {};
}

Result<double> live_view_sample(CoreBench& bench, const std::function<Result<void>()>& change) {
  int64_t seen = bench.store->latest_event_seq();
  std::thread waiter([store = bench.store, seen] { store->wait_for_event_seq(seen, std::chrono::seconds(2)); });
  // Gives the waiter time to reach its wait before the change is made, and stays outside the timed
  // part.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto start = Clock::now();
  auto changed = change();
  // Joined before the error is looked at, since leaving with a joinable std::thread would
  // terminate the process. The join is part of the sample: the change counts as visible once the
  // waiter has ended.
  waiter.join();
  if (!changed) return fail(changed.error());
  return elapsed_ms(start);
}

Result<std::optional<double>> memory_search(CoreBench& bench, int64_t k) {
  const std::vector<std::string> scope{bench.economy_id};
  const Json options = {{"limit", 8}};
  std::string query = core_retrieval_query(k);
  auto start = Clock::now();
  auto found = bench.store->read_pooled([&](Conn& c) { return search_memory(c, scope, query, options); });
  if (!found) return fail(found.error());
  return elapsed_ms(start);
}

namespace {

using TimedOperation = Result<std::optional<double>> (*)(CoreBench&, int64_t);

// The first error ends the series and discards its samples. An operation with nothing to time adds
// none, so the answer can be shorter than count.
Result<std::vector<double>> measure_each(CoreBench& bench, int64_t count, TimedOperation operation) {
  std::vector<double> samples;
  for (int64_t i = 0; i < count; ++i) {
    auto sample = operation(bench, i);
    if (!sample) return fail(sample.error());
    if (*sample) samples.push_back(**sample);
  }
  return samples;
}

}  // namespace

Result<std::vector<double>> measure_control_operations(CoreBench& bench, int64_t ops) {
  return measure_each(bench, ops, control_operation);
}

Result<std::vector<double>> measure_receipt_captures(CoreBench& bench, int64_t ops) {
  return measure_each(bench, ops, receipt_capture);
}

Result<std::vector<double>> measure_live_view(CoreBench& bench, int64_t count) {
  std::vector<double> samples;
  for (int64_t i = 0; i < count; ++i) {
    auto sample = live_view_sample(bench, [&] { return live_view_post(bench, i); });
    if (!sample) return fail(sample.error());
    samples.push_back(*sample);
  }
  return samples;
}

Result<void> write_memory_corpus(CoreBench& bench, int64_t corpus) {
  if (bench.workers.empty()) return {};
  return bench.store->write_transaction([&](Conn& c) -> Result<void> {
    for (int64_t i = 0; i < corpus; ++i) {
      // The first topic steps through the list while the second jumps by seven: entry 1 pairs
      // "cleaning" with "browser". The two never coincide, because their distance 6i + 3 is odd
      // and so no multiple of 16. Pairs repeat after 16 entries, but title and body also carry i
      // and stay distinct.
      const char* a = kTopics[static_cast<size_t>(i % 16)];
      const char* b = kTopics[static_cast<size_t>((7 * i + 3) % 16)];
      Json entry = {{"kind", i % 5 == 0 ? "failed_attempt" : "knowledge"},
                    {"title", fmt::format("{} {} note {}", a, b, i)},
                    {"body", fmt::format("How the {} works with {}: details {}. Use the {} tool for repeated {} steps.",
                                         a, b, i, b, a)},
                    {"areas", Json::array({a})}};
      const std::string& author = bench.workers[static_cast<size_t>(i) % bench.workers.size()];
      if (auto r = record_memory(c, bench.economy_id, author, entry); !r) return fail(r.error());
    }
    return {};
  });
}

Result<std::vector<double>> measure_memory_retrieval(CoreBench& bench, int64_t count) {
  return measure_each(bench, count, memory_search);
}

// Runs the script agents through the scheduler loop and derives the gaps afterwards from the rows
// of the turns table. The run fails unless exactly 40 turns completed and each turn used has a
// start stamp. The claim parts of the gaps are left in bench.dispatch_claims_ms.
Result<std::vector<double>> measure_dispatch(CoreBench& bench) {
  (void)recover_after_restart(*bench.store);
  // Turn threads are kept rather than detached, so none outlives the benchmark.
  bench.turn_threads = std::make_shared<TurnThreads>();
  // The callback holds its own share of turn_threads, so the vector lives as long as the callback
  // does. It is installed before the scheduler starts, so the first turn already finds it.
  set_turn_thread_starter([threads = bench.turn_threads](std::function<void()> body) {
    std::lock_guard lock(threads->mu);
    threads->threads.emplace_back(std::move(body));
  });
  bench.scheduler = std::jthread([store = bench.store](std::stop_token stop) { scheduler_loop(store, stop); });
  auto spawned = bench.store->write_transaction([&](Conn& c) -> Result<void> {
    for (int64_t i = 0; i < kScriptAgents; ++i) {
      AgentSpec spec;
      spec.name = fmt::format("s{}", i);
      spec.role = "worker";
      spec.runtime = "script";
      spec.script = kStartStampScript;
      spec.created_reason = "dispatch bench";
      spec.next_prompt = "run";
      if (auto r = spawn_agent(c, bench.economy_id, std::move(spec)); !r) return fail(r.error());
    }
    return {};
  });
  if (!spawned) return fail(spawned.error());
  bench.store->notify_event_waiters();

  const std::string scripts = kScriptAgentsSql;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    // Failed turns count as ended, so a failure does not hold the loop until the 120-second
    // deadline; the count of completed turns below then rejects the run.
    auto ended = bench.store->read_pooled([&](Conn& c) {
      return query_count(c, "SELECT COUNT(*) FROM turns WHERE status IN ('completed','failed') AND agent_id IN (" +
                                scripts + ")");
    });
    if (!ended) return fail(ended.error());
    if (*ended >= kScriptAgents || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto completed = bench.store->read_pooled([&](Conn& c) {
    return query_count(c, "SELECT COUNT(*) FROM turns WHERE status='completed' AND agent_id IN (" + scripts + ")");
  });
  if (!completed) return fail(completed.error());
  if (*completed != kScriptAgents)
    return fail("bench_incomplete",
                fmt::format("Only {} of {} script turns completed; inspect {}", *completed, kScriptAgents, bench.folder));

  // Ordered by started_at because dispatch_gaps expects claim order and compares a turn only with
  // those before it.
  auto rows = bench.store->read_pooled([&](Conn& c) {
    return query_json(c, "SELECT started_at, ended_at, final_output FROM turns WHERE started_at IS NOT NULL AND "
                             "agent_id IN (" + scripts + ") ORDER BY started_at");
  });
  if (!rows) return fail(rows.error());
  std::vector<DispatchedTurn> turns;
  for (const Json& row : *rows) {
    const Json& started = row["started_at"];
    const Json& ended = row["ended_at"];
    if (!started.is_number_integer() || !(ended.is_null() || ended.is_number_integer())) continue;
    // The program's start is read from the script's own output. A turn without it fails the run:
    // dropping the row would also hide its end, which may have freed the slot of a later turn.
    auto program = stamped_start_ms(member_text(row, "final_output").value_or(""));
    if (!program)
      return fail("bench_incomplete", fmt::format("A script turn recorded no start; inspect {}", bench.folder));
    // A null end becomes 0, which dispatch_gaps takes as not ended.
    turns.push_back({started.get<int64_t>(), ended.is_null() ? 0 : ended.get<int64_t>(), *program});
  }
  return dispatch_gaps(turns, bench.dispatch_claims_ms);
}

// Has to follow measure_dispatch, which spawns the agents s0 to s3 that the chains name.
Result<std::vector<double>> measure_dispatch_floor(CoreBench& bench, size_t samples) {
  // One chain per slot, each on its own script agent, as the dispatch runs them.
  std::vector<std::string> chains;
  for (int64_t i = 0; i < kMaxActive; ++i) chains.push_back(fmt::format("s{}", i));
  return bare_script_starts_ms(*bench.store, bench.economy_id, chains, samples);
}

namespace {

constexpr const char* kStatementFloor = "the same statements in one transaction on a bare SQLite connection";
constexpr const char* kWakeFloor =
    "the post's statements in one transaction on a bare SQLite connection, then a change-feed wake as the "
    "store's (a sequence under a mutex, a condition variable) of the waiting thread, until it has ended";
constexpr const char* kSearchFloor = "the same FTS5 statements on a bare read-only SQLite connection";
constexpr const char* kStartFloor =
    "bare bwrap starts of the same script with a script turn's argument list, until the script's own start, as "
    "many at once as the dispatch has slots, each slot starting its next as soon as its last has ended";

// A copy of the store that runs each operation first, recording its statements, and a second copy on which a
// bare connection replays them; both go through the store's operations in the same order as the store.
struct ReplayFloor {
  // Declared before the recorder so that it outlives it: members are destroyed in reverse order,
  // and the recorder is attached to this store.
  CoreBench capture;
  std::unique_ptr<StatementRecorder> recorder;
  std::unique_ptr<BareConnection> bare;
};

// Called after prepare_core_bench and before the first timed operation, so the copies hold the
// same economy, goal and workers, and the ids can be taken over unchanged.
Result<std::unique_ptr<ReplayFloor>> open_replay_floor(const CoreBench& bench) {
  auto floor = std::make_unique<ReplayFloor>();
  std::string capture_path = (std::filesystem::path(bench.folder) / "floor-capture.db").string();
  std::string bare_path = (std::filesystem::path(bench.folder) / "floor.db").string();
  for (const std::string& path : {capture_path, bare_path})
    if (auto r = copy_database(bench.store->path(), path); !r) return fail(r.error());
  auto capture = open_store(capture_path);
  if (!capture) return fail(capture.error());
  floor->capture.store = std::move(*capture);
  floor->capture.folder = bench.folder;
  floor->capture.economy_id = bench.economy_id;
  floor->capture.goal_id = bench.goal_id;
  floor->capture.workers = bench.workers;
  auto recorder = StatementRecorder::attach(*floor->capture.store);
  if (!recorder) return fail(recorder.error());
  floor->recorder = std::move(*recorder);
  auto bare = BareConnection::open(bare_path, false);
  if (!bare) return fail(bare.error());
  floor->bare = std::move(*bare);
  return floor;
}

// For the replayed measurements, entry n of both lists comes from the same operation. For the
// dispatch they are separate series, with the floor asked for as many samples as there are gaps.
struct Beside {
  std::vector<double> figure;
  std::vector<double> floor;
};

// In turns: operation i timed on the store, then its recorded statements timed on the bare connection.
Result<Beside> time_beside_replay(CoreBench& bench, int64_t count, TimedOperation operation, BareConnection& bare,
                                  const std::vector<std::vector<std::string>>& recorded, bool write) {
  Beside out;
  for (int64_t i = 0; i < count; ++i) {
    auto sample = operation(bench, i);
    if (!sample) return fail(sample.error());
    // Skips the replay too, so figure and floor keep the same length.
    if (!*sample) continue;
    out.figure.push_back(**sample);
    // Indexed by operation, not by sample, so a skipped operation does not shift later ones onto
    // the wrong statements.
    auto replayed = bare.replay_ms(recorded[static_cast<size_t>(i)], write);
    if (!replayed) return fail(replayed.error());
    out.floor.push_back(*replayed);
  }
  return out;
}

// Each operation first on the recording copy, then, in turns, on the store (timed) and replayed (timed).
Result<Beside> measure_beside_replay(CoreBench& bench, ReplayFloor& floor, int64_t count, TimedOperation operation) {
  // A batch is recorded in full before its replay begins. The replay then brings the bare copy up
  // to the recording copy before the next batch is recorded.
  for (int64_t i = 0; i < count; ++i) {
    floor.recorder->next_operation();
    if (auto r = operation(floor.capture, i); !r) return fail(r.error());
  }
  return time_beside_replay(bench, count, operation, *floor.bare, floor.recorder->take_operations(), true);
}

// The store's change feed on its own: a sequence number under a mutex, and a condition variable that wakes
// every waiter when the number grows.
struct BareFeed {
  std::mutex mu;
  std::condition_variable cv;
  int64_t seq = 0;
  // As the store's wait: at once when the sequence is already past `after`, else one timed wait.
  void wait(int64_t after) {
    std::unique_lock lock(mu);
    if (seq > after) return;
    // There is no predicate: a notification, a spurious wake-up or two seconds ends the wait. A
    // publish that came before it is caught by the check above, under the same lock.
    cv.wait_for(lock, std::chrono::seconds(2));
  }
  void publish() {
    std::lock_guard lock(mu);
    ++seq;
    cv.notify_all();
  }
};

// A waiter woken by the post through the RPC layer, in turns with one woken by the post's bare replay and
// the bare feed.
Result<Beside> measure_live_view_beside_wake(CoreBench& bench, ReplayFloor& floor, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    floor.recorder->next_operation();
    if (auto r = live_view_post(floor.capture, i); !r) return fail(r.error());
  }
  auto recorded = floor.recorder->take_operations();
  Beside out;
  BareFeed feed;
  for (int64_t i = 0; i < count; ++i) {
    auto sample = live_view_sample(bench, [&] { return live_view_post(bench, i); });
    if (!sample) return fail(sample.error());
    out.figure.push_back(*sample);

    // Prepared before the clock starts, so the floor covers running the statements, the wake and
    // the join.
    auto prepared = floor.bare->prepare(recorded[static_cast<size_t>(i)]);
    if (!prepared) return fail(prepared.error());
    // Read without the lock: the previous waiter has been joined, and only this thread publishes.
    int64_t seen = feed.seq;
    std::thread waiter([&feed, seen] { feed.wait(seen); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto start = Clock::now();
    auto ran = floor.bare->run(*prepared, true);
    // Published even when the statements failed, so the waiter ends promptly and is joined before
    // the error is returned.
    feed.publish();
    waiter.join();
    if (!ran) return fail(ran.error());
    out.floor.push_back(elapsed_ms(start));
  }
  return out;
}

// The searches once untimed while their statements are recorded, then each timed in turns with its statements
// on a bare read-only connection to the same database.
Result<Beside> measure_retrieval_beside_bare_search(CoreBench& bench, int64_t count) {
  std::vector<std::vector<std::string>> recorded;
  {
    // The inner block destroys the recorder before timing starts, so the timed searches run
    // without it.
    auto recorder = StatementRecorder::attach(*bench.store);
    if (!recorder) return fail(recorder.error());
    for (int64_t k = 0; k < count; ++k) {
      (*recorder)->next_operation();
      if (auto r = memory_search(bench, k); !r) return fail(r.error());
    }
    recorded = (*recorder)->take_operations();
  }
  auto bare = BareConnection::open(bench.store->path(), true);
  if (!bare) return fail(bare.error());
  // The store's reader is warm from the recorded searches; so is the bare connection before it is timed.
  if (!recorded.empty())
    if (auto warm = (*bare)->replay_ms(recorded.front(), false); !warm) return fail(warm.error());
  return time_beside_replay(bench, count, memory_search, **bare, recorded, false);
}

}  // namespace

Result<void> run_bench_core(const CliFlags& flags) {
  CoreBenchOptions options = core_bench_options(flags);
  auto folder = temp_bench_home("core");
  if (!folder) return fail(folder.error());
  int64_t rss_start = process_rss_kb();
  auto opened = open_store((std::filesystem::path(*folder) / "quorvane.db").string());
  if (!opened) return fail(opened.error());
  CoreBench bench;
  bench.store = std::move(*opened);
  bench.folder = *folder;
  if (auto r = prepare_core_bench(bench, options); !r) return r;

  std::array<Beside, 5> samples;
  auto floor = open_replay_floor(bench);
  if (!floor) return fail(floor.error());
  auto control = measure_beside_replay(bench, **floor, options.ops, control_operation);
  if (!control) return fail(control.error());
  samples[0] = std::move(*control);
  auto receipts = measure_beside_replay(bench, **floor, options.ops, receipt_capture);
  if (!receipts) return fail(receipts.error());
  samples[1] = std::move(*receipts);
  auto live = measure_live_view_beside_wake(bench, **floor, live_view_samples(options.ops));
  if (!live) return fail(live.error());
  samples[2] = std::move(*live);
  // Resets the unique_ptr inside the Result, which destroys the recorder, the recording store and
  // the bare connection; the corpus then goes to the main store alone.
  floor->reset();
  if (auto r = write_memory_corpus(bench, options.corpus); !r) return r;
  auto retrieval = measure_retrieval_beside_bare_search(bench, retrieval_samples(options.ops));
  if (!retrieval) return fail(retrieval.error());
  samples[3] = std::move(*retrieval);
  auto dispatch = measure_dispatch(bench);
  if (!dispatch) return fail(dispatch.error());
  samples[4].figure = std::move(*dispatch);
  auto starts = measure_dispatch_floor(bench, samples[4].figure.size());
  if (!starts) return fail(starts.error());
  samples[4].floor = std::move(*starts);
  int64_t rss_end = process_rss_kb();

  std::string db = (std::filesystem::path(*folder) / "quorvane.db").string();
  // A missing WAL file counts as 0. Measured at the end, so the size also covers the corpus, the
  // receipts and the script turns.
  int64_t db_bytes = file_size_or_zero(db) + file_size_or_zero(db + "-wal");
  Json results = Json::array();
  const char* floors[5] = {kStatementFloor, kStatementFloor, kWakeFloor, kSearchFloor, kStartFloor};
  for (size_t m = 0; m < samples.size(); ++m) {
    Json summary = latency_summary(kCoreMetrics[m].text, samples[m].figure, kCoreMetrics[m].target_p95_ms);
    add_floor(summary, floors[m], samples[m].floor);
    if (m == 4) {
      // How much of the dispatch lies before the claim; the rest is the launch.
      Json claims = latency_summary("", bench.dispatch_claims_ms, 0);
      // Only the two percentiles are taken from this helper summary; its empty name and zero
      // target go no further.
      summary["claim_p50_ms"] = claims["p50_ms"];
      summary["claim_p95_ms"] = claims["p95_ms"];
    }
    results.push_back(std::move(summary));
  }
  Json report = {
      {"at", now_ms()},
      {"benchmark", "core"},
      {"hardware", machine_facts()},
      {"load",
       {{"logical_agents", options.agents},
        {"max_active", kMaxActive},
        {"memory_corpus_records", options.corpus},
        {"operations", options.ops}}},
      {"memory",
       {{"db_bytes", db_bytes},
        {"note", "Idle logical agents are database rows; no process, browser or model session is kept per agent."},
        {"per_logical_agent_bytes_db", options.agents > 0 ? db_bytes / options.agents : 0},
        {"rss_after_agents_kb", bench.rss_after_agents_kb},
        {"rss_end_kb", rss_end},
        {"rss_start_kb", rss_start}}},
      {"method",
       "In-process API calls against a WAL SQLite file in a temporary folder; excludes model and external tool time."},
      {"results", std::move(results)},
      {"script_access", options.script_full_access ? "full" : "workspace"},
      {"spawn_ms_total", finite_or_null(bench.spawn_ms_total)},
      {"version", kVersion},
  };
  return finish_bench_report(report, flags, *folder);
}

}  // namespace quorvane
