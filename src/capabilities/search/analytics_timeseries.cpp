/*
 * Cuts the requested window into buckets of equal width and computes one metric for each, with one
 * aggregate query per bucket that needs one. The statement is built once from the metric and the
 * target filter, and between runs just the bucket bounds change; credits come from the ledger, the
 * other metrics from invocation receipts. Buckets are numbered from the one that holds the
 * window's start, so a plain index serves as the page cursor. The shared envelope then takes the
 * buckets and the paging members.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/search/analytics.h"
#include "store/query.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kDayMs = 86400000;
constexpr std::array<std::string_view, 5> kMetrics = {"uses", "successes", "failures", "consumers", "credits"};

std::string_view receipt_aggregate(std::string_view metric) {
  if (metric == "successes") return "SUM(r.status='success')";
  if (metric == "failures") return "SUM(r.status='failure')";
  if (metric == "consumers") return "COUNT(DISTINCT r.agent_id)";
  // Serves uses; credits do not reach this function, having a statement of their own.
  return "COUNT(*)";
}

std::string without(std::string text, std::string_view removed) {
  std::erase_if(text, [&](char ch) { return removed.find(ch) != std::string_view::npos; });
  return text;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return out;
}

}  // namespace

Result<Json> analytics_timeseries(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                                  const Json& params) {
  auto range = analytics_range(c, economies, params);
  if (!range) return fail(range.error());
  const std::string metric = param_str(params, "metric").value_or("uses");
  if (std::ranges::find(kMetrics, metric) == kMetrics.end())
    return fail("invalid", "metric must be uses, successes, failures, consumers or credits");
  int64_t width = kDayMs;
  // An unreadable bucket falls back to a day and one below a minute is raised to a minute, so the
  // divisions by width below have a positive divisor.
  if (auto d = parse_range_ms(param_str(params, "bucket").value_or("1d"))) width = std::max(*d, kMinuteMs);
  const std::string target_kind = param_str(params, "target_kind").value_or("ecosystem");
  const std::string target = param_str(params, "target").value_or("");
  const int64_t cursor = analytics_cursor(params);
  const int64_t limit = std::clamp<int64_t>(param_i64(params, "limit").value_or(200), 1, 500);

  // The target as a bound value: the exact tool id, or a LIKE pattern over the stored categories JSON.
  const bool credits = metric == "credits";
  const std::string_view subject = credits ? "a.contribution_id" : "r.contribution_id";
  std::string filter;
  // Set in the same branches that put ?4 into the filter, so the number of bound values matches
  // the statement.
  std::optional<std::string> bound;
  if (target_kind == "tool") {
    filter = fmt::format(" AND {}=?4", subject);
    bound = without(target, "'");
  } else if (target_kind == "category") {
    filter = fmt::format(" AND {} IN (SELECT id FROM contributions WHERE categories LIKE ?4)", subject);
    // The quotes tie the match to a whole element: net gives %"net"%, which does not match
    // "network". Double quotes and percent signs in the name are removed, as they would end the
    // element or act as wildcards.
    bound = "%\"" + without(target, "'\"%") + "\"%";
  } else if (target_kind != "ecosystem") {
    return fail("invalid", "target_kind must be ecosystem, tool or category");
  }
  const std::string sql =
      credits ? "SELECT COALESCE(SUM(l.amount),0) FROM ledger l JOIN assessments a ON a.id=l.ref_id WHERE "
                "l.kind='issue_reuse' AND l.economy_id IN (SELECT value FROM json_each(?3)) AND l.created_at>=?1 "
                "AND l.created_at<?2" + filter
              : fmt::format("SELECT COALESCE({},0) FROM receipts r WHERE r.economy_id IN (SELECT value FROM "
                            "json_each(?3)) AND r.kind='invoke' AND r.system=0 AND r.started_at>=?1 AND "
                            "r.started_at<?2{}",
                            receipt_aggregate(metric), filter);
  const std::string scope_list = Json(economies).dump();

  // For day buckets, from=90000000 aligns down to 86400000. With to=200000000 the span is
  // 113600000, which is one whole day and a rest, so total is 2.
  const int64_t aligned = range->from / width * width;
  const int64_t span = saturating_add(range->to, -aligned);
  const int64_t total = span / width + (span % width != 0);
  const int64_t end_index = std::min(total, saturating_add(cursor, limit));
  Json buckets = Json::array();
  for (int64_t i = cursor; i < end_index; ++i) {
    const int64_t s = saturating_add(aligned, saturating_mul(i, width));
    const int64_t e = saturating_add(s, width);
    // The outer buckets are trimmed to the window: in the example above the first starts at
    // 90000000 and the last ends at 200000000.
    const int64_t start = std::max(s, range->from), end = std::min(e, range->to);
    // Buckets wholly before recording skip the query; one that straddles the start of recording is
    // queried and flagged partial_coverage.
    if (e <= range->recorded_from) {
      buckets.push_back({{"start", start}, {"end", end}, {"value", nullptr}, {"available", false}});
      continue;
    }
    SqlParams values = {start, end, scope_list};
    if (bound) values.emplace_back(*bound);
    auto value = query_f64(c, sql, values);
    if (!value) return fail(value.error());
    double v = value->value_or(0.0);
    buckets.push_back({{"start", start},
                       {"end", end},
                       {"value", std::isfinite(v) ? Json(v) : Json()},
                       {"available", true},
                       {"partial_coverage", start < range->recorded_from},
                       {"partial_bucket", s != start || e != end}});
  }
  const int64_t next = saturating_add(cursor, limit);
  Json answer = analytics_envelope(c, scope, economies, *range, metric);
  answer["target"] = {{"kind", target_kind}, {"id", target}};
  answer["bucket_ms"] = width;
  answer["total_buckets"] = total;
  answer["time_basis"] = credits ? "settlement time (when the harness issued credits)"
                                 : "invocation time (when the tool call started)";
  answer["buckets"] = std::move(buckets);
  answer["next_cursor"] = next < total ? Json(std::to_string(next)) : Json();
  return answer;
}

}  // namespace quorvane
