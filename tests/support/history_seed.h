#pragma once
// An economy whose past looks like real use, seeded in bulk: a harness and idle workers, goals, and a
// history of finished turns, each worker turn with its event, a tool receipt (one in six of one popular
// tool), a finished review and (every other one) an assessment of the work it used with the reuse reward it
// paid; every third worker turn also read a piece of work, every fifth left a system receipt, and every turn
// posted a board message in its goal's thread. The work itself is a contribution per ten turns with its
// version, object and author, each piece in one of a hundred areas and found by the text search, and each
// worker explores one of the areas; the popular tool's version is a published folder with its manifest, as
// publishing leaves it. Tests and benchmarks share it.

#include <cstdint>
#include <string>
#include <vector>

#include "store/conn.h"
#include "util/error.h"

namespace quorvane::testing {

inline constexpr int kHistoryWorkers = 20;
inline constexpr int kHistoryGoals = 8;
inline constexpr int64_t kHistoryStart = 1'000'000'000'000;  // 2001, long before now: every turn is old

struct SeededHistory {
  std::string economy;
  std::string harness;
  std::string conversation;
  std::vector<std::string> workers;
  // The worker who authored half the contributions and earns their reuse rewards.
  std::string author;
  std::vector<std::string> goals;
  // The tool one invoke in six uses, and its version.
  std::string popular_tool = "ct_0000000";
  std::string popular_version = "vr_0000000";
};

// Turn i was queued at start + 10 i, ran from + 1 and ended at + 5. Every tenth turn is the harness's and
// the last one is too, so the harness has no unread worker news to wake for. Runs inside the caller's
// write transaction.
Result<SeededHistory> seed_history(Conn& c, int64_t turns, int workers = kHistoryWorkers);
// Another economy beside the history: a harness and `workers` idle workers, with no history of its own.
Result<std::string> seed_idle_economy(Conn& c, const std::string& name, int workers);

}  // namespace quorvane::testing
