/*
 * Prints a diagnosis of the installation in one pass, going from what this process can find out
 * alone to what only the daemon knows. The local part covers the version, folders, model runtimes,
 * cgroup support and places still lent to the sandboxes. After it comes the connection to the
 * daemon and, over that, one status call for economies, disk room and findings. A daemon that
 * cannot be reached ends the report early but successfully, because that too is a diagnosis.
 */
#include "cli/commands/doctor.h"

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/client/connection.h"
#include "cli/client/daemon_process.h"
#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "cli/commands/setup_commands.h"
#include "platform/cgroup.h"
#include "platform/host_lend.h"
#include "runtime/selection.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/version.h"

namespace quorvane {

namespace {

// A string member's text, else `otherwise`.
std::string text_or(const Json& value, std::string_view key, std::string_view otherwise) {
  // Only the member's text is escaped for the terminal; `otherwise` is returned as given, which
  // suits the literals the callers here pass.
  auto text = member_text(value, key);
  return text ? terminal_safe(*text) : std::string(otherwise);
}

}  // namespace

std::string run_bounds_advice(bool unified) {
  if (unified)
    return "  To bound them as this account, start the daemon in a cgroup delegated to you: systemd-run --user -p "
           "Delegate=yes --unit=quorvane quorvane serve";
  // In the v1 hierarchy pids and memory are separate controllers, so both have to be named when
  // the group is made and again when the daemon is started in it.
  return "  To bound them as this account, have root make you a pids and memory cgroup you own (sudo cgcreate -a "
         "\"$USER\" -t \"$USER\" -g pids,memory:quorvane), then start the daemon in it: cgexec -g "
         "pids,memory:quorvane quorvane serve";
}

Result<void> run_doctor() {
  print_text("Quorvane " + std::string(kVersion) + "\n");
  print_text("Data folder: " + terminal_safe(data_dir()) + "\n");
  if (auto old = old_data_dir_in_use()) {
    std::string standard = standard_data_dir();
    // The parent folder is created first because mv fails when the target's parent does not exist.
    // The paths are shell-quoted so that the printed commands can be pasted even when a path has
    // spaces.
    std::string parent = std::filesystem::path(standard).parent_path().string();
    print_text(terminal_safe("  That is where earlier releases kept it, and it stays in use until it moves to " + standard +
                             ": run `quorvane daemon stop`, then `mkdir -p " + shell_quote(parent) + " && mv " +
                             shell_quote(*old) + " " + shell_quote(standard) + "`.") +
               "\n");
  }
  print_text("Binary: " + terminal_safe(own_executable_path().value_or("")) + "\n");
  Json runtimes = runtime_status_json();
  const Json& codex = json_member(runtimes, "codex");
  // Only a string path counts as found. The sign-in state is printed as its raw JSON value and is
  // left out when there is no path.
  print_text("Codex CLI: " +
             (json_member(codex, "path").is_string()
                  ? text_or(codex, "path", "") + " (signed in: " + to_json_text(json_member(codex, "signed_in")) + ")"
                  : std::string("not found")) +
             "\n");
  print_text("Claude Code: " + text_or(json_member(runtimes, "claude"), "path", "not found") + "\n");
  print_text("Runtime used for agents: " +
             text_or(runtimes, "auto_choice",
                     "none — install Codex (`npm i -g @openai/codex`, `codex login`) or Claude Code") +
             "\n");
  CgroupSupport bounds = probe_run_cgroup_support();
  // An empty version is the sign that runs cannot be bounded; `reason` then says why.
  print_text(bounds.version.empty()
                 ? "Run bounds: none, so tool runs, job commands and script turns run unbounded (" +
                       terminal_safe(bounds.reason) + ")\n"
                 : "Run bounds: cgroup " + bounds.version +
                       ", holding each tool run, job command and script turn to its processes and memory\n");
  // The advice is for ordinary accounts, so root does not get it. The file cgroup.controllers
  // stands at the top of /sys/fs/cgroup only where the unified hierarchy is mounted there, which
  // is what picks between the two texts.
  if (bounds.version.empty() && ::geteuid() != 0)
    print_text(run_bounds_advice(std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers")) + "\n");

  // A place lent to the sandboxes' id stays recorded until a walk of it finds nothing of the id's.
  for (const auto& place : recorded_host_lends())
    print_text("Lent to the sandboxes' id, not yet given back: " + terminal_safe(place) +
               " (a running program holds it, or the next daemon start takes it back)\n");

  auto connection = connect_daemon("cli");
  if (!connection) {
    print_text("Daemon: " + terminal_safe(connection.error().message) + "\n");
    return {};
  }
  print_text("Daemon: running on port " + std::to_string(connection->port) + " — " +
             display_address_with_hint(connection->port) + "\n");
  auto status = daemon_call(*connection, "status", Json::object());
  // Unlike a failed connection, a status call that fails on an open connection makes the whole
  // command fail, after the lines above have been printed.
  if (!status) return fail(status.error());
  const Json& economies = json_member(*status, "economies");
  print_text("Economies: " + std::to_string(economies.is_array() ? economies.size() : 0) +
             " · running turns: " + to_json_text(json_member(*status, "running_turns")) + "\n");
  const Json& disk = json_member(*status, "disk");
  // Holds for the boolean true alone; an absent member or one of another type counts as enough
  // room.
  if (json_member(disk, "low") == Json(true))
    print_text("Agents: " + text_or(disk, "reason", "waiting for disk room") + "; they start again once there is room\n");
  const Json& findings = json_member(*status, "findings");
  if (findings.is_array())
    for (const Json& finding : findings) print_text("Found at start: " + text_or(finding, "message", "") + "\n");
  return {};
}

}  // namespace quorvane
