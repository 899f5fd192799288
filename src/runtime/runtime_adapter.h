#pragma once
// The four ways model work runs, plus the answer when none can be found; numbers are fixed.

#include <cstdint>

namespace quorvane {

enum class RuntimeAdapter : uint8_t { codex = 0, claude = 1, script = 2, heuristic = 3, unavailable = 4 };

}  // namespace quorvane
