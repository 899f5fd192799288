#pragma once
// Reading authorship: one contribution with its versions, authors and usage evidence.

#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// The contribution's row with `versions` (highest seq first, each with its `authors`), `evidence` and
// `sharing`. An id matches in any economy; a path only in the given economies, the first of them that
// holds it. "not_found" when nothing matches.
Result<Json> get_contribution(Conn& c, std::string_view reference, const std::vector<std::string>& path_economies);
// Uses, successes and consumers from the receipts, reviewed and helped turns and credits from the live
// assessments; zeros for a contribution without any.
Result<Json> contribution_usage_stats(Conn& c, std::string_view contribution_id);
// The version's authors with their agents' names and statuses (null for an author without an agent).
Result<Json> list_version_authors(Conn& c, std::string_view version_id);

}  // namespace quorvane
