#pragma once
// Reports, report decisions, assessment corrections and the review list as RPC methods: the caller's
// checks, one write transaction per change, and the read views over the visible economies.

#include <string>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

// `quorvane_agents_report`: an agent's report, its fee charged once per submission id.
Result<Json> report_submit(Store& store, const RequestContext& ctx, const Json& params);
// `reports.list`: reports of the economy and the economies shared into it.
Result<Json> reports_list(Store& store, const std::string& economy_id, const Json& params);
// `report.decide`: the harness or the user decides a report of its economy (and, bound, of its job).
Result<Json> report_decide(Store& store, const RequestContext& ctx, const Json& params);
// `review.correct`: the harness or the user corrects an assessment chain of its economy (and, bound,
// of its job).
Result<Json> review_correct(Store& store, const RequestContext& ctx, const Json& params);
// `reviews.list`: review counts by status and the newest reviews, `limit` 1..100 (20).
Result<Json> reviews_list(Store& store, const std::string& economy_id, const Json& params);

}  // namespace quorvane
