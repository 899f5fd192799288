#pragma once
// Interim stand-ins for core services that other modules are about to provide; removed once they land.

#include <optional>
#include <string>
#include <string_view>

#include "db/conn.h"

namespace quorvane {

Result<std::string> resolve_economy(Conn& c, const std::optional<std::string>& economy);
std::string economy_dir(std::string_view economy_id);
Result<void> upsert_edge(Conn& c, std::string_view economy_id, std::string_view from_kind, std::string_view from_id,
                         std::string_view rel, std::string_view to_kind, std::string_view to_id);

}  // namespace quorvane
