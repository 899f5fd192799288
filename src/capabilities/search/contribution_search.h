#pragma once
// The search of an economy's shared work (tools, services, datasets, documents and more).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;

// The ranked search of shared work: ?1 the FTS5 match, ?2 limit, ?3 kind, ?4 category, ?5 the economies
// as a JSON array, ?6 how many candidates to rank. The candidates are the newest matches (the most recently
// indexed first, walked on the index in that order), and only they are ranked, so a search costs its page
// however much work matches.
inline constexpr std::string_view kContributionTextSearchSql =
    "SELECT id,economy_id,kind,name,status,description,usage,categories,path,updated_at,current_version,rank FROM ("
    "SELECT x.id,x.economy_id,x.kind,x.name,x.status,x.description,x.usage,x.categories,x.path,x.updated_at,"
    "x.current_version, bm25(contrib_fts) AS rank\n"
    "FROM contrib_fts CROSS JOIN contributions x ON x.id=contrib_fts.contribution_id\n"
    "WHERE contrib_fts MATCH ?1 AND x.economy_id IN (SELECT value FROM json_each(?5)) AND (?3 IS NULL OR "
    "x.kind=?3) AND (?4 IS NULL OR EXISTS(SELECT 1 FROM json_each(x.categories) j WHERE lower(j.value)=lower(?4))) "
    "ORDER BY contrib_fts.rowid DESC LIMIT ?6) ORDER BY rank LIMIT ?2";
// How many of the newest matches a text search ranks for each hit it answers.
inline constexpr int64_t kRankedCandidatesPerHit = 4;

// Contributions of the scope's economies matching the text (best first among the newest
// kRankedCandidatesPerHit x `limit` matches), or tools and then the newest work when the text is blank; at
// most `limit`, which must be positive. Each hit carries its usage `evidence`, the `authors` of its current version and, for tools and services, an `invoke` hint. Only reads.
Result<std::vector<Json>> search_contributions(Conn& c, const std::vector<std::string>& scope, std::string_view text,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& category, int64_t limit);
// The free text's words (runs of Unicode letters and digits longer than one byte), lower-cased, as quoted
// FTS5 prefix terms joined by " OR "; `""` when there is none. No quote can reach a term.
std::string fts_or_query(std::string_view text);

}  // namespace quorvane
