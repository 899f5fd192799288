#pragma once
// The contribution detail, shared-work search and status handlers, with who may see or change what.

#include <string>

#include "api/methods/context.h"
#include "util/error.h"

namespace quorvane {

class Store;

inline constexpr std::string_view kSharedWorkNote =
    "Status is shown as recorded: drafts, untested and broken work are listed but not advertised as ready.";

// Agents see contributions of their own and connected economies only; the owner sees all.
Result<Json> contribution_get(Store& store, const RequestContext& ctx, const Json& params);
// Shared work of the economy and, by `scope` (default "connected"), the economies shared into it:
// {results, note}; `limit` defaults to 10 and is clamped to 1..50.
Result<Json> contributions_search(Store& store, const std::string& economy_id, const Json& params);
// In one write transaction: a running turn, the contribution's own economy, and for an agent that is
// neither an author nor the harness the board hint.
Result<Json> contribution_status(Store& store, const RequestContext& ctx, const Json& params);
// For an agent, the version's tool must belong to an economy whose shared work its own economy reads.
Result<void> check_inspect_visibility(Store& store, const RequestContext& ctx, const Json& params);

}  // namespace quorvane
