#include "runtime/claude_settings.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/claude_access.h"
#include "runtime/claude_launch.h"
#include "process/native_paths.h"
#include "runtime/run_dir.h"
#include "runtime/workspace_isolation.h"
#include "process/path_checks.h"
#include "util/files.h"
#include "util/params.h"
#include "util/utf8.h"

extern char** environ;

namespace quorvane {

namespace {

namespace fs = std::filesystem;

// Full paths of a folder's entries; an entry whose name cannot be read is skipped.
Result<std::vector<std::string>> folder_entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(path_join(folder, it->path().filename().string()));
  }
  if (ec) return fail(error_from_io(ec.value(), folder));
  return out;
}

std::vector<std::string> entries_or_none(const std::string& folder) {
  auto entries = folder_entries(folder);
  return entries ? std::move(*entries) : std::vector<std::string>{};
}

Json hooks_json(const std::string& turn_id) {
  Json command = {{"type", "command"}, {"command", hook_command_line(turn_id)}};
  return Json{{"PreToolUse", Json::array({Json{{"hooks", Json::array({command})}}})}};
}

bool coverage_off(const std::string& coverage) { return coverage.empty() || coverage == "none"; }

// The job's own folder stays visible; other jobs are hidden whole, or all but the artifacts folder
// that this turn's context files come from.
void apply_job_private_paths(std::vector<std::string>& paths, const TurnJobBinding& binding, const std::string& data) {
  std::string job_folder = path_parent(binding.artifact_workspace);
  if (auto canonical = canonical_path(job_folder)) job_folder = *canonical;
  std::erase_if(paths, [&](const std::string& p) { return path_within(job_folder, p); });
  for (const auto& other : entries_or_none(path_join(data, "jobs"))) {
    if (path_equal(other, job_folder)) continue;
    std::string artifacts = path_join(other, "artifacts");
    bool feeds_context = std::any_of(binding.files.begin(), binding.files.end(), [&](const Json& file) {
      auto canonical = param_str(file, "canonical_path");
      return canonical && path_within(*canonical, artifacts) && !path_equal(*canonical, artifacts);
    });
    if (!feeds_context) {
      paths.push_back(other);
      continue;
    }
    for (const auto& entry : entries_or_none(other))
      if (!path_equal(entry, artifacts)) paths.push_back(entry);
  }
}

Result<void> add_job_files(const TurnJobBinding& binding, std::vector<std::string>& read, std::vector<std::string>& write) {
  write.push_back(binding.cwd);
  write.push_back(binding.artifact_workspace);
  read.push_back(path_parent(binding.artifact_workspace));
  if (binding.repository) read.push_back(*binding.repository);
  for (const Json& file : binding.files) {
    if (param_str(file, "role") == "output") {
      auto path = required_param(file, "path");
      if (!path) return fail(path.error());
      auto checked = check_job_output_path(*path);
      if (!checked) return fail(checked.error());
      auto canonical = param_str(file, "canonical_path");
      if (canonical && !path_equal(*canonical, checked->output_path))
        return fail(invalid_error("A declared output no longer matches its canonical path"));
      if (!path_within(checked->output_path, binding.artifact_workspace)) {
        auto outside = ensure_outside_private_state(checked->output_path, binding.economy_root);
        if (!outside) return fail(outside.error());
      }
      write.push_back(checked->output_path);
    } else if (auto canonical = param_str(file, "canonical_path")) {
      read.push_back(*canonical);
    }
  }
  return {};
}

Result<Json> path_list(const std::vector<std::string>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) {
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
  static constexpr std::array<std::string_view, 7> kKept = {"PATH", "HOME", "LANG", "TERM", "SHELL", "TMPDIR", "LC_ALL"};
  return std::find(kKept.begin(), kKept.end(), name) != kKept.end();
}

std::vector<std::string> scrubbed_variable_names() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string name = utf8_lossy(entry.substr(0, entry.find('=')));
    if (!is_kept_shell_variable(name)) names.push_back(std::move(name));
  }
  return names;
}

Result<Json> claude_settings_json(const TurnLaunch& launch) {
  if (launch.full_machine) return full_machine_settings(launch);

  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  if (auto exposure = check_job_workspace_exposure(launch, *data); !exposure) return fail(exposure.error());

  auto economy = check_economy_folder(launch_economy_root(launch));
  if (!economy) return fail(economy.error());
  if (launch.job_binding) {
    if (auto cwd = canonical_path(launch.cwd); !cwd) return fail(cwd.error());
  } else {
    auto cwd = check_economy_folder(launch.cwd);
    if (!cwd) return fail(cwd.error());
    if (!path_within(*cwd, *economy)) return fail(invalid_error("Native workspace is outside its economy"));
    for (const auto& root : launch.roots) {
      auto checked = check_economy_folder(root);
      if (!checked) return fail(checked.error());
      if (!path_within(*checked, *economy)) return fail(invalid_error("Native writable folder is outside its economy"));
    }
  }
  if (path_equal(*economy, *data)) return fail(invalid_error("Native workspace must not expose the private Quorvane root"));

  std::vector<std::string> privates;
  for (auto name : private_data_entries()) privates.push_back(path_join(*data, name));
  auto top = folder_entries(*data);
  if (!top) return fail(top.error());
  std::string economies = path_join(*data, "economies");
  for (const auto& entry : *top)
    if (!path_equal(entry, economies)) privates.push_back(entry);
  for (const auto& entry : entries_or_none(economies))
    if (!path_equal(entry, *economy)) privates.push_back(entry);
  if (launch.job_binding) apply_job_private_paths(privates, *launch.job_binding, *data);
  std::sort(privates.begin(), privates.end(), [](const auto& a, const auto& b) { return path_less(a, b); });
  privates.erase(std::unique(privates.begin(), privates.end(), [](const auto& a, const auto& b) { return path_equal(a, b); }),
                 privates.end());

  bool system = launch.role == "system";
  Json deny = Json::array();
  for (const auto& p : privates) {
    if (system && path_within(*economy, p)) continue;
    deny.push_back(claude_path_rule("Read", p, ""));
    deny.push_back(claude_path_rule("Read", p, "/**"));
    deny.push_back(claude_path_rule("Edit", p, "/**"));
  }
  auto shared = check_economy_folder(path_join(*economy, "shared"));
  if (!shared) return fail(shared.error());
  if (!system) deny.push_back(claude_path_rule("Edit", *shared, "/**"));

  std::set<std::string> hidden;
  for (auto& name : scrubbed_variable_names()) hidden.insert(std::move(name));
  hidden.insert("QUORVANE_CAPABILITY");
  hidden.insert("QUORVANE_HOME");
  Json hidden_vars = Json::array();
  for (const auto& name : hidden) hidden_vars.push_back({{"mode", "deny"}, {"name", name}});

  std::vector<std::string> read = {*economy, path_join(private_run_dir(), launch.turn_id + "-bash-env.sh")};
  std::vector<std::string> write = launch.roots;
  if (launch.job_binding)
    if (auto added = add_job_files(*launch.job_binding, read, write); !added) return fail(added.error());
  std::vector<std::string> deny_write = privates;
  deny_write.push_back(*shared);

  auto deny_read_list = path_list({*data});
  auto read_list = path_list(read);
  auto write_list = path_list(write);
  auto deny_write_list = path_list(deny_write);
  for (auto* list : {&deny_read_list, &read_list, &write_list, &deny_write_list})
    if (!*list) return fail(list->error());

  Json settings = {
      {"permissions", {{"deny", std::move(deny)}, {"blockReadsOutsideWorkingDirectories", true}}},
      {"sandbox",
       {{"enabled", true},
        {"failIfUnavailable", true},
        {"allowUnsandboxedCommands", false},
        {"excludedCommands", Json::array()},
        {"filesystem",
         {{"denyRead", *deny_read_list},
          {"allowRead", *read_list},
          {"allowWrite", *write_list},
          {"denyWrite", *deny_write_list}}},
        {"network",
         {{"allowedDomains", launch.network ? Json::array({"*"}) : Json::array()},
          {"allowAllUnixSockets", false},
          {"allowLocalBinding", false}}},
        {"credentials", {{"envVars", std::move(hidden_vars)}}},
        {"enableWeakerNestedSandbox", true}}},
      {"hooks", hooks_json(launch.turn_id)}};
  return settings;
}

}  // namespace quorvane
