// The three usage reports over one seeded fixture: economy A (recording from R), economy B sharing its
// workspace into A, and an unconnected C whose tool also ran in A.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/search/analytics.h"
#include "store/settings.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

// Checks the range, paging, counting and coverage rules of the three reports by calling the report
// functions directly on a seeded store. SetUp writes economies, tools and receipts at fixed times,
// the helpers merge parameters and run one report in a read, and the tests compare whole rows with
// totals worked out from those receipts. The receipts are shared by nearly every expectation, so
// adding or moving one changes numbers in several tests. Tests that need ledger entries, reviews
// or turns add them on top.
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kT0 = 100 * kDay;     // a UTC midnight
constexpr int64_t kR = kT0 + 6 * kHour;  // A began recording
constexpr int64_t kD1 = kT0 + kDay;      // the fixture's receipts lie in [kD1, kD1 + kDay)

// Every test starts from the same rows. Within the window A has six countable uses: three of t1
// and one each of t2, t3 and tc. The other receipts each probe one exclusion: system work, a read,
// another economy, or a start at the window's end.
struct AnalyticsTest : testing::StoreTest {
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      // The ids are stored in the members as the economies are made, and the first failure ends
      // the write with its error.
      for (auto [name, out] : {std::pair{"a", &a}, std::pair{"b", &b}, std::pair{"c", &c_economy}}) {
        auto e = testing::create_test_economy(c, name, name);
        if (!e) return fail(e.error());
        *out = e->id;
      }
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
    // The creation times are replaced with fixed ones because coverage is measured from them. A
    // begins an hour before B, so a scope holding both is recorded from A's time.
    sql("UPDATE economies SET created_at=?1 WHERE id=?2", {kR, a});
    sql("UPDATE economies SET created_at=?1 WHERE id IN (?2,?3)", {kR + kHour, b, c_economy});
    sql("INSERT INTO workspace_shares(from_ws,to_ws,created_at) SELECT b.workspace_id,a.workspace_id,1 FROM economies a, "
        "economies b WHERE a.id=?1 AND b.id=?2",
        {a, b});
    // The category lists cover the awkward shapes: two spellings of one name, an empty list, a
    // JSON null and a list holding a number. The last three all end up as unclassified.
    tool("t1", a, "tool", R"(["Data","data"])");
    tool("t2", a, "tool", R"(["parsing"])");
    tool("t3", a, "service", "[]");
    tool("t4", a, "tool", "null");
    tool("t5", a, "tool", "[5]");
    tool("d1", a, "dataset", R"(["data"])");
    tool("tb", b, "tool", R"(["parsing"])");
    tool("tc", c_economy, "tool", R"(["data"])");
    receipt(a, "t1", "t1_v1", "success", kD1 + 1 * kHour, "ag1");
    receipt(a, "t1", "t1_v2", "success", kD1 + 7 * kHour, "ag2");
    receipt(a, "t1", "t1_v2", "failure", kD1 + 13 * kHour, "ag1");
    receipt(a, "t2", "t2_v2", "success", kD1 + 2 * kHour, "ag1");
    // A call still running counts as a use but not as a success, which is why t3 drops behind tc
    // when tools are ranked by successes.
    receipt(a, "t3", "t3_v2", "running", kD1 + 8 * kHour, "ag3");
    receipt(a, "t3", "t3_v2", "success", kD1 + 9 * kHour, "ag3", 1);  // system work
    receipt(a, "t1", "t1_v2", "success", kD1 + 10 * kHour, "ag1", 0, "read");
    // This starts exactly 18 hours in, on the edge between two six-hour buckets, and belongs to
    // the later one.
    receipt(a, "tc", "tc_v2", "success", kD1 + 18 * kHour, "ag2");  // C's tool, run in A
    receipt(b, "tb", "tb_v2", "success", kD1 + 19 * kHour, "bg1");
    receipt(a, "t2", "t2_v2", "success", kD1 + kDay, "ag1");  // at the window's end: outside
  }
  void sql(std::string_view text, const SqlParams& params = {}) {
    auto done = write([&](Conn& c) { return execute(c, text, params); });
    ASSERT_TRUE(done) << done.error().text();
  }
  // A contribution with versions 1 and 2, the second current.
  void tool(const std::string& id, const std::string& economy, const std::string& kind, const std::string& categories) {
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,categories,current_version,created_at,"
        "updated_at) VALUES(?1,?2,?2,?3,?1,?1,?4,?5,1,1)",
        {id, economy, kind, categories, id + "_v2"});
    for (int seq : {1, 2})
      sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) VALUES(?1,?2,?3,'h','r',1)",
          {fmt::format("{}_v{}", id, seq), id, seq});
  }
  // Ids come from a counter, so each call adds a new row. An empty turn is stored as NULL, and the
  // tool id fills both the tool and the contribution_id columns.
  void receipt(const std::string& economy, const std::string& tool, const std::string& version,
               const std::string& status, int64_t at, const std::string& agent, int system = 0,
               const std::string& kind = "invoke", const std::string& turn = "") {
    sql("INSERT INTO receipts(id,economy_id,agent_id,turn_id,kind,tool,contribution_id,version_id,status,started_at,"
        "system) VALUES(?1,?2,?3,?4,?5,?6,?6,?7,?8,?9,?10)",
        {fmt::format("r{}", ++receipts), economy, agent, turn.empty() ? std::optional<std::string>() : turn, kind, tool,
         version, status, at, system});
  }
  // Any scope other than economy adds B to the list; C is never passed in. A failed report is
  // recorded as a test failure and a null Json is returned, so the caller's later checks still
  // run. The error text is read only when the check fails, since a successful result holds no
  // error.
  Json report(std::string_view which, const Json& params, const std::string& scope = "economy") {
    auto answer = read([&](Conn& c) -> Result<Json> {
      std::vector<std::string> economies = {a};
      if (scope != "economy") economies.push_back(b);
      if (which == "categories") return analytics_categories(c, scope, economies, params);
      if (which == "rankings") return analytics_rankings(c, scope, economies, params);
      return analytics_timeseries(c, scope, economies, params);
    });
    EXPECT_TRUE(answer) << which << params << ": " << answer.error().text();
    return answer.value_or(Json());
  }
  // Hands back the result itself so that a test can inspect the error code and message. The scope
  // is A alone.
  Result<Json> refused(std::string_view which, const Json& params) {
    return read([&](Conn& c) -> Result<Json> {
      if (which == "categories") return analytics_categories(c, "economy", {a}, params);
      if (which == "rankings") return analytics_rankings(c, "economy", {a}, params);
      return analytics_timeseries(c, "economy", {a}, params);
    });
  }
  // The upper bound is exclusive, so the t2 receipt at kD1 + kDay is left out of every report on
  // this window.
  static Json window() { return {{"from", kD1}, {"to", kD1 + kDay}}; }
  // Keys in more replace those already in params. The first argument is taken by value, so shared
  // constants such as six_hours stay unchanged between cases.
  static Json with(Json params, const Json& more) {
    for (auto& [k, v] : more.items()) params[k] = v;
    return params;
  }

  std::string a, b, c_economy;
  int receipts = 0;
};

TEST_F(AnalyticsTest, RangesAndTheEnvelopeFollowTheRequestAndTheScope) {
  struct Case {
    Json params;
    // With only to given, the range reaches back 30 days: day 40 gives from = day 10, and 2w gives
    // day 26. Both all and 3y give 0. Numeric strings are read and 1.9 is cut to 1, while a
    // boolean from or a numeric range is ignored in favour of the default.
    int64_t from, to;  // -1: relative to now
  } cases[] = {
      {{{"from", 5}, {"to", 10}}, 5, 10},
      {{{"to", 40 * kDay}}, 10 * kDay, 40 * kDay},
      {{{"to", 40 * kDay}, {"range", ""}}, 10 * kDay, 40 * kDay},
      {{{"to", 40 * kDay}, {"range", "2w"}}, 26 * kDay, 40 * kDay},
      {{{"to", 40 * kDay}, {"range", "all"}}, 0, 40 * kDay},
      {{{"to", 40 * kDay}, {"range", "3y"}}, 0, 40 * kDay},
      {{{"to", "4000"}, {"from", 1.9}}, 1, 4000},
      {{{"to", 40 * kDay}, {"from", true}, {"range", 7}}, 10 * kDay, 40 * kDay},
  };
  for (const auto& c : cases) {
    Json answer = report("categories", c.params);
    EXPECT_EQ(answer["range"], (Json{{"from", c.from}, {"to", c.to}})) << c.params;
  }
  // A lone to of 1000 is refused because the default 30 days would start before zero, and that
  // start is not raised to 0. A negative range such as -1d is refused too.
  for (const Json& params : {Json{{"from", 5}, {"to", 5}}, Json{{"from", -1}, {"to", 5}}, Json{{"to", 1000}},
                             Json{{"to", 40 * kDay}, {"range", "-1d"}}}) {
    for (std::string_view which : {"categories", "timeseries", "rankings"}) {
      // The bad metric is sent along with the bad window to fix the order of checks: the range
      // error must win in every report.
      auto answer = refused(which, with(params, {{"metric", "nonsense"}}));
      ASSERT_FALSE(answer) << params;
      EXPECT_EQ(answer.error().code, "invalid");
      EXPECT_EQ(answer.error().message, "analytics range must have 0 <= from < to") << "the window is read first";
    }
  }

  // Two reviews count as pending for the connected scope: x1, and x2 although it is already
  // running. x3 is done, and x4 belongs to C, which is outside the scope.
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('x1',?1,'pending',1),('x2',?1,'running',1),"
      "('x3',?1,'done',1),('x4',?2,'pending',1)",
      {a, c_economy});
  Json envelope = report("categories", window(), "connected");
  EXPECT_EQ(envelope["scope"], "connected");
  EXPECT_EQ(envelope["economies"], (Json{a, b}));
  // The two economies began an hour apart and the earlier time, kR, is reported. The window starts
  // on the following day, so coverage is complete.
  EXPECT_EQ(envelope["coverage"], (Json{{"recorded_from", kR}, {"complete", true},
                                        {"note", "Use receipts are complete for the whole range."}}));
  EXPECT_EQ(envelope["review_coverage"]["pending_reviews"], 2);
  EXPECT_EQ(envelope["category_assignment_version"], 1);
  EXPECT_EQ(envelope["freshness"]["basis"], "live: computed from committed receipts at query time");
  EXPECT_EQ(envelope["metric_definition"], describe_metric("uses"));
  // This range starts at kT0, six hours before A began, so coverage is incomplete even though most
  // of the day was recorded.
  Json early = report("categories", {{"from", kT0}, {"to", kD1}});
  EXPECT_EQ(early["coverage"]["complete"], false);
  EXPECT_EQ(early["coverage"]["note"], "Part of the range precedes recording for this scope; that part is unavailable, not zero.");
  // Only a numeric setting is used. The string "3" falls back to version 1, the same value as when
  // nothing is set.
  for (auto [value, expected] : {std::pair{Json(3), 3}, std::pair{Json("3"), 1}}) {
    ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, "category_version", value); }));
    EXPECT_EQ(report("categories", window())["category_assignment_version"], expected) << value;
  }
  // Metric names are case-sensitive.
  EXPECT_EQ(describe_metric("Uses"), "unknown metric");
}

TEST_F(AnalyticsTest, CategoriesCountToolsAndUsesWithOverlapAndPaging) {
  struct Row {
    std::string category;
    int64_t tools, uses;
  };
  // Uses are counted per listed entry, so the three calls of t1, listed under two spellings, give
  // data 6 uses. Rows run from most uses to least, then by name. Limit 0 acts as 1. A negative or
  // unreadable cursor, or one sent as a number, starts at the first row, and one past the end
  // gives no rows. Filters match the lower-case name exactly and leave total_uses unfiltered.
  struct Case {
    std::string scope;
    Json params;
    std::vector<Row> rows;
    int64_t total_uses;
    Json next_cursor;
  } cases[] = {
      // t1 lists Data and data: both count under data. tc's run in A adds to total_uses only.
      {"economy", window(), {{"data", 2, 6}, {"parsing", 1, 1}, {"unclassified", 3, 1}}, 6, nullptr},
      {"connected", window(), {{"data", 2, 6}, {"parsing", 2, 2}, {"unclassified", 3, 1}}, 7, nullptr},
      {"economy", with(window(), {{"limit", 2}}), {{"data", 2, 6}, {"parsing", 1, 1}}, 6, "2"},
      {"economy", with(window(), {{"limit", 2}, {"cursor", "2"}}), {{"unclassified", 3, 1}}, 6, nullptr},
      {"economy", with(window(), {{"limit", 2}, {"cursor", "+2"}}), {{"unclassified", 3, 1}}, 6, nullptr},
      {"economy", with(window(), {{"limit", 0}, {"cursor", "-1"}}), {{"data", 2, 6}}, 6, "1"},
      {"economy", with(window(), {{"limit", 1}, {"cursor", 2}}), {{"data", 2, 6}}, 6, "1"},
      {"economy", with(window(), {{"cursor", "abc"}}), {{"data", 2, 6}, {"parsing", 1, 1}, {"unclassified", 3, 1}}, 6, nullptr},
      {"economy", with(window(), {{"cursor", "9"}}), {}, 6, nullptr},
      {"economy", with(window(), {{"category", "parsing"}}), {{"parsing", 1, 1}}, 6, nullptr},
      {"economy", with(window(), {{"category", "Parsing"}}), {}, 6, nullptr},
      {"economy", with(window(), {{"category", ""}, {"limit", 1000}}), {{"data", 2, 6}, {"parsing", 1, 1}, {"unclassified", 3, 1}}, 6, nullptr},
      // No receipts in the window: every category listed with zero uses, in name order.
      {"economy", {{"from", kT0}, {"to", kD1}}, {{"data", 2, 0}, {"parsing", 1, 0}, {"unclassified", 3, 0}}, 0, nullptr},
  };
  for (const auto& c : cases) {
    Json answer = report("categories", c.params, c.scope);
    std::vector<Json> got, expected;
    for (const Json& row : answer["results"]) got.push_back(row);
    for (const Row& row : c.rows) {
      // The divisor is the count of distinct uses, not the sum of the rows, so overlapping shares
      // can add up to more than 1: data alone has 6 of 6. An empty window gives 0 and avoids
      // dividing by zero.
      double share = c.total_uses ? static_cast<double>(row.uses) / c.total_uses : 0.0;
      expected.push_back({{"category", row.category}, {"label", row.category}, {"tools", row.tools},
                          {"uses", row.uses}, {"share_of_uses", share}});
    }
    EXPECT_EQ(Json(got), Json(expected)) << c.scope << c.params;
    EXPECT_EQ(answer["total_uses"], c.total_uses) << c.params;
    EXPECT_EQ(answer["next_cursor"], c.next_cursor) << c.params;
    EXPECT_EQ(answer["overlapping"], true);
    EXPECT_EQ(answer["unclassified_bucket"], "unclassified");
    EXPECT_EQ(answer["metric"], "uses");
  }
  // The two spellings in t1 were the only overlap in A, so reducing them to one entry turns the
  // flag off.
  sql("UPDATE contributions SET categories='[\"Data\"]' WHERE id='t1'");
  Json single = report("categories", window());
  EXPECT_EQ(single["overlapping"], false);
  EXPECT_EQ(single["overlap_note"], "Each tool has at most one category in this range.");
  // Unicode lower-casing: a capital I with a dot and a final sigma.
  sql("UPDATE contributions SET categories=?1 WHERE id='t2'", {"[\"\u0130\u03a3\u0391\u03a3\"]"});
  EXPECT_EQ(report("categories", with(window(), {{"limit", 1}, {"cursor", "1"}}))["results"][0]["category"],
            "i\u0307\u03c3\u03b1\u03c2");
}

TEST_F(AnalyticsTest, TimeSeriesBucketsMetricsTargetsAndUnrecordedTime) {
  // Two assessments of t1 paid as reuse credits at settlement time, and one of t2.
  sql("INSERT INTO assessments(id,turn_id,contribution_id,version_id,used,helped,level,reason,credits,created_at) "
      "VALUES('as1','tu1','t1','t1_v2',1,1,2,'',4,1),('as2','tu2','t1','t1_v2',1,1,2,'',2.5,1),"
      "('as3','tu3','t2','t2_v2',1,1,2,'',1,1)");
  // Credits are placed by the ledger's time, since the assessments' own created_at of 1 lies far
  // before the window. l1 and l3 give 4 + 1 = 5 in the first bucket and l2 gives 2.5 in the last.
  // The mint entry points at an assessment too, but its 100 must not be counted.
  sql("INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,ref_kind,ref_id,idempotency_key,"
      "created_at) VALUES('l1',?1,'x','issue_reuse',4,0,'','assessment','as1','k1',?2),('l2',?1,'x','issue_reuse',"
      "2.5,0,'','assessment','as2','k2',?3),('l3',?1,'x','issue_reuse',1,0,'','assessment','as3','k3',?2),"
      "('l4',?1,'x','mint',100,0,'','assessment','as1','k4',?2)",
      {a, kD1 + kHour, kD1 + 20 * kHour});
  const Json six_hours = with(window(), {{"bucket", "6h"}});
  // Each case lists four six-hour buckets. Consumers are distinct agents per bucket: the second
  // has ag2 and ag3, so 2, while the first has two calls by ag1, so 1. Quotes in a target are
  // dropped, an absent target matches nothing, and category matching ignores case. An underscore
  // stands for any one character, but a lone percent sign matches nothing. Unlike in the
  // categories report, t1 counts once per call here despite its two spellings.
  struct Case {
    Json params;
    std::vector<double> values;
  } cases[] = {
      {six_hours, {2, 2, 1, 1}},  // system work, reads and B's receipt are not A's uses
      {with(six_hours, {{"metric", "successes"}}), {2, 1, 0, 1}},
      {with(six_hours, {{"metric", "failures"}}), {0, 0, 1, 0}},
      {with(six_hours, {{"metric", "consumers"}}), {1, 2, 1, 1}},
      {with(six_hours, {{"metric", "credits"}}), {5, 0, 0, 2.5}},
      {with(six_hours, {{"target_kind", "tool"}, {"target", "t1"}}), {1, 1, 1, 0}},
      {with(six_hours, {{"target_kind", "tool"}, {"target", "t'1"}}), {1, 1, 1, 0}},
      {with(six_hours, {{"target_kind", "tool"}}), {0, 0, 0, 0}},
      {with(six_hours, {{"target_kind", "tool"}, {"target", "t1"}, {"metric", "credits"}}), {4, 0, 0, 2.5}},
      {with(six_hours, {{"target_kind", "category"}, {"target", "DATA"}}), {1, 1, 1, 1}},  // t1 and tc
      {with(six_hours, {{"target_kind", "category"}, {"target", "d_ta"}}), {1, 1, 1, 1}},
      {with(six_hours, {{"target_kind", "category"}, {"target", "%"}}), {0, 0, 0, 0}},
      {with(six_hours, {{"target_kind", "category"}, {"target", "pars\"ing"}}), {1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Json answer = report("timeseries", c.params);
    std::vector<double> got;
    for (const Json& bucket : answer["buckets"]) got.push_back(bucket["value"].get<double>());
    EXPECT_EQ(got, c.values) << c.params;
    EXPECT_EQ(answer["bucket_ms"], 6 * kHour);
    EXPECT_EQ(answer["total_buckets"], 4);
  }
  Json credits = report("timeseries", with(six_hours, {{"metric", "credits"}}));
  EXPECT_EQ(credits["time_basis"], "settlement time (when the harness issued credits)");
  EXPECT_EQ(credits["metric_definition"], describe_metric("credits"));
  EXPECT_EQ(report("timeseries", six_hours)["time_basis"], "invocation time (when the tool call started)");
  EXPECT_EQ(report("timeseries", with(six_hours, {{"target_kind", "tool"}, {"target", "t1"}}))["target"],
            (Json{{"kind", "tool"}, {"id", "t1"}}));

  // From a day before A began: that day is unavailable, the day A began is partly covered.
  Json early = report("timeseries", {{"from", kT0 - kDay + kHour}, {"to", kD1 + 12 * kHour}});
  ASSERT_EQ(early["buckets"].size(), 3u) << early;
  EXPECT_EQ(early["buckets"][0], (Json{{"start", kT0 - kDay + kHour}, {"end", kT0}, {"value", nullptr}, {"available", false}}));
  EXPECT_EQ(early["buckets"][1], (Json{{"start", kT0}, {"end", kD1}, {"value", 0.0}, {"available", true},
                                       {"partial_coverage", true}, {"partial_bucket", false}}));
  EXPECT_EQ(early["buckets"][2], (Json{{"start", kD1}, {"end", kD1 + 12 * kHour}, {"value", 4.0}, {"available", true},
                                       {"partial_coverage", false}, {"partial_bucket", true}}));
  EXPECT_EQ(early["coverage"]["complete"], false);

  // A zero width is raised to one minute. Units that buckets do not know, including y, and values
  // that are not strings give one day.
  struct Width {
    Json bucket;
    int64_t ms;
  } widths[] = {{"1m", 60000}, {"30s", kDay}, {"2y", kDay}, {"all", kDay}, {"0m", 60000}, {5, kDay}, {"2h", 2 * kHour}};
  // Limit 1 keeps the answer to one bucket; one-minute buckets over this day would number 1440.
  for (const auto& w : widths)
    EXPECT_EQ(report("timeseries", with(window(), {{"bucket", w.bucket}, {"limit", 1}}))["bucket_ms"], w.ms) << w.bucket;

  // The default window is 30 days from now, 31 day buckets unless `from` falls on a midnight.
  Json defaults = report("timeseries", Json::object());
  EXPECT_EQ(defaults["metric"], "uses");
  int64_t from = defaults["range"]["from"], to = defaults["range"]["to"];
  EXPECT_EQ(to - from, 30 * kDay);
  EXPECT_EQ(defaults["total_buckets"], from % kDay == 0 ? 30 : 31);
  EXPECT_EQ(defaults["buckets"][0]["start"], from);
  // This also shows that the default page is large enough for the whole default range; otherwise
  // the last bucket would end before to.
  EXPECT_EQ(defaults["buckets"].back()["end"], to);

  struct Refusal {
    Json params;
    std::string message;
  } refusals[] = {
      {{{"metric", "Uses"}}, "metric must be uses, successes, failures, consumers or credits"},
      {{{"metric", "nonsense"}, {"target_kind", "nonsense"}}, "metric must be uses, successes, failures, consumers or credits"},
      {{{"target_kind", "Tool"}}, "target_kind must be ecosystem, tool or category"},
  };
  for (const auto& r : refusals) {
    auto answer = refused("timeseries", r.params);
    ASSERT_FALSE(answer) << r.params;
    EXPECT_EQ(answer.error().code, "invalid");
    EXPECT_EQ(answer.error().message, r.message);
  }
}

TEST_F(AnalyticsTest, TimeSeriesPagesBucketsByIndex) {
  // The cursor is a bucket index. With ten buckets and a limit of 4, the pages start at 0, 4 and
  // 8, and the last one is short and has no next cursor. A negative cursor starts at 0, and 12
  // lies past the end.
  const Json ten = {{"from", kD1}, {"to", kD1 + 10 * kHour}, {"bucket", "1h"}, {"limit", 4}};
  struct Case {
    Json cursor;
    std::vector<int64_t> starts;
    Json next;
  } cases[] = {{"0", {0, 1, 2, 3}, "4"}, {"4", {4, 5, 6, 7}, "8"}, {"8", {8, 9}, nullptr},
               {"-3", {0, 1, 2, 3}, "4"}, {"12", {}, nullptr}};
  for (const auto& c : cases) {
    Json answer = report("timeseries", with(ten, {{"cursor", c.cursor}}));
    std::vector<int64_t> starts;
    for (const Json& bucket : answer["buckets"]) starts.push_back((bucket["start"].get<int64_t>() - kD1) / kHour);
    EXPECT_EQ(starts, c.starts) << c.cursor;
    EXPECT_EQ(answer["next_cursor"], c.next) << c.cursor;
    EXPECT_EQ(answer["total_buckets"], 10);
  }
  // A receipt that starts exactly at a bucket's end falls in the next bucket.
  Json hourly = report("timeseries", with(ten, {{"limit", 10}}));
  EXPECT_EQ(hourly["buckets"][1]["value"], 1.0);
  EXPECT_EQ(hourly["buckets"][0]["value"], 0.0);
}

TEST_F(AnalyticsTest, RankingsOrderGroupAndAddRewardEvidence) {
  struct Row {
    std::string id;
    std::string version_id;
    int64_t uses;
  };
  // The uses column shows uses even when another metric sets the order: by successes, t3 still
  // shows 1 use but comes last with none. Counting system work lifts t3 to 2 and to second place,
  // and only a real boolean true switches that on. Grouping by version splits t1 into 2 uses of
  // t1_v2 and 1 of t1_v1. The unclassified filter finds just t3, since t4 and t5 were not called.
  struct Case {
    Json params;
    std::vector<Row> rows;
  } cases[] = {
      // Family rows name the current version even when only an older one ran; ties by contribution id.
      {window(), {{"t1", "t1_v2", 3}, {"t2", "t2_v2", 1}, {"t3", "t3_v2", 1}, {"tc", "tc_v2", 1}}},
      {with(window(), {{"include_system", true}}), {{"t1", "t1_v2", 3}, {"t3", "t3_v2", 2}, {"t2", "t2_v2", 1}, {"tc", "tc_v2", 1}}},
      {with(window(), {{"include_system", "yes"}}), {{"t1", "t1_v2", 3}, {"t2", "t2_v2", 1}, {"t3", "t3_v2", 1}, {"tc", "tc_v2", 1}}},
      {with(window(), {{"metric", "successes"}}), {{"t1", "t1_v2", 3}, {"t2", "t2_v2", 1}, {"tc", "tc_v2", 1}, {"t3", "t3_v2", 1}}},
      {with(window(), {{"metric", "consumers"}}), {{"t1", "t1_v2", 3}, {"t2", "t2_v2", 1}, {"t3", "t3_v2", 1}, {"tc", "tc_v2", 1}}},
      {with(window(), {{"version_grouping", "version"}}),
       {{"t1", "t1_v2", 2}, {"t1", "t1_v1", 1}, {"t2", "t2_v2", 1}, {"t3", "t3_v2", 1}, {"tc", "tc_v2", 1}}},
      {with(window(), {{"category", "parsing"}}), {{"t2", "t2_v2", 1}}},
      {with(window(), {{"category", "Parsing"}}), {}},
      {with(window(), {{"category", "unclassified"}}), {{"t3", "t3_v2", 1}}},
      {with(window(), {{"limit", 0}}), {{"t1", "t1_v2", 3}}},
      {with(window(), {{"limit", 2}, {"cursor", "2"}}), {{"t3", "t3_v2", 1}, {"tc", "tc_v2", 1}}},
      {{{"from", kT0}, {"to", kD1}}, {}},
  };
  for (const auto& c : cases) {
    Json answer = report("rankings", c.params);
    std::vector<std::string> got, expected;
    for (const Json& row : answer["results"])
      got.push_back(fmt::format("{} {} {}", row["contribution_id"].get<std::string>(), row["version_id"].get<std::string>(),
                                row["uses"].get<int64_t>()));
    for (const Row& row : c.rows) expected.push_back(fmt::format("{} {} {}", row.id, row.version_id, row.uses));
    EXPECT_EQ(got, expected) << c.params;
    EXPECT_EQ(answer["empty"], c.rows.empty());
  }
  Json t1 = report("rankings", window())["results"][0];
  EXPECT_EQ(t1["successes"], 2);
  EXPECT_EQ(t1["failures"], 1);
  EXPECT_EQ(t1["consumers"], 2);
  EXPECT_EQ(t1["version"], 2);
  // Ranking rows show the categories as stored, with both spellings, although filtering uses the
  // lower-case form.
  EXPECT_EQ(t1["categories"], (Json{"Data", "data"}));
  EXPECT_EQ(report("rankings", window())["results"][2]["running_or_unknown"], 1);

  // Reward evidence: reviewed turns ended in the window, superseded assessments left out, pending reviews of
  // turns that used the tool in the window (any receipt kind).
  sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,queued_at,ended_at,capability) VALUES"
      "('tu1',?1,'ag1','worker','',1,?2,''),('tu2',?1,'ag2','worker','',1,?2,''),('tu3',?1,'ag1','worker','',1,?3,''),"
      "('tu4',?1,'ag1','worker','',1,?2,'')",
      {a, kD1 + kHour, kT0});
  // Only as1 and as2 count, giving two reviewed turns, one rewarded, and 4 credits. The turn of
  // as3 ended at kT0, before the window, so its 9 is left out, and as4 is superseded, so its 7 is
  // too. The created_at of 1 shows that the turn's end decides, not the assessment's own time.
  sql("INSERT INTO assessments(id,turn_id,contribution_id,version_id,used,helped,level,reason,credits,superseded_by,"
      "created_at) VALUES('as1','tu1','t1','t1_v2',1,1,2,'',4,NULL,1),('as2','tu2','t1','t1_v2',1,0,0,'',0,NULL,1),"
      "('as3','tu3','t1','t1_v2',1,1,2,'',9,NULL,1),('as4','tu4','t1','t1_v2',1,1,2,'',7,'as1',1)");
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('tp1',?1,'pending',1),('tp2',?1,'done',1)", {a});
  // A system read is not a use, yet it links tp1 to t1 for the pending count. tp2 is linked in the
  // same way but its review is done. Neither receipt changes t1's three uses or its first place.
  receipt(a, "t1", "t1_v2", "success", kD1 + 3 * kHour, "ag1", 1, "read", "tp1");
  receipt(a, "t1", "t1_v2", "success", kD1 + 4 * kHour, "ag1", 0, "read", "tp2");
  Json evidence = report("rankings", window())["results"][0]["reward_evidence"];
  EXPECT_EQ(evidence, (Json{{"reviewed_turns", 2}, {"rewarded_turns", 1}, {"credits_attributed", 4.0},
                            {"pending_review_turns", 1},
                            {"note", "Usefulness from utility reviews; separate from popularity."}}));
  // A tool without assessments still gets the evidence block, filled with zeros.
  Json quiet = report("rankings", window())["results"][1]["reward_evidence"];
  EXPECT_EQ(quiet["rewarded_turns"], 0);
  EXPECT_EQ(quiet["credits_attributed"], 0.0);
  // The value v is answered as version. Rows split by version carry a block marked unavailable in
  // place of reward figures.
  Json by_version = report("rankings", with(window(), {{"version_grouping", "v"}}));
  EXPECT_EQ(by_version["version_grouping"], "version");
  EXPECT_EQ(by_version["results"][0]["reward_evidence"]["available"], false);
  EXPECT_FALSE(report("rankings", with(window(), {{"include_reward_evidence", false}}))["results"][0].contains("reward_evidence"));
  // Only the boolean false removes the evidence; the string "false" leaves it in.
  EXPECT_TRUE(report("rankings", with(window(), {{"include_reward_evidence", "false"}}))["results"][0].contains("reward_evidence"));
  Json population = report("rankings", with(window(), {{"include_system", true}}));
  EXPECT_EQ(population["population"], "agent and administrative activity");
  EXPECT_EQ(report("rankings", window())["population"], "agent-facing activity only");
  EXPECT_EQ(population["ranking_tiebreak"], "stable contribution id, then version id ascending");

  // failures and credits are valid for the time series but refused here.
  for (const char* metric : {"failures", "credits", "Uses"}) {
    auto answer = refused("rankings", with(window(), {{"metric", metric}}));
    ASSERT_FALSE(answer) << metric;
    EXPECT_EQ(answer.error().message, "metric must be uses, successes or consumers");
  }
}

// Tools get 1, 2 or 3 uses by i % 3, so p02, p05 and so on up to p23 share the top count and the
// order within it rests on the id. The two-digit padding makes text order match number order.
TEST_F(AnalyticsTest, TwentyFiveRankedToolsPageTwentyThenFive) {
  for (int i = 0; i < 25; ++i) {
    std::string id = fmt::format("p{:02}", i);
    tool(id, a, "tool", "[]");
    for (int n = 0; n <= i % 3; ++n) receipt(a, id, id + "_v2", "success", kT0 - 5 * kDay + n, "ag1");
  }
  // This day lies before all the receipts from SetUp, so only the 25 new tools are ranked. It also
  // precedes A's recording time, which does not stop receipts from being ranked.
  const Json range = {{"from", kT0 - 5 * kDay}, {"to", kT0 - 4 * kDay}};
  Json first = report("rankings", range);
  // No limit is given, so 20 is the default page size. A limit of 500 returns all 25 at once.
  ASSERT_EQ(first["results"].size(), 20u);
  EXPECT_EQ(first["next_cursor"], "20");
  EXPECT_EQ(first["results"][0]["contribution_id"], "p02");  // three uses, the lowest id first
  Json second = report("rankings", with(range, {{"cursor", "20"}}));
  EXPECT_EQ(second["results"].size(), 5u);
  EXPECT_TRUE(second["next_cursor"].is_null());
  EXPECT_EQ(report("rankings", with(range, {{"limit", 500}}))["results"].size(), 25u);
  EXPECT_EQ(report("rankings", with(range, {{"limit", 500}, {"cursor", "-2"}}))["results"][0]["contribution_id"], "p02");
}

}  // namespace
}  // namespace quorvane
