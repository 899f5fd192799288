#pragma once
// What a piece of system work serves, captured when it is admitted: economies, turns and jobs with the
// change-feed positions up to which nothing of theirs had been cancelled.

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Conn;

struct ScopeEconomy {
  std::string economy_id;
  int64_t seq = 0;  // latest "economy.stopped" at capture
  bool operator==(const ScopeEconomy&) const = default;
};
struct ScopeTurn {
  std::string turn_id;
  std::string economy_id;
  int64_t seq = 0;  // latest "turn.system_work_cancelled" about the turn at capture
  bool operator==(const ScopeTurn&) const = default;
};
struct ScopeJob {
  std::string job_id;
  int64_t generation = 0;
  bool operator==(const ScopeJob&) const = default;
};

struct SystemScope {
  std::vector<ScopeEconomy> economies;  // sorted by id, no duplicates
  std::vector<ScopeTurn> turns;         // in the order given
  bool requires_running = false;
  std::vector<ScopeJob> jobs;  // one entry per job
  bool operator==(const SystemScope&) const = default;
};

Result<int64_t> last_event_seq(Conn& c, const std::string& economy_id, std::string_view kind,
                               const std::string& subject);
Result<SystemScope> capture_system_scope(Conn& c, const std::vector<std::string>& economy_ids,
                                         const std::vector<std::string>& turn_ids);
Result<void> system_scope_add_job(SystemScope& scope, Conn& c, const std::string& job_id);
// Nothing while the scope holds; "turn_cancelled" (or the job check's error) once it no longer does.
Result<void> check_system_scope(const SystemScope& scope, Conn& c);

// {"economies":[[id,seq]],"turns":[[turn,economy,seq]],"requires_running":b,"jobs":[[job,generation]]}
std::string system_scope_json_text(const SystemScope& scope);
Json system_scope_to_json(const SystemScope& scope);
// Reads the object form (every member required) or the four-element array form.
Result<SystemScope> system_scope_from_json(const Json& value);

}  // namespace quorvane
