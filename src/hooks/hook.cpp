/*
 * Answers every hook call with a not_configured error, ignoring the turn.
 */
#include "hooks/hook.h"

namespace quorvane {

Result<void> run_hook_command(const std::optional<std::string>&) {
  return fail("not_configured", "This build does not include the tool hook yet.");
}

}  // namespace quorvane
