/*
 * Seeds a store with hand-written contribution, version, receipt and event rows, then checks what
 * search_capabilities answers about paging, filters, refusals, usage counts and recommended
 * versions. In the fixture, sql() is the write that tool() and receipt() build on, while
 * acceptance() writes its own event and hands back its seq. search() runs the query and ids()
 * reduces the answer to tool ids in answer order. Rows must be in place before the search that
 * should see them. receipt() and acceptance() write under economy 'ea', so the tools they refer to
 * belong there as well.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/search/capability_search.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Tools written straight into the tables, so ids, texts and categories are exactly as a case needs.
struct CapabilitySearchTest : testing::StoreTest {
  // A failed ASSERT leaves this helper but not the test that called it, so after a bad insert the
  // test carries on and later checks may fail too.
  void sql(std::string_view text, const SqlParams& params = {}) {
    auto done = write([&](Conn& c) { return execute(c, text, params); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // A contribution with versions 1..versions, the last one current (none current when versions is 0).
  void tool(const std::string& id, const std::string& economy, const std::string& kind, const std::string& name,
            const std::string& description = "", const std::string& categories = "[]", int versions = 1) {
    // The id doubles as the path (?1) and the economy as the workspace (?2). Version ids are
    // derived from the tool id: tool("t", ...) with 3 versions gives t_v1, t_v2 and t_v3, with
    // t_v3 current. Tests rely on this pattern when they name versions.
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,description,categories,current_version,"
        "created_at,updated_at) VALUES(?1,?2,?2,?3,?4,?1,?5,?6,?7,1,1)",
        {id, economy, kind, name, description, categories,
         versions > 0 ? std::optional<std::string>(id + "_v" + std::to_string(versions)) : std::nullopt});
    // With versions at 0 the loop does not run, which leaves a contribution that has neither a
    // version row nor a current version.
    for (int seq = 1; seq <= versions; ++seq)
      sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) VALUES(?1,?2,?3,?4,?5,1)",
          {id + "_v" + std::to_string(seq), id, seq, "hash" + std::to_string(seq), "ref" + std::to_string(seq)});
  }
  // The tool id fills both the tool and the contribution_id column (?3), and started_at is given
  // by the caller so that a test decides which receipt is the newest.
  void receipt(const std::string& id, const std::string& tool, const std::string& version, const std::string& kind,
               const std::string& status, int64_t started_at) {
    sql("INSERT INTO receipts(id,economy_id,kind,tool,contribution_id,version_id,status,started_at) "
        "VALUES(?1,'ea',?2,?3,?3,?4,?5,?6)",
        {id, kind, tool, version, status, started_at});
  }
  // One acceptance event; answers its seq.
  int64_t acceptance(const std::string& tool, const std::string& version, bool accepted, bool independent) {
    Json data = {{"version_id", version}, {"accepted", accepted}, {"independent", independent}};
    // The seq is read in the same write, straight after the insert, so the largest one is that of
    // the event just added.
    auto seq = write([&](Conn& c) -> Result<int64_t> {
      if (auto done = execute(c, "INSERT INTO events(at,economy_id,kind,subject,data) VALUES(7,'ea',"
                                 "'capability.acceptance',?1,?2)",
                              {tool, data.dump()});
          !done)
        return fail(done.error());
      return query_count(c, "SELECT max(seq) FROM events");
    });
    EXPECT_TRUE(seq) << seq.error().text();
    // After a failed write the test continues with 0, a value the failed expectation has already
    // reported.
    return seq.value_or(0);
  }
  Json search(const Json& params) {
    auto answer = search_capabilities(*store, params);
    EXPECT_TRUE(answer) << params << ": " << answer.error().text();
    return answer.value_or(Json());
  }
  // The order of the answer is kept, so comparing the result with a list checks the sorting as
  // well as the membership.
  static std::vector<std::string> ids(const Json& answer) {
    std::vector<std::string> out;
    for (const Json& t : answer["tools"]) out.push_back(t["tool_id"]);
    return out;
  }
};

// One more listable tool than a default page holds, plus one that cannot be listed, is enough to
// tell the page size, the cursor and the total apart.
TEST_F(CapabilitySearchTest, PagesFiftyToolsByIdWithAKeysetCursorAndCountsEveryMatch) {
  // Zero padding makes text order equal to number order, t000 to t050. Even numbers go to eb (26
  // tools) and odd ones to ea (25 tools).
  for (int i = 0; i < 51; ++i) tool(fmt::format("t{:03}", i), i % 2 ? "ea" : "eb", "tool", "n");
  // This id sorts after all the others, so if it were listed it would show up on the second page.
  tool("t999", "ea", "tool", "no current version", "", "[]", 0);

  Json first = search(Json::object());
  EXPECT_EQ(first["scope"], "owner-global");
  EXPECT_EQ(first["evidence_note"], kCapabilityEvidenceNote);
  EXPECT_EQ(first["total"], 52);  // the tool without a current version counts, but is never listed
  ASSERT_EQ(first["tools"].size(), 50u);
  // The cursor is the last id of the page, not the first of the next one; passing t049 back
  // continues with the ids after it, which leaves t050.
  EXPECT_EQ(first["next_cursor"], "t049");
  Json second = search({{"cursor", "t049"}});
  EXPECT_EQ(ids(second), std::vector<std::string>{"t050"});
  EXPECT_TRUE(second["next_cursor"].is_null());
  EXPECT_EQ(second["total"], 52);

  // Economy ea holds the 25 odd tools and t999, hence a total of 26 with 25 listed. The missing
  // cursor shows that a next page is not worked out from the total, which would wrongly promise
  // one more tool here.
  Json exact = search({{"economy_id", "ea"}, {"limit", 25}});
  EXPECT_EQ(exact["scope"], "explicit economy");
  EXPECT_EQ(exact["total"], 26);
  EXPECT_EQ(exact["tools"].size(), 25u);
  EXPECT_TRUE(exact["next_cursor"].is_null()) << "exactly limit listable tools leave no next page";
}

// The four rows are chosen so that each near miss has a counterpart: a category that merely
// contains the word, a kind that is not searchable, and a categories column that is not JSON.
TEST_F(CapabilitySearchTest, FiltersByKindCategoryAndPlainSubstring) {
  tool("a", "ea", "tool", "Reader", "Reads PDF files", R"(["Parsing","io"])");
  tool("b", "ea", "service", "Scanner", "reads pdf scans", R"(["parsing-extra"])");
  tool("c", "ea", "dataset", "Corpus", "pdf corpus", R"(["parsing"])");
  // Categories that do not parse must not make a category search fail; the tool simply does not
  // match. Its description holds a literal % and _, the wildcards of SQL LIKE.
  tool("d", "ea", "tool", "Percent", "matches 100% of _ cases", "not json");
  // The expected ids are in id order. "reads" alone would find a and b, and the category narrows
  // that to a. The query io" matches the closing quote of "io" in the raw categories text. In the
  // last case the empty economy_id counts as absent, so it does not conflict with economy and ea
  // decides.
  struct Case {
    Json params;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"query", "pdf"}}, {"a", "b"}},
      {{{"query", "PDF"}}, {"a", "b"}},
      {{{"category", "parsing"}}, {"a"}},  // exact element, not a word inside one
      {{{"category", "PARSING"}, {"query", "reads"}}, {"a"}},
      {{{"kind", "service"}}, {"b"}},
      {{{"kind", "dataset"}}, {}},
      {{{"query", "100%"}}, {"d"}},  // % and _ match themselves
      {{{"query", "%"}}, {"d"}},
      {{{"query", "_"}}, {"d"}},
      {{{"query", "extra"}}, {"b"}},  // the raw categories text is searched too
      {{{"query", "io\""}}, {"a"}},
      {{{"economy", "eb"}}, {}},
      {{{"economy_id", ""}, {"economy", "ea"}, {"kind", "tool"}}, {"a", "d"}},
  };
  for (const auto& c : cases) {
    Json answer = search(c.params);
    EXPECT_EQ(ids(answer), c.expected) << c.params;
    // A text or category filter would have to read every tool to count its matches, so it leaves them uncounted.
    const bool counted = !c.params.contains("query") && !c.params.contains("category");
    // The expected size can stand in for the total because all four tools have a current version
    // and fit on one page. The dataset kind therefore gives a counted 0, not null.
    EXPECT_EQ(answer["total"], counted ? Json(c.expected.size()) : Json(nullptr)) << c.params;
  }
}

TEST_F(CapabilitySearchTest, RefusesBadParametersAndConflictingScopes) {
  // Only repo_a gets a binding. repo_b exists so that the two-project conflict is between real
  // directories, and repo_c is a valid project without an economy.
  const std::string a = home.file("repo_a"), b = home.file("repo_b"), unbound = home.file("repo_c");
  for (const auto& dir : {a, b, unbound}) fs::create_directories(dir);
  // The binding is stored under the canonical path, which can differ from the path as given when a
  // parent is a symbolic link. fs::canonical needs an existing path, so the directories are
  // created first.
  sql("INSERT INTO project_bindings(project_key,repository,economy_id,created_at) VALUES('k',?1,'ea',1)",
      {fs::canonical(a).string()});
  tool("t1", "ea", "tool", "x");
  // An empty message means that just the code is checked, as for the missing directory. The case
  // with both economy and kind malformed fixes which one is reported first. The largest signed
  // 64-bit limit is refused, while one less is accepted further down; that is the highest limit to
  // which 1 can still be added without overflow.
  struct Case {
    Json params;
    std::string code, message;
  } cases[] = {
      {Json::array(), "invalid", "Capability search parameters must be an object"},
      {{{"kind", 5}}, "invalid", "kind must be a string"},
      {{{"economy", true}, {"kind", 5}}, "invalid", "economy must be a string"},
      {{{"limit", 0}}, "invalid", "limit must be a positive supported integer"},
      {{{"limit", -1}}, "invalid", "limit must be a positive supported integer"},
      {{{"limit", 2.5}}, "invalid", "limit must be a positive supported integer"},
      {{{"limit", "3"}}, "invalid", "limit must be a positive supported integer"},
      {{{"limit", nullptr}}, "invalid", "limit must be a positive supported integer"},
      {{{"limit", 9223372036854775807ull}}, "invalid", "limit must be a positive supported integer"},
      {{{"economy_id", "ea"}, {"economy", "eb"}}, "search_scope_conflict",
       "economy_id and economy name different exact filters"},
      {{{"repository", a}, {"project", b}}, "search_scope_conflict",
       "repository and project name different exact projects"},
      {{{"repository", "relative/repo"}}, "invalid", "Project filters require the exact absolute repository root"},
      {{{"project", ""}}, "invalid", "Project filters require the exact absolute repository root"},
      {{{"repository", a}, {"economy_id", "eb"}}, "search_scope_conflict",
       "The named project is bound to a different economy; neither filter was substituted"},
      {{{"repository", a + "/missing"}}, "io", ""},
  };
  for (const auto& c : cases) {
    auto answer = search_capabilities(*store, c.params);
    ASSERT_FALSE(answer) << c.params << " -> " << *answer;
    EXPECT_EQ(answer.error().code, c.code) << c.params;
    if (!c.message.empty()) {
      EXPECT_EQ(answer.error().message, c.message) << c.params;
    }
  }

  // A project without a binding gives an empty answer with its own scope, not an error and not the
  // owner's global list. Comparing the whole object also shows that this answer carries no
  // evidence_note.
  Json empty = search({{"repository", unbound}});
  EXPECT_EQ(empty, (Json{{"tools", Json::array()}, {"next_cursor", nullptr}, {"total", 0},
                         {"scope", "unbound exact project"}}));
  // Filters that agree are no conflict: the project with the economy it is bound to, or one
  // directory spelled in two ways, since repo_a and repo_a/. resolve to the same path.
  for (const Json& params : {Json{{"repository", a}}, Json{{"project", a}, {"economy_id", "ea"}},
                             Json{{"repository", a}, {"project", a + "/."}}, Json{{"limit", 9223372036854775806ll}}}) {
    Json found = search(params);
    EXPECT_EQ(ids(found), std::vector<std::string>{"t1"}) << params;
  }
  EXPECT_EQ(search({{"repository", a}})["scope"], "explicit economy");
  EXPECT_EQ(search({{"repository", nullptr}, {"economy", nullptr}})["scope"], "owner-global") << "null filters are absent";
}

TEST_F(CapabilitySearchTest, CountsInvokesOfTheCurrentVersionAndRecommendsTheNewestStandingAcceptance) {
  // With three versions the current one is t_v3, so receipts and acceptances of t_v1 and t_v2
  // concern older versions.
  tool("t", "ea", "tool", "x", "", "[]", 3);
  // The first three receipts are the uses, two of them successful. r4 is of another kind and r5
  // belongs to t_v2, so neither counts although both are later. The last success is r2, started at
  // 30 against 10 for r1.
  receipt("r1", "t", "t_v3", "invoke", "success", 10);
  receipt("r2", "t", "t_v3", "invoke", "success", 30);
  receipt("r3", "t", "t_v3", "invoke", "failure", 40);
  receipt("r4", "t", "t_v3", "read", "success", 50);
  receipt("r5", "t", "t_v2", "invoke", "success", 60);
  Json row = search(Json::object())["tools"][0];
  EXPECT_EQ(row["actual_uses"], 3);
  EXPECT_EQ(row["successful_executions"], 2);
  EXPECT_EQ(row["last_successful_receipt_id"], "r2");
  EXPECT_EQ(row["version_ref"], (Json{{"economy_id", "ea"}, {"tool_id", "t"}, {"version_id", "t_v3"}}));
  EXPECT_EQ(row["version"], 3);
  // Successful runs alone recommend nothing; that takes an acceptance event.
  EXPECT_TRUE(row["recommended_tested_version"].is_null());

  // The search is repeated at each call, so the value reflects the acceptance events written up to
  // that moment.
  auto recommended = [&] { return search(Json::object())["tools"][0]["recommended_tested_version"]; };
  int64_t v1 = acceptance("t", "t_v1", true, true);
  acceptance("t", "t_v2", false, true);  // a refusal recommends nothing
  // recorded_at is the event's own time, the 7 that acceptance() writes, and the seq identifies
  // the exact event behind the recommendation.
  EXPECT_EQ(recommended(), (Json{{"version_id", "t_v1"}, {"acceptance_event_seq", v1}, {"recorded_at", 7},
                                 {"evidence_kind", "owner-recorded independent check"}}));
  // The earlier refusal of t_v2 does not count against it for good, because this acceptance is
  // later.
  acceptance("t", "t_v2", true, true);
  EXPECT_EQ(recommended()["version_id"], "t_v2") << "an older version than the current one may be recommended";
  int64_t v3 = acceptance("t", "t_v3", true, true);
  EXPECT_EQ(recommended()["acceptance_event_seq"], v3);
  acceptance("t", "t_v3", false, false);  // not independent: overturns nothing
  EXPECT_EQ(recommended()["version_id"], "t_v3");
  acceptance("t", "t_v3", false, true);  // a later independent refusal overturns version 3
  // Once t_v3 is overturned the recommendation falls back to the newest acceptance that still
  // stands, t_v2, and does not disappear.
  EXPECT_EQ(recommended()["version_id"], "t_v2");
  int64_t again = acceptance("t", "t_v3", true, true);
  // Accepting t_v3 again restores it, and the seq is that of the new event, not of the overturned
  // one.
  EXPECT_EQ(recommended()["acceptance_event_seq"], again);

  // Both reads of the feed go through the subject index.
  auto plan = rows("EXPLAIN QUERY PLAN " + std::string(kLatestAcceptedVersionSql), {"t"}, kNoJsonColumns);
  int indexed = 0;
  // SQLite describes a pass over a whole table or index as SCAN and a keyed lookup as SEARCH with
  // the index name. The wording of the plan is thus enough to notice when a change to the query or
  // the index makes it read the whole feed.
  for (const Json& step : plan) {
    std::string detail = step["detail"];
    EXPECT_EQ(detail.find("SCAN"), std::string::npos) << Json(plan);
    indexed += detail.find("events_subject") != std::string::npos;
  }
  EXPECT_EQ(indexed, 2) << Json(plan);
}

}  // namespace
}  // namespace quorvane
