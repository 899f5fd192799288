#pragma once
// Everything about one economy in a single reply: the record, goals, agents, shared work, reviews,
// ledger, running and queued work, open questions, token use, capacity and the harness conversation.

#include <string_view>

#include "store/conn.h"

namespace quorvane {

class Store;

// The economy's agents counted from the kept counts: {total, workers (retired ones too), wanting (idle,
// sleeping or waiting, and wanting a turn), by_role_status: [{role, status, n}]}.
Result<Json> agent_counts(Conn& c, std::string_view economy_id);
// Reads on the given connection one query after another; the first failing query fails it. The agents are
// the listing's first page, the running, queued and wanting ones, and the counts of all.
Result<Json> economy_overview(Conn& c, std::string_view economy_id);
Result<Json> economy_get(Store& store, const std::string& economy_id);

}  // namespace quorvane
