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
// as a JSON array.
inline constexpr std::string_view kContributionTextSearchSql =
    "SELECT x.id,x.economy_id,x.kind,x.name,x.status,x.description,x.usage,x.categories,x.path,x.updated_at,"
    "x.current_version, bm25(contrib_fts) AS rank\n"
    "FROM contrib_fts JOIN contributions x ON x.id=contrib_fts.contribution_id\n"
    "WHERE contrib_fts MATCH ?1 AND x.economy_id IN (SELECT value FROM json_each(?5)) AND (?3 IS NULL OR "
    "x.kind=?3) AND (?4 IS NULL OR EXISTS(SELECT 1 FROM json_each(x.categories) j WHERE lower(j.value)=lower(?4))) "
    "ORDER BY rank LIMIT ?2";

// Contributions of the scope's economies matching the text (best first), or tools and then the newest
// work when the text is blank; at most `limit`, which must be positive. Each hit carries its usage
// `evidence`, the `authors` of its current version and, for tools and services, an `invoke` hint. Only reads.
Result<std::vector<Json>> search_contributions(Conn& c, const std::vector<std::string>& scope, std::string_view text,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& category, int64_t limit);
// The free text's words (runs of Unicode letters and digits longer than one byte), lower-cased, as quoted
// FTS5 prefix terms joined by " OR "; `""` when there is none. No quote can reach a term.
std::string fts_or_query(std::string_view text);

}  // namespace quorvane
