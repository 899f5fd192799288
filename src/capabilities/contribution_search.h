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
