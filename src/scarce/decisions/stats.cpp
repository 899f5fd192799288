/*
 * Summarises recent decisions in one pass over the rows read from the store. The loop collects
 * latencies while counting routes and denials, then the latencies are sorted once and three
 * percentiles are picked from them. With no rows the counts are zero and the percentiles null.
 */
#include "scarce/decisions/stats.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/store.h"

namespace quorvane {
namespace {

constexpr const char* kLatencyNote =
    "Measured from tool-request receipt to execution eligibility, including packet build, network, provider, "
    "escalation and recording.";

// Takes the nearest element without interpolating, and needs ascending input. With five values,
// 0.95 gives round(4 * 0.95) = round(3.8) = index 4, the largest; with two, 0.5 rounds up to index
// 1.
Json percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return Json();
  return sorted[static_cast<size_t>(std::round(static_cast<double>(sorted.size() - 1) * fraction))];
}

}  // namespace

Result<Json> decision_stats(Store& store, const std::optional<std::string>& economy_id) {
  auto rows = store.read_pooled([&](Conn& c) {
    return query_json(c,
                      "SELECT route, total_ms, verdict FROM decisions WHERE (?1 IS NULL OR economy_id=?1) "
                      "ORDER BY created_at DESC LIMIT 5000",
                      {economy_id}, kNoJsonColumns);
  });
  if (!rows) return fail(rows.error());
  std::vector<double> totals;
  totals.reserve(rows->size());
  Json by_route = Json::object();
  int64_t denied = 0;
  for (const Json& row : *rows) {
    const Json& total = row["total_ms"];
    const Json& route = row["route"];
    // One row with a non-numeric total or non-text route fails the whole call rather than being
    // left out of the counts.
    if (!total.is_number() || !route.is_string()) return fail(error_from_storage("unreadable decision row"));
    totals.push_back(total.get<double>());
    const std::string& name = route.get_ref<const std::string&>();
    by_route[name] = by_route.value(name, 0) + 1;
    if (row["verdict"] == "deny") ++denied;
  }
  std::sort(totals.begin(), totals.end());
  return Json{{"by_route", std::move(by_route)},
              {"count", totals.size()},
              {"denied", denied},
              {"note", kLatencyNote},
              {"total_ms",
               {{"p50", percentile(totals, 0.5)}, {"p95", percentile(totals, 0.95)}, {"p99", percentile(totals, 0.99)}}}};
}

}  // namespace quorvane
