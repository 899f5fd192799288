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
// One tick without the wait; returns the turns it claimed (their threads already started). `more` (when given)
// is set when the tick left work that no event will announce, so the loop should tick again at once.
std::vector<ClaimedTurn> scheduler_tick(const std::shared_ptr<Store>& store, bool* more = nullptr);

// Queues a turn for every agent that wants one and may run, at most kQueuedPerTick a call (each queued turn
// emits an event, so the loop ticks again at once for the rest); out-of-credit workers sleep instead, and a
// sleeping worker still short of credit is passed over by its balance alone. One agent's failure is undone
// alone and skipped.
Result<void> queue_wanting_agents(Conn& c);
inline constexpr int64_t kQueuedPerTick = 64;
// A page of the unbound agents of one active economy (?1) with one status (?2) that want a turn and may run, in
// rowid order after ?5, through the economy's wanting index; a worker asleep with the reason ?3 whose available
// credit is still at or below ?4 is left out, and so is an agent waiting for what it keeps on disk. At most 64.
inline constexpr std::string_view kWantingInActiveEconomySql =
    "SELECT a.rowid AS seq,a.id,a.economy_id,a.role FROM agents a LEFT JOIN balances b ON b.account=a.id WHERE "
    "a.economy_id=?1 AND a.wants_turn=1 AND a.status=?2 AND a.rowid>?5 AND a.job_id IS NULL AND NOT (a.role="
    "'worker' AND a.status='sleeping' AND a.wait_reason=?3 AND ?4 IS NOT NULL AND COALESCE(b.balance,0)-"
    "COALESCE(b.reserved,0)<=?4) AND NOT EXISTS(SELECT 1 FROM turns t WHERE t.agent_id=a.id AND t.status IN "
    "('queued','running')) AND NOT (a.status='waiting' AND substr(a.wait_reason,1,24)='holding too many bytes: ') "
    "ORDER BY a.rowid LIMIT 64";
// The agents bound to a live job that want a turn and may run, whatever their economy's status; an agent waiting
// for what it keeps on disk is left out.
inline constexpr std::string_view kWantingInLiveJobsSql =
    "SELECT a.id,a.economy_id,a.role FROM jobs j CROSS JOIN agents a INDEXED BY agents_job WHERE j.state IN ('running','waiting') AND "
    "a.job_id=j.id AND a.wants_turn=1 AND a.status IN ('idle','sleeping','waiting') AND NOT EXISTS(SELECT 1 FROM "
    "turns t WHERE t.agent_id=a.id AND t.status IN ('queued','running')) AND NOT (a.status='waiting' AND "
    "substr(a.wait_reason,1,24)='holding too many bytes: ')";
// `max_active` of the limits setting: 2 unless it is a whole number (clamped to int64), then at least 1.
int64_t active_turn_limit(const Json& limits);
// One write transaction that claims turns up to the free slots, within the token budget, then brings the wait
// reasons of queued agents up to date, at most kReasonsPerTick of them; `reasons_left` (when given) is set when
// some may still be stale.
Result<std::vector<ClaimedTurn>> dispatch_turns_txn(Store& store, int64_t limit, const Json& limits,
                                                    bool* reasons_left = nullptr);
inline constexpr int64_t kReasonsPerTick = 64;
// Writes the wait reason each queued agent should show, for at most `at_most` agents whose reason differs:
// `budget` for all when given, else the paused or slot reason by economy and role. True when `at_most` were
// rewritten, so some may be left.
Result<bool> settle_wait_reasons(Conn& c, int64_t limit, const std::optional<std::string>& budget, int64_t at_most);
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
