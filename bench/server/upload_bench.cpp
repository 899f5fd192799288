// A 256 MiB upload to a `quorvane serve` child against the floor in the same run: the same bytes hashed
// and written to an unnamed file in this process. Goals: at least half the floor's rate, and the child's
// peak resident memory (VmHWM) grows by under 1/16 of the body.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "cli/client/http_client.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace {

// Measures the floor first and the upload second, because the floor leaves its rate in
// floor_rate() for the upload to divide by. Both send the one buffer from body() and work in a
// TempFolder of their own. The upload starts the child, polls its home folder for the port and
// token, reads its memory peak, posts the body and reads the peak again. It then closes the
// child's stdin and waits for it to end.
constexpr size_t kBodyBytes = size_t{256} << 20;
constexpr size_t kPiece = size_t{128} << 10;

// Built once, on the first call, which both benchmarks make before their timed loop. A fixed seed
// gives the same bytes in each run; it must not be zero, since shifts and xors of zero stay zero.
// The size is a multiple of 8, so the loop leaves no unfilled tail.
const std::string& body() {
  static const std::string bytes = [] {
    std::string b(kBodyBytes, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(b.data() + i, &x, 8);
    }
    return b;
  }();
  return bytes;
}

// mkdtemp fills in the X's in place, so `path` is set only once the folder exists. An empty `path`
// means there is none, and the destructor then removes nothing. The error_code keeps remove_all
// from throwing out of the destructor on a file system error.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-upload-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Peak resident memory of a process in KiB, from /proc/<pid>/status; -1 when it cannot be read.
long peak_resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // substr(6) drops the label, and stol skips the blanks and stops at the unit: "VmHWM:   2048
    // kB" gives 2048.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double& floor_rate() {
  static double rate = 0;
  return rate;
}

void BM_HashAndWriteFloor(benchmark::State& state) {
  TempFolder folder;
  const std::string& bytes = body();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // O_TMPFILE takes a folder and opens a file without a name in it, which vanishes when the
    // descriptor closes, so there is nothing to delete.
    quorvane::UniqueFd fd(::open(folder.path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    quorvane::Sha256 hash;
    for (size_t off = 0; off < bytes.size(); off += kPiece) {
      std::string_view piece(bytes.data() + off, std::min(kPiece, bytes.size() - off));
      hash.update(piece);
      if (!quorvane::write_all(fd.get(), piece)) state.SkipWithError("write failed");
    }
    ::fdatasync(fd.get());
    // The clock stops after the sync and the final digest, so the floor's rate includes both.
    benchmark::DoNotOptimize(hash.finish_hex());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    floor_rate() = static_cast<double>(bytes.size()) / seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_UploadToServe(benchmark::State& state) {
  TempFolder home;
  const std::string& bytes = body();
  const std::string sha = quorvane::sha256_hex(bytes);
  quorvane::Command command;
  command.program = QUORVANE_BIN;
  command.args = {"serve", "--exit-on-stdin-close"};
  quorvane::command_set_env(command, "QUORVANE_HOME", home.path);
  // Port 0 lets the system choose a free port; the loop below learns it from owner.json.
  quorvane::command_set_env(command, "QUORVANE_PORT", "0");
  // The child is told to exit when its stdin closes, so this pipe must stay open until the
  // measurements are done.
  command.stdin_mode = quorvane::StdioMode::pipe;
  command.stdout_mode = quorvane::StdioMode::null;
  command.stderr_mode = quorvane::StdioMode::null;
  auto child = quorvane::spawn_process(command);
  if (!child) return state.SkipWithError("quorvane serve could not start");
  uint16_t port = 0;
  std::string token;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       port == 0 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    auto owner = quorvane::read_regular_file(home.path + "/owner.json");
    auto record = owner ? quorvane::parse_json(*owner) : quorvane::Result<quorvane::Json>(quorvane::fail("", ""));
    auto t = quorvane::read_regular_file(home.path + "/token");
    // The pid must match the child's, and the token must be readable in the same pass, so a port
    // is never taken without its token.
    if (record && record->is_object() && record->value("pid", 0) == child->pid && t) {
      port = record->value("port", uint16_t{0});
      token = *t;
    }
  }
  // Taken after the start, so the growth leaves out what the child needed to come up.
  long before = peak_resident_kib(child->pid);
  double rate = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto reply = quorvane::http_request(port, "POST", "/upload?name=bench.bin", {{"Authorization", "Bearer " + token}},
                                        bytes, std::chrono::seconds(300));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate = static_cast<double>(bytes.size()) / seconds;
    // Finding the body's own SHA-256 in the reply shows that the child received the same bytes.
    if (!reply || reply->status != 200 || reply->body.find(sha) == std::string::npos)
      state.SkipWithError("the upload failed");
  }
  long after = peak_resident_kib(child->pid);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  // /proc counts in KiB. A rise of 10,240 KiB is 10 MiB, or 0.039 of the body, under the goal of
  // 1/16 = 0.0625.
  const double growth = static_cast<double>(after - before) * 1024;
  state.counters["hwm_growth_MiB"] = growth / (1 << 20);
  state.counters["hwm_growth_of_body"] = growth / static_cast<double>(bytes.size());
  // Left out when the floor has not run in this process, for example under a benchmark filter.
  if (floor_rate() > 0) state.counters["rate_of_floor"] = rate / floor_rate();
  std::printf("upload: %.0f MiB/s, floor %.0f MiB/s (goal: at least half); VmHWM grew %.1f MiB (goal: under %zu MiB)\n",
              rate / (1 << 20), floor_rate() / (1 << 20), growth / (1 << 20), kBodyBytes / 16 >> 20);
  child->stdin_fd.reset();
  // The child gets ten seconds to end by itself, then its group is killed and it is reaped. This
  // comes before `home` goes out of scope and deletes the folder the child works in.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !quorvane::reap_child_if_ended(child->pid);
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    if (std::chrono::steady_clock::now() >= deadline) {
      quorvane::signal_group(child->pid, SIGKILL);
      (void)quorvane::reap_child(child->pid);
      break;
    }
  }
}

// Real time is used because the wait for the disk, and in the upload the child's work, are not in
// this process's CPU time.
BENCHMARK(BM_HashAndWriteFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadToServe)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
