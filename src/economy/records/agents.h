#pragma once
// Agents of an economy: creation with folder, runtime pins, job and endowment; reads; statuses.

#include <optional>
#include <string>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

// What to create; spawn_agent may fill in the runtime pins of the agent's job.
struct AgentSpec {
  std::string name{};
  std::string role{};  // empty means "worker"
  std::string area{};
  std::string direction{};
  std::string runtime{};
  std::string model{};
  std::string effort{};
  std::string script{};
  std::string created_reason{};
  std::optional<std::string> job_id{};
  std::optional<std::string> goal_id{};
  std::optional<std::string> parent_id{};
  std::optional<std::string> next_prompt{};  // a new agent wants a turn exactly when it has one
  std::optional<double> endowment{};         // workers only; the policy's worker endowment when absent
};

// Creates the agent inside the caller's write transaction; a name another agent of the economy holds
// is "invalid". Result {id, workspace, role}.
Result<Json> spawn_agent(Conn& c, std::string_view economy_id, AgentSpec spec);
// "invalid" when an agent of the economy other than `except_id`, retired or not, holds the name.
Result<void> check_agent_name_free(Conn& c, std::string_view economy_id, std::string_view name,
                                   std::string_view except_id = {});
// The agent row plus `balance`, by id or by name. With an economy, only that economy's agents
// match; an id match wins over a name match. A name that two agents of one economy share is
// "invalid", naming their ids.
Result<Json> load_agent(Conn& c, std::string_view id_or_name,
                        const std::optional<std::string>& economy_id = std::nullopt);
// Changing the status emits "agent.status"; setting the current status only rewrites the wait reason.
Result<void> set_agent_status(Conn& c, std::string_view agent_id, std::string_view status,
                              std::string_view wait_reason);
// The economy's oldest agent of the role that belongs to no job.
Result<std::string> agent_id_by_role(Conn& c, std::string_view economy_id, std::string_view role);

}  // namespace quorvane
