/*
 * Gathers what is stored about one contribution: its row, its versions with their authors, and the
 * figures kept on its use. get_contribution resolves the reference to a row, then works from that
 * row's id, calling list_version_authors once per version and contribution_usage_stats once after
 * them. It all runs as reads on the caller's connection. The first error ends the work and is
 * passed up, so a partly filled answer is not returned.
 */
#include "capabilities/authorship/detail.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "store/query.h"

namespace quorvane {

static constexpr std::string_view kSharing =
    "Available to every agent in this economy and in workspaces the user has connected. Authorship records credit; "
    "it never restricts access.";

// The left join keeps an author that has no agent row. The query sets no order, so callers should
// not count on one.
Result<Json> list_version_authors(Conn& c, std::string_view version_id) {
  auto rows = query_json(c,
                         "SELECT va.agent_id, va.share, va.kind, a.name, a.status FROM version_authors va "
                         "LEFT JOIN agents a ON a.id=va.agent_id WHERE va.version_id=?1",
                         {version_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

// Six scalar subqueries, each in a COALESCE, yield one row even when neither table knows the
// contribution, where a join would yield none. That is why the step is checked for an error only,
// not for a missing row.
Result<Json> contribution_usage_stats(Conn& c, std::string_view contribution_id) {
  // Kept as receipts and assessments come and change, so a popular tool costs no more to show.
  auto kept = c.cached(
      "SELECT COALESCE((SELECT receipts FROM tool_receipts WHERE contribution_id=?1),0), COALESCE((SELECT successes "
      "FROM tool_receipts WHERE contribution_id=?1),0), COALESCE((SELECT consumers FROM tool_receipts WHERE "
      "contribution_id=?1),0), COALESCE((SELECT credited FROM contribution_usage WHERE contribution_id=?1),0), "
      "COALESCE((SELECT helped FROM contribution_usage WHERE contribution_id=?1),0), COALESCE((SELECT credits FROM "
      "contribution_usage WHERE contribution_id=?1),0)");
  if (!kept) return fail(kept.error());
  if (auto bound = kept->bind({contribution_id}); !bound) return fail(bound.error());
  if (auto row = kept->step(); !row) return fail(row.error());
  Json out = {{"uses", kept->i64(0)}, {"successful_uses", kept->i64(1)}, {"distinct_consumers", kept->i64(2)}};
  double credits = kept->f64(5);
  out["reviewed_turns"] = kept->i64(3);
  out["helped_turns"] = kept->i64(4);
  // JSON has no number for infinity or NaN, so such a value is answered as null.
  out["credits_issued"] = std::isfinite(credits) ? Json(credits) : Json(nullptr);
  return out;
}

// The id is tried first, so a reference that matches both ways gives the row with that id. With no
// economies given, only the id is tried.
static Result<Json> find_contribution(Conn& c, std::string_view reference,
                                      const std::vector<std::string>& path_economies) {
  auto by_id = query_json_first(c, "SELECT * FROM contributions WHERE id=?1", {reference});
  if (!by_id) return fail(by_id.error());
  if (!by_id->is_null()) return by_id;
  for (const auto& economy : path_economies) {
    auto by_path = query_json_first(c, "SELECT * FROM contributions WHERE economy_id=?1 AND path=?2", {economy, reference});
    if (!by_path) return fail(by_path.error());
    if (!by_path->is_null()) return by_path;
  }
  return fail(not_found_error("contribution", reference));
}

Result<Json> get_contribution(Conn& c, std::string_view reference, const std::vector<std::string>& path_economies) {
  auto found = find_contribution(c, reference, path_economies);
  if (!found) return fail(found.error());
  Json detail = std::move(*found);
  // The reference may have been a path, so the queries below use the id from the row.
  std::string id = detail["id"].is_string() ? detail["id"].get<std::string>() : "";
  auto versions = query_json(c,
                             "SELECT id,seq,content_hash,content_ref,size,change_kind,parent_version,turn_id,created_at "
                             "FROM versions WHERE contribution_id=?1 ORDER BY seq DESC",
                             {id}, kNoJsonColumns);
  if (!versions) return fail(versions.error());
  for (auto& version : *versions) {
    auto authors = list_version_authors(c, version["id"].get<std::string>());
    if (!authors) return fail(authors.error());
    version["authors"] = std::move(*authors);
  }
  detail["versions"] = std::move(*versions);
  auto evidence = contribution_usage_stats(c, id);
  if (!evidence) return fail(evidence.error());
  detail["evidence"] = std::move(*evidence);
  detail["sharing"] = kSharing;
  return detail;
}

}  // namespace quorvane
