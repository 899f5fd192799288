#pragma once
// The four ways model work runs, plus the answer when none can be found; numbers are fixed.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

enum class RuntimeAdapter : uint8_t { codex = 0, claude = 1, script = 2, heuristic = 3, unavailable = 4 };

// The names a runtime may be set to, "auto" choosing among the installed ones.
inline constexpr std::array<std::string_view, 5> kRuntimeNames = {"auto", "codex", "claude", "script", "heuristic"};
// The refusal of any other name, the name in place of {}.
inline constexpr std::string_view kUnknownRuntimeText = "unknown runtime `{}` (auto, codex, claude, script, heuristic)";

// The reasoning efforts each native CLI takes, lowest first; the settings page offers the same lists.
inline constexpr std::array<std::string_view, 5> kCodexEfforts = {"minimal", "low", "medium", "high", "xhigh"};
inline constexpr std::array<std::string_view, 5> kClaudeEfforts = {"low", "medium", "high", "xhigh", "max"};

// Why `effort` is not one of the runtime's ("codex" or "claude"), naming the list; none when it is.
inline std::optional<std::string> effort_refusal(std::string_view runtime, std::string_view effort) {
  const auto& efforts = runtime == "claude" ? kClaudeEfforts : kCodexEfforts;
  std::string known;
  for (std::string_view name : efforts) {
    if (name == effort) return std::nullopt;
    known += (known.empty() ? "" : ", ") + std::string(name);
  }
  return "unknown effort `" + std::string(effort) + "` for " + std::string(runtime) + " (" + known + ")";
}

}  // namespace quorvane
