/*
 * Answers a JSON search request for published tools and services. search_capabilities checks the
 * parameters, reduces the economy and project filters to at most one economy and fills
 * CapabilityFilters; query_capabilities then counts, pages and annotates the rows inside one
 * pooled read. Paging goes by tool id: the next_cursor of one answer comes back as the cursor of
 * the next request, which continues with greater ids. The SQL fragments share fixed parameter
 * numbers, so a change to one must keep step with the parameter lists built in query_capabilities.
 */
#include "capabilities/search/capability_search.h"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/context/job_context.h"
#include "jobs/records/job_submit.h"
#include "store/query.h"
#include "store/store.h"
#include "util/json.h"

namespace quorvane {

namespace {

// ?2 kind, ?3 category, ?4 query text; categories that are not JSON never match a category. The economy (?1)
// is filtered apart, so that a search within one economy names the index of that economy's tools by id.
constexpr std::string_view kFilter =
    "(?2 IS NULL OR x.kind=?2) AND (?3 IS NULL OR (json_valid(x.categories) AND EXISTS(SELECT 1 FROM "
    "json_each(x.categories) j WHERE lower(j.value)=lower(?3)))) AND (?4='' OR "
    "instr(lower(x.name||' '||x.description||' '||x.usage||' '||x.categories),lower(?4))>0) AND x.kind IN "
    "('tool','service')";
// The page statement takes one of these two conditions, chosen when its text is built, while the
// count joins them with OR. kAnyEconomy holds when ?1 is bound to null, the one case in which the
// page uses it.
constexpr std::string_view kEconomyFilter = "x.economy_id=?1";
constexpr std::string_view kAnyEconomy = "?1 IS NULL";

// The tools and services of every economy, or of ?1, from the kept counts by kind (?2).
constexpr std::string_view kKeptToolCount =
    "SELECT COALESCE(SUM(n),0) FROM tool_counts WHERE (?1 IS NULL OR economy_id=?1) AND (?2 IS NULL OR kind=?2)";

// Correlated on the aliases x and v, which the enclosing statement must define. A version without
// a version_receipts row counts 0 through COALESCE, while last_successful_receipt_id stays null
// when no invoke has succeeded.
constexpr std::string_view kInvokeCounts =
    "COALESCE((SELECT k.invokes FROM version_receipts k WHERE k.version_id=v.id AND k.contribution_id=x.id),0) "
    "AS actual_uses, COALESCE((SELECT k.successes FROM version_receipts k WHERE k.version_id=v.id AND "
    "k.contribution_id=x.id),0) AS successful_executions, (SELECT r.id FROM receipts r WHERE "
    "r.contribution_id=x.id AND r.version_id=v.id AND r.kind='invoke' AND r.status='success' ORDER BY "
    "r.started_at DESC LIMIT 1) AS last_successful_receipt_id";

constexpr std::string_view kCategoriesColumn[] = {"categories"};

// Each of these may be missing or null, but any other value must be a string. `limit` is a number
// and is checked in read_limit.
constexpr std::array<const char*, 8> kTextMembers = {"economy_id", "economy", "project", "repository",
                                                     "cursor",     "query",   "kind",    "category"};

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A missing limit means 50. An explicit null is refused, unlike for the text members, and so are
// fractions, zero and negative numbers.
Result<int64_t> read_limit(const Json& params) {
  auto it = params.find("limit");
  if (it == params.end()) return 50;
  // One below the int64_t maximum, because query_capabilities binds limit + 1 and that sum must
  // still fit.
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max() - 1;
  if (it->is_number_unsigned() && it->get<uint64_t>() >= 1 && it->get<uint64_t>() <= kMax)
    return static_cast<int64_t>(it->get<uint64_t>());
  // nlohmann parses non-negative numbers as unsigned, so this branch is for values stored as
  // signed, such as one set from a C++ int.
  if (it->is_number_integer() && !it->is_number_unsigned() && it->get<int64_t>() >= 1) return it->get<int64_t>();
  return fail("invalid", "limit must be a positive supported integer");
}

}  // namespace

// Example: version A is accepted at seq 5 and B at seq 8, then an independent event at seq 9 does
// not accept B. The later event rules out B's row and is no acceptance itself, so A at seq 5 is
// the answer.
Result<Json> latest_accepted_version(Conn& c, const std::string& tool_id) {
  return query_json_first(c, kLatestAcceptedVersionSql, {tool_id}, kNoJsonColumns);
}

// This is a pooled read of its own, finished before query_capabilities starts another, so the
// binding and the page are not read together.
Result<std::optional<std::string>> find_project_economy(Store& store, const std::string& repository) {
  return store.read_pooled([&](Conn& c) { return project_binding_economy(c, repository); });
}

Result<Json> query_capabilities(Store& store, const CapabilityFilters& f) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    // The order gives ?1 to ?4 of kFilter and the economy conditions; the page appends ?5 and ?6
    // after them. The cursor is not part of the count, so `total` covers the whole match on every
    // page.
    const SqlParams filter = {f.economy, f.kind, f.category, f.query};
    // Without words or a category the total is the kept count by economy and kind; with either, the matches
    // are counted.
    auto total = f.query.empty() && !f.category
                     ? query_count(c, kKeptToolCount, {f.economy, f.kind})
                     : query_count(c, fmt::format("SELECT count(*) FROM contributions x WHERE ({} OR {}) AND {}",
                                                  kEconomyFilter, kAnyEconomy, kFilter),
                                   filter);
    if (!total) return fail(total.error());
    SqlParams page_params = filter;
    page_params.emplace_back(f.cursor);
    // One extra row shows whether another page exists. With a limit of 50 the query asks for 51;
    // if 51 arrive, the last is dropped and the id of the 50th becomes next_cursor.
    page_params.emplace_back(f.limit + 1);
    // Tools by id, walked on the index of that order until the page is full.
    auto page = query_json(
        c,
        fmt::format("SELECT x.id AS tool_id, x.economy_id, v.id AS version_id, v.seq AS version, x.name, x.kind, "
                    "x.status AS claimed_status, x.description, x.categories, v.content_hash, v.content_ref, {} "
                    "FROM contributions x INDEXED BY {} JOIN versions v ON v.id=x.current_version WHERE {} AND {} "
                    "AND x.id>?5 ORDER BY x.id LIMIT ?6",
                    kInvokeCounts, f.economy ? "contributions_economy_tool_ids" : "contributions_tool_ids",
                    f.economy ? kEconomyFilter : kAnyEconomy, kFilter),
        page_params, kCategoriesColumn);
    if (!page) return fail(page.error());
    Json next_cursor = nullptr;
    // With a limit of at least 1, as read_limit gives, a row is left after pop_back for back() to
    // read.
    if (static_cast<int64_t>(page->size()) > f.limit) {
      page->pop_back();
      next_cursor = page->back()["tool_id"];
    }
    Json tools = Json::array();
    for (Json& row : *page) {
      // Runs once for each row kept, after the extra one is gone. The recommendation may name
      // another version than version_ref, which holds the tool's current one.
      auto recommended = latest_accepted_version(c, row["tool_id"].get<std::string>());
      if (!recommended) return fail(recommended.error());
      row["version_ref"] = {
          {"economy_id", row["economy_id"]}, {"tool_id", row["tool_id"]}, {"version_id", row["version_id"]}};
      row["recommended_tested_version"] = std::move(*recommended);
      tools.push_back(std::move(row));
    }
    return Json{{"tools", std::move(tools)},
                {"next_cursor", std::move(next_cursor)},
                {"total", *total},
                {"scope", f.economy ? "explicit economy" : "owner-global"},
                {"evidence_note", kCapabilityEvidenceNote}};
  });
}

Result<Json> search_capabilities(Store& store, const Json& params) {
  if (!params.is_object()) return fail("invalid", "Capability search parameters must be an object");
  for (const char* name : kTextMembers) {
    auto it = params.find(name);
    if (it != params.end() && !it->is_null() && !it->is_string())
      return fail("invalid", fmt::format("{} must be a string", name));
  }
  auto limit = read_limit(params);
  if (!limit) return fail(limit.error());

  std::optional<std::string> economy = non_empty(member_text(params, "economy_id"));
  if (!economy) economy = member_text(params, "economy");
  auto named_economy = non_empty(member_text(params, "economy"));
  // Only two differing names can fail here: when the economy came from the fallback above, both
  // sides are the same text.
  if (economy && named_economy && *economy != *named_economy)
    return fail("search_scope_conflict", "economy_id and economy name different exact filters");

  auto repository = member_text(params, "repository");
  auto project = member_text(params, "project");
  // Both paths are compared in canonical form, so that two spellings of one root can agree. If
  // either cannot be resolved, the search ends with that error.
  if (non_empty(repository) && non_empty(project)) {
    auto a = canonical_existing_path(*repository);
    if (!a) return fail(a.error());
    auto b = canonical_existing_path(*project);
    if (!b) return fail(b.error());
    if (*a != *b) return fail("search_scope_conflict", "repository and project name different exact projects");
  }
  // `repository` is preferred when both are present. The lookup receives the root as written, not
  // the canonical form compared above.
  if (auto root = repository ? repository : project) {
    if (root->empty() || root->front() != '/')
      return fail("invalid", "Project filters require the exact absolute repository root");
    auto bound = find_project_economy(store, *root);
    if (!bound) return fail(bound.error());
    // The outer Result carries a read error, the inner optional a missing binding. Answering here
    // keeps an unbound project from falling through to a search of all economies.
    if (!*bound)
      return Json{{"tools", Json::array()}, {"next_cursor", nullptr}, {"total", 0}, {"scope", "unbound exact project"}};
    if (economy && *economy != **bound)
      return fail("search_scope_conflict",
                  "The named project is bound to a different economy; neither filter was substituted");
    // From here a project filter is simply an economy filter; the project itself is not passed on.
    economy = **bound;
  }

  CapabilityFilters filters;
  filters.economy = std::move(economy);
  filters.kind = member_text(params, "kind");
  filters.category = member_text(params, "category");
  filters.query = member_text(params, "query").value_or("");
  filters.cursor = member_text(params, "cursor").value_or("");
  filters.limit = *limit;
  return query_capabilities(store, filters);
}

}  // namespace quorvane
