#pragma once
// Browsing the history archive of an imported 0.9 economy: its tables, then one table a page at a time.

#include "store/conn.h"

namespace quorvane {

class Store;

inline constexpr std::string_view kLegacyHistoryNote =
    "Historical records retain original IDs and meanings; they are not live v1 turns or ledger entries.";

// params: `economy` (required), `table`, `limit` (1..200, default 50), `offset` (at least 0).
// Null for an economy that was never imported and no table; writes nothing anywhere.
Result<Json> legacy_history_page(Store& store, const Json& params);

}  // namespace quorvane
