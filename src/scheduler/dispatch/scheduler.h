#pragma once
// The scheduler: turns agents' requests into queued turns and admits queued turns under the
// active-turn limit and the model-token budget, starting one thread per admitted turn.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;
class Store;

// A turn this process claimed, with the capability made for it; the clear value lives only here
// and in the turn's thread.
struct ClaimedTurn {
  std::string turn_id;
  std::string capability;
};

// The thread body: one tick, then a wait of at most 2 s for new events, until stop is requested.
void scheduler_loop(std::shared_ptr<Store> store, std::stop_token stop);
// One tick without the wait; returns the turns it claimed (their threads already started).
std::vector<ClaimedTurn> scheduler_tick(const std::shared_ptr<Store>& store);

// Queues a turn for every agent that wants one and may run; out-of-credit workers sleep instead.
// One agent's failure is undone alone and skipped.
Result<void> queue_wanting_agents(Conn& c);
inline constexpr std::string_view kWantingAgentsSql =
    "SELECT a.id,a.economy_id,a.role,a.next_prompt,a.status FROM agents a JOIN economies e ON e.id=a.economy_id "
    "WHERE a.wants_turn=1 AND a.status IN ('idle','sleeping','waiting') AND ((a.job_id IS NULL AND "
    "e.status='active') OR EXISTS(SELECT 1 FROM jobs j WHERE j.id=a.job_id AND j.state IN ('running','waiting'))) "
    "AND NOT EXISTS(SELECT 1 FROM turns t WHERE t.agent_id=a.id AND t.status IN ('queued','running'))";
// `max_active` of the limits setting: 2 unless it is a whole number (clamped to int64), then at least 1.
int64_t active_turn_limit(const Json& limits);
// One write transaction that claims turns up to the free slots, within the token budget.
Result<std::vector<ClaimedTurn>> dispatch_turns_txn(Store& store, int64_t limit, const Json& limits);
// The refusal text when the model-token budget is used up.
Result<std::optional<std::string>> check_model_token_budget(Conn& c, const Json& limits);
// Queued turns that may start now, in dispatch order, at most `limit`.
Result<std::vector<std::string>> list_dispatchable_turns(Conn& c, int64_t limit);
// Claims one queued turn for this process; false when it is no longer admissible.
Result<std::optional<ClaimedTurn>> claim_queued_turn(Conn& c, const std::string& turn_id, int64_t pid);
// {"running": n, "waiting": [{name, status, wait_reason}]} for the `waiting` method.
Result<Json> economy_execution_status(Conn& c, const std::string& economy_id);
// Cancels the agent's queued turns with the given error, one "turn.cancelled" event each; answers how many.
Result<int64_t> cancel_queued_turns(Conn& c, const std::string& agent_id, std::string_view error);
// Starts the detached thread that runs a claimed turn; a thread that cannot start fails the turn.
void start_turn_thread(const std::shared_ptr<Store>& store, ClaimedTurn turn);
// How turn threads are started (a detached std::thread unless set); a starter may throw
// std::system_error as a thread creation that failed does.
using TurnThreadStarter = std::function<void(std::function<void()> body)>;
void set_turn_thread_starter(TurnThreadStarter starter);

}  // namespace quorvane
