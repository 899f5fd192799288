/*
 * Answers false to each call without using its arguments: no message or summary is posted, and no
 * summary is reported as already posted.
 */
#include "progress/turn_notes.h"

namespace quorvane {

Result<bool> emit_public_turn_message(Conn&, const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&) {
  return false;
}

Result<bool> post_harness_summary(Conn&, const std::string&, const std::string&) { return false; }

Result<bool> summary_already_posted(Conn&, const std::string&, const std::string&) { return false; }

}  // namespace quorvane
