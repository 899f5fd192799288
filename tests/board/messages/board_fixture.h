#pragma once
// The API fixture's economy with helpers to add named agents, let them call in a running turn and
// read what a post left behind.

#include <string>

#include "support/api_fixture.h"

namespace quorvane::testing {

class BoardFixture : public ApiFixture {
 protected:
  struct AgentSpec {
    std::string id;
    std::string name;
    std::string role = "worker";
    std::string status = "idle";
    std::string economy = "eco_a";
    std::optional<std::string> job = std::nullopt;
    std::optional<std::string> goal = std::nullopt;
    std::string area = "";
  };

  void agent(const AgentSpec& a) {
    sql("INSERT INTO agents(id,economy_id,name,role,status,workspace,created_at,job_id,goal_id,area) "
        "VALUES(?1,?2,?3,?4,?5,'',1,?6,?7,?8)",
        {a.id, a.economy, a.name, a.role, a.status, a.job, a.goal, a.area});
  }

  // The agent's context in a running turn of its own (made on first use).
  RequestContext as(const std::string& agent_id) {
    Json row = rows("SELECT economy_id, role FROM agents WHERE id=?1", {agent_id});
    EXPECT_EQ(row.size(), 1u) << agent_id;
    std::string turn = "turn_" + agent_id;
    if (rows("SELECT 1 FROM turns WHERE id=?1", {turn}).empty())
      add_turn(turn, agent_id, row[0]["economy_id"], row[0]["role"], "running", "cap-" + agent_id);
    return RequestContext::for_agent({agent_id, turn, row[0]["economy_id"], row[0]["role"]});
  }

  // Agents post through their tool, the owner through the method.
  Json post(const RequestContext& ctx, Json params) {
    return call_ok(ctx, ctx.is_owner() ? "board.post" : "quorvane_messages_post", params);
  }

  // reason by agent for the message's inbox rows.
  Json inbox_of(const Json& posted) {
    Json out = Json::object();
    for (const Json& row : rows("SELECT agent_id, reason FROM inbox WHERE message_id=?1",
                                {posted["message_id"].get<std::string>()}))
      out[row["agent_id"].get<std::string>()] = row["reason"];
    return out;
  }

  Json wanting_turns() {
    Json out = Json::array();
    for (const Json& row : rows("SELECT id FROM agents WHERE wants_turn=1 ORDER BY id")) out.push_back(row["id"]);
    return out;
  }
};

}  // namespace quorvane::testing
