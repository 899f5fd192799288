#pragma once
// Everything about one economy in a single reply: the record, goals, agents, shared work, reviews,
// ledger, running and queued work, open questions, token use, capacity and the harness conversation.

#include <string_view>

#include "store/conn.h"

namespace quorvane {

class Store;

// Reads on the given connection one query after another; the first failing query fails it.
Result<Json> economy_overview(Conn& c, std::string_view economy_id);
Result<Json> economy_get(Store& store, const std::string& economy_id);

}  // namespace quorvane
