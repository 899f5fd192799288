#include "runtime/supervision.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/turn_children.h"
#include "runtime/run_dir.h"
#include "runtime/selection.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr auto kTermGrace = std::chrono::milliseconds(75);
// How long output is still drained once the runtime's leader has ended and its group was killed;
// only a process that left the group can hold the pipes open beyond it.
constexpr auto kDrainGrace = std::chrono::seconds(2);
constexpr size_t kReadChunk = 8192;
constexpr int kReadsPerWake = 32;
constexpr size_t kStderrTailChars = 1200;
// Standard error kept in memory and on disk; a runtime that writes more is stopped.
constexpr size_t kStderrLimitBytes = size_t{64} << 20;
// The capture reserves its whole limit once it passes this, so growing it never copies 64 MiB.
constexpr size_t kStderrReserveAt = size_t{1} << 20;
// A standard output line may hold this much; a longer one stops the runtime before it is parsed.
constexpr size_t kOutputLineLimitBytes = size_t{16} << 20;
constexpr std::string_view kStderrEvidenceContent =
    "Raw provider diagnostics, retained separately from short progress/error display; no model reasoning is "
    "captured from provider structured events.";

void set_nonblocking(const UniqueFd& fd) {
  if (!fd) return;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

enum class ReadStep { data, drained, eof, failed };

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

int poll_timeout_ms(Clock::time_point now, Clock::time_point wake) {
  if (wake <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
  return static_cast<int>(std::min<int64_t>(ms, kPollSlice.count()));
}

// One started child from its first byte of input to its ended (still unreaped) leader.
class ChildRun {
 public:
  ChildRun(Child child, const TurnLaunch& launch, const ProgressSink& sink, const RunEventHandler& handler,
           RuntimeOutcome& outcome)
      : child_(std::move(child)), input_(launch.prompt), sink_(sink), handler_(handler), outcome_(outcome) {
    set_nonblocking(child_.stdin_fd);
    set_nonblocking(child_.stdout_fd);
    set_nonblocking(child_.stderr_fd);
    if (input_.empty()) child_.stdin_fd.reset();
    start_ = Clock::now();
    if (launch.time_limit) {
      limit_ = *launch.time_limit;
      deadline_ = start_ + *launch.time_limit;
    }
  }

  // Runs until the leader has ended and its output is drained; the leader is left unreaped.
  void supervise() {
    for (;;) {
      auto now = Clock::now();
      observe_leader(now);
      if (leader_ended() && !child_.stdout_fd && !child_.stderr_fd) return;
      if (drain_until_ && now >= *drain_until_) {
        if (child_.stderr_fd) stderr_.read_error = "standard error was still open after the runtime ended";
        return;
      }
      if (!leader_ended() && deadline_ && !timed_out_ && !limit_hit_ && !output_limited_ && now >= *deadline_) {
        timed_out_ = true;
        terminate(now);
      }
      if (escalate_at_ && now >= *escalate_at_) {
        if (!wait_error_) signal_group(child_.pid, SIGKILL);
        escalate_at_.reset();
      }
      poll_streams(now);
    }
  }

  pid_t pid() const { return child_.pid; }
  bool timed_out() const { return timed_out_; }
  bool limit_hit() const { return limit_hit_; }
  bool output_limited() const { return output_limited_; }
  std::optional<std::chrono::milliseconds> limit() const { return limit_; }
  const std::optional<ExitStatus>& status() const { return status_; }
  const std::optional<std::string>& wait_error() const { return wait_error_; }
  StderrCapture& captured_stderr() { return stderr_; }

 private:
  bool leader_ended() const { return status_ || wait_error_; }

  void observe_leader(Clock::time_point now) {
    if (leader_ended()) return;
    auto ended = wait_child_nowait(child_.pid, false);
    if (!ended) {
      wait_error_ = os_error_text(ended.error());
    } else if (*ended) {
      status_ = **ended;
      // Unreaped, the leader keeps its group id reserved, so this reaches only its own group.
      signal_group(child_.pid, SIGKILL);
    } else {
      return;
    }
    escalate_at_.reset();
    child_.stdin_fd.reset();
    drain_until_ = now + kDrainGrace;
  }

  void terminate(Clock::time_point now) {
    signal_group(child_.pid, SIGTERM);
    ::kill(child_.pid, SIGTERM);
    escalate_at_ = now + kTermGrace;
  }

  Clock::time_point next_wake(Clock::time_point now) const {
    Clock::time_point wake = now + kPollSlice;
    if (deadline_ && !timed_out_ && !limit_hit_ && !output_limited_ && !leader_ended()) wake = std::min(wake, *deadline_);
    if (escalate_at_) wake = std::min(wake, *escalate_at_);
    if (drain_until_) wake = std::min(wake, *drain_until_);
    return wake;
  }

  void poll_streams(Clock::time_point now) {
    pollfd fds[3];
    nfds_t n = 0;
    int in = -1, out = -1, err = -1;
    if (child_.stdin_fd) fds[in = static_cast<int>(n++)] = {child_.stdin_fd.get(), POLLOUT, 0};
    if (child_.stdout_fd) fds[out = static_cast<int>(n++)] = {child_.stdout_fd.get(), POLLIN, 0};
    if (child_.stderr_fd) fds[err = static_cast<int>(n++)] = {child_.stderr_fd.get(), POLLIN, 0};
    int ready = ::poll(n ? fds : nullptr, n, poll_timeout_ms(now, next_wake(now)));
    if (ready <= 0) return;
    if (in >= 0 && fds[in].revents) write_input();
    if (out >= 0 && fds[out].revents) read_output();
    if (err >= 0 && fds[err].revents) read_errors();
  }

  void write_input() {
    while (input_off_ < input_.size()) {
      size_t piece = std::min<size_t>(input_.size() - input_off_, size_t{1} << 16);
      ssize_t w = ::write(child_.stdin_fd.get(), input_.data() + input_off_, piece);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (w <= 0) break;
      input_off_ += static_cast<size_t>(w);
    }
    child_.stdin_fd.reset();
    std::string().swap(input_);
  }

  void read_output() {
    for (int i = 0; i < kReadsPerWake && child_.stdout_fd; ++i) {
      int errnum = 0;
      size_t before = line_.size();
      ReadStep step = read_some(child_.stdout_fd.get(), line_, errnum);
      if (step == ReadStep::drained) return;
      if (step != ReadStep::data) {
        if (step == ReadStep::eof && !line_.empty()) handle_line(std::exchange(line_, {}));
        stop_reading_output();
        return;
      }
      size_t from = 0;
      for (size_t nl = line_.find('\n', before); nl != std::string::npos && child_.stdout_fd;
           nl = line_.find('\n', from)) {
        handle_line(line_.substr(from, nl - from));
        from = nl + 1;
      }
      if (!child_.stdout_fd) return;
      line_.erase(0, from);
      if (line_.size() > kOutputLineLimitBytes) {
        stop_for_output_limit(fmt::format("The runtime wrote a standard output line longer than {} MiB, so it was "
                                          "stopped.",
                                          kOutputLineLimitBytes >> 20));
        stop_reading_output();
        return;
      }
    }
  }

  void stop_for_output_limit(std::string message) {
    if (!output_limited_ && !timed_out_ && !limit_hit_) {
      output_limited_ = true;
      outcome_.error = AppError{"output_limit", std::move(message)}.text();
    }
    if (!leader_ended()) terminate(Clock::now());
  }

  void stop_reading_output() {
    child_.stdout_fd.reset();
    std::string().swap(line_);
  }

  void handle_line(std::string line) {
    if (deadline_ && Clock::now() > *deadline_) {
      // The limit has passed: this line is dropped and nothing more of the output is read.
      if (!timed_out_ && !limit_hit_) {
        limit_hit_ = true;
        outcome_.error = fmt::format("turn exceeded the configured {} minute operational limit",
                                     std::chrono::duration_cast<std::chrono::seconds>(*limit_).count() / 60);
        if (!leader_ended()) terminate(Clock::now());
      }
      stop_reading_output();
      return;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) line = utf8_lossy(line);
    auto value = parse_json(line);
    if (!value) return;
    try {
      handler_(*value, outcome_, sink_);
    } catch (const std::exception&) {
      // An event of an unexpected shape is skipped; the run goes on.
    }
  }

  void read_errors() {
    for (int i = 0; i < kReadsPerWake && child_.stderr_fd; ++i) {
      int errnum = 0;
      std::string& bytes = stderr_.bytes;
      if (bytes.size() > kStderrReserveAt && bytes.capacity() < kStderrLimitBytes + kReadChunk)
        bytes.reserve(kStderrLimitBytes + kReadChunk);
      ReadStep step = read_some(child_.stderr_fd.get(), bytes, errnum);
      if (step == ReadStep::data && bytes.size() > kStderrLimitBytes) {
        bytes.resize(kStderrLimitBytes);
        stop_for_output_limit(fmt::format("The runtime's standard error passed {0} MiB, so it was stopped; the "
                                          "captured standard error holds its first {0} MiB.",
                                          kStderrLimitBytes >> 20));
        child_.stderr_fd.reset();
        return;
      }
      if (step == ReadStep::data) continue;
      if (step == ReadStep::drained) return;
      if (step == ReadStep::failed) stderr_.read_error = os_error_text(errnum);
      child_.stderr_fd.reset();
    }
  }

  Child child_;
  std::string input_;
  size_t input_off_ = 0;
  std::string line_;
  StderrCapture stderr_;
  const ProgressSink& sink_;
  const RunEventHandler& handler_;
  RuntimeOutcome& outcome_;
  Clock::time_point start_;
  std::optional<std::chrono::milliseconds> limit_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> escalate_at_;
  std::optional<Clock::time_point> drain_until_;
  bool timed_out_ = false;
  bool limit_hit_ = false;
  bool output_limited_ = false;
  std::optional<ExitStatus> status_;
  std::optional<std::string> wait_error_;
};

Result<Child> admit_child(const Command& command, const TurnLaunch& launch, const ChildAdmission& admission) {
  switch (admission.kind) {
    case ChildAdmission::Kind::turn: return admit_turn_child(*admission.store, launch, command);
    case ChildAdmission::Kind::system:
      return admit_system_child(*admission.store, *admission.scope, command, launch.turn_id);
    case ChildAdmission::Kind::registry_only: break;
  }
  return spawn_registered_child(command, launch.turn_id, std::nullopt);
}

// Writes the capture file and, when there is anything to tell, reports it as evidence; answers its path.
std::string keep_stderr(const std::string& key, const StderrCapture& captured, const ProgressSink& sink) {
  std::string run_dir = private_run_dir();
  auto capture_id = new_id("capture");
  std::string path = fmt::format("{}/{}-{}.stderr", run_dir, key, capture_id ? *capture_id : "unnamed");
  std::optional<std::string> save_error;
  if (!capture_id) save_error = capture_id.error().text();
  else if (auto saved = atomic_write(path, captured.bytes); !saved) save_error = saved.error().text();
  if (!captured.bytes.empty() || captured.read_error || save_error) {
    Json evidence = {{"type", "provider_stderr"},
                     {"path", path},
                     {"sha256", sha256_hex(captured.bytes)},
                     {"bytes", captured.bytes.size()},
                     {"complete", !captured.read_error && !save_error},
                     {"read_error", captured.read_error ? Json(*captured.read_error) : Json(nullptr)},
                     {"save_error", save_error ? Json(*save_error) : Json(nullptr)},
                     {"content", kStderrEvidenceContent}};
    sink("native_evidence", "Provider stderr diagnostics", std::move(evidence));
  }
  return path;
}

}  // namespace

std::string last_characters(std::string_view text, size_t n) {
  size_t start = text.size();
  for (size_t count = 0; start > 0 && count < n; ++count) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  return std::string(text.substr(start));
}

RuntimeOutcome execute_runtime_child(Command command, const TurnLaunch& launch, const ProgressSink& sink,
                                     const std::optional<std::string>& last_message_path,
                                     const RunEventHandler& handler, const ChildAdmission& admission) {
  RuntimeOutcome outcome;
  std::string adapter(runtime_adapter_name(launch.adapter));
  const std::string& key = launch.turn_id;
  command.stdin_mode = command.stdout_mode = command.stderr_mode = StdioMode::pipe;
  command_set_env(command, "QUORVANE_HOME", data_dir());

  auto started = admit_child(command, launch, admission);
  if (!started) {
    outcome.error = fmt::format("could not start the {} runtime: {}", adapter, started.error().message);
    outcome.cancelled = started.error().code == "turn_cancelled";
    return outcome;
  }

  ChildRun run(std::move(*started), launch, sink, handler, outcome);
  run.supervise();
  bool stop_recorded = child_stop_recorded(key);
  unregister_child(key);
  if (run.status()) (void)reap_child(run.pid());

  StderrCapture& captured = run.captured_stderr();
  std::string capture_path = keep_stderr(key, captured, sink);

  if (run.timed_out()) {
    outcome.error = fmt::format("{} exceeded its {} second limit and was stopped", adapter,
                                std::chrono::duration_cast<std::chrono::seconds>(*run.limit()).count());
    outcome.ok = false;
    outcome.transient = true;
    if (last_message_path) ::unlink(last_message_path->c_str());
    return outcome;
  }
  if (run.output_limited()) {
    outcome.ok = false;
    outcome.transient = false;
    if (last_message_path) ::unlink(last_message_path->c_str());
    return outcome;
  }

  if (last_message_path) {
    std::error_code ec;
    if (std::filesystem::file_size(*last_message_path, ec) > kOutputLineLimitBytes && !ec) {
      // The last message is held to the bound of one output line.
      ::unlink(last_message_path->c_str());
      outcome.error = AppError{"output_limit", fmt::format("The runtime's last message passed {} MiB.",
                                                           kOutputLineLimitBytes >> 20)}
                          .text();
      outcome.ok = false;
      return outcome;
    }
    if (auto text = read_regular_file(*last_message_path)) {
      std::string trimmed = trim_unicode_space(*text);
      if (!trimmed.empty()) outcome.final_output = std::move(trimmed);
      ::unlink(last_message_path->c_str());
    }
  }

  if (run.wait_error()) {
    outcome.error = *run.wait_error();
    outcome.ok = false;
  } else if (!run.status()->exited || run.status()->code != 0) {
    const ExitStatus& status = *run.status();
    if (!status.exited && stop_recorded) {
      outcome.cancelled = true;
      if (!outcome.error) outcome.error = std::string(kStoppedRunError);
    }
    if (!outcome.error) {
      // Only the end of the capture is decoded: four bytes per character at most, and one partial character.
      std::string_view all = captured.bytes;
      std::string_view end = all.substr(all.size() - std::min(all.size(), kStderrTailChars * 4 + 3));
      std::string tail = last_characters(utf8_lossy(end), kStderrTailChars);
      outcome.error = fmt::format("{} exited with {}: {} (stderr diagnostics: {})", adapter,
                                  status.exited ? std::to_string(status.code) : std::string("signal"), tail,
                                  capture_path);
      outcome.transient = is_transient_runtime_error(tail);
    }
    outcome.ok = false;
  } else if (launch.adapter == RuntimeAdapter::codex && !outcome.ok && !outcome.error) {
    outcome.ok = !outcome.final_output.empty();
  }
  return outcome;
}

size_t kill_children(const std::vector<std::string>& keys) {
  size_t killed = 0;
  for (const auto& key : keys)
    if (kill_child(key)) ++killed;
  return killed;
}

size_t kill_turn_system_work(const std::string& turn_id, int64_t bound) {
  return kill_children(system_work_keys_for_turn(turn_id, bound));
}

size_t kill_economy_system_work(const std::string& economy_id, int64_t bound) {
  return kill_children(system_work_keys_for_economy(economy_id, bound));
}

size_t kill_system_work_requiring_turn(const std::string& turn_id) {
  return kill_children(system_work_keys_requiring_turn(turn_id));
}

}  // namespace quorvane
