/*
 * Builds one turn's settings document in one of two shapes. A full-machine launch returns early
 * with permissive settings and checks no folder. Any other launch has its folders checked first,
 * then its inner policy computed and rendered into permission, file and network sections, which
 * are joined with the hidden variables and the hook. A failure at any step is returned as an
 * error, so no partial document comes out.
 */
#include "runtime/claude_settings.h"

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/claude_access.h"
#include "runtime/claude_launch.h"
#include "runtime/native_inner_policy.h"
#include "runtime/run_dir.h"
#include "process/path_checks.h"
#include "util/files.h"
#include "util/utf8.h"

// POSIX leaves this declaration to the program. The array ends with a null pointer, which is what
// stops the loop in scrubbed_variable_names.
extern char** environ;

namespace quorvane {

namespace {

Json hooks_json(const std::string& turn_id) {
  Json command = {{"type", "command"}, {"command", hook_command_line(turn_id)}};
  return Json{{"PreToolUse", Json::array({Json{{"hooks", Json::array({command})}}})}};
}

// An empty coverage counts as "none", so a launch that leaves the field unset gets no hook in
// full-machine mode.
bool coverage_off(const std::string& coverage) { return coverage.empty() || coverage == "none"; }

Result<Json> path_list(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
    // nlohmann::json throws when it serialises a string that is not UTF-8, so such a path is
    // turned into an error result here.
    if (!is_valid_utf8(p)) return fail(invalid_error("path contains invalid UTF-8 characters"));
    out.push_back(p);
  }
  return out;
}

Json full_machine_settings(const TurnLaunch& launch) {
  Json settings = {
      {"permissions",
       {{"defaultMode", "bypassPermissions"}, {"deny", Json::array()}, {"blockReadsOutsideWorkingDirectories", false}}},
      {"sandbox", {{"enabled", false}}}};
  if (!coverage_off(launch.decision_coverage)) settings["hooks"] = hooks_json(launch.turn_id);
  return settings;
}

}  // namespace

bool is_kept_shell_variable(std::string_view name) {
  // Matching is exact and case-sensitive: LC_ALL is kept, LC_CTYPE is not.
  static constexpr std::array<std::string_view, 7> kKept = {"PATH", "HOME", "LANG", "TERM", "SHELL", "TMPDIR", "LC_ALL"};
  return std::find(kKept.begin(), kKept.end(), name) != kKept.end();
}

std::vector<std::string> scrubbed_variable_names() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The name ends at the first '=', so "A=b=c" gives "A"; without any '=' find returns npos and
    // substr keeps the whole entry.
    std::string name = utf8_lossy(entry.substr(0, entry.find('=')));
    if (!is_kept_shell_variable(name)) names.push_back(std::move(name));
  }
  return names;
}

namespace {

// Claude's own checks of the folders it is given: economy, working folder and roots reached without
// redirection and inside the economy (a job's working folder may lie anywhere); returns the shared folder.
Result<std::string> check_claude_folders(const TurnLaunch& launch) {
  auto economy = check_economy_folder(launch_economy_root(launch));
  if (!economy) return fail(economy.error());
  if (!launch.job_binding) {
    auto cwd = check_economy_folder(launch.cwd);
    if (!cwd) return fail(cwd.error());
    if (!path_within(*cwd, *economy)) return fail(invalid_error("Native workspace is outside its economy"));
    for (const auto& root : launch.roots) {
      auto checked = check_economy_folder(root);
      if (!checked) return fail(checked.error());
      if (!path_within(*checked, *economy)) return fail(invalid_error("Native writable folder is outside its economy"));
    }
  }
  return check_economy_folder(path_join(*economy, "shared"));
}

}  // namespace

Result<Json> claude_sandbox_settings(const NativeInnerPolicy& policy, const std::string& bash_env_file) {
  Json deny = Json::array();
  for (const auto& p : policy.hidden) {
    if (!policy.cwd_writable && path_within(policy.economy, p)) continue;
    deny.push_back(claude_path_rule("Read", p, ""));
    deny.push_back(claude_path_rule("Read", p, "/**"));
    deny.push_back(claude_path_rule("Edit", p, "/**"));
  }
  if (policy.cwd_writable) deny.push_back(claude_path_rule("Edit", policy.write_denied, "/**"));

  std::vector<std::string> read = {policy.economy, bash_env_file};
  // The repository is slotted in after the first readable path: readable {a, b, c} gives economy,
  // shell file, a, repository, b, c. The emptiness tests keep front() and begin() + 1 valid.
  if (!policy.readable.empty()) read.push_back(policy.readable.front());
  if (policy.repository) read.push_back(*policy.repository);
  if (!policy.readable.empty()) read.insert(read.end(), policy.readable.begin() + 1, policy.readable.end());
  std::vector<std::string> deny_write = policy.hidden;
  deny_write.push_back(policy.write_denied);

  auto deny_read_list = path_list({policy.data});
  auto read_list = path_list(read);
  auto write_list = path_list(policy.writable);
  auto deny_write_list = path_list(deny_write);
  // All four lists are tested before any is dereferenced below; the first with a bad path decides
  // the error.
  for (auto* list : {&deny_read_list, &read_list, &write_list, &deny_write_list})
    if (!*list) return fail(list->error());
  return Json{{"permissions", {{"deny", std::move(deny)}, {"blockReadsOutsideWorkingDirectories", true}}},
              {"filesystem",
               {{"denyRead", *deny_read_list},
                {"allowRead", *read_list},
                {"allowWrite", *write_list},
                {"denyWrite", *deny_write_list}}},
              {"network",
               {{"allowedDomains", policy.network ? Json::array({"*"}) : Json::array()},
                {"allowAllUnixSockets", false},
                {"allowLocalBinding", false}}}};
}

Result<Json> claude_settings_json(const TurnLaunch& launch) {
  if (launch.full_machine) return full_machine_settings(launch);
  auto shared = check_claude_folders(launch);
  // The returned path is not needed further on; the call is a gate that must pass before the
  // policy is computed.
  if (!shared) return fail(shared.error());
  auto policy = native_inner_policy(launch);
  if (!policy) return fail(policy.error());
  // This must spell the same path as ClaudeTurnFiles::shell_env, or the file the shell sources
  // would be missing from allowRead.
  auto rendered = claude_sandbox_settings(*policy, path_join(private_run_dir(), launch.turn_id + "-bash-env.sh"));
  if (!rendered) return fail(rendered.error());

  // The set drops duplicates, as when QUORVANE_HOME is already in the daemon's environment, and
  // sorts the names so the result does not depend on the order of environ.
  std::set<std::string> hidden;
  for (auto& name : scrubbed_variable_names()) hidden.insert(std::move(name));
  // These two are added by name because the daemon's own environment need not contain them.
  hidden.insert("QUORVANE_CAPABILITY");
  hidden.insert("QUORVANE_HOME");
  Json hidden_vars = Json::array();
  for (const auto& name : hidden) hidden_vars.push_back({{"mode", "deny"}, {"name", name}});

  Json settings = {
      {"permissions", std::move((*rendered)["permissions"])},
      {"sandbox",
       {{"enabled", true},
        {"failIfUnavailable", true},
        {"allowUnsandboxedCommands", false},
        {"excludedCommands", Json::array()},
        {"filesystem", std::move((*rendered)["filesystem"])},
        {"network", std::move((*rendered)["network"])},
        {"credentials", {{"envVars", std::move(hidden_vars)}}},
        {"enableWeakerNestedSandbox", true}}},
      {"hooks", hooks_json(launch.turn_id)}};
  return settings;
}

}  // namespace quorvane
