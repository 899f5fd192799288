#pragma once
// Usage analytics of a scope's shared tools, computed live from committed receipts (and, for credits
// and reward evidence, assessments and the ledger) on the caller's read-only connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

struct AnalyticsRange {
  int64_t from = 0;           // inclusive, Unix ms
  int64_t to = 0;             // exclusive
  int64_t recorded_from = 0;  // the scope's earliest economy; 0 when unknown
};

// The window from `from`/`to`/`range` (default the last 30 days); "invalid" unless 0 <= from < to.
Result<AnalyticsRange> analytics_range(Conn& c, const std::vector<std::string>& economies, const Json& params);
// The fixed definition text of a metric, "unknown metric" for any other name.
std::string_view describe_metric(std::string_view metric);
// The members every analytics answer shares: scope, economies, range, freshness, coverage, metric and
// its definition, category assignment version and review coverage. Never fails.
Json analytics_envelope(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                        const AnalyticsRange& range, std::string_view metric);

// Uses per category of the scope's tools and services, paged by an index cursor.
Result<Json> analytics_categories(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                                  const Json& params);
// One metric per epoch-aligned bucket for the ecosystem, one tool or one category; buckets wholly before
// the scope's recording are unavailable (null), never zero.
Result<Json> analytics_timeseries(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                                  const Json& params);
// Tools (or single versions) ranked by uses, successes or consumers in one statement, with the reward
// evidence of utility reviews beside each family unless switched off.
Result<Json> analytics_rankings(Conn& c, std::string_view scope, const std::vector<std::string>& economies,
                                const Json& params);

// The page's first index: a decimal text, optionally signed; a negative value or anything else reads 0.
int64_t analytics_cursor(const Json& params);
int64_t saturating_add(int64_t a, int64_t b);

}  // namespace quorvane
