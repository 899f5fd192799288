/*
 * Deletes the saved Codex session of the agent behind a turn through one guarded statement.
 */
#include "runtime_sessions/codex_sessions.h"

#include "db/query.h"
#include "db/store.h"
#include "util/hash.h"

namespace quorvane {

Result<void> delete_codex_session(Store& store, const std::string& turn_id, const std::string& capability) {
  std::string digest = sha256_hex(capability);
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto deleted = execute(c,
                           "DELETE FROM codex_sessions WHERE (economy_id,agent_id)=(SELECT economy_id,agent_id "
                           "FROM turns WHERE id=?1 AND status='running' AND capability<>'' AND capability=?2)",
                           {turn_id, digest});
    // Only a database error fails: an ended turn or a wrong capability matches no row and still
    // returns success.
    if (!deleted) return fail(deleted.error());
    return {};
  });
}

}  // namespace quorvane
