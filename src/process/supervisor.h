#pragma once
// The one supervisor of a child's process group: feeds its standard input, reads its standard output and
// error under caps, holds it to a deadline and to its owner's checks, stops it, kills what its leader
// leaves behind, and drains its output. The leader is left unreaped when the run ends: the caller
// releases its registrations first and only then reaps (reap()), so nothing that signals through a
// registry can reach a reused process id.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/error.h"

namespace quorvane {

// How a supervised group is stopped and when its run is over.
enum class GroupStopMode {
  // Any I/O or observation failure stops the run; a stop kills the group at once and waits, with SIGKILL
  // passes, until a process snapshot finds no live member; the run ends only on such a verified drain.
  kill_and_verify,
  // A stop sends TERM to the group and its leader, then KILL after term_grace; a failed stream is closed
  // and its error kept; once the leader has ended, output is drained for at most drain_grace.
  term_then_kill,
};

// finished: the program gave its final answer and was ended after its exit grace.
enum class StopCause { none, failure, cancelled, timeout, output_limit, owner, finished };

// A stream's bound: more than `limit` bytes held stops the group with an output_limit error.
struct StreamCap {
  size_t limit = static_cast<size_t>(-1);
  std::string message;
  // Reserve the whole limit once the stream passes 1 MiB, so growing it never copies a large buffer.
  bool reserve_whole = false;
};

struct SupervisorOptions {
  GroupStopMode mode = GroupStopMode::kill_and_verify;
  std::chrono::milliseconds poll_slice{100};  // the longest wait between owner checks
  std::optional<std::chrono::steady_clock::time_point> deadline;
  AppError timeout_error{"timeout", "the process group exceeded its time limit"};
  std::chrono::milliseconds term_grace{75};
  // term_then_kill: when above zero, a stop first sends TERM to the program inside the leader's sandbox
  // (sandboxed_programs) and gives it this long to end before the group gets TERM.
  std::chrono::milliseconds program_grace{0};
  std::chrono::milliseconds drain_grace{2000};
  // Between drain snapshots while no live member can be watched; a watched member's end probes at once.
  std::chrono::milliseconds probe_interval{50};
  std::string cgroup_procs;  // the run's cgroup.procs, which narrows the drain snapshots; empty: none
  StreamCap stdout_cap;
  StreamCap stderr_cap;
};

class GroupSupervisor {
 public:
  // Asked on every pass; an error stops the group as cancelled.
  using PassCheck = std::function<std::optional<AppError>()>;
  // Handed the unconsumed standard output after each read (eof: nothing more will come); takes what it
  // uses from the front.
  using OutputConsumer = std::function<void(std::string& pending, bool eof)>;
  // Told each process error met while a stopped group is killed and drained.
  using ErrorLog = std::function<void(const std::string&)>;
  // Told the first stop, once.
  using StopHook = std::function<void(StopCause, const AppError&)>;

  GroupSupervisor(Child child, std::string_view input, SupervisorOptions options);
  GroupSupervisor(const GroupSupervisor&) = delete;
  GroupSupervisor& operator=(const GroupSupervisor&) = delete;

  void on_pass(PassCheck check) { check_ = std::move(check); }
  void on_stdout(OutputConsumer consumer) { consumer_ = std::move(consumer); }
  void on_process_error(ErrorLog log) { log_ = std::move(log); }
  void on_stop(StopHook hook) { stop_hook_ = std::move(hook); }
  // A descriptor whose readiness (`events`, as poll() takes them) is news for the pass check: while the
  // run is watched, `ready` is told of it at once and a pass follows.
  void watch(int fd, short events, std::function<void()> ready);
  // The longest wait between passes from now on (the pass check may change it).
  void set_poll_slice(std::chrono::milliseconds slice) { options_.poll_slice = slice; }

  // Stops the group; the first cause and error are kept. Callable before run() and from the hooks.
  void stop(StopCause cause, AppError error);
  // Reads no more standard output.
  void close_stdout();
  // The program has given its final answer: unless its leader ends first, the group is stopped as
  // finished once the grace has passed (term_then_kill).
  void finish_after(std::chrono::milliseconds grace);
  bool stdout_open() const { return static_cast<bool>(out_.fd); }

  // Runs until the leader has ended and the output is drained as the mode asks; closes the pipes.
  void run();
  // Reaps the ended leader; call after releasing every registration of the group.
  void reap();

  pid_t pid() const { return pid_; }
  StopCause cause() const { return cause_; }
  const std::optional<AppError>& error() const { return error_; }
  const std::optional<ExitStatus>& status() const { return status_; }
  const std::optional<std::string>& wait_error() const { return wait_error_; }
  size_t input_written() const { return written_; }
  std::string& stdout_bytes() { return out_.bytes; }
  std::string& stderr_bytes() { return err_.bytes; }
  bool stdout_cut() const { return out_.cut; }
  bool stderr_cut() const { return err_.cut; }
  const std::optional<std::string>& stderr_error() const { return err_.error; }
  // Standard error was still open when the drain grace ran out.
  bool stderr_abandoned() const { return stderr_abandoned_; }

 private:
  struct Stream {
    UniqueFd fd;
    std::string bytes;
    StreamCap cap;
    bool cut = false;
    std::optional<std::string> error;
  };
  using Clock = std::chrono::steady_clock;

  bool strict() const { return options_.mode == GroupStopMode::kill_and_verify; }
  bool leader_ended() const { return status_ || wait_error_; }
  void observe_leader(Clock::time_point now);
  void terminate(Clock::time_point now);
  void terminate_group(Clock::time_point now);
  Clock::time_point next_wake(Clock::time_point now) const;
  void poll_streams(Clock::time_point now);
  void write_input();
  void read_stream(Stream& s, bool is_stdout);
  void kill_and_verify();
  // A drain snapshot; when a member is still live, watches it (member_fd_) and sets the next probe.
  Result<bool> probe_drain(Clock::time_point now);
  // Until the leader (while unreaped) or the watched member ends, or the next probe is due.
  void wait_for_group(Clock::time_point now);
  void log(const std::string& text) {
    if (log_) log_(text);
  }

  struct Watch {
    int fd;
    short events;
    std::function<void()> ready;
  };

  pid_t pid_;
  UniqueFd in_;
  UniqueFd leader_fd_;  // a pidfd of the leader; empty where the kernel gives none
  UniqueFd member_fd_;  // a pidfd of the live member the last drain probe saw
  Stream out_, err_;
  std::string_view input_;
  size_t written_ = 0;
  SupervisorOptions options_;
  PassCheck check_;
  OutputConsumer consumer_;
  ErrorLog log_;
  StopHook stop_hook_;
  std::vector<Watch> watches_;
  std::vector<pollfd> poll_fds_;  // reused by each wait
  StopCause cause_ = StopCause::none;
  std::optional<AppError> error_;
  std::optional<ExitStatus> status_;
  std::optional<std::string> wait_error_;
  std::optional<Clock::time_point> escalate_at_;
  std::optional<Clock::time_point> group_term_at_;  // the program's grace ends
  std::optional<Clock::time_point> finish_at_;
  std::optional<Clock::time_point> drain_until_;
  Clock::time_point next_probe_{};
  bool stderr_abandoned_ = false;
};

// Whether no live member of the group is left (zombies do not count), from /proc. When one is, its id goes
// to `live_member` (0 where the scan could not tell which).
Result<bool> snapshot_process_groups(pid_t pgid, pid_t* live_member = nullptr);
// The same, looking only at the processes the run's cgroup lists (its cgroup.procs): every member of the
// group started inside it, since the leader joins before its exec. Empty: the whole process table.
Result<bool> snapshot_process_groups(pid_t pgid, const std::string& cgroup_procs, pid_t* live_member = nullptr);
// A pidfd of the process while it is a live member of the group; empty when it is not (or no pidfd).
UniqueFd watch_group_member(pid_t pid, pid_t pgid);

// The programs a sandbox leader (bwrap) runs: the first processes below it that are no sandbox themselves,
// each as a pidfd opened while it was still the sandbox's child. Empty when the leader is no sandbox.
std::vector<UniqueFd> sandboxed_programs(pid_t leader);
// Sends the signal to each of sandboxed_programs(leader); answers how many it reached.
size_t signal_sandboxed_programs(pid_t leader, int signal);

}  // namespace quorvane
