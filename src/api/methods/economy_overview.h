#pragma once
// Everything about one economy in a single reply: the record, goals, agents, shared work, reviews,
// ledger, running and queued work, open questions, token use, capacity and the harness conversation.

#include <string_view>

#include "api/methods/agent_handlers.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// The economy's agents counted from the kept counts: {total, workers (retired ones too), wanting (idle,
// sleeping or waiting, and wanting a turn), by_role_status: [{role, status, n}]}.
Result<Json> agent_counts(Conn& c, std::string_view economy_id);
// The overview's page of agents: the listing's first page, the harness and the other system agents among them.
AgentPage overview_agent_page();
// Reads on the given connection one query after another; the first failing query fails it. The agents are
// the listing's page `agents_page`, the running, queued and wanting ones, and the counts of all.
Result<Json> economy_overview(Conn& c, std::string_view economy_id, const AgentPage& agents_page = overview_agent_page());
// The overview with its page of agents after `after`, at most `limit` of them, when the parameters name them.
Result<Json> economy_get(Store& store, const std::string& economy_id, const Json& params = Json::object());

}  // namespace quorvane
