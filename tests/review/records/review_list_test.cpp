// The owner's review list: counts by status over the whole economy and the newest reviews, clamped.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_fixture.h"

namespace quorvane {
namespace {

class ReviewListTest : public testing::ApiFixture {};

TEST_F(ReviewListTest, CountsCoverTheEconomyAndRecentIsClamped) {
  for (int i = 0; i < 120; ++i) {
    const std::string turn = "turn_" + std::to_string(1000 + i);
    add_turn(turn, "ag_worker", "eco_a", "worker", "completed", "");
    // Multiples of three are pending, giving 40 pending and 80 done. created_at rises with i, so
    // turn_1119 is the newest.
    sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES(?1,'eco_a',?2,?3)",
        {turn, i % 3 ? "done" : "pending", i});
  }
  add_economy("eco_b", "ws_b", "beta", 20);
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('turn_b','eco_b','paused',1)");
  struct Case {
    Json limit;
    size_t recent;
  } cases[] = {{Json(), 20}, {Json(0), 1}, {Json(500), 100}, {Json(5), 5}};
  for (const Case& c : cases) {
    Json params = {{"economy", "eco_a"}};
    if (!c.limit.is_null()) params["limit"] = c.limit;
    Json reply = call_ok(owner(), "reviews.list", params);
    EXPECT_EQ(reply["counts"], (Json{{{"n", 80}, {"status", "done"}}, {{"n", 40}, {"status", "pending"}}}))
        << c.limit;
    ASSERT_EQ(reply["recent"].size(), c.recent) << c.limit;
    EXPECT_EQ(reply["recent"][0]["turn_id"], "turn_1119");
    EXPECT_EQ(reply["recent"][0]["agent"], "ag_worker");
  }
}

}  // namespace
}  // namespace quorvane
