// The owner's `status` while agents flood the daemon with large bodies, beside the same call on the quiet
// daemon, in one run. Two running turns each keep 16 requests in flight over the agent listener, every body
// holding 99,990 empty arrays: as a post's references (text the turn may not send, refused from its text
// before it is parsed), or as a tool's arguments (exempt from that bound, so charged to the budget of
// bytes being parsed and parsed a few at once). Goal, for each flood: the owner's median at most twice
// the quiet one.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "cli/client/http_client.h"
#include "store/query.h"
#include "store/store.h"
#include "util/hash.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTurns = 2;
constexpr int kInFlightPerTurn = 16;
constexpr int kArrays = 99'990;
constexpr int kStatusSamples = 150;
constexpr std::string_view kStatusBody = R"({"method":"status","params":{}})";

BenchDaemon& bench_daemon() {
  static BenchDaemon instance;
  return instance;
}

std::string arrays() {
  std::string out = "[";
  for (int i = 0; i < kArrays; ++i) out += i == 0 ? "[]" : ",[]";
  return out + "]";
}

// The flood's body: 0, a post whose references are the arrays; 1, a tool invocation whose arguments are.
std::string flood_body(int64_t kind) {
  if (kind == 0) return R"({"method":"quorvane_messages_post","params":{"text":"x","refs":)" + arrays() + "}}";
  return R"({"method":"quorvane_tools_invoke","params":{"tool":"t","args":)" + arrays() + "}}";
}

// Running turns to send as, added once the daemon runs (restart recovery would end them).
bool add_turns(quorvane::Store& store) {
  static const bool added = [&] {
    for (int t = 0; t < kTurns; ++t) {
      const std::string id = "trn_flood_" + std::to_string(t);
      auto r = store.write_transaction([&](quorvane::Conn& c) -> quorvane::Result<int64_t> {
        return quorvane::execute(c,
                                 "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                                 "VALUES(?1,'eco_flood','agt_flood','worker','p','running',0,?2)",
                                 {id, quorvane::sha256_hex("cap-" + id)});
      });
      if (!r) return false;
    }
    return true;
  }();
  return added;
}

// Each turn keeps its requests in flight until the flood ends; replies are counted by status.
class AgentFlood {
 public:
  AgentFlood(uint16_t port, std::string body) : body_(std::move(body)) {
    for (int t = 0; t < kTurns; ++t) {
      const std::string turn = "trn_flood_" + std::to_string(t);
      const quorvane::HttpHeaderList headers = {{"X-Quorvane-Turn", turn},
                                                {"X-Quorvane-Capability", "cap-" + turn},
                                                {"Content-Type", "application/json"}};
      for (int i = 0; i < kInFlightPerTurn; ++i) {
        threads_.emplace_back([this, port, headers] {
          while (!stop_) {
            auto reply = quorvane::http_request(port, "POST", "/rpc", headers, body_, std::chrono::seconds(30));
            std::lock_guard lock(mu_);
            ++statuses_[reply ? reply->status : 0];
          }
        });
      }
    }
  }
  ~AgentFlood() { finish(); }
  // Ends the flood once the requests in flight are answered; the replies by status.
  std::map<int, int64_t> finish() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return statuses();
  }
  int64_t replies() {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& [status, count] : statuses_) n += count;
    return n;
  }
  std::map<int, int64_t> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  std::string body_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, int64_t> statuses_;
  std::vector<std::thread> threads_;
};

// The owner's `status`, called one after another: the median and the 90th percentile in microseconds, and
// how many calls failed.
struct StatusTimes {
  double p50_us = 0;
  double p90_us = 0;
  int failures = 0;
};

StatusTimes owner_status(const quorvane::RunningDaemon& daemon) {
  const quorvane::HttpHeaderList headers = {{"Authorization", "Bearer " + daemon.owner_token},
                                            {"Content-Type", "application/json"},
                                            {"X-Quorvane-Origin", "bench"}};
  std::vector<double> us;
  StatusTimes times;
  for (int i = 0; i < kStatusSamples; ++i) {
    const auto start = Clock::now();
    auto reply = quorvane::http_request(daemon.owner_port, "POST", "/rpc", headers, kStatusBody, std::chrono::seconds(30));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || reply->status != 200) ++times.failures;
  }
  std::sort(us.begin(), us.end());
  times.p50_us = us[us.size() / 2];
  times.p90_us = us[us.size() * 9 / 10];
  return times;
}

void BM_OwnerStatusUnderAgentFlood(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  if (!d.daemon) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  if (!add_turns(*d.daemon->store)) {
    state.SkipWithError("could not add the flooding turns");
    return;
  }
  const std::string body = flood_body(state.range(0));
  StatusTimes quiet, flooded;
  std::map<int, int64_t> statuses;
  for (auto _ : state) {
    const auto start = Clock::now();
    quiet = owner_status(*d.daemon);
    {
      AgentFlood flood(d.daemon->agent_port, body);
      // The flood is under way once its first replies have come.
      while (flood.replies() < kTurns * kInFlightPerTurn) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      flooded = owner_status(*d.daemon);
      statuses = flood.finish();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["quiet_p50_us"] = quiet.p50_us;
  state.counters["quiet_p90_us"] = quiet.p90_us;
  state.counters["flood_p50_us"] = flooded.p50_us;
  state.counters["flood_p90_us"] = flooded.p90_us;
  const double ratio = quiet.p50_us > 0 ? flooded.p50_us / quiet.p50_us : 0;
  state.counters["flood_of_quiet"] = ratio;
  state.counters["status_failures"] = quiet.failures + flooded.failures;
  for (const auto& [status, count] : statuses) state.counters["agent_" + std::to_string(status)] = static_cast<double>(count);
  state.counters["goal_met"] = ratio > 0 && ratio <= 2.0 && quiet.failures + flooded.failures == 0 ? 1 : 0;
}

// 0: the bodies as a post's text; 1: as a tool's arguments.
BENCHMARK(BM_OwnerStatusUnderAgentFlood)
    ->ArgName("args")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
