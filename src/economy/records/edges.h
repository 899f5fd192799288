#pragma once
// The weighted relation graph of an economy's records.

#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

// Records one observation: a new edge weighs 1, each repeat of (from id, relation, to id) adds 1
// and keeps the first recording's kinds, economy and time.
Result<void> upsert_edge(Conn& c, std::string_view economy_id, std::string_view from_kind, std::string_view from_id,
                         std::string_view rel, std::string_view to_kind, std::string_view to_id);
// Areas are recorded in Unicode lower case, so one area is one node however it is written.
std::string area_key(std::string_view area);

}  // namespace quorvane
