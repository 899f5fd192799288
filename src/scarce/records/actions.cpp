/*
 * Reads scarce action rows and moves them between states. The readers return an empty optional for
 * an absent row and an error only when the query fails. Functions taking a Conn work on the
 * caller's connection, while those taking a Store borrow a pooled reader. A state change is a
 * conditional update followed by a "scarce.state" event on the same connection.
 */
#include "scarce/records/actions.h"

#include <cmath>

#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

// Any kind other than the first two, including an unknown one, maps to the delete tool.
std::string_view scarce_decision_tool(std::string_view kind) {
  if (kind == "contact_user") return "quorvane_contact_user";
  if (kind == "spend") return "quorvane_spend";
  return "quorvane_delete_shared";
}

bool scarce_kind_needs_authority(std::string_view kind) { return kind == "spend" || kind == "destructive_delete"; }

Result<std::optional<Json>> read_scarce_action(Conn& c, const std::string& action_id) {
  auto row = query_json_first(c, "SELECT * FROM scarce_actions WHERE id=?1", {action_id});
  if (!row) return fail(row.error());
  if (row->is_null()) return std::optional<Json>();
  return std::optional<Json>(std::move(*row));
}

Result<std::optional<Json>> load_scarce_action(Store& store, const std::string& action_id) {
  return store.read_pooled([&](Conn& c) { return read_scarce_action(c, action_id); });
}

Result<std::optional<Json>> find_scarce_action_by_request(Store& store, const std::string& request_id) {
  return store.read_pooled([&](Conn& c) -> Result<std::optional<Json>> {
    auto row = query_json_first(c, "SELECT * FROM scarce_actions WHERE request_id=?1", {request_id});
    if (!row) return fail(row.error());
    if (row->is_null()) return std::optional<Json>();
    return std::optional<Json>(std::move(*row));
  });
}

// The state test sits inside the update, so the check and the change are one statement. If two
// callers both try to leave the same state for one outside the allowed list, the first gets true
// and the second false.
Result<bool> transition_scarce_action(Conn& c, const std::string& action_id, ScarceStates from, std::string_view to,
                                      std::string_view result) {
  // The allowed states are the program's constants, never caller data.
  std::string sql = "UPDATE scarce_actions SET state=?1, result=?2, updated_at=?3 WHERE id=?4 AND state IN (";
  for (size_t i = 0; i < from.size(); ++i) {
    if (i) sql += ",";
    sql += "'" + std::string(from[i]) + "'";
  }
  sql += ")";
  auto changed = execute(c, sql, {to, result, now_ms(), action_id});
  if (!changed) return fail(changed.error());
  // False covers both an unknown id and an action in a state not listed; neither emits an event.
  if (*changed != 1) return false;
  auto row = query_json_first(c, "SELECT economy_id, agent_id, action FROM scarce_actions WHERE id=?1", {action_id});
  if (!row) return fail(row.error());
  // The update has already run on this connection, so an error from here on does not by itself
  // undo it.
  auto emitted = emit_event(c, member_text(*row, "economy_id"), "scarce.state", member_text(*row, "agent_id"),
                            action_id, Json{{"action", row->is_object() ? row->value("action", Json()) : Json()}, {"result", result}, {"state", to}});
  if (!emitted) return fail(emitted.error());
  return true;
}

AppError scarce_action_not_found(std::string_view action_id) { return not_found_error("scarce action", action_id); }

// Arguments may be held as JSON text or as a value already parsed. Text that does not parse is
// returned unchanged as a string, and a row without the field gives null.
Json frozen_scarce_args(const Json& row) {
  auto it = row.find("args");
  if (it == row.end()) return nullptr;
  if (!it->is_string()) return *it;
  auto parsed = parse_json(it->get_ref<const std::string&>());
  return parsed ? *parsed : *it;
}

// A missing or non-numeric field reads as 0.0, which callers cannot tell from a stored zero.
double scarce_number(const Json& row, std::string_view name) {
  auto it = row.is_object() ? row.find(name) : row.end();
  return row.is_object() && it != row.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Falls back to the id when the query fails or yields no name; an empty stored name is returned as
// it is.
std::string agent_display_name(Conn& c, const std::string& agent_id) {
  auto name = query_text(c, "SELECT name FROM agents WHERE id=?1", {agent_id});
  return name && *name ? **name : agent_id;
}

}  // namespace quorvane
