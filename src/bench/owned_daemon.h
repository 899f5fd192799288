#pragma once
// A daemon child of the benchmark in its temporary data folder: started from our own program with
// `serve --exit-on-stdin-close`, stopped by closing its standard input, killed as a group if it lingers.

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/process.h"
#include "util/error.h"
#include "util/files.h"

namespace quorvane {

// Owns one started child; disposing of it stops the child and reports a failed stop on standard error.
class OwnedDaemon {
 public:
  OwnedDaemon(pid_t pid, UniqueFd stdin_fd) : pid_(pid), stdin_(std::move(stdin_fd)) {}
  OwnedDaemon(OwnedDaemon&& other) noexcept;
  OwnedDaemon& operator=(OwnedDaemon&&) = delete;
  OwnedDaemon(const OwnedDaemon&) = delete;
  ~OwnedDaemon();

  pid_t pid() const { return pid_; }
  // The exit status once collected.
  const std::optional<ExitStatus>& status() const { return status_; }

 private:
  friend Result<OwnedDaemon> start_owned_daemon();
  friend Result<void> stop_owned_daemon(OwnedDaemon& daemon);
  pid_t pid_;
  UniqueFd stdin_;
  std::optional<ExitStatus> status_;
};

// Starts the daemon in the data folder (daemon.log there gets its output) and waits up to 10 s until
// owner.json and /health both name the child.
Result<OwnedDaemon> start_owned_daemon();
// Closes its standard input and waits up to 5 s for it to exit, else kills its process group and fails
// with "daemon_cleanup". Once it has succeeded, later calls return at once.
Result<void> stop_owned_daemon(OwnedDaemon& daemon);
// The body is an object whose `pid` is that non-negative process id.
bool health_pid_matches(int64_t pid, const Json& health);

// The spawn step of start_owned_daemon without its readiness wait, for any program.
Result<OwnedDaemon> spawn_owned_child(const std::string& program, const std::vector<std::string>& args,
                                      const std::string& log_path);

}  // namespace quorvane
