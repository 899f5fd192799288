#pragma once
// Economies and their workspaces: creation with everything a new economy needs, the choice of
// the economy a call acts on, and the economy's folders.

#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

// Creates the workspace, economy, default policy, folders, Harness and Evaluator agents and the
// "Harness" conversation; selects the economy when none is selected yet.
// Result {id, workspace_id, conversation_id}.
Result<Json> create_economy(Conn& c, std::string_view name, std::string_view outcome);
// The given id or name (an id matches itself, a name the newest economy of that name), else the
// selected economy while it exists, else the most recently updated one.
Result<std::string> resolve_economy(Conn& c, const std::optional<std::string>& economy);
Result<Json> load_economy(Conn& c, std::string_view economy_id);
// <data folder>/economies/<id>; creates nothing.
std::string economy_dir(std::string_view economy_id);
// The economy's automatic reviews are stopped; a missing or unreadable flag reads as false.
bool system_reviews_stopped(Conn& c, std::string_view economy_id);
std::string system_reviews_stopped_key(std::string_view economy_id);
std::string economy_shared_dir(std::string_view economy_id);

}  // namespace quorvane
