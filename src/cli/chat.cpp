/*
 * Every call fails with "not_configured" and points to the help command; the economy is ignored.
 */
#include "cli/chat.h"

namespace quorvane {

Result<void> run_chat(const std::optional<std::string>&) {
  return fail("not_configured", "The interactive chat is not available in this build yet. Run `quorvane help` for the commands.");
}

}  // namespace quorvane
