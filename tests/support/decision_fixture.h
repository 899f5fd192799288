#pragma once
// An economy with a worker in a running turn, and the decision route decided in this process.

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scarce/decisions/decide.h"
#include "store/settings.h"
#include "support/env_guard.h"
#include "support/process_fixture.h"

namespace quorvane::testing {

// A command provider that escalates every call it is asked about.
inline constexpr const char* kEscalate = R"(echo '{"verdict":"escalate"}')";

class DecisionTest : public ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    for (const char* name : {"OPENAI_API_KEY", "PLUMTIDE_API_KEY", "QUORVANE_DECISIONS_OPENAI_URL",
                             "QUORVANE_DECISIONS_PLUMTIDE_URL"})
      env.unset(name);
    add_economy("eco_a");
    exec("UPDATE economies SET outcome='Parse the input files' WHERE id='eco_a'");
    exec("INSERT INTO goals(id,economy_id,title,description,created_by,created_at,updated_at,revision) "
         "VALUES('goal_1','eco_a','Parse','Write the parser','agt_h',0,0,2)");
    exec("INSERT INTO agents(id,economy_id,name,role,goal_id,workspace,created_at) "
         "VALUES('agt_1','eco_a','Parser','worker','goal_1','',0)");
    add_turn("turn_a", "eco_a", "running", "");
  }

  // Replaces the decision_route setting.
  void route(const Json& value) {
    auto r = store->write_transaction([&](Conn& c) { return set_setting(c, "decision_route", value); });
    ASSERT_TRUE(r) << r.error().text();
  }
  // A route that asks the command provider, with the given shell command.
  static Json command_route(const std::string& command, Json extra = Json::object()) {
    Json r = {{"coverage", "all"}, {"provider", "command"}, {"command", command}};
    r.update(extra);
    return r;
  }

  Result<DecisionOutcome> decide(const std::string& tool = "quorvane_balance", const Json& args = Json::object(),
                                 const std::optional<std::string>& turn = "turn_a",
                                 const Json& cost = Json{{"internal_charge", 0}, {"usd", 0}}) {
    return decide_invocation(*store, "eco_a", "agt_1", turn, tool, args, cost, nullptr);
  }
  // Every row of `decisions`, oldest first.
  std::vector<Json> decisions() { return rows("SELECT * FROM decisions ORDER BY created_at, rowid"); }

  EnvGuard env;
};

}  // namespace quorvane::testing
