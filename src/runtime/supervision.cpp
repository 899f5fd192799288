#include "runtime/supervision.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "process/child_registry.h"
#include "process/supervisor.h"
#include "runtime/run_dir.h"
#include "runtime/selection.h"
#include "runtime/turn_children.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr auto kTermGrace = std::chrono::milliseconds(75);
// How long output is still drained once the runtime's leader has ended and its group was killed;
// only a process that left the group can hold the pipes open beyond it.
constexpr auto kDrainGrace = std::chrono::seconds(2);
constexpr size_t kStderrTailChars = 1200;
// Standard error kept in memory and on disk; a runtime that writes more is stopped.
constexpr size_t kStderrLimitBytes = size_t{64} << 20;
// A standard output line may hold this much; a longer one stops the runtime before it is parsed.
constexpr size_t kOutputLineLimitBytes = size_t{16} << 20;
constexpr std::string_view kStderrEvidenceContent =
    "Raw provider diagnostics, retained separately from short progress/error display; no model reasoning is "
    "captured from provider structured events.";

std::string line_limit_message() {
  return fmt::format("The runtime wrote a standard output line longer than {} MiB, so it was stopped.",
                     kOutputLineLimitBytes >> 20);
}

SupervisorOptions runtime_options(const TurnLaunch& launch) {
  SupervisorOptions options;
  options.mode = GroupStopMode::term_then_kill;
  options.poll_slice = kPollSlice;
  if (launch.time_limit) options.deadline = std::chrono::steady_clock::now() + *launch.time_limit;
  options.term_grace = kTermGrace;
  options.program_grace = kProgramGrace;
  options.drain_grace = kDrainGrace;
  options.stdout_cap = {kOutputLineLimitBytes, line_limit_message()};
  options.stderr_cap = {kStderrLimitBytes,
                        fmt::format("The runtime's standard error passed {0} MiB, so it was stopped; the captured "
                                    "standard error holds its first {0} MiB.",
                                    kStderrLimitBytes >> 20),
                        true};
  return options;
}

// The runtime's standard output as JSON lines handed to the adapter's handler, until the time limit.
class LineReader {
 public:
  LineReader(GroupSupervisor& group, const TurnLaunch& launch,
             std::optional<std::chrono::steady_clock::time_point> deadline, const ProgressSink& sink,
             const RunEventHandler& handler, RuntimeOutcome& outcome)
      : group_(group), launch_(launch), deadline_(deadline), sink_(sink), handler_(handler), outcome_(outcome) {}

  void consume(std::string& pending, bool eof) {
    size_t from = 0;
    for (size_t nl = pending.find('\n', scanned_); nl != std::string::npos && group_.stdout_open();
         nl = pending.find('\n', from)) {
      // The held-output cap sees only what is left after the last newline; a line that ended within
      // the same read is measured here.
      if (nl - from > kOutputLineLimitBytes) {
        stop_for_long_line();
        break;
      }
      handle_line(pending.substr(from, nl - from));
      from = nl + 1;
    }
    if (eof && group_.stdout_open() && from < pending.size()) {
      if (pending.size() - from > kOutputLineLimitBytes) stop_for_long_line();
      else handle_line(pending.substr(from));
    }
    if (!group_.stdout_open() || eof) {
      std::string().swap(pending);
      scanned_ = 0;
      return;
    }
    pending.erase(0, from);
    scanned_ = pending.size();
  }

 private:
  void stop_for_long_line() {
    group_.stop(StopCause::output_limit, AppError{"output_limit", line_limit_message()});
    group_.close_stdout();
  }

  void handle_line(std::string line) {
    if (deadline_ && std::chrono::steady_clock::now() > *deadline_) {
      // The limit has passed: this line is dropped and nothing more of the output is read.
      if (group_.cause() != StopCause::timeout && !limit_hit_) {
        limit_hit_ = true;
        outcome_.error = fmt::format("turn exceeded the configured {} minute operational limit",
                                     std::chrono::duration_cast<std::chrono::seconds>(*launch_.time_limit).count() / 60);
        group_.stop(StopCause::owner, AppError{"turn_limit", *outcome_.error});
      }
      group_.close_stdout();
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
      return;
    }
    if (is_final_event(*value)) group_.finish_after(kExitGrace);
  }

  // Codex's `turn.completed` and Claude Code's `result`: the CLI has nothing more to say.
  bool is_final_event(const Json& event) const {
    if (!event.is_object()) return false;
    auto type = event.find("type");
    if (type == event.end() || !type->is_string()) return false;
    switch (launch_.adapter) {
      case RuntimeAdapter::codex: return *type == "turn.completed";
      case RuntimeAdapter::claude: return *type == "result";
      default: return false;
    }
  }

  GroupSupervisor& group_;
  const TurnLaunch& launch_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  const ProgressSink& sink_;
  const RunEventHandler& handler_;
  RuntimeOutcome& outcome_;
  size_t scanned_ = 0;  // pending bytes already searched for a line end
  bool limit_hit_ = false;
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

  SupervisorOptions options = runtime_options(launch);
  auto deadline = options.deadline;
  GroupSupervisor run(std::move(*started), launch.prompt, std::move(options));
  LineReader lines(run, launch, deadline, sink, handler, outcome);
  run.on_stdout([&](std::string& pending, bool eof) { lines.consume(pending, eof); });
  run.on_stop([&](StopCause cause, const AppError& error) {
    if (cause == StopCause::output_limit) outcome.error = error.text();
  });
  run.run();
  bool stop_recorded = child_stop_recorded(key);
  unregister_child(key);
  run.reap();

  StderrCapture captured{std::move(run.stderr_bytes()), run.stderr_error()};
  if (run.stderr_abandoned()) captured.read_error = "standard error was still open after the runtime ended";
  std::string capture_path = keep_stderr(key, captured, sink);

  if (run.cause() == StopCause::timeout) {
    outcome.error = fmt::format("{} exceeded its {} second limit and was stopped", adapter,
                                std::chrono::duration_cast<std::chrono::seconds>(*launch.time_limit).count());
    outcome.ok = false;
    outcome.transient = true;
    if (last_message_path) ::unlink(last_message_path->c_str());
    return outcome;
  }
  if (run.cause() == StopCause::output_limit) {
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
  } else if (stop_recorded) {
    // Stopped by its owner: whether the CLI died of the signal or exited on it, the run was cancelled.
    outcome.cancelled = true;
    if (!outcome.error) outcome.error = std::string(kStoppedRunError);
    outcome.ok = false;
  } else if (run.cause() == StopCause::finished) {
    // Ended after its final event: the outcome is what it reported.
  } else if (!run.status()->exited || run.status()->code != 0) {
    const ExitStatus& status = *run.status();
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

}  // namespace quorvane
