#pragma once
// A running turn's own words for the user: public notes (events) and harness summaries (chat
// messages). Each runs inside the caller's write transaction.

#include <cstddef>
#include <string>

#include "util/error.h"

namespace quorvane {

class Conn;

// A public note keeps this much of its text, a finished turn this much of its final output; longer
// text is cut at a character start and ends in "…".
inline constexpr size_t kPublicMessageMaxBytes = size_t{64} << 10;
inline constexpr size_t kFinalOutputMaxBytes = size_t{1} << 20;

// Emits "turn.public_message" for a running worker or harness turn; false when nothing was recorded.
// `bytes` and `sha256` describe the whole text, `text` holds its first kPublicMessageMaxBytes.
Result<bool> emit_public_turn_message(Conn& c, const std::string& economy_id, const std::string& agent_id,
                                      const std::string& turn_id, const std::string& role, const std::string& text);
// Posts the trimmed text as a summary of a running harness turn, throttled per turn; false when not posted.
Result<bool> post_harness_summary(Conn& c, const std::string& turn_id, const std::string& text);
// Whether this turn already posted the (trimmed) text as a summary.
Result<bool> summary_already_posted(Conn& c, const std::string& turn_id, const std::string& text);

}  // namespace quorvane
