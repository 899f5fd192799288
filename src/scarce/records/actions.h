#pragma once
// Scarce action records: the row of one agent's request to spend, contact the user or delete shared work,
// and the one guarded transition every change of its state goes through.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/conn.h"
#include "util/json_numbers.h"

namespace quorvane {

class Store;

using ScarceStates = std::span<const std::string_view>;

inline constexpr std::string_view kAuthorizableStates[] = {"decision_approved", "needs_authority", "authorized",
                                                           "not_configured"};
inline constexpr std::string_view kAnswerableStates[] = {"needs_authority", "not_configured", "intent"};
inline constexpr std::string_view kPreExecutionStates[] = {"intent",          "decision_pending", "decision_approved",
                                                           "needs_authority", "authorized",       "not_configured"};
inline constexpr std::string_view kSettlingStates[] = {"executing", "unknown"};

// The tool name under which the decision route judges an action of this kind.
std::string_view scarce_decision_tool(std::string_view kind);
// Spending and deleting need the user's dollar authority; contacting the user does not.
bool scarce_kind_needs_authority(std::string_view kind);

Result<std::optional<Json>> load_scarce_action(Store& store, const std::string& action_id);
Result<std::optional<Json>> find_scarce_action_by_request(Store& store, const std::string& request_id);
// The row on the caller's connection, or none.
Result<std::optional<Json>> read_scarce_action(Conn& c, const std::string& action_id);

// Moves the action to `to` when it is in one of `from`, stamping `result`, and announces the move with
// "scarce.state"; false (and nothing written) when the row is missing or in another state.
Result<bool> transition_scarce_action(Conn& c, const std::string& action_id, ScarceStates from, std::string_view to,
                                      std::string_view result);

AppError scarce_action_not_found(std::string_view action_id);
// The parsed frozen arguments of a row.
Json frozen_scarce_args(const Json& row);
// A row's number member as a float; 0 for anything else.
double scarce_number(const Json& row, std::string_view name);
// The agent's name, or its id when the name cannot be read.
std::string agent_display_name(Conn& c, const std::string& agent_id);

}  // namespace quorvane
