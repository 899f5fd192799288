/*
 * Ends a claimed turn as failed without launching a runtime. The thread entry passes a fixed
 * message to fail_unstarted_turn, which updates the turn, its agent and the event log in one
 * transaction, so they change together or not at all.
 */
#include "scheduler/turn_thread.h"

#include <nlohmann/json.hpp>

#include "db/events.h"
#include "db/query.h"
#include "db/store.h"
#include "economy/agents.h"
#include "util/ids.h"

namespace quorvane {

Result<void> fail_unstarted_turn(Store& store, const std::string& turn_id, const std::string& error) {
  auto r = store.write_transaction([&](Conn& c) -> Result<void> {
    auto turn = query_json_first(c, "SELECT economy_id,agent_id FROM turns WHERE id=?1 AND status='running'",
                                 {turn_id}, kNoJsonColumns);
    if (!turn) return fail(turn.error());
    // No running turn with this id: it ended already or is unknown, which counts as success and
    // changes nothing.
    if (turn->is_null()) return {};
    auto updated = execute(c,
                           "UPDATE turns SET status='failed',ended_at=?2,error=?3,capability='' "
                           "WHERE id=?1 AND status='running'",
                           {turn_id, now_ms(), error});
    if (!updated) return fail(updated.error());
    std::string agent_id = (*turn)["agent_id"].get<std::string>();
    auto agent = query_text(c, "SELECT status FROM agents WHERE id=?1", {agent_id});
    if (!agent) return fail(agent.error());
    // A retired agent keeps its status; setting it idle would bring it back.
    if (agent->value_or("") != "retired")
      if (auto s = set_agent_status(c, agent_id, "idle", ""); !s) return s;
    auto event = emit_event(c, (*turn)["economy_id"].get<std::string>(), "turn.failed", agent_id, turn_id,
                            Json{{"error", error}});
    if (!event) return fail(event.error());
    return {};
  });
  // Comes after the transaction, so woken waiters can read the committed event.
  store.notify_event_waiters();
  return r;
}

void turn_thread_main(std::shared_ptr<Store> store, std::string turn_id, std::string) {
  (void)fail_unstarted_turn(*store, turn_id,
                            "This build cannot run model turns yet; the turn ended without running and nothing was "
                            "changed.");
}

}  // namespace quorvane
