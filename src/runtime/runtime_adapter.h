#pragma once
// The four ways model work runs, plus the answer when none can be found; numbers are fixed.

#include <array>
#include <cstdint>
#include <string_view>

namespace quorvane {

enum class RuntimeAdapter : uint8_t { codex = 0, claude = 1, script = 2, heuristic = 3, unavailable = 4 };

// The names a runtime may be set to, "auto" choosing among the installed ones.
inline constexpr std::array<std::string_view, 5> kRuntimeNames = {"auto", "codex", "claude", "script", "heuristic"};
// The refusal of any other name, the name in place of {}.
inline constexpr std::string_view kUnknownRuntimeText = "unknown runtime `{}` (auto, codex, claude, script, heuristic)";

}  // namespace quorvane
