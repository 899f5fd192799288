/*
 * Checks how the receipts of one turn become evidence records about the contributions it used, one
 * record per original contribution. Rows are seeded straight into the store, read back through
 * turn_utility_evidence and compared field by field. One test seeds a copied version in different
 * ways and expects it either to be credited to its original or to fail the whole read. The other
 * checks which uses are left out, how the remaining ones are counted, and how candidate_view and
 * successful_receipt_ids work on the resulting record. Both rest on the agents, turn and original
 * version that SetUp inserts, and the copy cases delete everything else between runs.
 */
#include "review/records/evidence.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/events.h"
#include "support/review_fixture.h"

namespace quorvane {
namespace {

using testing::ReviewTest;

class Evidence : public ReviewTest {
 protected:
  void SetUp() override {
    ReviewTest::SetUp();
    // The parent, consumer and child form one line of descent, boss has the harness role, and
    // author stands outside both. The rewardable counts below depend on these relations.
    add_agent("author");
    add_agent("parent");
    add_agent("consumer", "worker", "parent");
    add_agent("child", "worker", "consumer");
    add_agent("boss", "harness");
    add_turn("turn_c", "consumer");
    add_contribution("ctb_orig", "Parser");
    add_version("ver_orig", "ctb_orig", "h1");
    add_author("ver_orig", "author");
  }
 public:

  // Returns the Result unopened so that a test can examine the refusal. Each call reads the store
  // again, which lets a test add receipts and compare before and after.
  Result<std::vector<Json>> evidence(const std::string& turn = "turn_c") {
    return read([&](Conn& c) { return turn_utility_evidence(c, turn); });
  }
  // Public because the seeds call it through an Evidence reference, which a derived test class may
  // not do with a protected member. The fatal assertion leaves this helper alone; the calling seed
  // carries on.
  void event(const std::string& kind, const std::string& subject, const Json& data) {
    auto done = write([&](Conn& c) { return emit_event(c, economy, kind, std::nullopt, subject, data); });
    ASSERT_TRUE(done) << done.error().text();
  }
};

TEST_F(Evidence, CopiesResolveToTheirOriginalOrAreRefused) {
  struct Case {
    std::string name;
    std::function<void(Evidence&)> seed;  // makes ver_copy in ctb_copy, and whatever else the case needs
    // A code with an empty message checks the code alone, as for the parent without a row.
    std::string code, message;            // empty code: resolves to ver_orig
  };
  auto copy = [](std::string hash, std::string parent = "ver_orig") {
    // Captures by value, since hash and parent are parameters that are gone by the time the seed
    // runs.
    return [=](Evidence& t) {
      t.add_version("ver_copy", "ctb_copy", hash, "copy", parent);
      t.add_author("ver_copy", "author");
      // The copy keeps the source's author and adds the consumer as copier, so its lineage is
      // valid unless a case breaks something else.
      t.add_author("ver_copy", "consumer", "copier");
    };
  };
  // A copy with new contents published from the original, its behaviour verified unchanged or not.
  auto published = [&](bool unchanged) {
    return [=](Evidence& t) {
      copy("h2")(t);
      // The original's event and the copy's provenance agree on h2, while the version row of
      // ver_orig has h1. The two published cases therefore differ in behavior_unchanged alone.
      t.event("tool.published", "ctb_orig", {{"version_id", "ver_orig"}, {"snapshot_tree_sha256", "h2"}});
      t.event("tool.published", "ctb_copy",
              {{"version_id", "ver_copy"},
               {"source_provenance",
                {{"source_content_hash", "h2"},
                 {"source_hash_kind", "quorvane_tree_sha256"},
                 {"retained_source_version",
                  {{"version_id", "ver_orig"},
                   {"contribution_id", "ctb_orig"},
                   {"economy_id", t.economy},
                   {"snapshot_integrity", "matches recorded immutable version"},
                   {"behavior_unchanged", unchanged},
                   {"recorded_snapshot_tree_sha256", "h2"}}}}}});
    };
  };
  const std::string cycle = "Copy lineage contains a cycle in utility evidence";
  const std::vector<Case> cases = {
      {"same contents and authors", copy("h1"), "", ""},
      {"a copy of a copy", [&](Evidence& t) {
         // Makes the chain ver_copy, ver_mid, ver_orig, so resolution has to follow more than one
         // parent.
         t.add_version("ver_mid", "ctb_copy", "h1", "copy", "ver_orig");
         t.add_author("ver_mid", "author");
         copy("h1", "ver_mid")(t);
       }, "", ""},
      {"no parent", copy("h1", ""), "invalid", "Copy lineage is missing its original version"},
      {"a cycle", [&](Evidence& t) {
         // ver_loop and ver_copy name each other as parent, so following parents never reaches
         // ver_orig.
         t.add_version("ver_loop", "ctb_copy", "h1", "copy", "ver_copy");
         t.add_author("ver_loop", "author");
         copy("h1", "ver_loop")(t);
       }, "invalid", cycle},
      {"a parent without a row", copy("h1", "ver_gone"), "storage", ""},
      {"another economy", [&](Evidence& t) {
         t.sql("UPDATE contributions SET economy_id='eco_other' WHERE id='ctb_orig'");
         copy("h1")(t);
       }, "invalid", "Copy lineage crosses economy boundaries"},
      {"new contents without a record", copy("h2"), "invalid",
       "Copy lineage with different content has no recorded artifact extraction or verified unchanged publication "
       "source"},
      {"new contents of a recorded delivery", [&](Evidence& t) {
         copy("h2")(t);
         // The event names both the copy and its source, which accounts for h2 differing from h1.
         t.event("artifact.delivered", "ctb_copy", {{"version_id", "ver_copy"}, {"source_version", "ver_orig"}});
       }, "", ""},
      {"new contents of a verified publication", published(true), "", ""},
      {"a publication not verified unchanged", published(false), "invalid",
       "Copy lineage with different content has no recorded artifact extraction or verified unchanged publication "
       "source"},
      {"authors dropped", [&](Evidence& t) {
         t.add_version("ver_copy", "ctb_copy", "h1", "copy", "ver_orig");
         t.add_author("ver_copy", "consumer", "copier");
       }, "invalid", "Copy lineage does not retain its source authors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Brings the store back to SetUp's rows; otherwise the versions, receipts and events of one
    // case would decide the next.
    sql("DELETE FROM versions WHERE id<>'ver_orig'");
    sql("DELETE FROM version_authors WHERE version_id<>'ver_orig'");
    sql("DELETE FROM contributions WHERE id<>'ctb_orig'");
    sql("DELETE FROM receipts");
    sql("DELETE FROM events WHERE kind IN ('artifact.delivered','tool.published')");
    // Moves ctb_orig back after the case that put it into another economy.
    sql("UPDATE contributions SET economy_id=?1", {economy});
    add_contribution("ctb_copy", "parser-copy");
    c.seed(*this);
    add_use("rc_copy", "turn_c", "ctb_copy", "ver_copy");
    add_use("rc_orig", "turn_c", "ctb_orig", "ver_orig", "success", 2);
    auto found = evidence();
    if (!c.code.empty()) {
      // One copy that cannot be resolved fails the read for the whole turn; the use of ver_orig
      // does not yield a partial list.
      ASSERT_FALSE(found) << c.name;
      EXPECT_EQ(found.error().code, c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(found.error().message, c.message);
      }
      continue;
    }
    ASSERT_TRUE(found) << found.error().text();
    // Two receipts on two contributions merge into one record under the original, with both names
    // as aliases.
    ASSERT_EQ(found->size(), 1u);
    const Json& record = (*found)[0];
    EXPECT_EQ(record["contribution_id"], "ctb_orig");
    EXPECT_EQ(record["version_id"], "ver_orig");
    EXPECT_EQ(record["aliases"], Json::array({"Parser", "parser-copy"}));
    EXPECT_EQ(record["receipt_ids"], Json::array({"rc_copy", "rc_orig"}));
    // Each receipt still tells which version was really used, even though the credit goes to
    // ver_orig.
    const Json& receipts = record["version_authorship"][0]["receipts"];
    EXPECT_EQ(receipts[0]["source_version_id"], "ver_copy");
    EXPECT_EQ(receipts[1]["source_version_id"], "ver_orig");
    EXPECT_EQ(record["rewardable_authors"], 1);
  }
}

TEST_F(Evidence, CountsOnlyOthersWorkAndRewardableAuthors) {
  add_version("ver_two", "ctb_orig", "h2");
  add_author("ver_two", "author");
  add_contribution("ctb_mine", "Mine");
  add_version("ver_mine", "ctb_mine", "h3", "create", "", "turn_c");
  add_author("ver_mine", "consumer");
  add_contribution("ctb_family", "Family");
  add_version("ver_family", "ctb_family", "h4");
  // Family members, the harness, and two names that this fixture never adds as agents: all are
  // listed as authors, none is rewardable.
  for (const char* a : {"consumer", "parent", "child", "boss", "unresolved", "ghost"}) add_author("ver_family", a);

  EXPECT_EQ(evidence()->size(), 0u);
  // None of these three counts as evidence: a receipt with the trailing flag set, an
  // artifact_deliver call, and a use of what the consumer made in this same turn.
  add_use("rc_system", "turn_c", "ctb_orig", "ver_orig", "success", 1, "invoke", "t", 1);
  add_use("rc_deliver", "turn_c", "ctb_orig", "ver_orig", "success", 1, "read", "artifact_deliver");
  add_use("rc_mine", "turn_c", "ctb_mine", "ver_mine");
  EXPECT_EQ(evidence()->size(), 0u);

  add_use("rc_1", "turn_c", "ctb_orig", "ver_orig", "success", 5);
  add_use("rc_2", "turn_c", "ctb_orig", "ver_two", "running", 3);
  add_use("rc_3", "turn_c", "ctb_orig", "ver_orig", "failure", 4, "read");
  add_use("rc_4", "turn_c", "ctb_family", "ver_family");
  auto found = evidence();
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  const Json& family = (*found)[0];
  EXPECT_EQ(family["contribution_id"], "ctb_family");
  EXPECT_EQ(family["authors"].size(), 6u);
  EXPECT_EQ(family["rewardable_authors"], 0);
  // A record without a rewardable author has no candidate view.
  EXPECT_TRUE(candidate_view(family).is_null());

  const Json& used = (*found)[1];
  // Two versions were used, so there is no single version_id and version_ids lists both.
  EXPECT_EQ(used["version_id"], nullptr);
  EXPECT_EQ(used["version_ids"], Json::array({"ver_orig", "ver_two"}));
  // Receipts follow the number given after the outcome, 3, 4 and 5, and not the order of
  // insertion.
  EXPECT_EQ(used["receipt_ids"], Json::array({"rc_2", "rc_3", "rc_1"}));
  // The running receipt rc_2 counts as a use but as neither a success nor a failure.
  EXPECT_EQ(used["uses"], 3);
  EXPECT_EQ(used["successes"], 1);
  EXPECT_EQ(used["failures"], 1);
  EXPECT_EQ(used["use_kinds"], Json::array({"invoke", "read"}));
  // The same author wrote ver_orig and ver_two and is counted once for each version.
  EXPECT_EQ(used["rewardable_authors"], 2);
  Json view = candidate_view(used);
  EXPECT_FALSE(view.contains("authors"));
  EXPECT_EQ(view["versions"][0]["version_id"], "ver_orig");
  EXPECT_EQ(successful_receipt_ids(view), Json::array({"rc_1"}));

  auto family_ids = read([](Conn& c) { return agent_family(c, "consumer"); });
  ASSERT_TRUE(family_ids);
  // Sorted first, so the check does not depend on the order agent_family returns.
  std::sort(family_ids->begin(), family_ids->end());
  EXPECT_EQ(*family_ids, (std::vector<std::string>{"child", "consumer", "parent"}));
}

}  // namespace
}  // namespace quorvane
