/*
 * Runs an agent's own shell command as a turn and turns its exit code and printed lines into a
 * RuntimeOutcome. The command is built first, as a job command when the launch has a job binding
 * and as a shared-code command otherwise. It then gets the turn's environment, the job context is
 * acknowledged in the store, and only then does the program start. Its standard output is reported
 * as evidence and afterwards read for progress and a final answer. Failures on the way return
 * early with `error` set and `ok` not yet set to true.
 */
#include "runtime/script_adapter.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/rows/job_checks.h"
#include "process/command_builders.h"
#include "runtime/supervision.h"
#include "runtime/turn_children.h"
#include "util/daemon_record.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStderrLimit = 1200;

// The economy folder of an agent's working folder <economy>/agents/<agent>: its grandparent, or the
// folder itself when it has none.
std::string economy_folder_of(const std::string& cwd) {
  // For "/data/eco/agents/a1/" the trailing slash leaves an empty filename, so it is dropped
  // first; otherwise the two steps up would end at "/data/eco/agents" instead of "/data/eco". A
  // folder directly under the root, such as "/a1", has no usable grandparent and is returned
  // itself.
  fs::path folder = fs::path(cwd).lexically_normal();
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder) return folder.string();
  fs::path grandparent = parent.parent_path();
  if (grandparent.empty() || grandparent == parent) return folder.string();
  return grandparent.string();
}

Result<PreparedCommand> build_script_command(const TurnLaunch& launch, const std::string& economy_folder) {
  // The job path takes its binding in serialized form and does not pass `roots`; only the
  // shared-code path below makes them writable beside the working folder.
  if (launch.job_binding) {
    auto binding = serialize_turn_job_binding(*launch.job_binding);
    if (!binding) return fail(binding.error());
    return build_job_command(launch.script, launch.cwd, *binding, launch.full_machine, launch.network);
  }
  std::vector<std::string> writable = {launch.cwd};
  writable.insert(writable.end(), launch.roots.begin(), launch.roots.end());
  return build_shared_code_command(launch.script, launch.cwd, economy_folder, writable, launch.full_machine,
                                   launch.network, std::nullopt);
}

}  // namespace

void read_script_output(std::string_view stdout_text, RuntimeOutcome& outcome, const ProgressSink& sink) {
  size_t from = 0;
  while (from < stdout_text.size()) {
    size_t nl = stdout_text.find('\n', from);
    // The last line may lack a newline: the view then runs to the end of the text and `from` jumps
    // to the size, which ends the loop.
    std::string_view line = stdout_text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    from = nl == std::string_view::npos ? stdout_text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = parse_json(line);
    // Lines that are not JSON objects are skipped, so a script may mix ordinary log text with
    // protocol lines.
    if (!value || !value->is_object()) continue;
    if (auto p = value->find("progress"); p != value->end() && p->is_string())
      sink("progress", p->get<std::string>(), Json::object());
    if (auto f = value->find("final"); f != value->end() && f->is_string()) outcome.final_output = f->get<std::string>();
  }
  // An empty `final` counts as none, so the fallback applies to it too. The fallback takes the raw
  // output, including any progress lines in it.
  if (outcome.final_output.empty()) outcome.final_output = trim_unicode_space(stdout_text);
}

RuntimeOutcome run_agent_script(Store& store, const TurnLaunch& launch, const ProgressSink& sink) {
  RuntimeOutcome outcome;
  if (launch.script.empty()) {
    outcome.error = "script adapter needs an agent script";
    return outcome;
  }
  std::string economy_folder = launch.job_binding ? launch.job_binding->economy_root : economy_folder_of(launch.cwd);
  auto command = build_script_command(launch, economy_folder);
  if (!command) {
    outcome.error = command.error().message;
    return outcome;
  }
  Command& c = command->command;
  command_set_env(c, "QUORVANE_TURN", launch.turn_id);
  command_set_env(c, "QUORVANE_CAPABILITY", launch.capability);
  command_set_env(c, "QUORVANE_HOME", data_dir());
  command_set_env(c, "QUORVANE_BIN", current_binary_path());
  if (auto record = read_daemon_record(); record) {
    if (auto port = daemon_record_port(*record)) command_set_env(c, "QUORVANE_DAEMON_PORT", std::to_string(*port));
  }

  // Must succeed before the program starts; a refusal ends the turn as cancelled, with nothing
  // run.
  if (auto acked = ack_job_context_txn(store, launch); !acked) {
    outcome.error = acked.error().message;
    outcome.cancelled = true;
    return outcome;
  }

  int64_t limit_seconds = 0;
  // Whole seconds, rounded down but at least 1: 1500 ms becomes 1, and so does 300 ms. Without a
  // limit the value stays 0 and the separate has_value flag tells the runner so.
  if (launch.time_limit)
    limit_seconds = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(*launch.time_limit).count());
  Json status;
  auto ran = run_script_program(std::move(*command), launch.prompt, launch.time_limit.has_value(), limit_seconds,
                                economy_folder, &store, launch.turn_id, script_turn_liveness(launch.turn_id), &status);
  if (!ran) {
    outcome.cancelled = ran.error().code == "turn_cancelled";
    outcome.transient = ran.error().code == "tool_timeout";
    // `status` stays a non-object if the run failed before filling it, hence the check. A
    // cancelled turn reports the stopped-run text only if its program was spawned; otherwise the
    // error's own message is kept.
    bool started = status.is_object() && status.value("spawned", false);
    outcome.error = outcome.cancelled && started ? std::string(kStoppedRunError) : ran.error().message;
    return outcome;
  }

  sink("native_evidence", launch.script,
       Json{{"type", "script_execution"},
            {"command", launch.script},
            {"exit_code", ran->status_code},
            {"stdout", ran->stdout_text},
            {"stderr", ran->stderr_text},
            {"status", ran->status_code == 0 ? "success" : "failure"}});
  // Read whatever the exit code, so a failing script keeps its final output beside the error.
  read_script_output(ran->stdout_text, outcome, sink);
  if (ran->status_code != 0)
    outcome.error = fmt::format("script exited with {}: {}", ran->status_code,
                                truncate_with_ellipsis(ran->stderr_text, kStderrLimit));
  outcome.ok = ran->status_code == 0;
  return outcome;
}

OwnerLiveness script_turn_liveness(std::string turn_id) {
  // The turn id is captured by value because the check may run after the caller's string is gone.
  // The row test comes first; a job generation that is no longer live is then reported as
  // cancelled before launch.
  return [turn_id = std::move(turn_id)](Conn& c, std::string_view) -> Result<void> {
    constexpr std::string_view kLaunchable = "SELECT status='running' AND capability<>'' FROM turns WHERE id=?1";
    if (auto launchable = require_live_row(c, kLaunchable, turn_id); !launchable) return launchable;
    auto live = check_turn_job_generation(c, turn_id);
    if (!live) return fail(live.error());
    if (!*live) return fail(cancelled_before_launch());
    return {};
  };
}

}  // namespace quorvane
