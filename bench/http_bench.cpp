// The floor under the daemon's request cost: our server (eight accept threads, a thread per request)
// answering a bare echo route over loopback, driven by our client with one TCP connection per request.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/http_client.h"
#include "server/http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinBatch = 256;         // requests per iteration, spread over the clients
constexpr int kMinPerClient = 8;
constexpr const char* kBody = R"({"method":"status","params":{}})";

// Nearest-rank percentile: scales p, a fraction from 0 to 1, to the last index and rounds to the
// closest sample. The caller must have sorted the samples ascending. With 2,048 samples and p
// 0.99, 0.99 * 2047 + 0.5 = 2027.03, so element 2027 is returned; no samples give 0.
double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void BM_HttpEcho(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  // Port 0 lets the system choose a free port, so the real number has to be read back from the
  // started server.
  auto listener = quorvane::bind_http_listener(0);
  if (!listener) {
    state.SkipWithError(listener.error().message.c_str());
    return;
  }
  quorvane::HttpServerOptions options;
  options.threads = 8;
  auto server = quorvane::HttpServer::start(*listener, options,
                                            [](const quorvane::HttpRequest& req, quorvane::HttpResponder& out) {
                                              out.respond({200, {{"Content-Type", "application/json"}}, req.body});
                                            });
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return;
  }
  const uint16_t port = (*server)->port();
  // The floor of 8 keeps many clients from sending too few requests each: 1 client sends 256 and 8
  // send 32 each, but 64 would get 4, so they send 8 each and the batch grows to 512.
  const int per_client = std::max(kMinPerClient, kMinBatch / clients);
  const quorvane::HttpHeaderList headers = {{"Content-Type", "application/json"}, {"X-Quorvane-Origin", "bench"}};

  std::vector<double> latencies_us;
  std::atomic<int64_t> failures{0};
  double busy_seconds = 0;
  int64_t requests = 0;
  for (auto _ : state) {
    // Each client appends only to its own vector, and the outer one is sized before any thread
    // starts, so the samples need no lock.
    std::vector<std::vector<double>> per_thread(clients);
    // The extra count is for the main thread, which keeps thread creation out of the measured
    // time. A latch cannot be reset, hence a new one for each iteration.
    std::latch ready(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        ready.arrive_and_wait();
        for (int i = 0; i < per_client; ++i) {
          auto start = Clock::now();
          auto reply = quorvane::http_request(port, "POST", "/echo", headers, kBody, std::chrono::seconds(10));
          auto end = Clock::now();
          // A failed request is only counted: its latency still enters the percentiles and it
          // still counts towards the throughput, so read both beside `failures`.
          if (!reply || reply->status != 200 || reply->body != kBody) ++failures;
          per_thread[c].push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
      });
    }
    ready.arrive_and_wait();
    auto start = Clock::now();
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // UseManualTime makes the library take this value as the iteration's time.
    state.SetIterationTime(seconds);
    busy_seconds += seconds;
    requests += static_cast<int64_t>(clients) * per_client;
    // Only after the joins may the main thread read the clients' vectors.
    for (auto& v : per_thread) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
  }

  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["requests_per_second"] = busy_seconds > 0 ? static_cast<double>(requests) / busy_seconds : 0;
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["failures"] = static_cast<double>(failures.load());
}

BENCHMARK(BM_HttpEcho)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
