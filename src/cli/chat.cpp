#include "cli/chat.h"

namespace quorvane {

Result<void> run_chat(const std::optional<std::string>&) {
  return fail("daemon_unreachable", "The interactive chat needs the Quorvane daemon, which this build does not include yet.");
}

}  // namespace quorvane
