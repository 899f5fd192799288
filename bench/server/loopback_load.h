#pragma once
// Drives a loopback HTTP route with N concurrent clients, one TCP connection per request as our client
// makes them, and reports requests per second and p50/p99 latency; also the echo server used as the floor.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "cli/client/http_client.h"
#include "server/http_server.h"

namespace bench {

struct LoadResult {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int64_t failures = 0;
};

struct LoadRequest {
  uint16_t port = 0;
  std::string target;
  quorvane::HttpHeaderList headers;
  std::string body;
  // Whether a reply counts as answered; others are counted as failures.
  std::function<bool(const quorvane::HttpReply&)> answered;
};

inline constexpr int kMinBatch = 256;  // requests per iteration, spread over the clients
inline constexpr int kMinPerClient = 8;

inline double percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

// Runs the benchmark loop with state.range(0) clients and sets the rate and latency counters.
inline LoadResult run_load(benchmark::State& state, const LoadRequest& request) {
  using Clock = std::chrono::steady_clock;
  const int clients = static_cast<int>(state.range(0));
  const int per_client = std::max(kMinPerClient, kMinBatch / clients);
  std::vector<double> latencies_us;
  std::atomic<int64_t> failures{0};
  double busy_seconds = 0;
  int64_t requests = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_thread(clients);
    std::latch ready(clients + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        ready.arrive_and_wait();
        for (int i = 0; i < per_client; ++i) {
          auto start = Clock::now();
          auto reply = quorvane::http_request(request.port, "POST", request.target, request.headers, request.body,
                                              std::chrono::seconds(10));
          auto end = Clock::now();
          if (!reply || !request.answered(*reply)) ++failures;
          per_thread[c].push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
      });
    }
    ready.arrive_and_wait();
    auto start = Clock::now();
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    busy_seconds += seconds;
    requests += static_cast<int64_t>(clients) * per_client;
    for (auto& v : per_thread) latencies_us.insert(latencies_us.end(), v.begin(), v.end());
  }

  std::sort(latencies_us.begin(), latencies_us.end());
  LoadResult result;
  result.requests_per_second = busy_seconds > 0 ? static_cast<double>(requests) / busy_seconds : 0;
  result.p50_us = percentile(latencies_us, 0.50);
  result.p99_us = percentile(latencies_us, 0.99);
  result.failures = failures.load();
  state.counters["requests_per_second"] = result.requests_per_second;
  state.counters["p50_us"] = result.p50_us;
  state.counters["p99_us"] = result.p99_us;
  state.counters["failures"] = static_cast<double>(result.failures);
  return result;
}

// 1, 8 and 64 concurrent clients, eight timed batches each.
inline void client_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("clients")->Arg(1)->Arg(8)->Arg(64)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
}

inline constexpr const char* kEchoBody = R"({"method":"status","params":{}})";

// The floor: our server with its event loop and a thread per request, echoing the body back.
// Runs the load against it and returns the result; none when the server cannot start.
inline std::optional<LoadResult> run_echo_floor(benchmark::State& state) {
  auto listener = quorvane::bind_http_listener(0);
  if (!listener) {
    state.SkipWithError(listener.error().message.c_str());
    return std::nullopt;
  }
  quorvane::HttpServerOptions options;
  auto server = quorvane::HttpServer::start(*listener, options,
                                            [](const quorvane::HttpRequest& req, quorvane::HttpResponder& out) {
                                              out.respond({200, {{"Content-Type", "application/json"}}, req.body});
                                            });
  if (!server) {
    state.SkipWithError(server.error().message.c_str());
    return std::nullopt;
  }
  LoadRequest request;
  request.port = (*server)->port();
  request.target = "/echo";
  request.headers = {{"Content-Type", "application/json"}, {"X-Quorvane-Origin", "bench"}};
  request.body = kEchoBody;
  request.answered = [](const quorvane::HttpReply& reply) { return reply.status == 200 && reply.body == kEchoBody; };
  return run_load(state, request);
}

}  // namespace bench
