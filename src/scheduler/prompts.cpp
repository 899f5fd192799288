/*
 * Answers both prompt requests with a "not_configured" error, so callers receive a failure and
 * never an empty prompt.
 */
#include "scheduler/prompts.h"

namespace quorvane {

Result<std::string> build_worker_prompt(Conn&, const Json&, const Json&) {
  return fail("not_configured", "Worker prompts are not available in this build yet.");
}

Result<std::string> build_harness_prompt(Conn&, const Json&) {
  return fail("not_configured", "Harness prompts are not available in this build yet.");
}

}  // namespace quorvane
