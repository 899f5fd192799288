#pragma once
// The evidence of a turn's use of other agents' shared work: its counted receipts resolved through
// copies to the original contributions, with the versions used, their authors and how many of those
// authors can be rewarded. Computed afresh from recorded facts; nothing is written.

#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// One record per original contribution the turn used, in ascending contribution id.
Result<std::vector<Json>> turn_utility_evidence(Conn& c, std::string_view turn_id);
// The agent, its ancestors and its descendants; an id without an agent row yields itself.
Result<std::vector<std::string>> agent_family(Conn& c, std::string_view agent_id);
inline constexpr std::string_view kAgentFamilySql =
    "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT a.parent_id FROM agents a JOIN up ON a.id=up.id WHERE "
    "a.parent_id IS NOT NULL), down(id) AS (SELECT ?1 UNION SELECT a.id FROM agents a JOIN down ON "
    "a.parent_id=down.id) SELECT id FROM up UNION SELECT id FROM down";
// What the evaluator sees of a record; null when the record has no rewardable author.
Json candidate_view(const Json& evidence);
// Receipt ids of the candidate's successful uses, version by version.
Json successful_receipt_ids(const Json& candidate);

}  // namespace quorvane
