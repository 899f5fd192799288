// The economy panel of one filled economy in headless Chromium: every tab and drawer that reads it, the live
// trace and Board as a worker posts, an authority question approved once, an authority revoked and the
// imported history paged; and axe-core's reading of every tab with the rail and composer used by keyboard.

#include <fstream>

#include <gtest/gtest.h>

#include "support/browser_scenario.h"
#include "support/doors_economy.h"
#include "support/process_fixture.h"
#include "util/json.h"

namespace quorvane {
namespace {

using DoorsPage = testing::DoorsEconomyTest;

TEST_F(DoorsPage, EveryTabAndDrawerShowsTheEconomyAndAnswersReachTheDaemon) {
  build(1);
  ASSERT_FALSE(HasFailure());
  auto contribution = rows("SELECT id FROM contributions WHERE economy_id=?1 AND name=?2", {economy, kMemoryTitle});
  ASSERT_EQ(contribution.size(), 1u) << Json(rows("SELECT id, name, kind FROM contributions"));
  const std::string echo_title = "Echo heard the wrens";
  const std::string echo_list = scripts + "/calls-Echo.txt";
  std::ofstream(echo_list) << "quorvane_messages_post "
                           << to_json_text(Json{{"title", echo_title}, {"text", "Wrens again."}, {"kind", "finding"}})
                           << "\n";
  Json question = open_question_rows().at(0);
  Json facts = {{"economy", economy},
                {"scout", "Scout"},
                {"reader", "Reader"},
                {"contribution", contribution[0]["id"]},
                {"memoryTitle", kMemoryTitle},
                {"threadTitle", kThreadTitle},
                {"reply", "Wrens, by the scout's finding."},
                {"echoScript", "sh " + scripts + "/scarce_calls.sh " + echo_list + " calls-out.txt"},
                {"echoTitle", echo_title},
                {"question", questions.at(0)},
                {"questionText", question["text"]},
                {"legacyMessages", kLegacyMessages}};
  auto result = testing::run_browser_scenario(daemon->owner_port(), daemon->token(), "doors", facts);
  EXPECT_EQ(result.status, 0) << result.out << result.err << "\ndaemon: " << daemon->log();
}

// The filled economy with a second conversation, beside a second economy; both paused and waited on until
// nothing is running and the page holds still while axe-core reads every tab.
TEST_F(DoorsPage, EveryTabPassesAxeAndTheRailWorksFromTheKeyboard) {
  build(1);
  ASSERT_FALSE(HasFailure());
  // Enough tool calls that Activity's list scrolls at either height.
  worker_calls("Counter", std::vector<std::pair<std::string, Json>>(30, {"quorvane_memory_search", {{"query", "wrens"}}}));
  ASSERT_FALSE(HasFailure());
  Json notes = owner_caller->result("chat.new", {{"economy", economy}, {"title", "Nesting notes"}});
  ASSERT_TRUE(notes["conversation_id"].is_string()) << notes;
  Json other = owner_caller->result("economy.create", {{"outcome", "Count the garden birds"}});
  ASSERT_TRUE(other["economy"].is_object()) << other;
  for (const Json& id : {Json(economy), other["economy"]["id"]}) owner_caller->result("economy.pause", {{"economy", id}});
  ASSERT_TRUE(testing::eventually([&] { return rows("SELECT 1 FROM turns WHERE status='running'").empty(); }, 120000))
      << Json(rows("SELECT id, role, status FROM turns")) << daemon->log();
  auto result = testing::run_browser_scenario(daemon->owner_port(), daemon->token(), "a11y", {{"economy", economy}});
  EXPECT_EQ(result.status, 0) << result.out << result.err << "\ndaemon: " << daemon->log();
}

}  // namespace
}  // namespace quorvane
