#pragma once
// The change feed: events are appended only here, inside the caller's write transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/conn.h"

namespace quorvane {

struct EventFilter {
  std::optional<std::string> economy_id;
  int64_t after = 0;
  int64_t limit = 1000;  // 0..999 as given; anything else reads as 1000
  std::vector<std::string> kinds;
  std::optional<std::string> agent_id;
};

// Appends one event and returns its seq.
Result<int64_t> emit_event(Conn& c, const std::optional<std::string>& economy_id, std::string_view kind,
                           const std::optional<std::string>& agent_id, const std::optional<std::string>& subject,
                           const Json& data);
// Matching events in increasing seq, at most 1000.
Result<std::vector<Json>> query_events(Conn& c, const EventFilter& filter);

}  // namespace quorvane
