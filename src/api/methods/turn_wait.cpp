/*
 * Waits for a turn to end, for a bounded time, and answers with its result or with a note that it
 * still works. The loop reads the turn's row, answers if the turn has ended or the time is up, and
 * otherwise waits on the store's event sequence before reading again. The row alone decides the
 * answer; events only set when it is read next.
 */
#include "api/methods/turn_wait.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/store.h"

namespace quorvane {
namespace {

constexpr int64_t kMaxWaitSeconds = 600;
constexpr auto kPollWait = std::chrono::milliseconds(500);
constexpr std::string_view kStillWorking =
    "Still working. The reply will appear in the economy's conversation; call quorvane_conversation (or "
    "turn.wait) to fetch it.";

// Each read borrows a pooled connection just for the query, so none is held while wait_turn
// sleeps. The left join keeps a turn whose agent row is missing. `resumes` is NULL unless the turn
// was interrupted.
Result<Json> read_turn(Store& store, const std::string& turn_id) {
  auto row = store.read_pooled([&](Conn& c) {
    return query_json_first(c,
                            "SELECT t.id, t.status, t.final_output, t.error, t.progress, t.economy_id, "
                            "t.conversation_id, a.wait_reason, a.name AS agent, CASE WHEN t.status='interrupted' "
                            "THEN a.wants_turn=1 OR EXISTS(SELECT 1 FROM turns n WHERE n.agent_id=t.agent_id AND "
                            "n.queued_at>=t.ended_at AND n.id<>t.id) END AS resumes FROM turns t LEFT JOIN agents "
                            "a ON a.id=t.agent_id WHERE t.id=?1",
                            {turn_id}, kNoJsonColumns);
  });
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("turn", turn_id));
  return row;
}

// Gives null for a missing column and leaves the row unchanged, where operator[] on a const object
// requires the key to exist.
Json member(const Json& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? Json() : *it;
}

}  // namespace

Result<Json> wait_turn(Store& store, const std::string& turn_id, int64_t budget_s) {
  // The budget is held to 0..600 seconds: 900 waits at most 600, and 0 or less reads the turn once
  // and answers at once. The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp<int64_t>(budget_s, 0, kMaxWaitSeconds));
  int64_t seen_seq = 0;
  for (;;) {
    auto row = read_turn(store, turn_id);
    if (!row) return fail(row.error());
    const Json& status_value = (*row)["status"];
    std::string status = status_value.is_string() ? status_value.get<std::string>() : std::string();
    // Tested before the deadline, so a turn that ended just as the time ran out still gives its
    // result. Any status but these two counts as ended, even an empty one, which keeps the loop
    // from waiting on a state it does not know.
    if (status != "queued" && status != "running") {
      Json ended{{"turn_id", turn_id},
                 {"status", status},
                 {"reply", member(*row, "final_output")},
                 {"error", member(*row, "error")},
                 {"economy", member(*row, "economy_id")},
                 {"conversation_id", member(*row, "conversation_id")},
                 {"agent", member(*row, "agent")}};
      // An interrupted turn's agent goes on in a new turn only when one was queued for it (or it wants one).
      if (status == "interrupted") ended["resumes"] = member(*row, "resumes") == Json(1);
      return ended;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Json reply{{"turn_id", turn_id},
                 {"status", status},
                 {"reply", nullptr},
                 {"progress", member(*row, "progress")},
                 {"economy", member(*row, "economy_id")},
                 {"note", kStillWorking}};
      // What holds a queued turn back is its agent's wait reason (a slot, a paused economy, the budget).
      if (status == "queued") reply["wait_reason"] = member(*row, "wait_reason");
      return reply;
    }
    // The sequence returned by one wait is where the next one starts. The deadline is tested only
    // between waits, so the answer can come slightly after the budget has run out.
    seen_seq = store.wait_for_event_seq(seen_seq, kPollWait);
  }
}

// Returns the time taken before the wait, not after it, so a caller can tell when the wait began.
// Holding the shared_ptr by value keeps the store alive until the wait of up to two seconds is
// over.
std::chrono::steady_clock::time_point event_wait_probe(std::shared_ptr<Store> store, int64_t after_seq) {
  const auto started = std::chrono::steady_clock::now();
  store->wait_for_event_seq(after_seq, std::chrono::seconds(2));
  return started;
}

}  // namespace quorvane
