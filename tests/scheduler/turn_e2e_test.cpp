/*
 * Takes one turn from the user's message to the stored reply, with a shell script as the agent's
 * runtime. The script is installed and the agent switched to it before the message is sent; once
 * the turn has completed, the outcome is read back from the turns, chat, agents and events tables.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "turn_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using TurnEndToEndTest = testing::TurnFixture;

// The scheduler thread dispatches the user's message to a script harness, whose answer lands in the
// conversation the message came from.
TEST_F(TurnEndToEndTest, AMessageToAScriptHarnessIsAnsweredInItsConversation) {
  std::string workspace = economy_dir(economy) + "/agents/" + harness;
  // The command set below uses a relative path, so the script has to lie in the agent's workspace.
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/script_agent.sh", workspace + "/script_agent.sh");
  sql("UPDATE agents SET runtime='script', script='sh ./script_agent.sh' WHERE id=?1", {harness});
  std::string turn_id = message_harness("Plan the launch.");
  schedule_until_completed(turn_id);

  Json turn = row("SELECT status,runtime,final_output,capability,progress FROM turns WHERE id=?1", {turn_id});
  std::string reply = "Hello from the script harness (turn " + turn_id + ")";
  EXPECT_EQ(turn["runtime"], "script");
  EXPECT_EQ(turn["final_output"], reply);
  EXPECT_EQ(turn["capability"], "");
  EXPECT_TRUE(turn["progress"].get<std::string>().starts_with("working on ")) << turn["progress"];
  // Leaving out the user's own rows means that a second reply or a stray update would break the
  // count of one.
  auto answers = rows("SELECT role,body,data FROM chat WHERE conversation_id=?1 AND role<>'user'", {conversation});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["role"], "assistant");
  EXPECT_EQ(answers[0]["body"], reply);
  EXPECT_EQ(answers[0]["data"]["turn_id"], turn_id);
  Json agent = row("SELECT status,turns FROM agents WHERE id=?1", {harness});
  EXPECT_EQ(agent["status"], "idle");
  EXPECT_EQ(agent["turns"], 1);
  EXPECT_EQ(events({"turn.completed"}).size(), 1u);
}

}  // namespace
}  // namespace quorvane
