/*
 * Runs the real scheduler loop in a thread against agents whose runtime is a shell script, and
 * watches the store until the expected state appears. The scripts are copied into the agents'
 * folders and the runtime is switched by SQL before a turn is queued, so no turn is dispatched
 * with another runtime. The first test lets the fixture start and stop the scheduler; the second
 * keeps its own, because it must queue work and release a waiting script while the loop runs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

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
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/script_agent.sh", workspace + "/script_agent.sh");
  sql("UPDATE agents SET runtime='script', script='sh ./script_agent.sh' WHERE id=?1", {harness});
  std::string turn_id = message_harness("Plan the launch.");
  schedule_until_completed(turn_id);

  Json turn = row("SELECT status,runtime,final_output,capability,progress FROM turns WHERE id=?1", {turn_id});
  // The turn id is part of the script's answer, so a match ties the text to this turn.
  std::string reply = "Hello from the script harness (turn " + turn_id + ")";
  EXPECT_EQ(turn["runtime"], "script");
  EXPECT_EQ(turn["final_output"], reply);
  // The capability given at the claim is gone once the turn has ended.
  EXPECT_EQ(turn["capability"], "");
  EXPECT_TRUE(turn["progress"].get<std::string>().starts_with("working on ")) << turn["progress"];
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

// A worker that goes idle while the harness runs (say, the harness checking that worker's claim) leaves
// its wake-up for the harness's next turn, which is queued as soon as the running one ends.
TEST_F(TurnEndToEndTest, AWakeUpForARunningHarnessQueuesItsNextTurn) {
  const std::string fixtures = QUORVANE_SOURCE_DIR "/tests/fixtures/";
  std::string harness_folder = economy_dir(economy) + "/agents/" + harness;
  std::string worker_folder = economy_dir(economy) + "/agents/" + worker;
  // copy_file does not create directories, so the worker's folder is made first.
  fs::create_directories(worker_folder);
  fs::copy_file(fixtures + "waiting_harness.sh", harness_folder + "/waiting_harness.sh");
  fs::copy_file(fixtures + "script_agent.sh", worker_folder + "/script_agent.sh");
  sql("UPDATE agents SET runtime='script', script='sh ./waiting_harness.sh' WHERE id=?1", {harness});
  sql("UPDATE agents SET runtime='script', script='sh ./script_agent.sh' WHERE id=?1", {worker});
  sql("INSERT INTO goals(id,economy_id,title,status,created_by,created_at,updated_at) "
      "VALUES('goal_1',?1,'Parse the input','open','user',1,1)",
      {economy});

  std::string first = message_harness("Check the worker's claim.");
  // The thread holds its own share of the store. Leaving the test, also through a failed
  // assertion, requests a stop and joins the thread before the fixture's members go.
  std::jthread scheduler([store = store](std::stop_token stop) { scheduler_loop(store, stop); });
  auto status = [&](const std::string& id) { return row("SELECT status FROM turns WHERE id=?1", {id})["status"]; };
  // The worker is queued only once the harness is running, so that it goes idle while the harness
  // is busy.
  ASSERT_TRUE(testing::eventually([&] { return status(first) == "running"; }, 60000)) << status(first);
  std::string work = queue(worker);
  ASSERT_TRUE(testing::eventually([&] { return status(work) == "completed"; }, 60000))
      << row("SELECT status,error FROM turns WHERE id=?1", {work});

  // The harness was not disturbed; the wake-up waits on it.
  EXPECT_EQ(status(first), "running");
  Json waiting = row("SELECT status,wants_turn,next_prompt FROM agents WHERE id=?1", {harness});
  EXPECT_EQ(waiting["status"], "running");
  EXPECT_EQ(waiting["wants_turn"], 1);
  EXPECT_TRUE(waiting["next_prompt"].get<std::string>().starts_with("Workers are idle.")) << waiting;

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // wait for the harness begins.
  std::ofstream(harness_folder + "/release") << "go";
  ASSERT_TRUE(testing::eventually([&] { return status(first) == "completed"; }, 60000)) << status(first);
  std::string next;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto later = rows("SELECT id,prompt FROM turns WHERE agent_id=?1 AND id<>?2", {harness, first});
        if (later.empty()) return false;
        // Set as soon as a later turn exists, so the last check has an id to follow even if the
        // prompt never matches.
        next = later[0]["id"];
        return later[0]["prompt"].get<std::string>().starts_with("Workers are idle.");
      },
      60000))
      << Json(rows("SELECT id,status,prompt FROM turns WHERE agent_id=?1", {harness}));
  EXPECT_TRUE(testing::eventually([&] { return status(next) == "completed"; }, 60000)) << status(next);
}

}  // namespace
}  // namespace quorvane
