/*
 * Drives one child and its process group to their end. The loop in run() checks on the leader,
 * acts on whatever timer is due, then sleeps in poll() until a pipe, pidfd or watched descriptor
 * is ready. The two modes part at stop(): kill_and_verify just records the cause, which makes
 * run() leave its loop and kill the group, while term_then_kill sends signals and keeps looping
 * until the output is drained. The /proc scans further down tell whether the group still has a
 * live member and which programs run inside a bwrap sandbox.
 */
#include "process/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "process/child_groups.h"
#include "util/files.h"

namespace quorvane {

namespace {

constexpr size_t kReadChunk = 8192;
// Bounds one stream's share of a pass to 32 reads of 8192 bytes, 256 KiB, so a child that writes
// without pause cannot hold off the timers and the pass check.
constexpr int kReadsPerWake = 32;
constexpr size_t kWritePiece = size_t{1} << 16;
constexpr size_t kReserveAt = size_t{1} << 20;

// Answers 0 on success or for an empty descriptor, otherwise the errno of the failed call.
int set_nonblocking(const UniqueFd& fd) {
  if (!fd) return 0;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  return 0;
}

enum class ReadStep { data, drained, eof, failed };

// Does one successful read at most, retrying when a signal interrupts it. The descriptor must be
// non-blocking for drained to be reported, and err is written only with failed.
ReadStep read_some(int fd, std::string& into, int& err) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return ReadStep::data;
    }
    if (n == 0) return ReadStep::eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadStep::drained;
    err = errno;
    return ReadStep::failed;
  }
}

enum class Membership { none, zombie, live };

// A process whose stat cannot be read counts as none, the same as one in another group, so a
// process that vanishes during a scan is no error.
Membership member_state(uint32_t pid, pid_t pgid) {
  auto found = read_process_stat(static_cast<pid_t>(pid));
  if (!found || found->pgid != pgid) return Membership::none;
  return found->zombie ? Membership::zombie : Membership::live;
}

}  // namespace

// The input is held as a view, so the caller's buffer must stay valid until run() has finished
// writing it.
GroupSupervisor::GroupSupervisor(Child child, std::string_view input, SupervisorOptions options)
    : pid_(child.pid), in_(std::move(child.stdin_fd)), input_(input), options_(std::move(options)) {
  out_.fd = std::move(child.stdout_fd);
  err_.fd = std::move(child.stderr_fd);
  out_.cap = std::move(options_.stdout_cap);
  err_.cap = std::move(options_.stderr_cap);
  for (const UniqueFd* fd : {&in_, &out_.fd, &err_.fd})
    if (int e = set_nonblocking(*fd); e && strict()) {
      // In this mode stop() sends no signal; the cause waits until run() sees it on its first pass
      // and goes to the kill.
      stop(StopCause::failure, error_from_io(e));
      break;
    }
  // With nothing to write, closing the pipe now lets the child read end of file at once.
  if (input_.empty()) in_.reset();
  // Readable once the leader ends, so a run whose pipes closed first needs no slice to notice; a pidfd is
  // close-on-exec from its start.
  leader_fd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

void GroupSupervisor::stop(StopCause cause, AppError error) {
  bool first = cause_ == StopCause::none;
  // The cause is stored before the hook runs, so a hook that calls stop() again is not taken for
  // the first stop and is not called a second time.
  if (first) {
    cause_ = cause;
    error_ = error;
  }
  if (!strict() && !leader_ended()) terminate(Clock::now());
  if (first && stop_hook_) stop_hook_(cause, error);
}

void GroupSupervisor::close_stdout() { out_.fd.reset(); }

void GroupSupervisor::finish_after(std::chrono::milliseconds grace) {
  // Only the first call starts the grace; repeating it while finish_at_ is set does not push the
  // end back.
  if (strict() || leader_ended() || cause_ != StopCause::none || finish_at_) return;
  finish_at_ = Clock::now() + grace;
}

// A finished run has already had its grace and goes straight to the group, as does a stop that
// finds no sandboxed program to signal. A second call while group_term_at_ is pending also ends
// the program's grace early.
void GroupSupervisor::terminate(Clock::time_point now) {
  // The program inside a sandbox hears the stop first: the sandbox ending would take it down unwarned.
  if (options_.program_grace.count() > 0 && !group_term_at_ && !escalate_at_ && cause_ != StopCause::finished &&
      signal_sandboxed_programs(pid_, SIGTERM) > 0) {
    group_term_at_ = now + options_.program_grace;
    return;
  }
  terminate_group(now);
}

void GroupSupervisor::terminate_group(Clock::time_point now) {
  // Cleared so that run() does not enter here again on its next pass for the same expired grace.
  group_term_at_.reset();
  signal_group(pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  escalate_at_ = now + options_.term_grace;
}

// The wait has three outcomes: an error, an exit status, or an empty value for a leader still
// running. Outside kill_and_verify an error also counts as the leader's end, through wait_error_,
// so the run can still finish by draining.
void GroupSupervisor::observe_leader(Clock::time_point now) {
  if (leader_ended()) return;
  auto ended = wait_child_nowait(pid_, false);
  if (!ended) {
    if (strict()) return stop(StopCause::failure, error_from_io(ended.error()));
    wait_error_ = os_error_text(ended.error());
  } else if (*ended) {
    status_ = **ended;
    // Unreaped, the leader keeps its group id reserved, so this reaches only what it left behind.
    signal_group(pid_, SIGKILL);
  } else {
    return;
  }
  // From here the leader's end decides the run: pending signals are dropped and unsent input is
  // given up. The early return above means this runs once, so drain_until_ is never extended.
  escalate_at_.reset();
  group_term_at_.reset();
  finish_at_.reset();
  in_.reset();
  drain_until_ = now + options_.drain_grace;
}

void GroupSupervisor::run() {
  for (;;) {
    // Catches a stop recorded before run() or by a callback during the last poll, before anything
    // more is checked or read.
    if (strict() && cause_ != StopCause::none) break;
    if (check_)
      if (auto refused = check_()) {
        stop(StopCause::cancelled, std::move(*refused));
        continue;
      }
    auto now = Clock::now();
    observe_leader(now);
    if (strict() && cause_ != StopCause::none) break;
    // Closed pipes and an ended leader are enough for term_then_kill. The other mode also needs a
    // snapshot without live members, since a descendant may have closed its output and kept
    // running.
    if (leader_ended() && !out_.fd && !err_.fd) {
      if (!strict()) break;
      if (now >= next_probe_) {
        auto drained = probe_drain(now);
        if (!drained) {
          stop(StopCause::failure, drained.error());
          break;
        }
        if (*drained) break;
      }
    }
    if (!strict() && drain_until_ && now >= *drain_until_) {
      // A descendant that inherited a pipe can hold it open long after the leader, so the wait for
      // end of file is cut off here.
      stderr_abandoned_ = static_cast<bool>(err_.fd);
      break;
    }
    // After the leader, a runtime is bounded by the drain grace, a tool program by its deadline.
    if (options_.deadline && cause_ == StopCause::none && (strict() || !leader_ended()) && now >= *options_.deadline) {
      stop(StopCause::timeout, options_.timeout_error);
      continue;
    }
    if (finish_at_ && now >= *finish_at_) {
      finish_at_.reset();
      stop(StopCause::finished, AppError{"finished", "the program gave its final answer and was ended"});
      continue;
    }
    // With a program grace of 200 ms and a term grace of 75 ms, a stop at 0 signals the sandboxed
    // program at once, the group at about 200 ms, and kills at about 275 ms.
    if (group_term_at_ && now >= *group_term_at_) terminate_group(now);
    if (escalate_at_ && now >= *escalate_at_) {
      if (!wait_error_) signal_group(pid_, SIGKILL);
      escalate_at_.reset();
    }
    poll_streams(now);
  }
  in_.reset();
  out_.fd.reset();
  err_.fd.reset();
  // A run that ended on a verified drain has no cause set and skips this.
  if (strict() && cause_ != StopCause::none) kill_and_verify();
  leader_fd_.reset();
  member_fd_.reset();
}

Result<bool> GroupSupervisor::probe_drain(Clock::time_point now) {
  member_fd_.reset();
  // Set before the snapshot, so a failing probe also waits out the interval before the next one.
  next_probe_ = now + options_.probe_interval;
  pid_t live = 0;
  auto drained = snapshot_process_groups(pid_, options_.cgroup_procs, &live);
  if (!drained || *drained) return drained;
  // The member seen alive is watched, so its end starts the next probe; one that is already gone starts
  // it at once.
  member_fd_ = watch_group_member(live, pid_);
  // A member that is live but could not be given a pidfd stays on the interval; probing it at once
  // would turn the wait into a busy loop.
  if (!member_fd_ && live > 0 && member_state(static_cast<uint32_t>(live), pid_) != Membership::live)
    next_probe_ = now;
  return false;
}

void GroupSupervisor::wait_for_group(Clock::time_point now) {
  pollfd fds[2];
  nfds_t n = 0;
  // An ended leader's pidfd stays readable, so it is left out once the status is known; otherwise
  // each poll would return immediately.
  if (leader_fd_ && !status_) fds[n++] = {leader_fd_.get(), POLLIN, 0};
  if (member_fd_) fds[n++] = {member_fd_.get(), POLLIN, 0};
  int timeout = 0;
  // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would spin until the probe is
  // due.
  if (next_probe_ > now)
    timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next_probe_ - now).count());
  if (::poll(n ? fds : nullptr, n, timeout) > 0) next_probe_ = now;
}

// Needs error_ set, which stop() does together with the cause. Failures are logged and tried
// again, and the loop ends only when the leader's status is known and a probe in the same pass
// finds the group drained.
void GroupSupervisor::kill_and_verify() {
  log(error_->text());
  // ESRCH means the group is already gone, which is the result wanted.
  if (int e = signal_group(pid_, SIGKILL); e && e != ESRCH) log("SIGKILL failed: " + os_error_text(e));
  for (;;) {
    if (!status_) {
      auto ended = wait_child_nowait(pid_, false);
      if (!ended) log("Leader reap failed: " + os_error_text(ended.error()));
      else status_ = *ended;
    }
    auto now = Clock::now();
    if (now >= next_probe_) {
      auto drained = probe_drain(now);
      if (!drained) log("Group drain probe failed: " + drained.error().text());
      else if (*drained && status_) break;
    }
    // Woken by the leader's end or the watched member's, else after the probe interval.
    wait_for_group(Clock::now());
  }
}

// Does nothing without a status, as after a failed wait.
void GroupSupervisor::reap() {
  if (status_) (void)reap_child(pid_);
}

// Each condition mirrors the test in run() that acts on the same time point. A time listed here
// that run() would not act on would, once past, make every timeout 0 and the loop spin.
GroupSupervisor::Clock::time_point GroupSupervisor::next_wake(Clock::time_point now) const {
  Clock::time_point wake = now + options_.poll_slice;
  if (options_.deadline && cause_ == StopCause::none && (strict() || !leader_ended()))
    wake = std::min(wake, *options_.deadline);
  if (escalate_at_) wake = std::min(wake, *escalate_at_);
  if (group_term_at_) wake = std::min(wake, *group_term_at_);
  if (finish_at_) wake = std::min(wake, *finish_at_);
  if (!strict() && drain_until_) wake = std::min(wake, *drain_until_);
  if (strict() && leader_ended() && !out_.fd && !err_.fd) wake = std::min(wake, next_probe_);
  return wake;
}

void GroupSupervisor::watch(int fd, short events, std::function<void()> ready) {
  if (fd >= 0) watches_.push_back(Watch{fd, events, std::move(ready)});
}

void GroupSupervisor::poll_streams(Clock::time_point now) {
  std::vector<pollfd>& fds = poll_fds_;
  fds.clear();
  // An index of -1 marks a descriptor not polled in this pass.
  int in = -1, out = -1, err = -1, member = -1;
  auto add = [&](int fd, short events) {
    fds.push_back({fd, events, 0});
    return static_cast<int>(fds.size() - 1);
  };
  if (leader_fd_ && !leader_ended()) add(leader_fd_.get(), POLLIN);
  if (member_fd_) member = add(member_fd_.get(), POLLIN);
  if (in_) in = add(in_.get(), POLLOUT);
  if (out_.fd) out = add(out_.fd.get(), POLLIN);
  if (err_.fd) err = add(err_.fd.get(), POLLIN);
  // Watches follow the supervisor's own entries: with leader, input, output and error polled, this
  // is 4 and the first watch is at fds[4].
  size_t watched = fds.size();
  for (const Watch& w : watches_) add(w.fd, w.events);
  Clock::time_point wake = next_wake(now);
  int timeout = 0;
  if (wake > now)
    timeout = static_cast<int>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count(),
                                                 options_.poll_slice.count()));
  int ready = ::poll(fds.data(), fds.size(), timeout);
  if (ready < 0 && errno != EINTR && strict()) return stop(StopCause::failure, error_from_io(errno));
  // A timeout or an interrupted poll simply returns to run(), which checks the timers again.
  if (ready <= 0) return;
  for (size_t i = 0; i < watches_.size(); ++i)
    if (fds[watched + i].revents) watches_[i].ready();
  if (member >= 0 && fds[member].revents) next_probe_ = now;
  // Any event counts, hangup and error included, so the write or read itself finds out that the
  // other end has closed.
  if (in >= 0 && fds[in].revents) write_input();
  // A stopped tool program's output is not read further: its group is killed at once.
  if (strict() && cause_ != StopCause::none) return;
  if (out >= 0 && fds[out].revents) read_stream(out_, true);
  if (strict() && cause_ != StopCause::none) return;
  if (err >= 0 && fds[err].revents) read_stream(err_, false);
}

void GroupSupervisor::write_input() {
  while (written_ < input_.size()) {
    // Input of 150000 bytes goes out as 65536, 65536 and 18928 if each write is taken whole; a
    // short write just moves the offset. A full pipe returns and the rest waits for the next
    // POLLOUT.
    size_t piece = std::min(kWritePiece, input_.size() - written_);
    ssize_t w = ::write(in_.get(), input_.data() + written_, piece);
    if (w > 0) {
      written_ += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // EPIPE means the child stopped reading, which is no failure: the pipe is closed and
    // input_written() shows how far it got.
    if (w < 0 && errno != EPIPE && strict()) {
      in_.reset();
      return stop(StopCause::failure, error_from_io(errno));
    }
    break;
  }
  in_.reset();
}

void GroupSupervisor::read_stream(Stream& s, bool is_stdout) {
  // The descriptor is tested on each turn because the consumer may call close_stdout() in the
  // middle of the loop.
  for (int i = 0; i < kReadsPerWake && s.fd; ++i) {
    // The extra chunk covers the last read, which can pass the limit by up to 8192 bytes before it
    // is cut.
    if (s.cap.reserve_whole && s.bytes.size() > kReserveAt && s.bytes.capacity() < s.cap.limit + kReadChunk)
      s.bytes.reserve(s.cap.limit + kReadChunk);
    int errnum = 0;
    ReadStep step = read_some(s.fd.get(), s.bytes, errnum);
    if (step == ReadStep::drained) return;
    if (step == ReadStep::failed) {
      s.fd.reset();
      if (strict()) return stop(StopCause::failure, error_from_io(errnum));
      s.error = os_error_text(errnum);
      return;
    }
    if (step == ReadStep::eof) {
      if (is_stdout && consumer_) consumer_(s.bytes, true);
      s.fd.reset();
      return;
    }
    if (is_stdout && consumer_) consumer_(s.bytes, false);
    // The consumer has already taken its share, so the limit bounds what is left unconsumed, not
    // the total output. With no consumer and a limit of 10000, two full reads hold 16384 bytes and
    // are cut to 10000; exactly 10000 would pass.
    if (s.fd && s.bytes.size() > s.cap.limit) {
      s.bytes.resize(s.cap.limit);
      s.cut = true;
      s.fd.reset();
      // A run stopped for its output hands its consumer nothing written after the breach: closing one
      // stream lets the program go on to write the other before the stop reaches it.
      out_.fd.reset();
      return stop(StopCause::output_limit, AppError{"output_limit", s.cap.message});
    }
  }
}

// Ten digits at most keep the sum well inside 64 bits, so the range test can come last: 4294967295
// passes and 4294967296 does not. On failure out is left untouched, and /proc names such as "self"
// are refused here.
static bool parse_u32(std::string_view word, uint32_t& out) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.size() > 10) return false;
  uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// True means drained. Signal 0 only asks whether the group exists; EPERM says it does but may not
// be signalled, so the scan goes on.
Result<bool> snapshot_process_groups(pid_t pgid, pid_t* live_member) {
  if (live_member) *live_member = 0;
  if (::kill(-pgid, 0) < 0) {
    if (errno == ESRCH) return true;
    if (errno != EPERM) return fail(error_from_io(errno));
  }
  DIR* proc = ::opendir("/proc");
  if (!proc) return fail(error_from_io(errno));
  size_t members = 0;
  bool live = false;
  int read_error = 0;
  for (;;) {
    // readdir() returns null both at the end and on error, and errno tells them apart only if
    // cleared first.
    errno = 0;
    dirent* entry = ::readdir(proc);
    if (!entry) {
      read_error = errno;
      break;
    }
    uint32_t pid = 0;
    if (!parse_u32(entry->d_name, pid) || pid == 0) continue;
    Membership m = member_state(pid, pgid);
    if (m == Membership::none) continue;
    ++members;
    if (m == Membership::live) {
      live = true;
      if (live_member) *live_member = static_cast<pid_t>(pid);
      break;
    }
  }
  ::closedir(proc);
  if (live) return false;
  // A live member settles the answer even after a partial scan, but a scan that broke off cannot
  // prove the group empty.
  if (read_error) return fail(error_from_io(read_error));
  // Every member seen was a zombie, which counts as drained.
  if (members > 0) return true;
  // None seen: a member may have come while the table was read.
  if (::kill(-pgid, 0) == 0) return false;
  if (errno == ESRCH) return true;
  return fail(error_from_io(errno));
}

Result<bool> snapshot_process_groups(pid_t pgid, const std::string& cgroup_procs, pid_t* live_member) {
  if (cgroup_procs.empty()) return snapshot_process_groups(pgid, live_member);
  if (live_member) *live_member = 0;
  if (::kill(-pgid, 0) < 0) {
    if (errno == ESRCH) return true;
    if (errno != EPERM) return fail(error_from_io(errno));
  }
  auto listed = read_regular_file(cgroup_procs);
  // A cgroup that cannot be read leaves the question to the whole process table.
  if (!listed) return snapshot_process_groups(pgid, live_member);
  std::string_view text = *listed;
  while (!text.empty()) {
    // The last line may lack its newline: for "12\n34" the first turn removes 3 characters, and
    // the second takes "34" and removes the 2 that remain.
    size_t nl = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(std::min(nl + 1, text.size()));
    uint32_t pid = 0;
    if (line.empty()) continue;
    // Skipping the line could hide a live member and report a false drain, so it is an error.
    if (!parse_u32(line, pid)) return fail("process_observation", "Unreadable cgroup member list " + cgroup_procs);
    if (member_state(pid, pgid) == Membership::live) {
      if (live_member) *live_member = static_cast<pid_t>(pid);
      return false;
    }
  }
  return true;
}

UniqueFd watch_group_member(pid_t pid, pid_t pgid) {
  if (pid <= 0) return {};
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Checked after the pidfd is open, so it cannot name a process that took over a reused id.
  if (!fd || member_state(static_cast<uint32_t>(pid), pgid) != Membership::live) return {};
  return fd;
}

namespace {

struct ProcessLink {
  pid_t parent = 0;
  std::string name;
};

// The parent and name of a live process, from /proc/<pid>/stat.
std::optional<ProcessLink> read_process_link(pid_t pid) {
  auto stat = read_regular_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The name may itself hold spaces and parentheses, hence the first "(" and the last ")". In "42
  // (my app) S 7 42" they are at 3 and 10, the search from 12 finds the space at 13, and the
  // parent is "7".
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > stat->size())
    return std::nullopt;
  ProcessLink link;
  link.name = stat->substr(open + 1, close - open - 1);
  // After ") " come the state and the parent's id.
  size_t parent_at = stat->find(' ', close + 2);
  if (parent_at == std::string::npos) return std::nullopt;
  uint32_t parent = 0;
  size_t end = stat->find(' ', parent_at + 1);
  if (!parse_u32(std::string_view(*stat).substr(parent_at + 1, end - parent_at - 1), parent)) return std::nullopt;
  link.parent = static_cast<pid_t>(parent);
  return link;
}

// Maps each parent to its children as seen during one pass over /proc. Entries may be stale by the
// time they are used, so callers check the link again.
std::multimap<pid_t, pid_t> process_children() {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return children;
  while (dirent* entry = ::readdir(proc)) {
    uint32_t pid = 0;
    if (!parse_u32(entry->d_name, pid) || pid == 0) continue;
    if (auto link = read_process_link(static_cast<pid_t>(pid))) children.emplace(link->parent, static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return children;
}

constexpr std::string_view kSandboxName = "bwrap";

}  // namespace

std::vector<UniqueFd> sandboxed_programs(pid_t leader) {
  std::vector<UniqueFd> found;
  auto open_if_child_of = [&](pid_t pid, pid_t parent) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return;
    // Checked after the pidfd is open, so the pidfd cannot name a process that took over a reused id.
    auto link = read_process_link(pid);
    if (!link || link->parent != parent) return;
    found.push_back(std::move(fd));
  };
  auto leader_link = read_process_link(leader);
  if (!leader_link) return found;
  if (leader_link->name != kSandboxName) return found;
  auto children = process_children();
  std::vector<pid_t> sandboxes = {leader};
  // Walks down breadth first while the list grows, expanding at most 64 sandboxes. If bwrap 100
  // runs bwrap 101, which runs sh 102, only 102 is returned, and its own children are not visited.
  for (size_t i = 0; i < sandboxes.size() && i < 64; ++i) {
    auto [from, to] = children.equal_range(sandboxes[i]);
    for (auto it = from; it != to; ++it) {
      auto link = read_process_link(it->second);
      if (!link || link->parent != sandboxes[i]) continue;
      if (link->name == kSandboxName) sandboxes.push_back(it->second);
      else open_if_child_of(it->second, sandboxes[i]);
    }
  }
  return found;
}

// Signals through pidfds, so a reused process id cannot be hit. A result of 0 makes terminate()
// turn to the group at once.
size_t signal_sandboxed_programs(pid_t leader, int signal) {
  size_t reached = 0;
  for (const UniqueFd& fd : sandboxed_programs(leader))
    if (::syscall(SYS_pidfd_send_signal, fd.get(), signal, nullptr, 0) == 0) ++reached;
  return reached;
}

}  // namespace quorvane
