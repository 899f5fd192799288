/*
 * Launches one Claude Code turn as a child process inside a sandbox and returns its outcome. Three
 * per-turn files (MCP configuration, settings, shell environment) are written first, then the
 * command that points to them is built, wrapped by the sandbox policy and run, with each output
 * event folded into the outcome. The launch's full_machine flag selects between two modes
 * throughout: a confined workspace with its own HOME and temporary folder, or the user's own
 * environment. The files must exist until the child has ended, and are removed on each return
 * after they are named.
 */
#include "runtime/claude_launch.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/claude_access.h"
#include "runtime/claude_events.h"
#include "runtime/claude_settings.h"
#include "process/cli_placeholders.h"
#include "process/native_paths.h"
#include "runtime/private_state_sandbox.h"
#include "runtime/run_dir.h"
#include "runtime/run_turn.h"
#include "runtime/selection.h"
#include "runtime/supervision.h"
#include "runtime/workspace_isolation.h"
#include "process/path_checks.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// One comma-separated list serves as the value of --tools and as the start of --allowedTools, so a
// tool added here is both offered and allowed in a confined turn.
constexpr const char* kNativeTools = "Bash,Read,Edit,Write,Glob,Grep,WebFetch,WebSearch";
// What Claude Code's sandbox lays in the working folder while it runs: empty read-only stand-ins it mounts
// over to keep the model's commands off these names, in the folder itself and inside its `.claude`.
CliPlaceholders claude_placeholders() {
  CliPlaceholders placeholders;
  for (const char* name : {".bash_profile", ".bashrc", ".gitconfig", ".gitmodules", ".idea", ".mcp.json", ".profile",
                           ".ripgreprc", ".vscode", ".zprofile", ".zshrc"})
    placeholders.names.push_back({"", name});
  for (const char* name : {"agents", "commands", "hooks", "launch.json", "loop.md", "output-styles", "routines",
                           "scheduled_tasks.json", "settings.json", "settings.local.json", "skills", "workflows"})
    placeholders.names.push_back({".claude", name});
  return placeholders;
}

std::string single_quoted(std::string_view text) { return shell_quote(utf8_lossy(text)); }

// Removes the per-turn files on every way out of a launch; removal errors are of no concern.
class TurnFilesGuard {
 public:
  explicit TurnFilesGuard(ClaudeTurnFiles files) : files_(std::move(files)) {}
  // Not copyable, since a copy's destructor would delete the files while the turn still needs
  // them.
  TurnFilesGuard(const TurnFilesGuard&) = delete;
  TurnFilesGuard& operator=(const TurnFilesGuard&) = delete;
  ~TurnFilesGuard() {
    // A file that was never written just makes its unlink fail, which is harmless, so the guard
    // can stand before the first write.
    for (const std::string* path : {&files_.mcp_config, &files_.settings, &files_.shell_env}) ::unlink(path->c_str());
  }

 private:
  ClaudeTurnFiles files_;
};

RuntimeOutcome failed_outcome(const AppError& error) {
  RuntimeOutcome outcome;
  outcome.error = error.message;
  return outcome;
}

// The workspace's `.quorvane-tmp`, created when missing, after checking it stays where it belongs.
Result<std::string> claude_temporary_folder(const TurnLaunch& launch) {
  std::string candidate = path_join(launch.cwd, ".quorvane-tmp");
  std::string expected;
  // Both branches work out the expected real path before anything is created; the shared end then
  // creates the folder and compares.
  if (!launch.job_binding) {
    auto checked = check_economy_folder(candidate);
    if (!checked) return fail(checked.error());
    expected = std::move(*checked);
  } else {
    const TurnJobBinding& binding = *launch.job_binding;
    auto data = canonical_path(data_dir());
    if (!data) return fail(data.error());
    if (auto exposure = check_job_workspace_exposure(launch, *data); !exposure) return fail(exposure.error());
    auto mismatch = [] { return invalid_error("Claude temporary storage no longer matches the bound job workspace"); };
    // The cwd is compared as given and again after links are resolved. If the bound "/j/ws" has
    // become a link to "/x", the first comparison passes and the second one fails.
    if (!path_equal(launch.cwd, binding.cwd)) return fail(mismatch());
    auto cwd = canonical_path(launch.cwd);
    if (!cwd) return fail(cwd.error());
    if (!path_equal(*cwd, binding.cwd)) return fail(mismatch());
    // Resolved before creation, so an existing `.quorvane-tmp` that links elsewhere is refused
    // before any folder is made behind it.
    auto resolved = resolve_native_path(candidate, 0);
    if (!resolved) return fail(resolved.error());
    if (!path_equal(*resolved, path_join(binding.cwd, ".quorvane-tmp"))) return fail(mismatch());
    expected = std::move(*resolved);
  }
  std::error_code ec;
  std::filesystem::create_directories(candidate, ec);
  if (ec) return fail(error_from_io(ec.value(), candidate));
  // Resolved once more after creation, because the path may have changed since the check above;
  // only the path that was checked is handed on.
  auto made = canonical_path(candidate);
  if (!made) return fail(made.error());
  if (!path_equal(*made, expected)) return fail(invalid_error("Claude temporary storage was redirected"));
  return expected;
}


// Writes all three files and then returns the command that names them. The first failure ends it,
// possibly with some files already written; the caller's guard removes those.
Result<Command> build_claude_command(const TurnLaunch& launch, const ClaudeTurnFiles& files,
                                     const std::string& executable) {
  auto mcp = claude_mcp_config_json(launch);
  if (!mcp) return fail(mcp.error());
  if (auto written = atomic_write(files.mcp_config, to_json_text(*mcp)); !written) return fail(written.error());

  auto command = runtime_child_env(RuntimeAdapter::claude, executable, launch);
  if (!command) return fail(command.error());

  auto settings = claude_settings_json(launch);
  if (!settings) return fail(settings.error());
  if (auto written = atomic_write(files.settings, to_json_text(*settings)); !written) return fail(written.error());

  // The confined shell gets a HOME and TMPDIR of its own through the shell file, so the temporary
  // folder must be checked and made before that text is written.
  if (!launch.full_machine) {
    auto tmpdir = claude_temporary_folder(launch);
    if (!tmpdir) return fail(tmpdir.error());
    if (auto written = atomic_write(files.shell_env, claude_shell_env_text(launch.cwd, *tmpdir)); !written)
      return fail(written.error());
    command_set_env(*command, "CLAUDE_ENV_FILE", files.shell_env);
    command_set_env(*command, "CLAUDE_CODE_AUTO_CONNECT_IDE", "0");
  } else {
    // The model's shell keeps the user's environment, and the user's own environment file, but never
    // Claude Code's own credentials.
    std::string text;
    // Since CLAUDE_ENV_FILE is replaced below, the user's own file is sourced from the new one.
    // The unset lines come after it, so a credential which that file exports is dropped as well.
    if (const char* own = std::getenv("CLAUDE_ENV_FILE"); own && *own) text += ". " + single_quoted(own) + "\n";
    for (const auto& name : runtime_own_key_names(RuntimeAdapter::claude)) text += "unset " + name + "\n";
    if (auto written = atomic_write(files.shell_env, text); !written) return fail(written.error());
    command_set_env(*command, "CLAUDE_ENV_FILE", files.shell_env);
  }
  // These two are for the CLI process itself; in a confined turn the shell file unsets them again
  // for the model's commands.
  command_set_env(*command, "QUORVANE_HOME", data_dir());
  command_set_env(*command, "QUORVANE_CAPABILITY", launch.capability);
  claude_no_own_traffic(*command);
  command->args = claude_arguments(launch, files);
  command->cwd = launch.cwd;
  return command;
}

}  // namespace

void claude_no_own_traffic(Command& command) {
  command_set_env(command, "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  command_set_env(command, "DISABLE_AUTOUPDATER", "1");
}

std::string_view claude_native_tools() { return kNativeTools; }

// Only builds the names: turn "t1" gives "t1-mcp.json", "t1-settings.json" and "t1-bash-env.sh" in
// the private run folder. The turn id keeps turns apart, so two launches with the same id would
// share, and delete, each other's files.
ClaudeTurnFiles claude_turn_files(std::string_view turn_id) {
  std::string run = private_run_dir();
  std::string id(turn_id);
  return {path_join(run, id + "-mcp.json"), path_join(run, id + "-settings.json"), path_join(run, id + "-bash-env.sh")};
}

// The result is a shell command line, so both variable parts are quoted; a binary path with a
// space in it stays one word.
std::string hook_command_line(std::string_view turn_id) {
  return single_quoted(current_binary_path()) + " hook --turn " + single_quoted(turn_id);
}

Result<Json> claude_mcp_config_json(const TurnLaunch& launch) {
  std::string data = data_dir();
  // JSON text must be UTF-8, so such a path is refused here rather than altered, as a changed path
  // would send the server to another folder.
  if (!is_valid_utf8(data)) return fail(invalid_error("path contains invalid UTF-8 characters"));
  // The server receives the capability through its own env entry and so does not depend on the
  // model's shell, where that variable is unset. It also means that the written file contains the
  // capability.
  Json server = {{"args", mcp_server_argv(launch)},
                 {"command", current_binary_path()},
                 {"env", {{"QUORVANE_CAPABILITY", launch.capability}, {"QUORVANE_HOME", data}}},
                 {"type", "stdio"}};
  return Json{{"mcpServers", {{"quorvane", std::move(server)}}}};
}

// The unset lines come first, so the exports below hold even if one of their names is among the
// scrubbed ones. Values are quoted because the text is run by a shell.
std::string claude_shell_env_text(std::string_view home, std::string_view tmpdir) {
  std::string text;
  for (const auto& name : scrubbed_variable_names()) text += "unset " + single_quoted(name) + "\n";
  text += "unset QUORVANE_CAPABILITY QUORVANE_HOME\n";
  text += "export HOME=" + single_quoted(home) + "\n";
  text += "export TMPDIR=" + single_quoted(tmpdir) + "\n";
  // The CLI's sandbox hides dotfiles such as .gitconfig in the working folder, which is HOME here, and git
  // refuses to run when it cannot read its global configuration.
  text += "export GIT_CONFIG_GLOBAL=" + single_quoted(path_join(tmpdir, "gitconfig")) + "\n";
  return text;
}

// A confined turn gets a fixed tool list and only the MCP servers of the given file, and does not
// persist its session; a full-machine turn goes without those limits. Model and effort flags are
// left out when empty, so that no flag is passed with an empty value.
std::vector<std::string> claude_arguments(const TurnLaunch& launch, const ClaudeTurnFiles& files) {
  bool workspace = !launch.full_machine;
  std::vector<std::string> a = {"--settings", files.settings};
  if (workspace) {
    a.insert(a.end(), {"--setting-sources", "", "--disable-slash-commands", "--tools", kNativeTools});
    // With an economy root of "/e" this adds "/e/shared", which lies outside the agent's working
    // folder; "system" launches go without it.
    if (launch.role != "system") a.insert(a.end(), {"--add-dir", path_join(launch_economy_root(launch), "shared")});
  }
  a.insert(a.end(), {"-p", "--output-format", "stream-json", "--verbose", "--mcp-config", files.mcp_config});
  if (workspace) a.insert(a.end(), {"--strict-mcp-config", "--no-session-persistence"});
  if (!launch.model.empty()) a.insert(a.end(), {"--model", launch.model});
  if (!launch.effort.empty()) a.insert(a.end(), {"--effort", launch.effort});
  // The mode must directly follow this flag, so each branch below pushes its value first.
  a.push_back("--permission-mode");
  if (workspace)
    a.insert(a.end(), {"acceptEdits", "--allowedTools", std::string(kNativeTools) + ",mcp__quorvane"});
  else
    a.push_back("bypassPermissions");
  // Applies in both modes. In a confined turn the two web tools are also in the allowed list
  // above, and the CLI lets a denial win over an allowance.
  if (!launch.network) a.insert(a.end(), {"--disallowedTools", "WebFetch,WebSearch"});
  a.insert(a.end(), {"--append-system-prompt", launch.system_prompt});
  return a;
}

Result<SandboxPolicy> claude_sandbox_policy(const TurnLaunch& launch, const ClaudeTurnFiles& files,
                                            const Command& command) {
  // Stays empty for a full-machine turn, so the policy gets no list of writable places; a confined
  // turn passes the list worked out from the launch and from the state places of this command.
  std::optional<std::vector<std::string>> writable;
  if (!launch.full_machine) {
    auto places = native_writable_places(launch, native_state_places(RuntimeAdapter::claude, command));
    if (!places) return fail(places.error());
    writable = std::move(*places);
  }
  return private_state_sandbox_policy(launch_economy_root(launch), launch_job_artifacts(launch),
                                      {{files.mcp_config, false}, {files.settings, false}, {files.shell_env, false}},
                                      {}, writable);
}

// Checks come first, then the files, the sandbox and the child. Failures before the child starts
// are returned as an outcome with the error's message.
RuntimeOutcome launch_claude_turn(Store& store, const TurnLaunch& launch, const ProgressSink& sink,
                                  const std::string& executable) {
  // Checked before any file is written, and only for confined turns, the ones that rely on the
  // CLI's own sandbox inside the outer one.
  if (!launch.full_machine) {
    if (auto nested = check_nested_sandbox_support(); !nested) return failed_outcome(nested.error());
    if (auto version = check_runtime_version(executable, kMinimumClaudeVersion); !version)
      return failed_outcome(version.error());
  }

  ClaudeTurnFiles files = claude_turn_files(launch.turn_id);
  // Must stand before the build, so that files from a half-finished build are removed too, and
  // lives until the function returns, which is after the child has ended.
  TurnFilesGuard guard(files);
  auto command = build_claude_command(launch, files, executable);
  if (!command) return failed_outcome(command.error());
  // Required in full-machine mode as well, since the command is wrapped by the outer sandbox in
  // both modes.
  if (::access(kBwrapProgram, X_OK) != 0)
    return failed_outcome({"runtime_isolation_unavailable",
                           "Claude Code runs only inside the sandbox that hides Quorvane's private state, and " +
                               std::string(kBwrapProgram) + " is not available"});
  auto policy = claude_sandbox_policy(launch, files, *command);
  if (!policy) return failed_outcome(policy.error());

  std::optional<std::string> placeholders;
  if (!launch.full_machine) {
    auto recorded = record_absent_placeholders(launch.turn_id, launch.cwd, claude_placeholders());
    if (!recorded) return failed_outcome(recorded.error());
    placeholders = std::move(*recorded);
  }
  auto confined = sandbox_command(*policy, *command);
  if (!confined) {
    // The child never ran, but the record exists already and would otherwise be left behind.
    if (placeholders) remove_recorded_placeholders(*placeholders);
    return failed_outcome(confined.error());
  }
  RuntimeOutcome outcome = execute_runtime_child(std::move(*confined), launch, sink, std::nullopt,
                                                 handle_claude_event, ChildAdmission::turn(store));
  if (placeholders) remove_recorded_placeholders(*placeholders);
  // Covers a child that ended with no result event and no error of its own; an error already set
  // is kept, being more exact.
  if (!outcome.ok && outcome.final_output.empty() && !outcome.error) outcome.error = "Claude Code ended without a result";
  return outcome;
}

}  // namespace quorvane
