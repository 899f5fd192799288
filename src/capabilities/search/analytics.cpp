/*
 * Supplies the shared parts of usage analytics, namely the time window, the page cursor, the
 * metric texts and the envelope around an answer, and builds the usage per category on them.
 * analytics_categories resolves the window first, since a bad one ends the call and its bounds
 * feed both the receipts query and the envelope. It then reads tools and use counts in two
 * queries, joins them in memory by contribution id, adds a tool's uses to each of its categories,
 * sorts, and cuts out one page. Nothing is kept between calls, so a later page recomputes the
 * whole list.
 */
#include "capabilities/search/analytics.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/settings.h"
#include "util/ids.h"
#include "util/lowercase.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr int64_t kDefaultRangeMs = 30LL * 86400000;

struct CategoryTotals {
  int64_t tools = 0;
  int64_t uses = 0;
};

Json category_row(const std::string& name, const CategoryTotals& totals, int64_t total_uses) {
  // Without any uses the share is 0 rather than 0/0. A tool with 10 uses in two categories adds 10
  // to both, so with a total of 10 each shows 1.0 and shares can add up to more than 1.
  double share = total_uses > 0 ? static_cast<double>(totals.uses) / static_cast<double>(total_uses) : 0.0;
  return Json{{"category", name}, {"label", name}, {"tools", totals.tools}, {"uses", totals.uses},
              {"share_of_uses", share}};
}

// More uses first, then the name in byte order; rows without integer uses last, rows without a name first.
bool category_order(const Json& a, const Json& b) {
  const Json& ua = a["uses"];
  const Json& ub = b["uses"];
  bool ia = ua.is_number_integer(), ib = ub.is_number_integer();
  if (ia != ib) return ia;
  if (ia && ua.get<int64_t>() != ub.get<int64_t>()) return ua.get<int64_t>() > ub.get<int64_t>();
  bool ta = a["category"].is_string(), tb = b["category"].is_string();
  if (ta != tb) return !ta;
  if (!ta) return false;
  return a["category"].get_ref<const std::string&>() < b["category"].get_ref<const std::string&>();
}

// The categories a tool is counted under: its text elements lower-cased, else "unclassified".
std::vector<std::string> tool_categories(const Json& categories) {
  std::vector<std::string> names;
  if (categories.is_array())
    for (const Json& item : categories)
      if (item.is_string()) names.push_back(unicode_lower(item.get_ref<const std::string&>()));
  // A null, an empty array and an array without text elements end here alike, so each tool lands
  // in at least one category.
  if (names.empty()) names.emplace_back("unclassified");
  return names;
}

}  // namespace

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out;
  // Overflow needs both operands on the same side of zero, so the sign of b alone tells which
  // limit was passed: the maximum plus 1 stays the maximum.
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t analytics_cursor(const Json& params) {
  auto text = param_str(params, "cursor");
  if (!text) return 0;
  auto value = parse_i64_text(*text);
  return value && *value > 0 ? *value : 0;
}

Result<AnalyticsRange> analytics_range(Conn& c, const std::vector<std::string>& economies, const Json& params) {
  AnalyticsRange range;
  range.to = param_i64(params, "to").value_or(now_ms());
  if (auto from = param_i64(params, "from")) {
    range.from = *from;
  } else if (auto width = parse_range_ms(param_str(params, "range").value_or("30d"))) {
    // The width is subtracted by adding its negation; the smallest int64_t has no positive
    // counterpart, so the maximum stands in for it.
    range.from = saturating_add(range.to, *width == std::numeric_limits<int64_t>::min()
                                              ? std::numeric_limits<int64_t>::max()
                                              : -*width);
  }
  auto recorded = query_i64(c, "SELECT COALESCE(MIN(created_at),0) FROM economies WHERE id IN (SELECT value FROM "
                               "json_each(?1))",
                            {Json(economies).dump()});
  range.recorded_from = recorded && *recorded ? **recorded : 0;
  // Tested after from has been settled, so a derived start is held to it too: to=1000 with a range
  // of 30d gives a negative from and is refused.
  if (range.from < 0 || range.from >= range.to) return fail("invalid", "analytics range must have 0 <= from < to");
  return range;
}

std::string_view describe_metric(std::string_view metric) {
  if (metric == "uses")
    return "Executed uses: distinct recorded invocation attempts, including failures. Duplicate delivery of one "
           "request id counts once; genuine retries count separately. Cancelled-before-execution requests are "
           "excluded.";
  if (metric == "successes") return "Invocation attempts that finished with success.";
  if (metric == "failures") return "Invocation attempts that finished with failure.";
  if (metric == "consumers")
    return "Distinct consuming agents computed over the whole requested range (not a sum of daily distinct counts).";
  if (metric == "credits") return "Reuse credits settled by the harness after utility review, bucketed by settlement time.";
  return "unknown metric";
}

Json analytics_envelope(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                        const AnalyticsRange& range, std::string_view metric) {
  // Counts the scope's pending reviews regardless of the range; a failed query reads as 0 below,
  // which keeps the envelope free of errors.
  auto pending = query_i64(c,
                           "SELECT COUNT(*) FROM reviews WHERE status IN ('pending','running') AND economy_id IN "
                           "(SELECT value FROM json_each(?1))",
                           {Json(economies).dump()});
  int64_t version = 1;
  if (auto setting = get_setting(c, "category_version"); setting && setting->is_number_integer())
    version = setting->get<int64_t>();
  const bool complete = range.from >= range.recorded_from;
  return Json{
      {"scope", std::string(scope)},
      {"economies", economies},
      {"range", {{"from", range.from}, {"to", range.to}}},
      {"freshness", {{"as_of", now_ms()}, {"basis", "live: computed from committed receipts at query time"}}},
      {"coverage",
       {{"recorded_from", range.recorded_from},
        {"complete", complete},
        {"note", complete ? "Use receipts are complete for the whole range."
                          : "Part of the range precedes recording for this scope; that part is unavailable, not zero."}}},
      {"metric", std::string(metric)},
      {"metric_definition", std::string(describe_metric(metric))},
      {"category_assignment_version", version},
      {"review_coverage",
       {{"pending_reviews", pending && *pending ? **pending : 0},
        {"note", "Reward evidence excludes turns whose utility review is still pending."}}},
  };
}

Result<Json> analytics_categories(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                                  const Json& params) {
  auto range = analytics_range(c, economies, params);
  if (!range) return fail(range.error());
  const std::string scope_list = Json(economies).dump();
  constexpr std::string_view kCategoriesColumn[] = {"categories"};
  auto tools = query_json(c,
                          "SELECT id, categories FROM contributions WHERE economy_id IN (SELECT value FROM "
                          "json_each(?1)) AND kind IN ('tool','service')",
                          {scope_list}, kCategoriesColumn);
  if (!tools) return fail(tools.error());
  // The window is half open, so a receipt at the boundary of two adjoining ranges is counted in
  // just one of them. Contributions without matching receipts have no row here and get 0 uses
  // below.
  auto uses = query_json(c,
                         "SELECT contribution_id, COUNT(*) AS uses FROM receipts WHERE economy_id IN (SELECT value "
                         "FROM json_each(?3)) AND kind='invoke' AND system=0 AND started_at>=?1 AND started_at<?2 "
                         "GROUP BY contribution_id",
                         {range->from, range->to, scope_list}, kNoJsonColumns);
  if (!uses) return fail(uses.error());

  int64_t total_uses = 0;
  std::map<std::string, int64_t> uses_of;
  for (const Json& row : *uses) {
    const Json& count = row["uses"];
    if (!count.is_number_integer()) continue;
    // Added before the id test and without regard to kind, so the total can exceed the uses found
    // for the listed tools and the shares can add up to less than 1.
    total_uses += count.get<int64_t>();
    if (row["contribution_id"].is_string()) uses_of.try_emplace(row["contribution_id"].get<std::string>(), count.get<int64_t>());
  }
  bool overlapping = false;
  std::map<std::string, CategoryTotals> totals;
  for (const Json& tool : *tools) {
    std::vector<std::string> names = tool_categories(tool["categories"]);
    // Noted across the scope's tools before the category filter, so asking for one category does
    // not change overlap_note.
    overlapping = overlapping || names.size() > 1;
    auto found = tool["id"].is_string() ? uses_of.find(tool["id"].get<std::string>()) : uses_of.end();
    int64_t tool_uses = found == uses_of.end() ? 0 : found->second;
    for (const std::string& name : names) {
      CategoryTotals& t = totals[name];
      t.tools += 1;
      t.uses += tool_uses;
    }
  }
  // The filter chooses rows after the totals are complete, so a single category keeps its share of
  // total uses. Names were lower-cased above and the comparison is exact.
  auto only = param_str(params, "category");
  std::vector<Json> rows;
  for (const auto& [name, t] : totals)
    if (!only || *only == name) rows.push_back(category_row(name, t, total_uses));
  std::stable_sort(rows.begin(), rows.end(), category_order);

  const int64_t cursor = analytics_cursor(params);
  const int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(50), 1, 200);
  const int64_t count = static_cast<int64_t>(rows.size());
  Json page = Json::array();
  // With 120 rows, cursor 100 and limit 50 this moves out rows 100 to 119, and 150 is not below
  // 120, so next_cursor becomes null. A cursor past the end gives an empty page.
  for (int64_t i = cursor; i < count && i < saturating_add(cursor, limit); ++i) page.push_back(std::move(rows[i]));
  const int64_t next = saturating_add(cursor, limit);

  Json answer = analytics_envelope(c, scope, economies, *range, "uses");
  answer["results"] = std::move(page);
  answer["overlapping"] = overlapping;
  answer["overlap_note"] = overlapping ? "Some tools belong to several categories; category totals overlap and must "
                                         "not be summed as exclusive shares."
                                       : "Each tool has at most one category in this range.";
  answer["unclassified_bucket"] = "unclassified";
  answer["total_uses"] = total_uses;
  answer["next_cursor"] = next < count ? Json(std::to_string(next)) : Json();
  return answer;
}

}  // namespace quorvane
