/*
 * Checks that set_contribution_status accepts a fixed set of words, changes nothing but the status
 * and the update time, and records an event for each accepted call. SetUp publishes a tool and a
 * document with status working, then sets their times far back so that a later change is visible.
 * Tests act through set() and compare the stored row and the contribution.status events from
 * before and after.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/versions.h"
#include "capabilities/search/contribution_status.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

struct StatusTest : testing::StoreTest {
  std::string economy, tool, doc;
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = testing::create_test_economy(c, "one", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      // Each tuple carries a pointer to the fixture member that receives the new contribution's
      // id, so one loop fills both tool and doc.
      for (auto [kind, path, out] : {std::tuple{"tool", "shared/tools/t", &tool}, {"document", "shared/artifacts/d", &doc}}) {
        VersionInput in;
        in.economy_id = economy;
        in.kind = kind;
        in.name = path;
        in.path = path;
        in.content_hash = "h";
        in.content_ref = path;
        in.agent_id = kUnresolvedAuthor;
        in.status = "working";
        auto v = record_published_version(c, in, std::nullopt);
        if (!v) return fail(v.error());
        *out = v->contribution_id;
      }
      // A time of 1 lies far below any real clock value, so a test can see that a status change
      // moved updated_at without waiting.
      auto aged = execute(c, "UPDATE contributions SET updated_at=1");
      if (!aged) return fail(aged.error());
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }
  Result<Json> set(const std::string& id, const std::string& status, std::optional<std::string> agent,
                   const std::string& note = "") {
    return write([&](Conn& c) { return set_contribution_status(c, id, status, agent, note); });
  }
  Json row(const std::string& id) { return rows("SELECT * FROM contributions WHERE id=?1", {id}).at(0); }
};

TEST_F(StatusTest, OnlyTheFiveStatusesAreAccepted) {
  for (const char* status : {"draft", "untested", "working", "broken", "deprecated"}) {
    auto r = set(tool, status, std::nullopt);
    ASSERT_TRUE(r) << status << ": " << r.error().text();
    EXPECT_EQ(*r, (Json{{"contribution_id", tool}, {"status", status}}));
    EXPECT_EQ(row(tool)["status"], status);
  }
  // Counted after the five accepted changes, so any event written by a refused call below would
  // raise the number.
  size_t before = events({"contribution.status"}).size();
  // The match is exact: a capital letter, an empty string, a trailing space and an unknown word
  // are all refused.
  for (const char* status : {"Working", "", "broken ", "retired"}) {
    auto r = set(tool, status, std::nullopt);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, "status must be draft, untested, working, broken or deprecated");
  }
  // The status is valid here, so the refusal can be about nothing but the missing contribution.
  auto missing = set("ctb_missing", "broken", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "contribution ctb_missing does not exist");
  EXPECT_EQ(events({"contribution.status"}).size(), before);
  // deprecated was the last accepted status in the first loop, and the refused calls have left it
  // in place.
  EXPECT_EQ(row(tool)["status"], "deprecated");
}

TEST_F(StatusTest, ASetIsAnnouncedEvenWhenUnchangedAndMovesOnlyStatusAndTime) {
  Json before = row(doc);
  ASSERT_TRUE(set(doc, "working", std::nullopt, "still fine"));
  ASSERT_TRUE(set(doc, "working", "ag_someone"));
  Json after = row(doc);
  EXPECT_GT(after["updated_at"].get<int64_t>(), 1);
  // The one member that is expected to differ is copied back, so that comparing whole rows proves
  // that no other column changed.
  after["updated_at"] = before["updated_at"];
  EXPECT_EQ(after, before);

  auto announced = events({"contribution.status"});
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0]["economy_id"], economy);
  EXPECT_EQ(announced[0]["agent_id"], nullptr);
  EXPECT_EQ(announced[0]["subject"], doc);
  EXPECT_EQ(announced[0]["data"], (Json{{"note", "still fine"}, {"status", "working"}}));
  // No agent with this id was ever created; the id is recorded in the event as it was given.
  // Without an agent, as in the first event, the member is null.
  EXPECT_EQ(announced[1]["agent_id"], "ag_someone");
  EXPECT_EQ(announced[1]["data"], (Json{{"note", ""}, {"status", "working"}}));

}

}  // namespace
}  // namespace quorvane
