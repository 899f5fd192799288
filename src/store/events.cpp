/*
 * Appends change events to the events table and reads them back as JSON rows. The seq that
 * emit_event returns can be passed to query_events as after, so a reader continues behind the last
 * event it saw.
 */
#include "store/events.h"

#include <nlohmann/json.hpp>

#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

Result<int64_t> emit_event(Conn& c, const std::optional<std::string>& economy_id, std::string_view kind,
                           const std::optional<std::string>& agent_id, const std::optional<std::string>& subject,
                           const Json& data) {
  // The parameters hold only a view of this text, so it needs a name that lives until execute
  // returns.
  std::string text = to_json_text(data);
  auto r = execute(c, "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) VALUES(?1,?2,?3,?4,?5,?6)",
                   {now_ms(), economy_id, kind, agent_id, subject, text});
  if (!r) return fail(r.error());
  return c.last_insert_rowid();
}

Result<std::vector<Json>> query_events(Conn& c, const EventFilter& f) {
  std::string sql = "SELECT seq,at,economy_id,kind,agent_id,subject,data FROM events WHERE seq>?1";
  // Each value is added before its placeholder is written, so the list's size is the placeholder's
  // number: an economy and two kinds give ?2, ?3 and ?4.
  SqlParams params{f.after};
  if (f.economy_id) {
    params.emplace_back(*f.economy_id);
    sql += " AND economy_id=?" + std::to_string(params.size());
  }
  if (f.agent_id) {
    params.emplace_back(*f.agent_id);
    sql += " AND agent_id=?" + std::to_string(params.size());
  }
  if (!f.kinds.empty()) {
    sql += " AND kind IN (";
    for (size_t i = 0; i < f.kinds.size(); ++i) {
      params.emplace_back(f.kinds[i]);
      sql += (i ? ",?" : "?") + std::to_string(params.size());
    }
    sql += ")";
  }
  int64_t limit = (f.limit >= 0 && f.limit <= 999) ? f.limit : 1000;
  sql += " ORDER BY seq LIMIT " + std::to_string(limit);
  return query_json(c, sql, params, kJsonColumns);
}

}  // namespace quorvane
