// "Show all" on an agent's one-word text of 256 KiB beside the same on a 4 KiB body, in one run of headless
// Chromium against the daemon of this process (tests/support/browser_scenario): each run opens the
// conversation afresh and times both, from the click to the page's next layout. Goal: the long text's median
// within 2,000 ms, the bound in which the page must answer.

#include <algorithm>
#include <tuple>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "cli/client/http_client.h"
#include "store/query.h"
#include "store/store.h"
#include "support/browser_scenario.h"
#include "util/ids.h"
#include "util/json.h"

namespace {

// Seeds one conversation with two messages, has a browser scenario time them and reports the two
// medians as counters. prepare() creates the economy through the owner's RPC, writes the chat rows
// straight into the store and returns the ids and the run count, which the scenario gets as its
// facts. The scenario prints a JSON object whose "short" and "long" arrays go through median().
// Errors come back as a Result to the benchmark, which skips with their text.
constexpr size_t kShortBytes = 4 * 1024;
constexpr size_t kLongBytes = 256 * 1024;
constexpr int kRuns = 7;
constexpr double kGoalMs = 2000;

// Built on the first call and kept until the process exits. A start that failed is kept as well,
// so callers test `daemon` before they use it.
BenchDaemon& bench_daemon() {
  static BenchDaemon instance;
  return instance;
}

quorvane::Result<quorvane::Json> owner_call(const quorvane::RunningDaemon& d, const std::string& method,
                                            const quorvane::Json& params) {
  auto reply = quorvane::http_request(
      d.owner_port, "POST", "/rpc",
      {{"Authorization", "Bearer " + d.owner_token}, {"Content-Type", "application/json"}},
      quorvane::to_json_text(quorvane::Json{{"method", method}, {"params", params}}), std::chrono::seconds(30));
  if (!reply) return quorvane::fail(reply.error());
  auto body = quorvane::parse_json(reply->body);
  if (!body) return quorvane::fail(body.error());
  // Status 200 alone is not enough: without a "result" member the reply counts as a failure, and
  // its raw body goes into the error text.
  if (reply->status != 200 || !body->contains("result")) return quorvane::fail("rpc", method + ": " + reply->body);
  return (*body)["result"];
}

// A paused economy whose harness conversation holds an agent's short and long one-word messages.
quorvane::Result<quorvane::Json> prepare(const quorvane::RunningDaemon& d) {
  auto created = owner_call(d, "economy.create", {{"outcome", "Read long texts"}, {"start", false}});
  if (!created) return quorvane::fail(created.error());
  std::string economy = (*created)["economy"]["id"];
  auto got = owner_call(d, "economy.get", {{"economy", economy}});
  if (!got) return quorvane::fail(got.error());
  std::string conversation = (*got)["conversation_id"];
  auto written = d.store->write_transaction([&](quorvane::Conn& c) -> quorvane::Result<void> {
    // Each body is one letter repeated with no space, so it is a single word of exactly 4,096 or
    // 262,144 bytes.
    for (const auto& [id, letter, bytes] : {std::tuple{"m-short", 'B', kShortBytes}, std::tuple{"m-long", 'A', kLongBytes}}) {
      auto done = quorvane::execute(
          c, "INSERT INTO chat(id, conversation_id, role, body, data, created_at) VALUES(?1,?2,'agent',?3,?4,?5)",
          {std::string(id), conversation, std::string(bytes, letter), std::string(R"({"agent":"Wren"})"),
           quorvane::now_ms()});
      if (!done) return quorvane::fail(done.error());
    }
    return {};
  });
  if (!written) return quorvane::fail(written.error());
  return quorvane::Json{{"economy", economy}, {"conversation", conversation}, {"runs", kRuns}};
}

// Sorts its own copy. Seven values give index 3, the fourth smallest; an even count gives the
// upper of the two middle values, and an empty list gives 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_ShowAllLongBesideShort(benchmark::State& state) {
  BenchDaemon& b = bench_daemon();
  if (!b.daemon) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  auto facts = prepare(*b.daemon);
  if (!facts) {
    state.SkipWithError(facts.error().text().c_str());
    return;
  }
  quorvane::Json times;
  for (auto _ : state) {
    auto ran = quorvane::testing::run_browser_scenario(b.daemon->owner_port, b.daemon->owner_token, "show-all-times",
                                                       *facts);
    auto parsed = quorvane::parse_json(ran.out);
    // The object check matters after the loop too, because value() throws on JSON that is not an
    // object.
    if (ran.status != 0 || !parsed || !parsed->is_object()) {
      state.SkipWithError((ran.out + ran.err).c_str());
      return;
    }
    times = *parsed;
  }
  double short_ms = median(times.value("short", std::vector<double>{}));
  double long_ms = median(times.value("long", std::vector<double>{}));
  state.counters["short_p50_ms"] = short_ms;
  state.counters["long_p50_ms"] = long_ms;
  // A short median of 0 gives 0 here instead of a division by zero.
  state.counters["long_of_short"] = short_ms > 0 ? long_ms / short_ms : 0;
  state.counters["goal_met"] = long_ms <= kGoalMs ? 1 : 0;
}
// One iteration is enough, because the kRuns repetitions are asked of the scenario through its
// facts. The time the library prints covers the whole browser run, so read the counters instead.
BENCHMARK(BM_ShowAllLongBesideShort)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
