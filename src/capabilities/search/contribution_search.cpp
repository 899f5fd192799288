/*
 * Finds contributions within a set of economies, by full-text match or, for blank text, as a
 * listing by update time. search_contributions chooses the path and then passes each hit to
 * add_hit_details, so both paths must yield the id, kind and current_version columns. The listing
 * queries each economy separately, merges and sorts in memory, and fills up with other kinds only
 * when tools leave room. All reads use the caller's connection, and the first error ends the
 * search.
 */
#include "capabilities/search/contribution_search.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/detail.h"
#include "store/query.h"
#include "util/lowercase.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// The listed kinds; a listing names no other.
constexpr std::string_view kListedKinds[] = {"tool",     "service",  "artifact", "dataset",
                                             "document", "workflow", "memory",   "code"};

// The same columns as in kContributionTextSearchSql, apart from its rank, so hits of both paths
// have the same members.
constexpr std::string_view kListingColumns =
    "SELECT x.id,x.economy_id,x.kind,x.name,x.status,x.description,x.usage,x.categories,x.path,x.updated_at,"
    "x.current_version\n";
// ?3 category; categories that are not JSON never match one.
constexpr std::string_view kCategoryFilter =
    "(?3 IS NULL OR EXISTS(SELECT 1 FROM json_each(x.categories) j WHERE lower(j.value)=lower(?3)))";

// An economy's work of one kind, newest first: ?1 economy, ?2 kind, ?3 category, ?4 limit.
const std::string kKindListing =
    fmt::format("{}FROM contributions x INDEXED BY contributions_kind_updated WHERE x.economy_id=?1 AND x.kind=?2 "
                "AND {} ORDER BY x.updated_at DESC LIMIT ?4",
                kListingColumns, kCategoryFilter);
// An economy's listed work of every kind but ?2, newest first: ?1 economy, ?3 category, ?4 limit.
const std::string kOthersListing = fmt::format(
    "{}FROM contributions x INDEXED BY contributions_updated WHERE x.economy_id=?1 AND x.kind IN ('{}') AND "
    "x.kind<>?2 AND {} ORDER BY x.updated_at DESC LIMIT ?4",
    kListingColumns, fmt::join(kListedKinds, "','"), kCategoryFilter);

// A time that is not a number counts as 0 and so sorts behind every positive one.
int64_t updated_at(const Json& hit) { return hit["updated_at"].is_number() ? hit["updated_at"].get<int64_t>() : 0; }

// Appends what `sql` lists in each economy of the scope, at most `limit` from each.
Result<void> list_each_economy(Conn& c, std::string_view sql, const std::vector<std::string>& scope,
                               const std::string& kind, const std::optional<std::string>& category,
                               int64_t limit, std::vector<Json>& into) {
  // The set drops repeated economies, which would otherwise list their work twice. Both listing
  // statements number their parameters alike, so one binding order serves them.
  for (const std::string& economy : std::set<std::string>(scope.begin(), scope.end())) {
    auto rows = query_json(c, sql, {economy, kind, category, limit});
    if (!rows) return fail(rows.error());
    std::ranges::move(*rows, std::back_inserter(into));
  }
  return {};
}

// The blank search: tools first, then the other listed work, each newest first. Each economy's listing is
// walked on an index in that order and stops at `limit`, so only a page per economy is merged.
Result<std::vector<Json>> list_contributions(Conn& c, const std::vector<std::string>& scope,
                                             const std::optional<std::string>& kind,
                                             const std::optional<std::string>& category, int64_t limit) {
  std::vector<Json> tools, others;
  // An unlisted kind gives an empty answer without a query, not an error.
  if (kind && std::ranges::find(kListedKinds, *kind) == std::end(kListedKinds)) return tools;
  // The first pass lists the requested kind, or tools when none is named; `tools` therefore holds
  // any kind that was asked for.
  if (auto listed = list_each_economy(c, kKindListing, scope, kind.value_or("tool"), category, limit, tools); !listed)
    return fail(listed.error());
  // Equal times are ordered by id, the greater first.
  auto newest_first = [](const Json& a, const Json& b) {
    return updated_at(a) != updated_at(b) ? updated_at(a) > updated_at(b)
                                          : a["id"].get<std::string>() > b["id"].get<std::string>();
  };
  // Each economy's rows arrive sorted on their own but are appended one after another, so the
  // merged list needs its own sort before it is cut.
  std::ranges::sort(tools, newest_first);
  if (static_cast<int64_t>(tools.size()) >= limit || kind) {
    tools.resize(std::min<size_t>(tools.size(), static_cast<size_t>(limit)));
    return tools;
  }
  // With a limit of 10 and 7 tools, rest is 3. Each economy may list up to 3 others, since the
  // newest 3 could all be in one of them, and the merged list is cut to 3.
  const int64_t rest = limit - static_cast<int64_t>(tools.size());
  if (auto listed = list_each_economy(c, kOthersListing, scope, "tool", category, rest, others); !listed)
    return fail(listed.error());
  std::ranges::sort(others, newest_first);
  others.resize(std::min<size_t>(others.size(), static_cast<size_t>(rest)));
  // Appended without another sort, so an old tool still comes before a newer document.
  std::ranges::move(others, std::back_inserter(tools));
  return tools;
}

Result<void> add_hit_details(Conn& c, Json& hit) {
  std::string id = hit["id"].get<std::string>();
  auto evidence = contribution_usage_stats(c, id);
  if (!evidence) return fail(evidence.error());
  hit["evidence"] = std::move(*evidence);
  // This reference is used again after `authors` is inserted, which needs an object type whose
  // elements stay in place on insertion, as those of std::map do.
  const Json& current = hit["current_version"];
  // A hit without a current version gets no `authors` member, and its invoke hint carries an empty
  // version_id.
  if (current.is_string()) {
    auto authors = list_version_authors(c, current.get<std::string>());
    if (!authors) return fail(authors.error());
    hit["authors"] = std::move(*authors);
  }
  // Doubled braces print as single ones: id t1 and version v1 give quorvane_tools_invoke {"tool":
  // "t1", "version_id":"v1", "args": {...}}, with the dots left for the caller to fill in.
  if (hit["kind"] == "tool" || hit["kind"] == "service")
    hit["invoke"] = fmt::format(R"(quorvane_tools_invoke {{"tool": "{}", "version_id":"{}", "args": {{...}}}})", id,
                                current.is_string() ? current.get<std::string>() : "");
  return {};
}

}  // namespace

// Example: `Read a CSV` becomes `"read"* OR "csv"*`; the one-byte `a` is dropped. The limit is in
// bytes, so a single letter that takes two bytes in UTF-8 is kept.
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
      // A separator closes the current word, and the next one starts behind it. Neighbouring
      // separators yield empty pieces, which add_term skips.
      add_term(text.substr(start, i - start));
      start = i + ch.length;
    }
    i += ch.length;
  }
  // The last word has no separator after it and must be added here.
  add_term(text.substr(start));
  return query.empty() ? "\"\"" : query;
}

Result<std::vector<Json>> search_contributions(Conn& c, const std::vector<std::string>& scope, std::string_view text,
                                               const std::optional<std::string>& kind,
                                               const std::optional<std::string>& category, int64_t limit) {
  // list_contributions casts the limit to size_t, where a negative value would turn into a huge
  // one.
  if (limit < 1) return fail("invalid", "limit must be positive");
  auto hits = trim(text).empty()
                  ? list_contributions(c, scope, kind, category, limit)
                  : query_json(c, kContributionTextSearchSql,
                               {fts_or_query(text), limit, kind, category, Json(scope).dump()});
  if (!hits) return fail(hits.error());
  for (auto& hit : *hits)
    if (auto added = add_hit_details(c, hit); !added) return fail(added.error());
  return hits;
}

}  // namespace quorvane
