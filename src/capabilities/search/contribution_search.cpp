#include "capabilities/search/contribution_search.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/detail.h"
#include "store/query.h"
#include "util/lowercase.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

constexpr std::string_view kListing =
    "SELECT x.id,x.economy_id,x.kind,x.name,x.status,x.description,x.usage,x.categories,x.path,x.updated_at,"
    "x.current_version\n"
    "FROM contributions x WHERE x.economy_id IN (SELECT value FROM json_each(?4)) AND x.kind IN "
    "('tool','service','artifact','dataset','document','workflow','memory','code')\n"
    "AND (?2 IS NULL OR x.kind=?2) AND (?3 IS NULL OR EXISTS(SELECT 1 FROM json_each(x.categories) j WHERE "
    "lower(j.value)=lower(?3))) ORDER BY x.kind='tool' DESC, x.updated_at DESC LIMIT ?1";

Result<void> add_hit_details(Conn& c, Json& hit) {
  std::string id = hit["id"].get<std::string>();
  auto evidence = contribution_usage_stats(c, id);
  if (!evidence) return fail(evidence.error());
  hit["evidence"] = std::move(*evidence);
  const Json& current = hit["current_version"];
  if (current.is_string()) {
    auto authors = list_version_authors(c, current.get<std::string>());
    if (!authors) return fail(authors.error());
    hit["authors"] = std::move(*authors);
  }
  if (hit["kind"] == "tool" || hit["kind"] == "service")
    hit["invoke"] = fmt::format(R"(quorvane_tools_invoke {{"tool": "{}", "version_id":"{}", "args": {{...}}}})", id,
                                current.is_string() ? current.get<std::string>() : "");
  return {};
}

}  // namespace

std::string fts_or_query(std::string_view text) {
  std::string query;
  auto add_term = [&](std::string_view piece) {
    if (piece.size() <= 1) return;
    if (!query.empty()) query += " OR ";
    query += '"' + unicode_lower(piece) + "\"*";
  };
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    Utf8Char ch = utf8_char_at(text, i);
    if (!is_unicode_alphanumeric(ch.code_point)) {
      add_term(text.substr(start, i - start));
      start = i + ch.length;
    }
    i += ch.length;
  }
  add_term(text.substr(start));
  return query.empty() ? "\"\"" : query;
}

Result<std::vector<Json>> search_contributions(Conn& c, const std::vector<std::string>& scope, std::string_view text,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& category, int64_t limit) {
  if (limit < 1) return fail("invalid", "limit must be positive");
  std::string economies = Json(scope).dump();
  std::string match = fts_or_query(text);
  auto hits = trim(text).empty() ? query_json(c, kListing, {limit, kind, category, economies})
                                 : query_json(c, kContributionTextSearchSql, {match, limit, kind, category, economies});
  if (!hits) return fail(hits.error());
  for (auto& hit : *hits)
    if (auto added = add_hit_details(c, hit); !added) return fail(added.error());
  return hits;
}

}  // namespace quorvane
