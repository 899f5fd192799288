#include "bench/bench_core.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/authorize.h"
#include "api/context.h"
#include "bench/bench_frame.h"
#include "db/query.h"
#include "db/settings.h"
#include "db/store.h"
#include "economy/agents.h"
#include "economy/economy.h"
#include "memory/memory_record.h"
#include "memory/memory_search.h"
#include "platform/machine_facts.h"
#include "scheduler/recovery.h"
#include "scheduler/scheduler.h"
#include "tools/receipts.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/version.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxActive = 4;
constexpr int64_t kScriptAgents = 40;
constexpr std::array<const char*, 16> kTopics = {"scraper", "cleaning", "backtest", "pricing", "parser",  "dataset",
                                                 "market",  "forecast", "invoice",  "schema",  "browser", "game",
                                                 "render",  "physics",  "queue",    "ledger"};
constexpr const char* kScriptAgentsSql = "SELECT id FROM agents WHERE name LIKE 's%'";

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

// Per turn after the fourth: its start minus the latest earlier end not after that start, else 0.
std::vector<double> dispatch_gaps(const std::vector<std::pair<int64_t, int64_t>>& turns) {
  std::vector<double> gaps;
  if (turns.size() < 5) return gaps;
  for (size_t i = 4; i < turns.size(); ++i) {
    int64_t start = turns[i].first;
    std::optional<int64_t> latest;
    for (size_t j = 0; j < i; ++j)
      if (turns[j].second <= start && (!latest || turns[j].second > *latest)) latest = turns[j].second;
    gaps.push_back(latest ? static_cast<double>(start - *latest) : 0.0);
  }
  return gaps;
}

}  // namespace

struct TurnThreads {
  std::mutex mu;
  std::vector<std::thread> threads;
};

CoreBench::~CoreBench() {
  if (!turn_threads) return;
  scheduler = {};
  set_turn_thread_starter(nullptr);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(turn_threads->mu);
    threads.swap(turn_threads->threads);
  }
  for (std::thread& t : threads) t.join();
}

const CoreMetric kCoreMetrics[5] = {
    {"internal control operation (goal update / board post / ledger grant)", 20},
    {"use-receipt capture", 5},
    {"state change visible to a live view", 250},
    {"memory retrieval first result (FTS, corpus above)", 100},
    {"dispatch after a slot frees (script turns, ms resolution)", 100},
};

CoreBenchOptions core_bench_options(const CliFlags& flags) {
  CoreBenchOptions o;
  o.agents = count_option(flags, "agents", o.agents);
  o.ops = count_option(flags, "ops", o.ops);
  o.corpus = count_option(flags, "corpus", o.corpus);
  o.script_full_access = flags.contains("script-full-access");
  return o;
}

std::string core_retrieval_query(int64_t k) {
  return fmt::format("{} {}", kTopics[static_cast<size_t>(k % 16)], kTopics[static_cast<size_t>((k + 5) % 16)]);
}

int64_t live_view_samples(int64_t ops) { return std::max<int64_t>(ops / 5, 20); }
int64_t retrieval_samples(int64_t ops) { return std::max<int64_t>(ops / 2, 50); }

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

  auto workers = store.read_pooled([&](Conn& c) {
    return query_json(c, "SELECT id FROM agents WHERE economy_id=?1 AND role='worker' LIMIT 50", {bench.economy_id});
  });
  if (!workers) return fail(workers.error());
  for (const Json& row : *workers) bench.workers.push_back(id_text(row));
  return {};
}

Result<std::vector<double>> measure_control_operations(CoreBench& bench, int64_t ops) {
  std::vector<double> samples;
  for (int64_t i = 0; i < ops; ++i) {
    // A grant needs an agent: with none there is no call to time.
    if (i % 3 == 2 && bench.workers.empty()) continue;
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
    result = Json();
    samples.push_back(elapsed_ms(start));
  }
  return samples;
}

Result<std::vector<double>> measure_receipt_captures(CoreBench& bench, int64_t ops) {
  std::vector<double> samples;
  if (bench.workers.empty()) return samples;
  for (int64_t k = 0; k < ops; ++k) {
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
    samples.push_back(elapsed_ms(start));
  }
  return samples;
}

Result<std::vector<double>> measure_live_view(CoreBench& bench, int64_t count) {
  std::vector<double> samples;
  for (int64_t i = 0; i < count; ++i) {
    int64_t seen = bench.store->latest_event_seq();
    std::thread waiter([store = bench.store, seen] { store->wait_for_event_seq(seen, std::chrono::seconds(2)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto start = Clock::now();
    auto posted = owner_call(bench, "board.post", {{"economy", bench.economy_id}, {"text", fmt::format("visibility {}", i)}});
    waiter.join();
    if (!posted) return fail(posted.error());
    samples.push_back(elapsed_ms(start));
  }
  return samples;
}

Result<void> write_memory_corpus(CoreBench& bench, int64_t corpus) {
  if (bench.workers.empty()) return {};
  return bench.store->write_transaction([&](Conn& c) -> Result<void> {
    for (int64_t i = 0; i < corpus; ++i) {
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
  std::vector<double> samples;
  const std::vector<std::string> scope{bench.economy_id};
  const Json options = {{"limit", 8}};
  for (int64_t k = 0; k < count; ++k) {
    std::string query = core_retrieval_query(k);
    auto start = Clock::now();
    auto found = bench.store->read_pooled([&](Conn& c) { return search_memory(c, scope, query, options); });
    if (!found) return fail(found.error());
    samples.push_back(elapsed_ms(start));
  }
  return samples;
}

Result<std::vector<double>> measure_dispatch(CoreBench& bench) {
  (void)recover_after_restart(*bench.store);
  // Turn threads are kept rather than detached, so none outlives the benchmark.
  bench.turn_threads = std::make_shared<TurnThreads>();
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
      spec.script = R"(echo '{"final":"done"}')";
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

  auto rows = bench.store->read_pooled([&](Conn& c) {
    return query_json(c, "SELECT started_at, ended_at FROM turns WHERE started_at IS NOT NULL AND agent_id IN (" +
                             scripts + ") ORDER BY started_at");
  });
  if (!rows) return fail(rows.error());
  std::vector<std::pair<int64_t, int64_t>> turns;
  for (const Json& row : *rows) {
    const Json& started = row["started_at"];
    const Json& ended = row["ended_at"];
    if (!started.is_number_integer() || !(ended.is_null() || ended.is_number_integer())) continue;
    turns.emplace_back(started.get<int64_t>(), ended.is_null() ? 0 : ended.get<int64_t>());
  }
  return dispatch_gaps(turns);
}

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

  std::array<std::vector<double>, 5> samples;
  auto control = measure_control_operations(bench, options.ops);
  if (!control) return fail(control.error());
  samples[0] = std::move(*control);
  auto receipts = measure_receipt_captures(bench, options.ops);
  if (!receipts) return fail(receipts.error());
  samples[1] = std::move(*receipts);
  auto live = measure_live_view(bench, live_view_samples(options.ops));
  if (!live) return fail(live.error());
  samples[2] = std::move(*live);
  if (auto r = write_memory_corpus(bench, options.corpus); !r) return r;
  auto retrieval = measure_memory_retrieval(bench, retrieval_samples(options.ops));
  if (!retrieval) return fail(retrieval.error());
  samples[3] = std::move(*retrieval);
  auto dispatch = measure_dispatch(bench);
  if (!dispatch) return fail(dispatch.error());
  samples[4] = std::move(*dispatch);
  int64_t rss_end = process_rss_kb();

  std::string db = (std::filesystem::path(*folder) / "quorvane.db").string();
  int64_t db_bytes = file_size_or_zero(db) + file_size_or_zero(db + "-wal");
  Json results = Json::array();
  for (size_t m = 0; m < samples.size(); ++m)
    results.push_back(latency_summary(kCoreMetrics[m].text, samples[m], kCoreMetrics[m].target_p95_ms));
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
