/*
 * Keeps the relation graph with one upsert, so a repeated observation raises a weight and adds no
 * row, and folds area names into the ids used for area nodes.
 */
#include "economy/records/edges.h"

#include <string>

#include "store/query.h"
#include "util/ids.h"
#include "util/lowercase.h"

namespace quorvane {

Result<void> upsert_edge(Conn& c, std::string_view economy_id, std::string_view from_kind, std::string_view from_id,
                         std::string_view rel, std::string_view to_kind, std::string_view to_id) {
  // The conflict target holds neither economy nor kinds, so they cannot tell two edges apart.
  auto r = execute(c,
                   "INSERT INTO edges(economy_id,from_kind,from_id,rel,to_kind,to_id,weight,created_at) "
                   "VALUES(?1,?2,?3,?4,?5,?6,1,?7) ON CONFLICT(from_id,rel,to_id) DO UPDATE SET weight=weight+1",
                   {economy_id, from_kind, from_id, rel, to_kind, to_id, now_ms()});
  if (!r) return fail(r.error());
  return {};
}

std::string area_key(std::string_view area) { return unicode_lower(area); }

}  // namespace quorvane
