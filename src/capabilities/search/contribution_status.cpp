/*
 * Changes the status claimed for a contribution and emits an event about it. The status and the
 * contribution are checked before anything is written, then the row is updated and the event
 * emitted on the same connection.
 */
#include "capabilities/search/contribution_status.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"

namespace quorvane {

// The error message below repeats this list by hand, so change both together.
static constexpr std::array<std::string_view, 5> kStatuses = {"draft", "untested", "working", "broken", "deprecated"};

Result<Json> set_contribution_status(Conn& c, std::string_view contribution_id, std::string_view status,
                                     const std::optional<std::string>& agent_id, std::string_view note) {
  if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end())
    return fail("invalid", "status must be draft, untested, working, broken or deprecated");
  // Read first because the event needs the economy, and because an UPDATE of an unknown id would
  // succeed without changing a row.
  auto economy = query_text(c, "SELECT economy_id FROM contributions WHERE id=?1", {contribution_id});
  if (!economy) return fail(economy.error());
  if (!*economy) return fail(not_found_error("contribution", contribution_id));
  if (auto updated = execute(c, "UPDATE contributions SET status=?1, updated_at=?2 WHERE id=?3",
                             {status, now_ms(), contribution_id});
      !updated)
    return fail(updated.error());
  std::string id(contribution_id);
  // If this fails the row is already updated, so the caller must roll back its transaction to undo
  // it.
  if (auto ev = emit_event(c, *economy, "contribution.status", agent_id, id,
                           Json{{"note", std::string(note)}, {"status", std::string(status)}});
      !ev)
    return fail(ev.error());
  return Json{{"contribution_id", id}, {"status", std::string(status)}};
}

}  // namespace quorvane
