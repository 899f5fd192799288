/*
 * Turns one event of an acting agent into inbox rows with a single INSERT ... SELECT over the
 * follows table, leaving the message id null.
 */
#include "board/messages/activity_inbox.h"

#include "store/query.h"

namespace quorvane {

Result<void> notify_activity_followers(Conn& c, int64_t event_seq, const std::string& agent_id,
                                       const std::optional<std::string>& goal_id) {
  const std::string goal = goal_id.value_or("");
  // The reason is chosen per follow row, by peer or goal. OR IGNORE skips a row that clashes with
  // a uniqueness rule of the inbox instead of failing the statement.
  auto done = execute(c,
                      "INSERT OR IGNORE INTO inbox(agent_id,event_seq,message_id,kind,reason) "
                      "SELECT agent_id, ?1, NULL, 'activity', CASE target_kind WHEN 'peer' THEN "
                      "'followed peer activity' ELSE 'followed goal activity' END "
                      "FROM follows WHERE ((target_kind='peer' AND target=?2) OR (target_kind='goal' AND target=?3)) "
                      "AND agent_id<>?2 AND EXISTS(SELECT 1 FROM agents f WHERE f.id=follows.agent_id AND "
                      "f.economy_id=(SELECT economy_id FROM agents WHERE id=?2))",
                      {event_seq, agent_id, goal});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace quorvane
