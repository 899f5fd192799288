#pragma once
// Path rules that the native runtimes' confinement shares: Claude Code permission rules, the economy
// folder a launch works in, and read grants in a Codex path-to-access map.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct TurnLaunch;

// "<tool>(/<path><suffix>)"; for an absolute path the rule starts with the tool, "(" and two slashes.
std::string claude_path_rule(std::string_view tool, std::string_view path, std::string_view suffix);
// The binding's economy root, the cwd of a "system" launch, else two levels above the cwd (the cwd
// itself when it has fewer than two parent levels).
std::string launch_economy_root(const TurnLaunch& launch);
// The artifact folder of the launch's job, none without one.
std::optional<std::string> launch_job_artifacts(const TurnLaunch& launch);
// Gives the path "read" unless its nearest listed ancestor (or itself) already has "write".
void grant_read_access(std::map<std::string, std::string>& access, const std::string& path);

}  // namespace quorvane
