/*
 * Checks the full view of a contribution: its versions with authors, the evidence drawn from its
 * use, and how a reference is resolved to it. Versions are recorded straight into the store from
 * strings, with no files involved, and each test then reads the result back through get. Rows on
 * use and assessment are inserted by plain SQL so that each count can be traced to a known row.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/detail.h"
#include "capabilities/authorship/versions.h"
#include "economy/records/agents.h"
#include "support/store_fixture.h"
#include "util/hash.h"

namespace quorvane {
namespace {

struct DetailTest : testing::StoreTest {
  std::string economy, other_economy, agent;
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      // The other economy is created before the main one. A path lookup that went by age instead
      // of by the caller's list would therefore find the wrong economy first.
      auto b = testing::create_test_economy(c, "two", "o");
      if (!b) return fail(b.error());
      auto a = testing::create_test_economy(c, "one", "o");
      if (!a) return fail(a.error());
      economy = a->id;
      other_economy = b->id;
      auto w = spawn_agent(c, economy, AgentSpec{.name = "Writer"});
      if (!w) return fail(w.error());
      agent = (*w)["id"].get<std::string>();
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }
  // Hash and reference are derived from the content, so different text for the same path gives a
  // new version of the same contribution. A failed write is reported and yields an empty record.
  RecordedVersion record(const std::string& eco, const std::string& path, const std::string& content,
                         const std::string& author) {
    std::string hash = sha256_hex(content), ref = "object:" + hash;
    VersionInput in;
    in.economy_id = eco;
    in.kind = "document";
    in.name = path;
    in.path = path;
    in.content_hash = hash;
    in.content_ref = ref;
    in.agent_id = author;
    in.status = "draft";
    auto v = write([&](Conn& c) { return record_contribution_version(c, in, false, std::nullopt); });
    EXPECT_TRUE(v) << v.error().text();
    return v.value_or(RecordedVersion{});
  }
  // The economies limit where a path may match; an empty list is enough when the reference is an
  // id.
  Result<Json> get(const std::string& reference, std::vector<std::string> economies) {
    return read([&](Conn& c) { return get_contribution(c, reference, economies); });
  }
  void sql(const std::string& statement) { ASSERT_TRUE(write([&](Conn& c) { return execute(c, statement); })); }
};

TEST_F(DetailTest, AContributionComesWithItsVersionsAuthorsEvidenceAndSharing) {
  // Starts with an author who is no agent, so the two versions show both forms of an author entry.
  auto first = record(economy, "shared/artifacts/notes.txt", "one", std::string(kUnresolvedAuthor));
  auto second = record(economy, "shared/artifacts/notes.txt", "two", agent);
  auto detail = get(first.contribution_id, {});
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ((*detail)["id"], first.contribution_id);
  EXPECT_EQ((*detail)["categories"], Json::array());
  EXPECT_EQ((*detail)["sharing"],
            "Available to every agent in this economy and in workspaces the user has connected. Authorship records "
            "credit; it never restricts access.");
  const Json& versions = (*detail)["versions"];
  ASSERT_EQ(versions.size(), 2u);
  // Versions come newest first, so index 0 holds the second one.
  EXPECT_EQ(versions[0]["id"], second.version_id);
  EXPECT_EQ(versions[0]["seq"], 2);
  EXPECT_EQ(versions[0]["authors"], (Json{{{"agent_id", agent}, {"share", 1.0}, {"kind", "direct"}, {"name", "Writer"},
                                           {"status", "idle"}}}));
  // The unresolved author has no agent row to join. Name and status are present but null, and the
  // entry is not dropped.
  EXPECT_EQ(versions[1]["authors"], (Json{{{"agent_id", "unresolved"}, {"share", 1.0}, {"kind", "direct"},
                                           {"name", nullptr}, {"status", nullptr}}}));
  for (const char* member : {"content_hash", "content_ref", "size", "change_kind", "parent_version", "turn_id",
                             "created_at"})
    EXPECT_TRUE(versions[1].contains(member)) << member;
  // A contribution nobody has used reports zeros, not nulls or missing members.
  EXPECT_EQ((*detail)["evidence"], (Json{{"uses", 0}, {"successful_uses", 0}, {"distinct_consumers", 0},
                                         {"reviewed_turns", 0}, {"helped_turns", 0}, {"credits_issued", 0.0}}));
}

TEST_F(DetailTest, EvidenceCountsOwnUsesAndLiveAssessmentsOnly) {
  auto v = record(economy, "tools/t", "t", agent);
  std::string id = v.contribution_id;
  // Five receipts give four uses, because r5 is marked as system and left out. Three of the four
  // succeeded: r1, r3 and r4. r4 names no agent, so it counts as a use but not as a consumer,
  // leaving ag_1 and ag_2.
  sql("INSERT INTO receipts(id,economy_id,agent_id,kind,tool,contribution_id,status,started_at,system) VALUES"
      "('r1','" + economy + "','ag_1','invoke','t','" + id + "','success',1,0),"
      "('r2','" + economy + "','ag_1','invoke','t','" + id + "','failure',1,0),"
      "('r3','" + economy + "','ag_2','invoke','t','" + id + "','success',1,0),"
      "('r4','" + economy + "',NULL,'invoke','t','" + id + "','success',1,0),"
      "('r5','" + economy + "','ag_3','invoke','t','" + id + "','success',1,1)");
  // a3 is superseded by a4 and drops out with its 9 credits. That leaves two reviewed turns, one
  // of which helped, and 3.5 credits.
  sql("INSERT INTO assessments(id,turn_id,contribution_id,used,helped,level,reason,credits,superseded_by,created_at) VALUES"
      "('a1','t1','" + id + "',1,1,2,'r',3.5,NULL,1),"
      "('a2','t2','" + id + "',1,0,0,'r',0,NULL,1),"
      "('a3','t3','" + id + "',1,1,2,'r',9,'a4',1)");
  auto detail = get(id, {});
  ASSERT_TRUE(detail) << detail.error().text();
  EXPECT_EQ((*detail)["evidence"], (Json{{"uses", 4}, {"successful_uses", 3}, {"distinct_consumers", 2},
                                         {"reviewed_turns", 2}, {"helped_turns", 1}, {"credits_issued", 3.5}}));
}

TEST_F(DetailTest, AnIdMatchesAnywhereAndAPathOnlyInTheGivenEconomiesInTheirOrder) {
  // The same path exists in both economies, so the order of the given list alone decides which
  // contribution a path reference finds.
  auto theirs = record(other_economy, "shared/artifacts/plan.md", "theirs", "ag_x");
  auto ours = record(economy, "shared/artifacts/plan.md", "ours", agent);
  struct Case {
    const char* name;
    std::string reference;
    std::vector<std::string> economies;
    std::string expected;  // empty: not found
  };
  // An id is found even when its economy is not listed. A path follows the list, so swapping the
  // two economies swaps the result, and an empty list finds nothing although the path exists
  // twice.
  std::vector<Case> cases = {
      {"an id in another economy", theirs.contribution_id, {economy}, theirs.contribution_id},
      {"a path in the caller's own economy", "shared/artifacts/plan.md", {economy, other_economy}, ours.contribution_id},
      {"a path in the first listed economy", "shared/artifacts/plan.md", {other_economy, economy}, theirs.contribution_id},
      {"a path outside the listed economies", "shared/artifacts/plan.md", {}, ""},
      {"neither an id nor a path", "nothing/here", {economy}, ""},
  };
  for (const auto& c : cases) {
    auto detail = get(c.reference, c.economies);
    if (c.expected.empty()) {
      ASSERT_FALSE(detail) << c.name;
      EXPECT_EQ(detail.error().code, "not_found") << c.name;
      // The message repeats the reference as given, whether it was meant as an id or as a path.
      EXPECT_EQ(detail.error().message, "contribution " + c.reference + " does not exist") << c.name;
      continue;
    }
    ASSERT_TRUE(detail) << c.name << ": " << detail.error().text();
    EXPECT_EQ((*detail)["id"], c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
