#pragma once
// Interim stand-ins for core services that other modules are about to provide; removed once they land.

#include <optional>
#include <string>
#include <string_view>

#include "db/conn.h"
#include "jobs/job_checks.h"

namespace quorvane {

class Store;

std::optional<Json> get_setting(Conn& c, std::string_view key);
std::optional<Json> read_setting(Store& store, std::string_view key);
Result<std::string> resolve_economy(Conn& c, const std::optional<std::string>& economy);
std::string economy_dir(std::string_view economy_id);
Result<void> upsert_edge(Conn& c, std::string_view economy_id, std::string_view from_kind, std::string_view from_id,
                         std::string_view rel, std::string_view to_kind, std::string_view to_id);

}  // namespace quorvane

namespace quorvane {

// Native file tools are refused until the path checks land; other tools pass.
Result<void> check_native_tool_use(const std::string& tool_name, const Json& tool_input,
                                   const std::optional<std::string>& cwd, const std::string& economy_folder,
                                   const std::optional<Json>& job_binding);

}  // namespace quorvane
