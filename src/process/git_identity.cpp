/*
 * Runs git in a given folder as a supervised child and turns its end into either trimmed text or
 * an error. The command is built first, then a GroupSupervisor takes the child over with a
 * deadline and output caps, and its error, status and bytes are read after run and reap. A second
 * function packs this call, with a fixed limit, and the job output check into the probes that the
 * context code calls.
 */
#include "process/git_identity.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "process/path_checks.h"
#include "process/supervisor.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

constexpr size_t kGitStreamLimit = 1 << 20;

AppError git_failure(const std::string& folder, std::string_view detail) {
  return AppError{"context_identity", fmt::format("git identity check failed in {}: {}", folder, detail)};
}

}  // namespace

Result<std::string> run_git_identity(const std::string& folder, const std::vector<std::string>& words,
                                     std::chrono::milliseconds limit) {
  Command command;
  command.program = "git";
  // Options for git itself have to stand before the subcommand, so the caller's words go last.
  command.args = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null", "-C", folder};
  command.args.insert(command.args.end(), words.begin(), words.end());
  command.stdin_mode = StdioMode::null;
  command.stdout_mode = StdioMode::pipe;
  command.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(command);
  if (!child) return fail(error_from_io(child.error(), "git"));

  SupervisorOptions options;
  options.mode = GroupStopMode::kill_and_verify;
  options.deadline = std::chrono::steady_clock::now() + limit;
  // Cut to whole seconds for the message alone: a limit of 1500 ms reads "1 s", while the deadline
  // keeps the full 1500 ms.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  options.timeout_error = git_failure(folder, fmt::format("timed out after {} s", seconds));
  options.stdout_cap = {kGitStreamLimit, "standard output exceeded 1 MiB"};
  options.stderr_cap = {kGitStreamLimit, "standard error exceeded 1 MiB"};
  GroupSupervisor group(std::move(*child), {}, std::move(options));
  group.run();
  group.reap();
  if (const auto& error = group.error()) {
    // The time-out error was built by git_failure above and already names the folder; wrapping it
    // again would double the text.
    if (error->code == "context_identity") return fail(*error);
    return fail(git_failure(folder, error->message));
  }
  const auto& status = group.status();
  if (status && status->exited && status->code == 0) return trim_unicode_space(utf8_lossy(group.stdout_bytes()));
  return fail(git_failure(folder, trim_unicode_space(utf8_lossy(group.stderr_bytes()))));
}

ContextProbes system_context_probes(std::chrono::milliseconds git_limit) {
  ContextProbes probes;
  probes.git = [git_limit](const std::string& folder, const std::vector<std::string>& words) {
    return run_git_identity(folder, words, git_limit);
  };
  probes.output_path = [](const std::string& path) -> Result<std::string> {
    auto checked = check_job_output_path(path);
    if (!checked) return fail(checked.error());
    return checked->output_path;
  };
  return probes;
}

}  // namespace quorvane
