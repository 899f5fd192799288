/*
 * Checks how an economy's policy document is defaulted, merged with patches, versioned and read
 * back. The fixture inserts one bare economy row, so each test starts without policy rows and
 * stores a default, an update or a broken body itself when it needs one. Database work runs inside
 * write or read callbacks that receive the connection, while the merge and number tables work on
 * documents in memory. Versions build on each other: an update reads the current body, merges the
 * patch into it and stores the result under the next number.
 */
#include <gtest/gtest.h>

#include "economy/policy/policy.h"
#include "store/events.h"
#include "store/query.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace quorvane {
namespace {

class Policy : public testing::StoreTest {
 protected:
  // The economy row goes in by plain SQL, which leaves the policies table empty. A failed insert
  // throws because the ASSERT macros return from the enclosing function, which a constructor does
  // not permit.
  Policy() {
    auto made = write([](Conn& c) {
      return execute(c, "INSERT INTO economies(id,workspace_id,name,created_at,updated_at) VALUES('eco_1','ws_1','E',1,1)");
    });
    if (!made) throw std::runtime_error(made.error().text());
  }
  Result<LoadedPolicy> load() {
    return read([](Conn& c) { return load_policy(c, "eco_1"); });
  }
};

TEST_F(Policy, AnEconomyWithoutRowsReadsTheDefaultAsVersionOne) {
  auto p = load();
  ASSERT_TRUE(p) << p.error().text();
  // No row backs this number: the loader reports version 1 together with the built-in body.
  EXPECT_EQ(p->version, 1);
  EXPECT_EQ(p->body, default_policy_body());
  EXPECT_TRUE(p->body["issuance"]["budget"].is_null());
}

TEST_F(Policy, DefaultDocumentWritesEveryNumberAsFloatingPoint) {
  std::string text = to_json_text(default_policy_body());
  // The search runs on the text because a Json comparison takes 1000 and 1000.0 as equal and would
  // not notice an integer.
  for (const char* piece : {R"("worker":1000.0)", R"("levels":[0.0,15.0,60.0,180.0])", R"("per_1k_uncached_input_tokens":0.1)",
                            R"("min_balance":0.0)", R"("currency":"credits")", R"("budget":null)"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
}

TEST_F(Policy, EnsureDefaultKeepsOneVersionOne) {
  // The second round must succeed as well, yet leave the row of the first as the only one.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(write([](Conn& c) { return ensure_default_policy(c, "eco_1"); }));
  auto rows = read([](Conn& c) { return query_json(c, "SELECT version, note FROM policies WHERE economy_id='eco_1'"); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["version"], 1);
  EXPECT_EQ((*rows)[0]["note"], "default policy");
}

TEST_F(Policy, UpdateMergesIntoTheNextVersionAndAnnouncesIt) {
  ASSERT_TRUE(write([](Conn& c) { return ensure_default_policy(c, "eco_1"); }));
  Json patch = {{"issuance", {{"budget", 500}}}};
  auto v = write([&](Conn& c) { return update_policy(c, "eco_1", patch, "cap issuance", "user"); });
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(*v, 2);

  auto p = load();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->version, 2);
  EXPECT_EQ(p->body["issuance"]["budget"], 500);
  // The patch names only budget, so its sibling note must survive the merge.
  EXPECT_EQ(p->body["issuance"]["note"], "Optional cap on harness issuance per economy; null means unset.");
  EXPECT_EQ(p->body["loans"], default_policy_body()["loans"]);

  auto eco = read([](Conn& c) { return query_i64(c, "SELECT policy_version FROM economies WHERE id='eco_1'"); });
  ASSERT_TRUE(eco);
  // The economy row keeps its own copy of the current version, which has to move together with the
  // new policy row.
  EXPECT_EQ(**eco, 2);
  auto updated = events({"policy.updated"});
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["economy_id"], "eco_1");
  EXPECT_EQ(updated[0]["subject"], "user");
  EXPECT_TRUE(updated[0]["agent_id"].is_null());
  // The event carries the patch as given, not the merged body.
  EXPECT_EQ(updated[0]["data"], (Json{{"version", 2}, {"note", "cap issuance"}, {"patch", patch}}));

  // This patch is merged into version 2, not into the default, which is why the budget of 500 is
  // still expected below.
  auto v3 = write([](Conn& c) { return update_policy(c, "eco_1", Json{{"loans", {{"repay_share", 0.25}}}}, "n", "user"); });
  ASSERT_TRUE(v3);
  EXPECT_EQ(*v3, 3);
  p = load();
  ASSERT_TRUE(p);
  EXPECT_EQ(policy_number(p->body, {"loans", "repay_share"}, 0.5), 0.25);
  // The 1500.0 comes from the default body; a merge that dropped it would give the fallback 0.
  EXPECT_EQ(policy_number(p->body, {"loans", "max_outstanding"}, 0), 1500.0);
  EXPECT_EQ(p->body["issuance"]["budget"], 500);
}

TEST_F(Policy, MergeReplacesEverythingButObjects) {
  struct Case {
    Json target, patch, expected;
  };
  // Objects merge key by key: y=3 over x=1, y=2 gives x=1, y=3. Arrays are replaced whole, so
  // [1,2,3] becomes [4]. A null is stored as a value and does not remove the key, unlike in JSON
  // Merge Patch. A target that is not an object gives way to the patch.
  Case cases[] = {
      {{{"a", {{"x", 1}, {"y", 2}}}}, {{"a", {{"y", 3}}}}, {{"a", {{"x", 1}, {"y", 3}}}}},
      {{{"a", {1, 2, 3}}}, {{"a", {4}}}, {{"a", {4}}}},
      {{{"scarce", {{"spend", {{"charge", 5.0}}}}}}, {{"scarce", nullptr}}, {{"scarce", nullptr}}},
      {{{"a", 1}}, {{"b", {{"c", true}}}}, {{"a", 1}, {"b", {{"c", true}}}}},
      {{{"a", 1}}, Json::array({1}), Json::array({1})},
      {Json("text"), {{"a", 1}}, {{"a", 1}}},
  };
  for (auto& tc : cases) {
    merge_json(tc.target, tc.patch);
    EXPECT_EQ(tc.target, tc.expected) << tc.patch.dump();
  }
}

TEST_F(Policy, NumbersFallBackWhenMissingOrOfAnotherType) {
  struct Case {
    Json doc;
    double expected;
  };
  // An integer 1 counts as a number and reads as 1.0, but the string "0.25" is not parsed and
  // gives the fallback 0.5. The same fallback applies when a step of the path is missing, null or
  // not an object.
  Case cases[] = {
      {{{"loans", {{"repay_share", 0.25}}}}, 0.25},
      {{{"loans", {{"repay_share", 1}}}}, 1.0},
      {{{"loans", 3}}, 0.5},
      {{{"loans", {{"repay_share", "0.25"}}}}, 0.5},
      {{{"loans", Json::object()}}, 0.5},
      {{{"loans", nullptr}}, 0.5},
      {Json::array(), 0.5},
  };
  for (const auto& tc : cases) EXPECT_EQ(policy_number(tc.doc, {"loans", "repay_share"}, 0.5), tc.expected) << tc.doc.dump();
  // An empty path addresses the document itself.
  EXPECT_EQ(policy_number(Json(7), {}, 0), 7.0);

  Json body = default_policy_body();
  merge_json(body, Json{{"scarce", nullptr}});
  // With scarce set to null the path ends early and yields 99; the untouched default below still
  // yields 5.0.
  EXPECT_EQ(policy_number(body, {"scarce", "spend", "charge"}, 99), 99.0);
  EXPECT_EQ(policy_number(default_policy_body(), {"scarce", "spend", "charge"}, 99), 5.0);
}

TEST_F(Policy, AStoredBodyThatIsNotJsonFailsEveryReader) {
  // Direct SQL is used to get a body into the table that does not parse.
  ASSERT_TRUE(write([](Conn& c) {
    return execute(c, "INSERT INTO policies(economy_id,version,body,note,created_at) VALUES('eco_1',1,'{oops','',1)");
  }));
  auto p = load();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().code, "json");
  // An update has to parse the current body before it can merge, so it fails with the same code
  // instead of overwriting the row.
  auto v = write([](Conn& c) { return update_policy(c, "eco_1", Json{{"a", 1}}, "n", "user"); });
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "json");
}

// A policy that cannot be read must not pass for the default one.
TEST_F(Policy, AFailedReadIsAStorageErrorNotTheDefault) {
  // No default was stored first, so this also shows that an update works on an economy without
  // policy rows. The stored budget makes the body differ from the default.
  ASSERT_TRUE(write([](Conn& c) { return update_policy(c, "eco_1", Json{{"issuance", {{"budget", 10}}}}, "n", "u"); }));
  auto r = write([](Conn& c) -> Result<LoadedPolicy> {
    // The denial must be in place before load_policy runs and on the same connection, hence one
    // callback for both.
    testing::ScopedReadDenial deny(c, "policies", "body");
    return load_policy(c, "eco_1");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
}

}  // namespace
}  // namespace quorvane
