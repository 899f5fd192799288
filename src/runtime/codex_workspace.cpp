#include "runtime/codex_workspace.h"

#include <algorithm>
#include <filesystem>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/paths.h"
#include "process/sandbox_policy.h"
#include "runtime/claude_access.h"
#include "runtime/codex_command.h"
#include "runtime/native_inner_policy.h"
#include "runtime/selection.h"
#include "process/path_checks.h"
#include "util/files.h"

namespace quorvane {

void codex_shell_env_overrides(Command& command, const std::string& canonical_cwd, const std::string& tmp_dir) {
  command.args.insert(command.args.end(),
                      {"-c", "shell_environment_policy.inherit=\"none\"", "-c",
                       "shell_environment_policy.set={PATH=\"" + std::string(kConfinedShellPath) + "\",HOME=" +
                           json_quote(canonical_cwd) + ",TMPDIR=" + json_quote(tmp_dir) + "}"});
}

namespace {

// npm's platform package of the native Codex build for this machine and the target folder inside it.
struct CodexPlatform {
  const char* package;
  const char* target;
};

std::optional<CodexPlatform> codex_platform() {
  struct utsname machine{};
  if (::uname(&machine) != 0) return std::nullopt;
  std::string_view arch = machine.machine;
  if (arch == "x86_64") return CodexPlatform{"@openai/codex-linux-x64", "x86_64-unknown-linux-musl"};
  if (arch == "aarch64") return CodexPlatform{"@openai/codex-linux-arm64", "aarch64-unknown-linux-musl"};
  return std::nullopt;
}

bool is_elf_file(const std::string& path) {
  auto fd = open_regular_file(path);
  char head[4] = {};
  return fd && ::read(fd->get(), head, sizeof head) == 4 && std::string_view(head, 4) == "\x7f" "ELF";
}

}  // namespace

std::optional<std::string> codex_native_binary(const std::string& launcher) {
  if (is_elf_file(launcher)) return launcher;
  auto platform = codex_platform();
  if (!platform) return std::nullopt;
  // The launcher is <package>/bin/codex.js; it resolves the platform package the way Node resolves a
  // module from <package>, then falls back to the package's own vendor folder.
  std::string package = path_parent(path_parent(launcher));
  std::string relative = std::string("vendor/") + platform->target + "/bin/codex";
  std::vector<std::string> candidates;
  for (std::string dir = package; !dir.empty();) {
    if (std::filesystem::path(dir).filename() != "node_modules")
      candidates.push_back(path_join(path_join(path_join(dir, "node_modules"), platform->package), relative));
    std::string parent = path_parent(dir);
    if (parent == dir) break;
    dir = parent;
  }
  candidates.push_back(path_join(package, relative));
  for (const auto& candidate : candidates)
    if (auto canonical = canonical_path(candidate); canonical && is_elf_file(*canonical)) return *canonical;
  return std::nullopt;
}

namespace {

// Codex's own checks of the folders it is given: the economy and working folders reached without
// redirection, and no writable root that opens private state. Returns the `.quorvane-tmp` folder.
Result<std::string> check_codex_folders(const TurnLaunch& launch) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  const bool system = launch.role == "system";
  const auto& binding = launch.job_binding;
  std::string economy_given = launch_economy_root(launch);
  auto economy = system ? canonical_path(economy_given) : check_economy_folder(economy_given);
  if (!economy) return fail(economy.error());
  auto cwd = (binding || system) ? canonical_path(launch.cwd) : check_economy_folder(launch.cwd);
  if (!cwd) return fail(cwd.error());
  std::string tmp = path_join(*cwd, ".quorvane-tmp");
  if (!binding && !system)
    if (auto checked = check_economy_folder(tmp); !checked) return fail(checked.error());
  if (path_equal(*economy, *data) || (!binding && !path_within(*cwd, *economy)))
    return fail(invalid_error("Native workspace must not expose the private Quorvane root"));
  std::optional<std::string> artifacts;
  if (binding) {
    auto canonical = canonical_path(binding->artifact_workspace);
    if (!canonical) return fail(canonical.error());
    artifacts = *canonical;
  }
  for (const auto& root : launch.roots) {
    auto folder = binding ? canonical_path(root) : check_economy_folder(root);
    if (!folder) return fail(folder.error());
    if (path_within(*folder, *data) && !path_within(*folder, *economy) &&
        !(artifacts && path_within(*folder, *artifacts)))
      return fail(invalid_error("Native writable folder must not expose private Quorvane state"));
  }
  return tmp;
}

}  // namespace

PermissionMap codex_permission_map(const NativeInnerPolicy& policy, bool full_machine) {
  PermissionMap map;
  map[":root"] = full_machine ? "write" : "deny";
  map[":minimal"] = "read";
  map[":tmpdir"] = "deny";
  map[":slash_tmp"] = "deny";
  map[policy.data] = "deny";
  map[policy.economy] = "read";
  map[policy.cwd] = policy.cwd_writable ? "write" : "read";
  for (const auto& path : policy.writable) map[path] = "write";
  for (const auto& path : policy.readable) grant_read_access(map, path);
  return map;
}

Result<std::string> prepare_native_workspace(Command& command, const TurnLaunch& launch) {
  if (auto made = ensure_codex_home(command); !made) return fail(made.error());
  auto tmp = check_codex_folders(launch);
  if (!tmp) return fail(tmp.error());
  auto policy = native_inner_policy(launch);
  if (!policy) return fail(policy.error());
  std::error_code ec;
  std::filesystem::create_directories(*tmp, ec);
  if (ec) return fail(error_from_io(ec.value(), *tmp));

  PermissionMap map = codex_permission_map(*policy, launch.full_machine);
  for (const auto& image : policy->images) {
    auto canonical = canonical_path(image);
    if (!canonical) return fail(canonical.error());
    grant_read_access(map, *canonical);
  }
  // Where Codex lies and keeps its state: its shell's helper is a link in the state's `tmp` folder to the
  // native binary, and its sandbox hides all beneath a denied folder, grants inside it included.
  std::vector<std::string> own_places;
  if (auto codex = find_codex_binary()) {
    grant_read_access(map, *codex);
    own_places.push_back(canonical_path(*codex).value_or(*codex));
    // Codex's shell starts through a helper that is the native binary itself.
    if (auto native = codex_native_binary(*codex)) {
      grant_read_access(map, path_parent(*native));
      own_places.push_back(*native);
    }
  }
  if (auto state = canonical_path(codex_config_dir(command))) own_places.push_back(*state);
  // The outer layer's /tmp is the launch's own, holding only what it binds back: where Codex lies there,
  // the shell may read it rather than lose its helper.
  if (auto slash_tmp = canonical_path("/tmp"))
    if (std::any_of(own_places.begin(), own_places.end(), [&](const std::string& p) { return path_within(p, *slash_tmp); }))
      map[":slash_tmp"] = "read";
  grant_read_access(map, "/Library/Preferences/com.apple.dt.Xcode.plist");
  grant_read_access(map, "/private/var/db/xcode_select_link");

  command.args.insert(command.args.end(),
                      {"--strict-config", "--ignore-rules", "-c", "default_permissions=\"quorvane\""});
  if (auto added = add_codex_permissions(command, std::move(map), launch); !added) return fail(added.error());
  codex_shell_env_overrides(command, policy->cwd, *tmp);
  std::string own_tmp = path_join(private_run_dir(), launch.turn_id + "-codex-tmp");
  if (auto made = create_private_dir(own_tmp); !made) return fail(made.error());
  command_set_env(command, "TMPDIR", own_tmp);
  return own_tmp;
}

}  // namespace quorvane
