// A backlog of 100,000 events read through GET /events on an in-process daemon, beside the floor of the
// same pages read with query_events and framed in process. Goal: the stream's rate is at least half the floor's.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench_daemon.h"
#include "server/daemon.h"
#include "server/event_stream.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/json.h"

namespace {

// Both benchmarks share one daemon, filled on first use, and each pass reads the whole backlog
// from the start. The floor pages through the store by cursor and leaves its rate in a function
// static; the stream pass reads a raw socket until the last event's id line arrives, then sets its
// rate beside the stored one. The arithmetic counts on seq running from 1 to this number without
// gaps, because it serves as row count, last id and event total alike.
constexpr int64_t kBacklog = 100000;

// Carries the floor's rate from one benchmark to the other; 0 means the floor has not run in this
// process.
double& floor_rate() {
  static double rate = 0;
  return rate;
}

// Counts this process's live request threads by the name in each task's comm file. A thread that
// exits during the walk leaves the name empty and is not counted.
size_t request_threads() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    // Linux keeps only 15 characters of a thread name, so the comparison is with the cut-off form.
    count += name == "quorvane-reques";
  }
  return count;
}

// An in-process daemon on a temporary data folder whose store holds the backlog.
struct BacklogDaemon : BenchDaemon {
  BacklogDaemon() {
    if (!daemon) return;
    auto filled = daemon->store->write_transaction([](quorvane::Conn& c) {
      // The recursive query makes all rows in one statement: i runs from 1 to ?1, and i%7 spreads
      // them over seven agents, so row 8 belongs to agt_1.
      return quorvane::execute(c,
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                               "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) "
                               "SELECT 1700000000000+i,'eco_bench','ledger.posted','agt_'||(i%7),'led_'||i,"
                               "json_object('amount',i,'memo','a posting of the benchmark') FROM n",
                               {kBacklog});
    });
    if (!filled) error = filled.error().message;
  }
  ~BacklogDaemon() {
    // Streams that lost their client end at their next wake; the store outlives them.
    for (int i = 0; daemon && i < 500 && request_threads() > 0; ++i) {
      daemon->store->notify_event_waiters();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

BacklogDaemon& backlog_daemon() {
  static BacklogDaemon instance;
  return instance;
}

void BM_EventPagesFloor(benchmark::State& state) {
  BacklogDaemon& d = backlog_daemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  double seconds = 0;
  int64_t events = 0;
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    int64_t cursor = 0;
    for (;;) {
      auto page = d.daemon->store->read_pooled([&](quorvane::Conn& c) {
        quorvane::EventFilter filter;
        filter.after = cursor;
        filter.limit = static_cast<int64_t>(quorvane::kEventPageRows);
        return quorvane::query_events(c, filter);
      });
      if (!page || page->empty()) break;
      std::string framed;
      for (const auto& row : *page) {
        // The last row's seq becomes the next page's starting point, so rows must come in
        // ascending seq.
        cursor = row.at("seq").get<int64_t>();
        fmt::format_to(std::back_inserter(framed), "id: {}\ndata: {}\n\n", cursor, quorvane::to_json_text(row));
      }
      benchmark::DoNotOptimize(framed);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    // The last seq read stands for the number of events in this pass.
    events += cursor;
  }
  floor_rate() = static_cast<double>(events) / seconds;
  state.counters["events_per_second"] = floor_rate();
}

void BM_EventStreamBacklog(benchmark::State& state) {
  BacklogDaemon& d = backlog_daemon();
  if (!d.error.empty()) {
    state.SkipWithError(d.error.c_str());
    return;
  }
  const std::string request =
      "GET /events?after=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + d.daemon->owner_token +
      "\r\n\r\n";
  // The closing newline keeps a longer id that begins with the same digits from matching.
  const std::string last = fmt::format("id: {}\n", kBacklog);
  double seconds = 0;
  int64_t events = 0;
  for (auto _ : state) {
    // The clock starts before the socket is opened, so connecting and sending the request count
    // towards the stream's time.
    auto started = std::chrono::steady_clock::now();
    quorvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(d.daemon->owner_port);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("could not open the stream");
      return;
    }
    std::string tail;
    std::vector<char> buffer(1 << 16);
    for (bool done = false; !done;) {
      ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        state.SkipWithError("the stream ended before the backlog did");
        return;
      }
      tail.append(buffer.data(), static_cast<size_t>(n));
      done = tail.find(last) != std::string::npos;
      // Keeps just enough bytes to find a marker split between two reads: "id: 100000\n" is 11
      // bytes, so "id: 100" left from one read still joins "000\n" from the next. Trimming comes
      // after the search, so each chunk is searched whole.
      if (tail.size() > last.size()) tail.erase(0, tail.size() - last.size());
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    events += kBacklog;
  }
  double rate = static_cast<double>(events) / seconds;
  state.counters["events_per_second"] = rate;
  // Without a floor rate, as when only this benchmark is selected, the ratio and goal are left
  // out.
  if (floor_rate() > 0) {
    state.counters["rate_of_floor"] = rate / floor_rate();
    state.counters["goal_met"] = rate >= 0.5 * floor_rate() ? 1 : 0;
  }
}

// The floor runs first so that the stream can be set beside it.
BENCHMARK(BM_EventPagesFloor)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventStreamBacklog)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
