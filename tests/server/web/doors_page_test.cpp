// The economy panel of one filled economy in headless Chromium: every tab and drawer that reads it, the live
// trace and Board as a worker posts, an authority question approved once, an authority revoked and the
// imported history paged.

#include <fstream>

#include <gtest/gtest.h>

#include "support/browser_scenario.h"
#include "support/doors_economy.h"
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

}  // namespace
}  // namespace quorvane
