#include "runtime/codex_workspace.h"

#include <filesystem>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/paths.h"
#include "process/sandbox_policy.h"
#include "runtime/claude_access.h"
#include "runtime/codex_command.h"
#include "runtime/selection.h"
#include "runtime/workspace_isolation.h"
#include "process/command_builders.h"
#include "process/path_checks.h"
#include "util/files.h"
#include "util/params.h"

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

Result<void> prepare_native_workspace(Command& command, const TurnLaunch& launch) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  if (auto exposed = check_job_workspace_exposure(launch, *data); !exposed) return fail(exposed.error());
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
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  if (ec) return fail(error_from_io(ec.value(), tmp));

  if (path_equal(*economy, *data) || (!binding && !path_within(*cwd, *economy)))
    return fail(invalid_error("Native workspace must not expose the private Quorvane root"));

  PermissionMap map;
  map[":root"] = launch.full_machine ? "write" : "deny";
  map[":minimal"] = "read";
  map[":tmpdir"] = "deny";
  map[":slash_tmp"] = "deny";
  map[*data] = "deny";
  map[*economy] = "read";
  map[*cwd] = system ? "read" : "write";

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
    map[*folder] = "write";
  }

  if (binding) {
    auto parent = canonical_path(path_parent(binding->artifact_workspace));
    if (!parent) return fail(parent.error());
    grant_read_access(map, *parent);
    if (!binding->cwd.empty()) {
      auto bound = canonical_path(binding->cwd);
      if (!bound) return fail(bound.error());
      grant_read_access(map, *bound);
    }
    map[*artifacts] = "write";
    for (const auto& file : binding->files) {
      if (is_output_entry(file)) {
        auto output = check_declared_job_output(file, *data, *artifacts, *economy);
        if (!output) return fail(output.error());
        map[*output] = "write";
      } else if (auto context = param_str(file, "canonical_path")) {
        grant_read_access(map, *context);
      }
    }
  }

  for (const auto& image : launch.images) {
    auto canonical = canonical_path(image);
    if (!canonical) return fail(canonical.error());
    grant_read_access(map, *canonical);
  }
  if (auto codex = find_codex_binary()) {
    grant_read_access(map, *codex);
    // Codex's shell starts through a helper that is the native binary itself.
    if (auto native = codex_native_binary(*codex)) grant_read_access(map, path_parent(*native));
  }
  grant_read_access(map, "/Library/Preferences/com.apple.dt.Xcode.plist");
  grant_read_access(map, "/private/var/db/xcode_select_link");

  command.args.insert(command.args.end(),
                      {"--strict-config", "--ignore-rules", "-c", "default_permissions=\"quorvane\""});
  if (auto added = add_codex_permissions(command, std::move(map), launch); !added) return fail(added.error());
  codex_shell_env_overrides(command, *cwd, tmp);
  return {};
}

}  // namespace quorvane
