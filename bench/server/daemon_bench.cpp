// The daemon's /rpc over loopback (owner bearer token, a read-only method) against the floor in the same
// run: our own server with the same event loop answering a bare echo route. Goal per concurrency, and for
// 64 clients beside 1,000 idle keep-alive connections that have each completed an authenticated request:
// throughput at least half the floor's and p99 at most three times the floor's. A last column runs the
// same load while another program holds 4,200 request heads that never end, more than the budget of
// incomplete heads, reconnecting every head the daemon closes: the owner's p99 stays within three times
// the floor's.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_daemon.h"
#include "loopback_load.h"
#include "server/connection_limits.h"
#include "server/daemon.h"
#include "store/store.h"
#include "util/files.h"

namespace {

constexpr int kIdleConnections = 1000;
// As many heads that never end as the attack that once locked the owner out held open.
constexpr size_t kFloodHeads = 4200;
constexpr std::string_view kListBody = R"({"method":"economy.list","params":{}})";
constexpr std::string_view kHalfHead = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";

std::map<int64_t, bench::LoadResult>& floors() {
  static std::map<int64_t, bench::LoadResult> results;
  return results;
}

BenchDaemon& bench_daemon() {
  static BenchDaemon instance;
  return instance;
}

quorvane::UniqueFd connect_loopback(uint16_t port) {
  quorvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one answer whose body ends the JSON object; true when it said keep-alive.
bool read_kept_answer(int fd) {
  std::string reply;
  char buf[4096];
  while (reply.find("\r\n\r\n") == std::string::npos || !reply.ends_with("}")) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply.find("\r\nConnection: keep-alive\r\n") != std::string::npos;
}

void BM_EchoFloor(benchmark::State& state) {
  if (auto result = bench::run_echo_floor(state)) floors()[state.range(0)] = *result;
}

// Runs the owner's load and sets it beside the floor of the same concurrency.
bench::LoadResult run_daemon_rpc(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  bench::LoadRequest request;
  request.port = d.daemon->owner_port;
  request.target = "/rpc";
  request.headers = {{"Authorization", "Bearer " + d.daemon->owner_token},
                     {"Content-Type", "application/json"},
                     {"X-Quorvane-Origin", "bench"}};
  request.body = std::string(kListBody);
  // Any reply of the RPC layer counts (a result, or its error while the method is not built);
  // a refused credential, a server failure or no reply does not.
  request.answered = [](const quorvane::HttpReply& reply) {
    return reply.status != 401 && reply.status < 500 && reply.body.starts_with("{\"");
  };
  bench::LoadResult result = bench::run_load(state, request);

  auto floor = floors().find(state.range(0));
  if (floor == floors().end() || floor->second.requests_per_second <= 0 || floor->second.p99_us <= 0) return result;
  double throughput = result.requests_per_second / floor->second.requests_per_second;
  double p99 = result.p99_us / floor->second.p99_us;
  state.counters["throughput_of_floor"] = throughput;
  state.counters["p99_of_floor"] = p99;
  state.counters["goal_met"] = throughput >= 0.5 && p99 <= 3.0 ? 1 : 0;
  return result;
}

void BM_DaemonRpc(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  if (!d.daemon) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  run_daemon_rpc(state);
}

// The same load while 1,000 connections stay open on the owner listener, idle after one authenticated
// request each.
void BM_DaemonRpcBesideIdleConnections(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  if (!d.daemon) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string request = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              d.daemon->owner_token + "\r\nConnection: keep-alive\r\nContent-Length: " +
                              std::to_string(kListBody.size()) + "\r\n\r\n" + std::string(kListBody);
  std::vector<quorvane::UniqueFd> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    quorvane::UniqueFd fd = connect_loopback(d.daemon->owner_port);
    if (!fd || !send_all(fd.get(), request) || !read_kept_answer(fd.get())) {
      state.SkipWithError("could not open the idle keep-alive connections");
      return;
    }
    idle.push_back(std::move(fd));
  }
  run_daemon_rpc(state);
}

// Another local program holding more heads that never end than the owner listener's budget takes: every
// head the daemon closes is replaced at once by a new one, so the budget stays full and churning.
class HeadFlood {
 public:
  HeadFlood(uint16_t port, size_t count) : port_(port), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (size_t i = 0; i < count; ++i) open_one();
    thread_ = std::thread([this] { run(); });
  }
  ~HeadFlood() {
    stop_ = true;
    thread_.join();
  }
  size_t opened() const { return opened_.load(); }

 private:
  void open_one() {
    quorvane::UniqueFd fd = connect_loopback(port_);
    if (!fd || !send_all(fd.get(), kHalfHead)) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLIN;
    ev.data.fd = fd.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;
    const int key = fd.get();
    heads_[key] = std::move(fd);
    ++opened_;
  }
  void run() {
    epoll_event events[256];
    while (!stop_) {
      int n = ::epoll_wait(epoll_.get(), events, 256, 50);
      for (int i = 0; i < n; ++i) {
        heads_.erase(events[i].data.fd);
        open_one();
      }
    }
  }

  uint16_t port_;
  quorvane::UniqueFd epoll_;
  std::unordered_map<int, quorvane::UniqueFd> heads_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::thread thread_;
};

void BM_DaemonRpcWithHeadBudgetFull(benchmark::State& state) {
  BenchDaemon& d = bench_daemon();
  if (!d.daemon) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  HeadFlood flood(d.daemon->owner_port, kFloodHeads);
  const size_t before = flood.opened();
  bench::LoadResult result = run_daemon_rpc(state);
  state.counters["head_budget"] = static_cast<double>(d.daemon->limits->incomplete_heads.load());
  state.counters["heads_reopened"] = static_cast<double>(flood.opened() - before);
  auto floor = floors().find(state.range(0));
  if (floor != floors().end() && floor->second.p99_us > 0) {
    // The goal of this column is the owner's latency alone.
    state.counters["goal_met"] = result.p99_us / floor->second.p99_us <= 3.0 && result.failures == 0 ? 1 : 0;
  }
}

// The floor runs first so that each daemon run can be set beside it.
BENCHMARK(BM_EchoFloor)->Apply(bench::client_counts);

BENCHMARK(BM_DaemonRpc)->Apply(bench::client_counts);

BENCHMARK(BM_DaemonRpcBesideIdleConnections)
    ->ArgName("clients")
    ->Arg(64)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_DaemonRpcWithHeadBudgetFull)
    ->ArgName("clients")
    ->Arg(64)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
