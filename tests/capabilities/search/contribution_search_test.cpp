/*
 * Checks how free text becomes a full-text query, and how search_contributions ranks, lists and
 * limits contributions within a set of economies. Text with words goes through the full-text table
 * and is ordered by rank; blank text takes a separate path that lists tools first and then other
 * work, newest first. The fixture creates two economies and an agent, and add() fills them with
 * rows whose times rise in the order of the calls, so expected listings follow from the order in
 * which a test adds its work. search() returns whole hits, and ids() builds on it for tests that
 * need the order alone.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/versions.h"
#include "capabilities/search/contribution_search.h"
#include "economy/records/agents.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

TEST(FtsOrQuery, WordsBecomeQuotedPrefixTerms) {
  // Words are lowercased and split at anything that is not a letter or digit, underscores
  // included. Single ASCII letters are dropped, so it's leaves "it"; the lone É, two bytes in
  // UTF-8, is kept. When no word is left the query is an empty quoted string. Repeated words stay
  // repeated. İ lowercases to i followed by the combining dot U+0307, spelled out as its two
  // bytes.
  struct {
    std::string text, query;
  } cases[] = {
      {"Parse JSON files", R"("parse"* OR "json"* OR "files"*)"},
      {"snake_case", R"("snake"* OR "case"*)"},
      {"a b c", R"("")"},
      {"", R"("")"},
      {R"(say "hi" it's x:y)", R"("say"* OR "hi"* OR "it"*)"},
      {"run run", R"("run"* OR "run"*)"},
      {"É x ÉTÉ", R"("é"* OR "été"*)"},
      {"İzmir2024", "\"i\xCC\x87zmir2024\"*"},
      {"数据 分析", R"("数据"* OR "分析"*)"},
  };
  for (const auto& c : cases) EXPECT_EQ(fts_or_query(c.text), c.query) << c.text;
}

struct SearchTest : testing::StoreTest {
  std::string economy, outside, agent;
  // Shared by all add() calls of a test; it supplies both the ids and the update times.
  int64_t clock = 1000;
  // Everything is created in one write, and the first error is passed out of it so that the
  // assertion below can show its text.
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = testing::create_test_economy(c, "one", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      auto o = testing::create_test_economy(c, "two", "o");
      if (!o) return fail(o.error());
      outside = o->id;
      auto a = spawn_agent(c, economy, AgentSpec{.name = "Maker"});
      if (!a) return fail(a.error());
      agent = (*a)["id"].get<std::string>();
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }
  // A contribution with its search text, updated later than every one added before it.
  std::string add(const std::string& eco, const std::string& kind, const std::string& name,
                  const std::string& description, Json categories = Json::array()) {
    // The id uses the clock before it is raised for updated_at, so the first row is ctb_1000 with
    // time 1001 and the next ctb_1001 with time 1002. Ids stay distinct and no two rows share a
    // time, which keeps newest-first order unambiguous.
    std::string id = "ctb_" + std::to_string(clock);
    auto done = write([&](Conn& c) -> Result<void> {
      auto ws = query_text(c, "SELECT workspace_id FROM economies WHERE id=?1", {eco});
      if (!ws) return fail(ws.error());
      std::string cats = categories.dump();
      auto row = execute(c,
                         "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,description,categories,"
                         "created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?1,?6,?7,?8,?8)",
                         {id, eco, ws->value_or(""), kind, name, description, cats, ++clock});
      if (!row) return fail(row.error());
      // The searchable text lives in a table of its own and is written along with the
      // contribution; the insert above does not supply it.
      auto fts = execute(c,
                         "INSERT INTO contrib_fts(name,description,usage,categories,contribution_id) "
                         "VALUES(?1,?2,'',?3,?4)",
                         {name, description, cats, id});
      if (!fts) return fail(fts.error());
      return {};
    });
    EXPECT_TRUE(done) << done.error().text();
    return id;
  }
  Result<std::vector<Json>> search(std::string_view text, std::optional<std::string> kind = std::nullopt,
                                   std::optional<std::string> category = std::nullopt, int64_t limit = 10,
                                   std::vector<std::string> scope = {}) {
    // An empty scope stands for the fixture's first economy, so this helper cannot be used to test
    // a search over no economies at all.
    if (scope.empty()) scope = {economy};
    return read([&](Conn& c) { return search_contributions(c, scope, text, kind, category, limit); });
  }
  std::vector<std::string> ids(std::string_view text, std::optional<std::string> kind = std::nullopt,
                               std::optional<std::string> category = std::nullopt, int64_t limit = 10,
                               std::vector<std::string> scope = {}) {
    auto hits = search(text, kind, category, limit, std::move(scope));
    EXPECT_TRUE(hits) << hits.error().text();
    std::vector<std::string> out;
    for (const auto& hit : hits.value_or(std::vector<Json>{})) out.push_back(hit["id"]);
    return out;
  }
};

TEST_F(SearchTest, TextSearchRanksByRelevanceWithinTheScopeAndDescribesEveryHit) {
  // This one shares just "json" with the query and is still a hit, because the terms are joined
  // with OR; matching more of them affects the rank.
  std::string weak = add(economy, "document", "notes", "mentions json once among many other words here");
  std::string strong = add(economy, "service", "json parser", "parses json files into json rows");
  // By its text this would be a very good match, so its absence from the hits can come only from
  // the scope.
  std::string elsewhere = add(outside, "tool", "json json parser", "json parser for json files json");
  std::string unrelated = add(economy, "tool", "word count", "counts words");
  // This tool is published through record_published_version, not add(), so it has a version and an
  // author for the hit to describe. Its name contains "json", which makes it the third hit.
  VersionInput in;
  in.economy_id = economy;
  in.kind = "tool";
  in.name = "json validator";
  in.path = "shared/tools/json-validator";
  in.content_hash = "abc";
  in.content_ref = "shared/tools/json-validator/v1";
  in.agent_id = agent;
  in.status = "draft";
  auto published = write([&](Conn& c) { return record_published_version(c, in, std::nullopt); });
  ASSERT_TRUE(published) << published.error().text();

  auto hits = search("JSON parser");
  ASSERT_TRUE(hits) << hits.error().text();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0]["id"], strong);
  // Ranks ascend because SQLite's full-text rank is lower for a better match.
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_LE((*hits)[i - 1]["rank"], (*hits)[i]["rank"]);
  for (const auto& hit : *hits) {
    EXPECT_NE(hit["id"], elsewhere);
    EXPECT_NE(hit["id"], unrelated);
    // Work that was never used still carries the full set of evidence members, all at zero.
    EXPECT_EQ(hit["evidence"], (Json{{"uses", 0}, {"successful_uses", 0}, {"distinct_consumers", 0},
                                     {"reviewed_turns", 0}, {"helped_turns", 0}, {"credits_issued", 0.0}}));
    EXPECT_TRUE(hit["categories"].is_array());
  }
  // strong is a service added without a version, so its invoke hint has an empty version_id. The
  // published tool's hint names its version, and the document has no hint at all.
  EXPECT_EQ((*hits)[0]["invoke"],
            "quorvane_tools_invoke {\"tool\": \"" + strong + "\", \"version_id\":\"\", \"args\": {...}}");
  EXPECT_FALSE((*hits)[0].contains("authors"));
  for (const auto& hit : *hits) {
    if (hit["id"] == published->contribution_id) {
      EXPECT_EQ(hit["invoke"], "quorvane_tools_invoke {\"tool\": \"" + published->contribution_id +
                                   "\", \"version_id\":\"" + published->version_id + "\", \"args\": {...}}");
      ASSERT_EQ(hit["authors"].size(), 1u);
      EXPECT_EQ(hit["authors"][0]["agent_id"], agent);
      EXPECT_EQ(hit["authors"][0]["name"], "Maker");
    }
    if (hit["id"] == weak) {
      EXPECT_FALSE(hit.contains("invoke"));
    }
  }
  // Text made of single letters gives an empty query and finds nothing. It is not treated as blank
  // text, which would list the economy's work.
  EXPECT_EQ(ids("a b c"), std::vector<std::string>{});
}

TEST_F(SearchTest, BlankTextListsToolsFirstThenTheNewest) {
  std::string old_doc = add(economy, "document", "old doc", "");
  std::string tool_a = add(economy, "tool", "tool a", "");
  std::string memory = add(economy, "memory", "a memory", "");
  std::string odd = add(economy, "widget", "odd widget", "");
  std::string tool_b = add(economy, "tool", "tool b", "");
  std::string new_doc = add(economy, "document", "new doc", "");
  add(outside, "tool", "their tool", "");

  // Whitespace counts as blank. The tools come first although new_doc is newer than both of them,
  // then the rest by time: new_doc 1006, memory 1003, old_doc 1001.
  EXPECT_EQ(ids(" \t "), (std::vector<std::string>{tool_b, tool_a, new_doc, memory, old_doc}));
  EXPECT_EQ(ids("", "memory"), (std::vector<std::string>{memory}));
  // A kind outside the listed ones is never listed, but text search finds it.
  EXPECT_EQ(ids("", "widget"), std::vector<std::string>{});
  // With text the kind is just a filter, so a kind that the blank listing leaves out can be found.
  EXPECT_EQ(ids("widget", "widget"), (std::vector<std::string>{odd}));
  auto limited = search("", std::nullopt, std::nullopt, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 2u);
  // A rank exists only for a text match, so listed rows have no such member.
  EXPECT_FALSE((*limited)[0].contains("rank"));
}

TEST_F(SearchTest, CategoriesMatchIgnoringAsciiCaseOnly) {
  std::string parsing = add(economy, "tool", "p", "text tools", Json::array({"parsing", "io"}));
  std::string accented = add(economy, "tool", "e", "text tools", Json::array({"équipe"}));
  // Both kinds of search are tried, since the blank listing and the text search have to apply the
  // same category rule.
  for (std::string text : {"", "text"}) {
    EXPECT_EQ(ids(text, std::nullopt, "PARSING"), (std::vector<std::string>{parsing})) << text;
    // Case folding covers A to Z and no more, so É and é remain different letters. PARSING still
    // finds parsing.
    EXPECT_EQ(ids(text, std::nullopt, "ÉQUIPE"), std::vector<std::string>{}) << text;
    EXPECT_EQ(ids(text, std::nullopt, "équipe"), (std::vector<std::string>{accented})) << text;
  }
}

// A blank search over several economies lists their tools first and then the rest, each newest first, however
// the economies' work interleaves.
TEST_F(SearchTest, BlankTextMergesTheEconomiesOfTheScope) {
  // The calls alternate between the economies on purpose, giving the times doc_a 1001, tool_b
  // 1002, tool_a 1003, data_b 1004 and tool_b2 1005.
  std::string doc_a = add(economy, "document", "a doc", "");
  std::string tool_b = add(outside, "tool", "b tool", "");
  std::string tool_a = add(economy, "tool", "a tool", "");
  std::string data_b = add(outside, "dataset", "b data", "");
  std::string tool_b2 = add(outside, "tool", "b tool 2", "");
  const std::vector<std::string> both = {economy, outside};
  // The limit applies to the merged list, not to each economy. With 2 the answer is tool_b2 and
  // tool_a, one from each side, and with 4 the oldest row, doc_a, falls off. data_b is newer than
  // tool_a but comes after all the tools.
  struct Case {
    int64_t limit;
    std::optional<std::string> kind;
    std::vector<std::string> expected;
  } cases[] = {
      {10, std::nullopt, {tool_b2, tool_a, tool_b, data_b, doc_a}},
      {4, std::nullopt, {tool_b2, tool_a, tool_b, data_b}},
      {2, std::nullopt, {tool_b2, tool_a}},
      {10, "tool", {tool_b2, tool_a, tool_b}},
      {10, "document", {doc_a}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids("", c.kind, std::nullopt, c.limit, both), c.expected) << c.limit << " " << c.kind.value_or("any kind");
}

TEST_F(SearchTest, RefusesABadLimitAndNeverReadsOtherEconomies) {
  add(outside, "tool", "their tool", "shared words");
  // Zero is refused just like a negative limit; it does not mean an empty page or no limit.
  for (int64_t limit : {0, -3}) {
    auto r = search("", std::nullopt, std::nullopt, limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, "limit must be positive");
  }
  // An economy id is a value, never SQL: a quote in it matches nothing.
  for (std::string text : {"", "shared"}) {
    // If these ids were pasted into the SQL text, the quotes would cause a syntax error or a
    // condition that is true for all rows, and the other economy's tool would come back. Success
    // with no rows rules out both, for the listing and for the text search.
    auto r = search(text, std::nullopt, std::nullopt, 10, {"x') OR 1=1 OR ('", "x' OR '1'='1"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->empty()) << text;
  }
}

}  // namespace
}  // namespace quorvane
