// Searching and reading shared memory through the RPC methods: ranking, filters, freshness, the tools
// beside the entries, the retrieval receipts of an agent's search and the connected economies.

#include <gtest/gtest.h>

#include "board/memory/memory_fixture.h"
#include "board/memory/memory_record.h"
#include "board/memory/memory_search.h"
#include "capabilities/authorship/versions.h"
#include "util/ids.h"

namespace quorvane {
namespace {

// Checks searching and single reads of shared memory: which entries come back and in what order,
// how limits and kinds narrow them, which tools are listed beside them, and what an agent's search
// writes to the receipts table. A test seeds entries with `record`, or in bulk through `entries`,
// then searches with an owner or worker context and compares the JSON reply with expected values
// or with rows read back by SQL. The bulk and tool helpers share the counter `next_at`, so
// creation times keep rising across calls in one test. Visibility across economies is opened by a
// workspace_shares row.
class MemorySearchTest : public testing::MemoryFixture {
 protected:
  // Entries recorded straight into the store, each created one millisecond after the last.
  std::vector<std::string> entries(const std::string& economy, int n, const std::string& title, Json extra = {}) {
    // Ids are collected in creation order, so `ids.back()` is the newest entry; the receipts test
    // relies on this.
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      // The default `extra` is a JSON null, not an object, so it has to be replaced by an empty
      // object before keys are set. Title and body are written afterwards and override whatever
      // `extra` holds for them.
      Json params = extra.is_object() ? extra : Json::object();
      params["title"] = title + " " + std::to_string(i);
      params["body"] = "body " + std::to_string(i);
      auto made = write([&](Conn& c) { return record_memory(c, economy, std::nullopt, params); });
      EXPECT_TRUE(made) << made.error().message;
      ids.push_back((*made)["memory_id"]);
      // Several entries can be recorded within the same millisecond, which would leave
      // newest-first order undecided. Overwriting the time gives 1000, 1001, 1002 and so on,
      // continuing across calls in the same test.
      sql("UPDATE memory SET created_at=?1 WHERE id=?2", {int64_t{1000 + next_at++}, ids.back()});
    }
    return ids;
  }
  void tool(const std::string& name, const std::string& kind) {
    auto made = write([&](Conn& c) {
      VersionInput in;
      in.economy_id = "eco_a";
      in.kind = kind;
      in.name = name;
      const std::string path = "shared/tools/" + name;
      in.path = path;
      // The digest is one letter repeated 64 times. The letter cycles with the counter: 0 gives
      // 'a', 5 gives 'f' and 6 gives 'a' again, so it stays within the hexadecimal letters and
      // neighbouring tools get different hashes.
      const std::string hash = std::string(64, 'a' + static_cast<char>(next_at++ % 6));
      in.content_hash = hash;
      in.content_ref = "object:x";
      in.agent_id = "ag_worker";
      const std::string description = name + " helper";  // the input holds views: the text must outlive it
      in.description = description;
      in.status = "working";
      return record_contribution_version(c, in, false, std::nullopt);
    });
    // A fatal assertion in a helper returns only from the helper, so the calling test goes on
    // after a failure here.
    ASSERT_TRUE(made) << made.error().message;
  }
  // Reads memory receipts in insertion order, which lets a test pair the n-th row with the n-th
  // eligible entry of a reply.
  Json receipts() {
    return rows("SELECT request_id, economy_id, agent_id, turn_id, kind, tool, contribution_id, version_id, status, "
                "summary, system, args FROM receipts WHERE kind='memory' ORDER BY rowid");
  }
  // GoogleTest builds a new fixture object for each test, so the counter starts at zero every
  // time.
  int64_t next_at = 0;
};

TEST_F(MemorySearchTest, RankingBlankQueriesAndLimits) {
  // This entry shares no word with the query below, so it has to be missing from the ranked result
  // and appear only in the blank listing.
  Json weak = record(owner(), {{"title", "Notes on caching"}, {"body", "nothing about the topic"}});
  Json strong = record(owner(), {{"title", "Tide gauge calibration"}, {"body", "tide tide gauge calibration steps"}});
  // The hyphen and exclamation mark must not hinder the match, yet the reply echoes the query
  // exactly as sent.
  Json reply = search(owner(), {{"query", "Tide-gauge!"}});
  EXPECT_EQ(reply["query"], "Tide-gauge!");
  EXPECT_EQ(ids_of(reply), Json({strong["memory_id"]}));
  const Json& hit = reply["memories"][0];
  EXPECT_TRUE(hit["rank"].is_number());
  EXPECT_EQ(hit["excerpt"], "tide tide gauge calibration steps");
  EXPECT_EQ(hit["contribution_id"], strong["contribution_id"]);
  // The time taken belongs to the reply as a whole, so it must not appear inside a single hit.
  EXPECT_FALSE(hit.contains("latency_ms"));
  EXPECT_TRUE(reply["latency_ms"].is_number_float());
  EXPECT_EQ(reply["status_legend"],
            "verified_working / reported / failed / untested / superseded / time_sensitive \u2014 summaries are "
            "derived; open refs for evidence.");
  EXPECT_EQ(reply["tools"], Json::array());
  // Words of one byte and punctuation alone match nothing.
  EXPECT_EQ(search(owner(), {{"query", "a ! b"}})["memories"], Json::array());

  // A blank query lists the newest first, without a rank.
  Json blank = search(owner(), {{"query", "   "}});
  // `strong` was recorded second and therefore comes first, though without a query there is
  // nothing to rank.
  EXPECT_EQ(ids_of(blank), Json({strong["memory_id"], weak["memory_id"]}));
  EXPECT_FALSE(blank["memories"][0].contains("rank"));
  // A query that is not text is treated as blank rather than refused or turned into "42".
  EXPECT_EQ(search(owner(), {{"query", 42}})["query"], "");

  // Sixty matches exceed the largest page of 50, so the limit and not the amount of data decides
  // each count below.
  entries("eco_a", 60, "bulk");
  // Without a limit 8 entries come back. 0 and -3 are raised to 1, 500 is lowered to 50, the text
  // "12" is read as a number and 2.9 is cut down to 2.
  struct Case {
    Json limit;
    size_t expected;
  } cases[] = {{nullptr, 8}, {0, 1}, {-3, 1}, {500, 50}, {"12", 12}, {2.9, 2}};
  for (const Case& c : cases) {
    Json params = {{"query", "bulk"}};
    // A null limit in the table means that the parameter is left out of the request, not that null
    // is sent.
    if (!c.limit.is_null()) params["limit"] = c.limit;
    EXPECT_EQ(search(owner(), params)["memories"].size(), c.expected) << c.limit;
  }
}

TEST_F(MemorySearchTest, KindsFreshnessAndLongBodies) {
  // A body of 700 bytes is longer than the 600 that an excerpt keeps, so the cut becomes visible.
  std::string long_body(700, 'z');
  record(owner(), {{"kind", "failed_attempt"}, {"title", "Retry loop"}, {"body", "loop failed"}});
  record(owner(), {{"kind", "untested_idea"}, {"title", "Retry with jitter"}, {"body", "idea loop"}});
  record(owner(), {{"kind", "knowledge"}, {"title", "Retry budget"}, {"body", long_body}});
  // One millisecond beyond two full days. The age is counted in whole days, so it reads as 2 and
  // stays so however slowly the test runs, short of another day.
  int64_t observed = now_ms() - 2 * 86'400'000 - 1;
  record(owner(), {{"kind", "observation"}, {"title", "Retry server"}, {"body", "down"}, {"observed_at", observed}});

  // Kinds are given here as comma-separated text with a space after the comma, and further down as
  // a JSON array; both forms must filter.
  Json two = search(owner(), {{"query", "retry"}, {"kinds", "failed_attempt, untested_idea"}});
  ASSERT_EQ(two["memories"].size(), 2u);
  for (const Json& entry : two["memories"]) {
    EXPECT_TRUE(entry["kind"] == "failed_attempt" || entry["kind"] == "untested_idea") << entry;
    EXPECT_FALSE(entry.contains("freshness"));
  }
  Json observation = search(owner(), {{"query", ""}, {"kinds", {"observation"}}})["memories"];
  ASSERT_EQ(observation.size(), 1u);
  EXPECT_EQ(observation[0]["freshness"], "Observed 2 day(s) ago; re-check before relying on it.");
  EXPECT_EQ(observation[0]["status"], "time_sensitive");
  // Only the title holds the word "budget", so this also shows that titles are searched. The
  // excerpt is the plain start of the body, with no mark for the cut.
  Json knowledge = search(owner(), {{"query", "budget"}})["memories"];
  ASSERT_EQ(knowledge.size(), 1u);
  EXPECT_EQ(knowledge[0]["excerpt"], std::string(600, 'z'));
  // The same word without a kind filter finds the four entries, which proves that the filter and
  // not the match reduced the earlier result to two.
  EXPECT_EQ(search(owner(), {{"query", "retry"}})["memories"].size(), 4u);
}

TEST_F(MemorySearchTest, ToolsAndServicesComeBesideTheEntries) {
  // Four tools and one service match the query, which makes five candidates. The assertions accept
  // three to five of them, so the exact number is left open.
  for (int i = 0; i < 4; ++i) tool("gauge_reader_" + std::to_string(i), "tool");
  tool("gauge_service", "service");
  tool("gauge_dataset", "dataset");
  record(owner(), {{"title", "gauge notes"}, {"body", "b"}});
  Json tools = search(owner(), {{"query", "gauge"}})["tools"];
  ASSERT_LE(tools.size(), 5u);
  ASSERT_GE(tools.size(), 3u);
  for (const Json& t : tools) {
    EXPECT_TRUE(t["contribution_id"].get<std::string>().starts_with("ctb_")) << t;
    // The dataset and the memory entry also carry the word "gauge". They must stay out of this
    // list, which is meant for things that can be invoked.
    EXPECT_NE(t["name"], "gauge_dataset");
    EXPECT_NE(t["name"], "gauge notes");
    for (const char* member : {"status", "usage", "invoke", "evidence"}) EXPECT_TRUE(t.contains(member)) << member;
    EXPECT_TRUE(t["invoke"].get<std::string>().starts_with("quorvane_tools_invoke")) << t;
  }
  // A blank query still lists tools first.
  EXPECT_FALSE(search(owner(), {{"query", ""}})["tools"].empty());
}

TEST_F(MemorySearchTest, AnAgentsSearchLeavesAtMostFiveReceipts) {
  std::vector<std::string> ids = entries("eco_a", 7, "harbor");
  // An entry without a contribution gets no receipt and does not count.
  sql("UPDATE memory SET contribution_id=NULL WHERE id=?1", {ids.back()});

  // The owner's search is the control: the same seven entries come back and no receipt is written.
  Json owner_reply = search(owner(), {{"query", "harbor"}});
  EXPECT_EQ(owner_reply["memories"].size(), 7u);
  EXPECT_TRUE(receipts().empty());

  // Seven entries are returned, six of them have a contribution, and only five receipts are
  // written. The cap therefore limits the receipts and not the answer.
  Json reply = search(worker(), {{"query", "harbor"}});
  ASSERT_EQ(reply["memories"].size(), 7u);
  Json written = receipts();
  ASSERT_EQ(written.size(), 5u);
  // `next` moves through the receipts while the loop moves through the reply. It advances only on
  // entries with a contribution, so the check also fixes that receipts follow the order of the
  // reply.
  size_t next = 0;
  for (const Json& entry : reply["memories"]) {
    if (!entry["contribution_id"].is_string()) continue;
    // The sixth entry with a contribution is beyond the cap and has no receipt to compare with.
    if (next == 5) break;
    const Json& r = written[next++];
    EXPECT_TRUE(r["request_id"].get<std::string>().starts_with("mh_")) << r;
    EXPECT_EQ(r["contribution_id"], entry["contribution_id"]);
    // The receipt has to name the version that is current for the contribution, so the expected
    // value is read from the table instead of being assumed.
    Json current = rows("SELECT current_version FROM contributions WHERE id=?1",
                        {entry["contribution_id"].get<std::string>()});
    EXPECT_EQ(r["version_id"], current[0]["current_version"]);
    EXPECT_EQ(r["summary"], "retrieved: " + entry["title"].get<std::string>());
    EXPECT_EQ(r["economy_id"], "eco_a");
    EXPECT_EQ(r["agent_id"], "ag_worker");
    EXPECT_EQ(r["turn_id"], "turn_worker");
    EXPECT_EQ(r["kind"], "memory");
    EXPECT_EQ(r["tool"], "quorvane_memory_search");
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["system"], 0);
  }

  // Each search is its own set; a query that is no text runs blank and leaves empty arguments. The
  // newest three include the entry without a contribution.
  search(worker(), {{"query", 5}, {"limit", 3}});
  written = receipts();
  // Three entries are returned but one has no contribution, so two receipts join the first five.
  // Index 5 is the first of the new ones.
  ASSERT_EQ(written.size(), 7u);
  EXPECT_EQ(written[5]["args"], "");

  // A turn that ended still gets its answer, without receipts.
  sql("UPDATE turns SET status='completed' WHERE id='turn_worker'");
  Json late = search(worker(), {{"query", "harbor"}});
  EXPECT_EQ(late["memories"].size(), 7u);
  // Still the seven rows from before, so the late search added none.
  EXPECT_EQ(receipts().size(), 7u);
}

TEST_F(MemorySearchTest, ConnectedEconomiesAreSearchedAndRead) {
  add_economy("eco_b", "ws_b", "beta", 11);
  add_economy("eco_c", "ws_c", "gamma", 12);
  std::string shared = entries("eco_b", 1, "lighthouse")[0];
  std::string hidden = entries("eco_c", 1, "lighthouse")[0];
  std::string own = entries("eco_a", 1, "lighthouse")[0];
  // The share runs from ws_b to ws_a, which opens eco_b to eco_a. No such row exists for ws_c, so
  // its entry has to stay hidden.
  sql("INSERT INTO workspace_shares(from_ws,to_ws,created_at) VALUES('ws_b','ws_a',1)");

  Json found = search(owner(), {{"query", "lighthouse"}, {"economy", "eco_a"}});
  Json ids = ids_of(found);
  // The two hits are the own entry and the shared one. Their order is not checked, hence the
  // search through the list below.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), Json(shared)), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), Json(hidden)), ids.end());

  Json row = call_ok(owner(), "memory.get", {{"id", shared}, {"economy", "eco_a"}});
  EXPECT_EQ(row["id"], shared);
  // An entry read through a connection keeps the economy it belongs to, not the one that the
  // caller named.
  EXPECT_EQ(row["economy_id"], "eco_b");
  EXPECT_EQ(row["areas"], Json::array());
  EXPECT_EQ(row["body"], "body 0");
  EXPECT_EQ(call_ok(owner(), "memory.get", {{"id", own}, {"economy", "eco_a"}})["id"], own);

  // An entry that exists but is not visible gets the same answer as one that does not exist, so
  // the refusal does not reveal it.
  AppError missing = call_refused(owner(), "memory.get", {{"id", hidden}, {"economy", "eco_a"}});
  EXPECT_EQ(missing.code, "not_found");
  EXPECT_EQ(missing.message, "memory " + hidden + " does not exist");
  EXPECT_EQ(call_refused(owner(), "memory.get", {{"economy", "eco_a"}}).message, "missing required field `id`");
  // Called directly, the function sees only the economies in its list. With eco_a alone the shared
  // entry is not found, so the connected economies have to be added by the caller, as the RPC
  // method does.
  auto direct = read([&](Conn& c) { return get_memory(c, {"eco_a"}, shared); });
  EXPECT_FALSE(direct);
}

}  // namespace
}  // namespace quorvane
