// The worker prompt shows the shared memory that matches the agent's goal.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board/memory/memory_record.h"
#include "economy/records/agents.h"
#include "economy/records/goals.h"
#include "scheduler/turns/prompts.h"
#include "scheduler/turns/turns.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

// Builds a real worker prompt from stored records and checks that memory related to the agent's
// goal is in it and unrelated memory is not. Economy, goal, agent, two entries and a queued turn
// are created in that order inside one write, because later records need the ids of earlier ones.
struct WorkerPromptMemoryTest : testing::StoreTest {};

TEST_F(WorkerPromptMemoryTest, AMatchingEntryReachesTheNextPrompt) {
  auto prompt = write([](Conn& c) -> Result<std::string> {
    auto economy = testing::create_test_economy(c, "Harbor", "Map the harbor.");
    if (!economy) return fail(economy.error());
    auto goal = create_goal(c, economy->id,
                            NewGoal{.title = "Calibrate gauges", .description = "tide offsets", .created_by = "user"});
    if (!goal) return fail(goal.error());
    auto agent = spawn_agent(c, economy->id, AgentSpec{.name = "Ada", .goal_id = (*goal)["id"].get<std::string>()});
    if (!agent) return fail(agent.error());
    // The first title shares the word "tide" with the goal's description; the second has no word
    // in common with the goal and serves as the counterexample.
    for (const char* title : {"Gauge calibration drifts at low tide", "Lunch menu"}) {
      auto entry = record_memory(c, economy->id, std::nullopt, Json{{"title", title}, {"body", "details"}});
      if (!entry) return fail(entry.error());
    }
    std::string agent_id = (*agent)["id"];
    auto turn_id = enqueue_turn(c, economy->id, agent_id, "go", 0, std::nullopt, std::nullopt);
    if (!turn_id) return fail(turn_id.error());
    // The prompt is built from stored rows, so the turn and the agent are read back after they are
    // created.
    auto turn = query_json_first(c, "SELECT * FROM turns WHERE id=?1", {*turn_id});
    if (!turn) return fail(turn.error());
    auto row = load_agent(c, agent_id);
    if (!row) return fail(row.error());
    return build_worker_prompt(c, *turn, *row);
  });
  ASSERT_TRUE(prompt) << prompt.error().message;
  // Heading and entry are matched as one string, so the related entry must come directly below the
  // heading, with its kind and status in front.
  EXPECT_NE(prompt->find("# Relevant memory from earlier agents\n- [knowledge \u00b7 reported] Gauge calibration "
                         "drifts at low tide"),
            std::string::npos)
      << *prompt;
  EXPECT_EQ(prompt->find("Lunch menu"), std::string::npos) << *prompt;
}

}  // namespace
}  // namespace quorvane
