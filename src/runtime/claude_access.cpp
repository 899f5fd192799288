/*
 * Turns a launch and its paths into what confinement needs: permission rule texts, the economy
 * root, the artifact folder and read grants. The functions keep no state; only the grant function
 * changes anything, namely the map it is given.
 */
#include "runtime/claude_access.h"

#include <optional>

#include "platform/paths.h"
#include "runtime/launch.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// The parent folder, or none for the root, an empty path and a lone relative name's parent "".
std::optional<std::string> parent_of(const std::string& path) {
  if (path.empty() || path_equal(path, "/")) return std::nullopt;
  return path_parent(path);
}

}  // namespace

std::string claude_path_rule(std::string_view tool, std::string_view path, std::string_view suffix) {
  std::string rule(tool);
  rule += "(/";
  rule += utf8_lossy(path);
  rule += suffix;
  rule += ")";
  return rule;
}

std::optional<std::string> launch_job_artifacts(const TurnLaunch& launch) {
  if (!launch.job_binding) return std::nullopt;
  return launch.job_binding->artifact_workspace;
}

std::string launch_economy_root(const TurnLaunch& launch) {
  if (launch.job_binding) return launch.job_binding->economy_root;
  if (launch.role == "system") return launch.cwd;
  // Without a binding, a cwd of "/e/agents/bob" has the parent "/e/agents" and so gives the root
  // "/e".
  auto parent = parent_of(launch.cwd);
  if (!parent) return launch.cwd;
  auto grandparent = parent_of(*parent);
  if (!grandparent) return launch.cwd;
  return *grandparent;
}

// Walks from the path upwards and stops at the first listed entry. With "/w" as "write", a grant
// for "/w/a" adds nothing; if "/w/a" is listed as "read", a grant for "/w/a/b" is added.
void grant_read_access(std::map<std::string, std::string>& access, const std::string& path) {
  if (!access.empty()) {
    std::optional<std::string> current = path;
    while (current) {
      auto it = access.find(utf8_lossy(*current));
      if (it != access.end()) {
        if (it->second == "write") return;
        break;
      }
      current = parent_of(*current);
      if (current && current->empty()) current.reset();
    }
  }
  access[utf8_lossy(path)] = "read";
}

}  // namespace quorvane
