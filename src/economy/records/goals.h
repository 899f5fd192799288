#pragma once
// Goals with their revision history, and the outcome reward paid when a goal is done.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

struct NewGoal {
  std::string title{};
  std::string description{};
  std::string kind{};  // task, milestone, infrastructure or ongoing; anything else is stored as task
  std::optional<double> reward{};  // the policy's default for the kind when absent
  std::optional<std::string> parent_id{};
  std::string created_by{};
  std::vector<std::string> areas{};
};

// Result {id, status, reward}.
Result<Json> create_goal(Conn& c, std::string_view economy_id, const NewGoal& goal);
// Applies `title`, `description`, `status`, `evidence`, `reward` and `credit_agents` from the
// changes as a new revision. Moving into "done" pays the reward split among the goal's workers,
// each at most once. Result {id, status, revision, rewarded}.
Result<Json> update_goal(Conn& c, std::string_view goal_id, const Json& changes, std::string_view changed_by);

}  // namespace quorvane
