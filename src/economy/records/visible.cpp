/*
 * Starts from the asking economy and widens the list through workspace shares when the scope
 * allows it.
 */
#include "economy/records/visible.h"

#include "store/query.h"

namespace quorvane {

Result<std::vector<std::string>> visible_economies(Conn& c, const std::string& economy_id, std::string_view scope) {
  std::vector<std::string> out{economy_id};
  // Returns before any query, so an unknown id is reported as not found under the wider scopes
  // alone.
  if (scope == "economy") return out;
  auto workspace = query_text(c, "SELECT workspace_id FROM economies WHERE id=?1", {economy_id});
  if (!workspace) return fail(workspace.error());
  if (!*workspace) return fail(not_found_error("economy", economy_id));
  // Sharing has a direction: from_ws gives, to_ws reads.
  auto shared = query_json(c,
                           "SELECT e.id FROM economies e JOIN workspace_shares s ON s.from_ws=e.workspace_id "
                           "WHERE s.to_ws=?1 AND e.id<>?2",
                           {**workspace, economy_id}, kNoJsonColumns);
  if (!shared) return fail(shared.error());
  for (const Json& row : *shared) out.push_back(row["id"].get<std::string>());
  return out;
}

}  // namespace quorvane
