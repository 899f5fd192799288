/*
 * Pins down how database rows turn into JSON and how the event feed is written and paged. The
 * first group feeds literal SELECTs to the query helpers, so the expected value of each column is
 * visible in the SQL. The second group emits events in a write, then reads them back both as raw
 * text and through query_events. The fixture supplies the store and the read and write wrappers,
 * and the expected seq numbers rely on it starting with an empty events table.
 */
#include <gtest/gtest.h>

#include "store/events.h"
#include "store/query.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::StoreTest;
using QueryJson = StoreTest;
using EventFeed = StoreTest;

TEST_F(QueryJson, RowsAreKeyedByColumnAndOnlyListedColumnsAreParsed) {
  auto rows = read([](Conn& c) {
    return query_json(c,
                      "SELECT '{}' AS data, 'free text' AS result, '[]' AS summary, '' AS areas, '42' AS args, "
                      "300.0 AS reward, 7 AS n, NULL AS z, x'00' AS b, 1 AS dup, 2 AS dup");
  });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const Json& row = rows->front();
  // data and args come back parsed, while summary keeps its two characters although they are valid
  // JSON: the column's name decides, not its content.
  EXPECT_EQ(row["data"], Json::object());
  EXPECT_EQ(row["result"], "free text");
  EXPECT_EQ(row["summary"], "[]");
  EXPECT_EQ(row["areas"], "");
  EXPECT_EQ(row["args"], 42);
  EXPECT_TRUE(row["z"].is_null());
  // A blob has no JSON form here and reads as null, just like SQL NULL.
  EXPECT_TRUE(row["b"].is_null());
  // A JSON object holds one value per key, so the later of two columns with the same name wins.
  EXPECT_EQ(row["dup"], 2);
  // REAL stays floating and keeps its fraction mark; INTEGER is written without one.
  EXPECT_EQ(to_json_text(row["reward"]), "300.0");
  EXPECT_EQ(to_json_text(row["n"]), "7");
}

TEST_F(QueryJson, WithoutTheListNothingIsParsed) {
  auto rows = read([](Conn& c) { return query_json(c, "SELECT '{}' AS data", {}, kNoJsonColumns); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front()["data"], "{}");
}

TEST_F(QueryJson, InvalidUtf8IsReplaced) {
  // The cast from a blob lets SQLite hand over TEXT holding the byte ff, which can't occur in
  // valid UTF-8.
  auto row = read([](Conn& c) { return query_json_first(c, "SELECT CAST(x'61ff62' AS TEXT) AS t"); });
  ASSERT_TRUE(row);
  // The bad byte becomes U+FFFD, three bytes long. The literal is split because b is a hex digit
  // and would otherwise be read as part of the last escape.
  EXPECT_EQ((*row)["t"], "a\xEF\xBF\xBD" "b");
}

TEST_F(QueryJson, FirstOfNoRowsIsNullAndParameterCountMustMatch) {
  auto none = read([](Conn& c) { return query_json_first(c, "SELECT 1 AS x WHERE 0"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  // SQLite itself would treat the unbound ?2 as NULL and run the query; the helper reports the
  // wrong count as an error instead.
  auto short_params = read([](Conn& c) { return query_json(c, "SELECT ?1 AS a, ?2 AS b", {1}); });
  ASSERT_FALSE(short_params);
  EXPECT_EQ(short_params.error().code, "storage");
  auto ok = read([](Conn& c) { return query_json(c, "SELECT ?1 AS a, ?2 AS b", {1, "x"}); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front(), (Json{{"a", 1}, {"b", "x"}}));
}

TEST_F(QueryJson, DatabaseErrorsAreStorageErrors) {
  auto r = read([](Conn& c) { return query_json(c, "SELECT * FROM no_such_table"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
}

TEST_F(EventFeed, EmitStoresCompactDataAndIncreasingSeq) {
  auto seqs = write([](Conn& c) -> Result<std::pair<int64_t, int64_t>> {
    auto a = emit_event(c, "eco_1", "goal.created", "ag_1", "goal_1", Json::object());
    if (!a) return fail(a.error());
    // The keys are given as b then a, and the stored text below has them sorted and without
    // spaces. The missing economy has to read back as null.
    auto b = emit_event(c, std::nullopt, "settings.updated", std::nullopt, std::nullopt, Json{{"b", 1}, {"a", "x"}});
    if (!b) return fail(b.error());
    return std::pair{*a, *b};
  });
  ASSERT_TRUE(seqs) << seqs.error().text();
  EXPECT_GT(seqs->second, seqs->first);
  EXPECT_EQ(store->latest_event_seq(), seqs->second);

  // Reads the column as text, since parsing it would hide the exact form in which it was stored.
  auto texts = read([](Conn& c) { return query_json(c, "SELECT data FROM events ORDER BY seq", {}, kNoJsonColumns); });
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_EQ((*texts)[0]["data"], "{}");
  EXPECT_EQ((*texts)[1]["data"], R"({"a":"x","b":1})");

  auto events = read([](Conn& c) { return query_events(c, {}); });
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0]["kind"], "goal.created");
  EXPECT_EQ((*events)[0]["economy_id"], "eco_1");
  EXPECT_EQ((*events)[0]["agent_id"], "ag_1");
  EXPECT_EQ((*events)[0]["subject"], "goal_1");
  EXPECT_EQ((*events)[0]["data"], Json::object());
  EXPECT_TRUE((*events)[1]["economy_id"].is_null());
  EXPECT_EQ((*events)[1]["data"]["b"], 1);
}

TEST_F(EventFeed, PagesAreFilteredAndCappedAt1000) {
  auto filled = write([](Conn& c) -> Result<void> {
    for (int i = 0; i < 1005; ++i) {
      // The indexes 0 to 1004 split evenly, 335 for each kind. Odd ones go to eco_a, 502 of them,
      // and every fifth carries ag_5, 201 in all.
      const char* kind = i % 3 == 0 ? "turn.started" : i % 3 == 1 ? "turn.ended" : "turn.progress";
      auto r = emit_event(c, i % 2 ? "eco_a" : "eco_b", kind, i % 5 == 0 ? std::optional<std::string>("ag_5") : std::nullopt,
                          std::nullopt, Json{{"i", i}});
      if (!r) return fail(r.error());
    }
    return {};
  });
  ASSERT_TRUE(filled) << filled.error().text();

  auto filter = [](int64_t limit, int64_t after = 0, std::optional<std::string> economy = {},
                   std::optional<std::string> agent = {}, std::vector<std::string> kinds = {}) {
    EventFilter f;
    f.limit = limit;
    f.after = after;
    f.economy_id = std::move(economy);
    f.agent_id = std::move(agent);
    f.kinds = std::move(kinds);
    return f;
  };
  struct Case {
    EventFilter filter;
    size_t expected;
  };
  // A limit of zero gives an empty page, while a negative or oversized one gives the cap of 1000.
  // Starting after seq 1000 leaves 1001 to 1005, hence 5. eco_b with ag_5 needs an even multiple
  // of five, so 0, 10, up to 1000, which is 101. Kinds are matched as plain values, so the one
  // containing a quote finds nothing.
  std::vector<Case> cases = {
      {filter(0), 0},
      {filter(5000), 1000},
      {filter(-1), 1000},
      {filter(999), 999},
      {filter(50, 1000), 5},
      {filter(5000, 0, "eco_a"), 502},
      {filter(5000, 0, {}, "ag_5"), 201},
      {filter(5000, 0, "eco_b", "ag_5"), 101},
      {filter(5000, 0, {}, {}, {"turn.started", "turn.ended"}), 670},
      {filter(5000, 0, {}, {}, {"turn.started'); DROP TABLE events; --"}), 0},
  };
  for (const auto& tc : cases) {
    auto page = read([&](Conn& c) { return query_events(c, tc.filter); });
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->size(), tc.expected) << "after " << tc.filter.after << " limit " << tc.filter.limit;
    // Starting from the filter's own bound checks two rules at once: no event at or before it is
    // returned, and seq rises strictly, so none is repeated.
    int64_t last = tc.filter.after;
    for (const auto& e : *page) {
      EXPECT_GT(e["seq"].get<int64_t>(), last);
      last = e["seq"].get<int64_t>();
      if (tc.filter.economy_id) {
        EXPECT_EQ(e["economy_id"], *tc.filter.economy_id);
      }
      if (tc.filter.agent_id) {
        EXPECT_EQ(e["agent_id"], *tc.filter.agent_id);
      }
      if (!tc.filter.kinds.empty()) {
        // The case that matches rows by kind asks for started and ended, which leaves progress as
        // the one kind that must not appear.
        EXPECT_NE(e["kind"], "turn.progress");
      }
    }
  }
}

}  // namespace
}  // namespace quorvane
