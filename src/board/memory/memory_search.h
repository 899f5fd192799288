#pragma once
// The search and reading of the shared memory of an economy's agents.

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;

inline constexpr std::string_view kMemoryStatusLegend =
    "verified_working / reported / failed / untested / superseded / time_sensitive \u2014 summaries are derived; "
    "open refs for evidence.";

// The ranked search of entries: ?1 kinds as a JSON array, ?2 include_superseded, ?3 limit, ?4 the FTS5
// match, ?5 the economies as a JSON array.
inline constexpr std::string_view kMemoryRankedSql =
    "SELECT m.id,m.kind,m.status,m.title,substr(m.body,1,600) AS excerpt,m.refs,m.areas,m.agent_id,m.observed_at,"
    "m.superseded_by,m.contribution_id,m.created_at, bm25(memory_fts) AS rank "
    "FROM memory_fts JOIN memory m ON m.id=memory_fts.memory_id WHERE memory_fts MATCH ?4 AND m.economy_id IN "
    "(SELECT value FROM json_each(?5)) AND (?1='[]' OR m.kind IN (SELECT value FROM json_each(?1))) AND (?2 OR "
    "m.superseded_by IS NULL) ORDER BY rank,m.created_at DESC,m.id DESC LIMIT ?3";

// {query, memories, tools, latency_ms, status_legend}: entries of the scope's economies ranked by bm25 for
// the text (newest first for a blank text) and at most 5 shared tools or services for it.
// params: `limit` (1..50, 8 when absent), `kinds` (all when empty), `include_superseded`. Only reads.
Result<Json> search_memory(Conn& c, const std::vector<std::string>& scope, std::string_view text, const Json& params);

// The whole row of one memory entry of the listed economies; "not_found" "memory <id> does not exist" otherwise.
Result<Json> get_memory(Conn& c, const std::vector<std::string>& economy_ids, std::string_view id);

}  // namespace quorvane
