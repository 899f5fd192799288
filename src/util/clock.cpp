// The program's clock, alone in its file: a test program links a clock of its own in its place.

#include <chrono>

#include "util/ids.h"

namespace quorvane {

int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<int64_t>(ms);
}

}  // namespace quorvane
