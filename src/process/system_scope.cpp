/*
 * Records how far the event feed had got for the economies and turns a piece of system work
 * serves, and later decides from those positions whether the work may go on. Capture stores the
 * latest cancelling event's sequence number per economy and turn, plus the generation of the
 * related jobs. The check repeats the same lookups and treats a changed number as a cancellation.
 * In between, the scope can be written as JSON and read back, so the writers and the reader must
 * agree on tuple layouts and member names.
 */
#include "process/system_scope.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/rows/job_checks.h"
#include "store/conn.h"
#include "util/json.h"

namespace quorvane {

// An aggregate without GROUP BY yields one row even when nothing matches, and COALESCE turns its
// NULL into 0. So 0 stands for "no such event yet", and the first matching event with a positive
// seq makes a later comparison differ.
Result<int64_t> last_event_seq(Conn& c, const std::string& economy_id, std::string_view kind,
                               const std::string& subject) {
  auto stmt = c.cached("SELECT COALESCE(MAX(seq),0) FROM events WHERE economy_id=?1 AND kind=?2 AND subject=?3");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({economy_id, kind, subject}); !b) return fail(b.error());
  auto has = stmt->step();
  if (!has) return fail(has.error());
  return *has ? stmt->i64(0) : 0;
}

// The turn's economy and whether it is running; "storage" when the row is missing.
static Result<std::pair<std::string, bool>> turn_economy_running(Conn& c, const std::string& turn_id) {
  auto stmt = c.cached("SELECT economy_id,status='running' FROM turns WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({turn_id}); !b) return fail(b.error());
  auto has = stmt->step();
  if (!has) return fail(has.error());
  if (!*has) return fail(error_from_storage(fmt::format("turn {} has no row", turn_id)));
  return std::pair{stmt->text(0), stmt->i64(1) != 0};
}

// Gathers turns first, because each turn adds its own economy to the list before the economies are
// looked up. One failed lookup discards the whole scope. requires_running keeps its default of
// false here.
Result<SystemScope> capture_system_scope(Conn& c, const std::vector<std::string>& economy_ids,
                                         const std::vector<std::string>& turn_ids) {
  SystemScope scope;
  std::vector<std::string> economies = economy_ids;
  for (const auto& turn_id : turn_ids) {
    auto row = turn_economy_running(c, turn_id);
    if (!row) return fail(row.error());
    const std::string& economy = row->first;
    auto seq = last_event_seq(c, economy, "turn.system_work_cancelled", turn_id);
    if (!seq) return fail(seq.error());
    auto job = turn_job_admission(c, turn_id);
    if (!job) return fail(job.error());
    if (*job)
      if (auto added = system_scope_add_job(scope, c, **job); !added) return fail(added.error());
    economies.push_back(economy);
    scope.turns.push_back({turn_id, economy, *seq});
  }
  // std::unique drops only neighbouring duplicates, so the sort has to come first. Given economies
  // b and a, plus a turn in a, the list b, a, a becomes a, b and each economy is queried once.
  std::stable_sort(economies.begin(), economies.end());
  economies.erase(std::unique(economies.begin(), economies.end()), economies.end());
  for (const auto& economy : economies) {
    auto seq = last_event_seq(c, economy, "economy.stopped", economy);
    if (!seq) return fail(seq.error());
    scope.economies.push_back({economy, *seq});
  }
  return scope;
}

// The job must pass the live check even when it is already listed, so a repeated add can still
// fail. A repeat that passes keeps the generation captured first.
Result<void> system_scope_add_job(SystemScope& scope, Conn& c, const std::string& job_id) {
  auto job = load_live_job(c, job_id, std::nullopt);
  if (!job) return fail(job.error());
  for (const auto& j : scope.jobs)
    if (j.job_id == job_id) return {};
  scope.jobs.push_back({job_id, job->value("generation", int64_t{0})});
  return {};
}

// Jobs are checked first, then economies, then turns, and the first mismatch decides the error.
// Events from before the capture do no harm: an economy captured at 40 passes while its latest
// stop is still 40, and fails once a stop with seq 57 appears.
Result<void> check_system_scope(const SystemScope& scope, Conn& c) {
  for (const auto& job : scope.jobs)
    if (auto live = load_live_job(c, job.job_id, job.generation); !live) return fail(live.error());
  for (const auto& e : scope.economies) {
    auto seq = last_event_seq(c, e.economy_id, "economy.stopped", e.economy_id);
    if (!seq) return fail(seq.error());
    if (*seq != e.seq) return fail("turn_cancelled", "The owning economy was stopped; this system review was cancelled.");
  }
  for (const auto& t : scope.turns) {
    // Without this flag a turn that has ended normally does not break the scope; only a new
    // cancellation event does.
    if (scope.requires_running) {
      auto row = turn_economy_running(c, t.turn_id);
      if (!row) return fail(row.error());
      if (!row->second)
        return fail("turn_cancelled", "The originating turn has ended; its pending decision review was cancelled.");
    }
    auto seq = last_event_seq(c, t.economy_id, "turn.system_work_cancelled", t.turn_id);
    if (!seq) return fail(seq.error());
    if (*seq != t.seq) return fail("turn_cancelled", "The owning turn was cancelled; this system review was cancelled.");
  }
  return {};
}

static Json economies_json(const SystemScope& s) {
  Json a = Json::array();
  for (const auto& e : s.economies) a.push_back(Json::array({e.economy_id, e.seq}));
  return a;
}
static Json turns_json(const SystemScope& s) {
  Json a = Json::array();
  for (const auto& t : s.turns) a.push_back(Json::array({t.turn_id, t.economy_id, t.seq}));
  return a;
}
static Json jobs_json(const SystemScope& s) {
  Json a = Json::array();
  for (const auto& j : s.jobs) a.push_back(Json::array({j.job_id, j.generation}));
  return a;
}

// Builds the outer object by hand, so the members come out in the order of the format string.
// Doubled braces are fmt's escape for literal ones. An otherwise empty scope with economy e1 at 0
// gives {"economies":[["e1",0]],"turns":[],"requires_running":false,"jobs":[]}.
std::string system_scope_json_text(const SystemScope& s) {
  return fmt::format("{{\"economies\":{},\"turns\":{},\"requires_running\":{},\"jobs\":{}}}",
                     to_json_text(economies_json(s)), to_json_text(turns_json(s)),
                     s.requires_running ? "true" : "false", to_json_text(jobs_json(s)));
}

Json system_scope_to_json(const SystemScope& s) {
  return Json{{"economies", economies_json(s)},
              {"turns", turns_json(s)},
              {"requires_running", s.requires_running},
              {"jobs", jobs_json(s)}};
}

static AppError scope_json_error(std::string message) { return {"json", std::move(message)}; }

// Checks the tuple shape before take sees an entry: a string first, an integer last and, at width
// 3, a string between. The size test must precede the indexing, which is invalid past the end of a
// const array. Entries taken before a bad one stay with the caller, which drops its partial scope
// on error.
static Result<void> read_pairs(const Json& v, std::string_view field, size_t width, auto&& take) {
  if (!v.is_array()) return fail(scope_json_error(fmt::format("invalid type for `{}`: expected a sequence", field)));
  for (const auto& item : v) {
    if (!item.is_array() || item.size() != width || !item[0].is_string() || !item[width - 1].is_number_integer() ||
        (width == 3 && !item[1].is_string()))
      return fail(scope_json_error(fmt::format("invalid entry in `{}`: expected a tuple of {} elements", field, width)));
    take(item);
  }
  return {};
}

Result<SystemScope> system_scope_from_json(const Json& value) {
  // These point into value and follow the order of kNames, so both input forms share the decoding
  // below.
  const Json* members[4] = {nullptr, nullptr, nullptr, nullptr};
  static constexpr std::string_view kNames[4] = {"economies", "turns", "requires_running", "jobs"};
  if (value.is_array()) {
    // Elements after the fourth are ignored, as are unknown members in the object form.
    if (value.size() < 4)
      return fail(scope_json_error(
          fmt::format("invalid length {}, expected struct SystemScope with 4 elements", value.size())));
    for (size_t i = 0; i < 4; ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      auto it = value.find(std::string(kNames[i]));
      if (it == value.end()) return fail(scope_json_error(fmt::format("missing field `{}`", kNames[i])));
      members[i] = &*it;
    }
  } else {
    return fail(scope_json_error("invalid type: expected struct SystemScope"));
  }
  SystemScope s;
  auto ok = read_pairs(*members[0], "economies", 2, [&](const Json& it) {
    s.economies.push_back({it[0].get<std::string>(), it[1].get<int64_t>()});
  });
  if (!ok) return fail(ok.error());
  ok = read_pairs(*members[1], "turns", 3, [&](const Json& it) {
    s.turns.push_back({it[0].get<std::string>(), it[1].get<std::string>(), it[2].get<int64_t>()});
  });
  if (!ok) return fail(ok.error());
  if (!members[2]->is_boolean())
    return fail(scope_json_error("invalid type for `requires_running`: expected a boolean"));
  s.requires_running = members[2]->get<bool>();
  ok = read_pairs(*members[3], "jobs", 2, [&](const Json& it) {
    s.jobs.push_back({it[0].get<std::string>(), it[1].get<int64_t>()});
  });
  if (!ok) return fail(ok.error());
  return s;
}

}  // namespace quorvane
