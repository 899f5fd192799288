/*
 * Runs a daemon as the benchmark's own child and ends it when its owner goes away. The child gets
 * the read end of a pipe as standard input and is told to exit when that closes, so the write end
 * kept in OwnedDaemon is the off switch. Starting and stopping both poll for the child's exit and
 * share its status: once set, the child has been reaped and its pid must not be waited for or
 * signalled again.
 */
#include "bench/owned_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/client/connection.h"
#include "cli/client/daemon_process.h"
#include "util/daemon_record.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(25);
constexpr auto kReadyLimit = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);

// Whether the child has exited, collecting its status when it has.
Result<bool> collect_if_exited(pid_t pid, std::optional<ExitStatus>& status) {
  // Asks without blocking and reaps only a child that has ended, so the polling loops are not held
  // up.
  auto ended = wait_child_nowait(pid, false);
  if (!ended) return fail(error_from_io(ended.error(), "waiting for the owned benchmark daemon"));
  if (!*ended) return false;
  auto reaped = reap_child(pid);
  if (!reaped) return fail(error_from_io(reaped.error(), "waiting for the owned benchmark daemon"));
  status = *reaped;
  return true;
}

// The daemon is ready when owner.json names the child and /health on its port answers as the child.
bool daemon_ready(pid_t pid) {
  auto record = read_owner_record();
  // The record may name some other daemon, so the pid is checked here and again in the health
  // answer.
  if (!record || !record->is_object() || !health_pid_matches(pid, *record)) return false;
  uint16_t port = 0;
  if (auto it = record->find("port"); it != record->end() && it->is_number_unsigned() &&
                                      it->get<uint64_t>() <= std::numeric_limits<uint16_t>::max())
    port = static_cast<uint16_t>(it->get<uint64_t>());
  if (port == 0) return false;
  auto health = fetch_health(port);
  return health && health_pid_matches(pid, *health);
}

}  // namespace

OwnedDaemon::OwnedDaemon(OwnedDaemon&& other) noexcept
    : pid_(other.pid_), stdin_(std::move(other.stdin_)), status_(other.status_) {
  // Keeps the moved-from object's destructor from stopping the child that now belongs to the new
  // owner.
  other.pid_ = -1;
}

OwnedDaemon::~OwnedDaemon() {
  if (pid_ <= 0) return;
  // A destructor cannot return the error, so it is printed. A daemon already stopped has its
  // status set and passes through without waiting.
  if (auto stopped = stop_owned_daemon(*this); !stopped) {
    std::fprintf(stderr, "benchmark cleanup: %s\n", stopped.error().message.c_str());
    std::fflush(stderr);
  }
}

bool health_pid_matches(int64_t pid, const Json& health) {
  if (!health.is_object()) return false;
  auto it = health.find("pid");
  // An unsigned value too large for int64_t converts to a negative one, which the >= 0 test turns
  // away.
  return it != health.end() && it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() == pid;
}

Result<OwnedDaemon> spawn_owned_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& log_path) {
  int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log < 0) return fail(error_from_io(errno, log_path));
  UniqueFd log_fd(log);
  int ends[2];
  // Close-on-exec keeps the write end out of the child; if it held a copy, it would not see its
  // input end.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(error_from_io(errno, "standard input pipe"));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto child = spawn_logged_process(program, args, log_fd.get(), read_end.get());
  if (!child) return fail(error_from_io(child.error(), program));
  return OwnedDaemon(*child, std::move(write_end));
}

Result<OwnedDaemon> start_owned_daemon() {
  auto spawned = spawn_owned_child(current_binary_file(), {"serve", "--exit-on-stdin-close"}, data_dir() + "/daemon.log");
  if (!spawned) return fail(spawned.error());
  // From here each failing return destroys `daemon`, which stops the child if it is still running.
  OwnedDaemon daemon = std::move(*spawned);
  auto deadline = Clock::now() + kReadyLimit;
  for (;;) {
    if (Clock::now() >= deadline) return fail("daemon_start", "Owned benchmark daemon did not become ready");
    auto exited = collect_if_exited(daemon.pid_, daemon.status_);
    if (!exited) return fail(exited.error());
    if (*exited) return fail("daemon_start", "Owned benchmark daemon exited during startup");
    if (daemon_ready(daemon.pid())) return daemon;
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<void> stop_owned_daemon(OwnedDaemon& daemon) {
  // Closing the pipe is the request to exit, so it has to come before the wait.
  daemon.stdin_.reset();
  if (daemon.status_ || daemon.pid_ <= 0) return {};
  auto deadline = Clock::now() + kStopGrace;
  for (;;) {
    auto exited = collect_if_exited(daemon.pid_, daemon.status_);
    if (!exited) return fail(exited.error());
    if (*exited) return {};
    // Tested after the exit check, so a child that ended during the last sleep still counts as a
    // normal stop.
    if (Clock::now() >= deadline) {
      signal_group(daemon.pid_, SIGKILL);
      auto reaped = reap_child(daemon.pid_);
      if (!reaped) return fail(error_from_io(reaped.error(), "waiting for the owned benchmark daemon"));
      daemon.status_ = *reaped;
      // The child is gone and reaped by now, but the caller still gets an error because it did not
      // leave within the grace period.
      return fail("daemon_cleanup", "Owned benchmark daemon required forced termination");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace quorvane
