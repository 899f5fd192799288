/*
 * Reads durable invocation rows and turns them into the answers callers see, and ties a tool run
 * to its row. verify_legacy_invocation_receipt first checks that the request matches a `preparing`
 * row, then bind_legacy_invocation_receipt stores the receipt and moves that row to `running`.
 * LegacyInFlightSet is separate from the rows: one mutex-guarded set for the process, which tells
 * a live worker from a row that merely says it is active.
 */
#include "tools/invocation_records/records.h"

#include <fmt/format.h>

#include "store/query.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// A stored id may carry its agent as a prefix: with agent `a1`, `a1:req-7` answers `req-7`, while
// `a10:req-7` stays whole because the colon is part of the comparison.
std::string unscoped_request_id(const Json& row) {
  std::string stored = member_text(row, "request_id").value_or("");
  auto agent = member_text(row, "agent_id");
  if (agent && !agent->empty() && stored.starts_with(*agent + ":")) return stored.substr(agent->size() + 1);
  return stored;
}

// A row without arguments reads as `{}`, so hashing and comparing them need no special case.
Json payload_args(const Json& row) {
  auto payload = row.find("payload");
  if (payload != row.end() && payload->is_object()) {
    auto args = payload->find("args");
    if (args != payload->end()) return *args;
  }
  return Json::object();
}

}  // namespace

Result<Json> load_legacy_invocation(Conn& c, const std::string& id) {
  auto row = query_json_first(c, "SELECT * FROM legacy_invocations WHERE id=?1", {id}, kLegacyInvocationJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail("not_found", fmt::format("{} {} does not exist", "invocation", id));
  return *row;
}

Result<SystemScope> legacy_invocation_scope(const Json& row) {
  auto scope = row.find("scope");
  if (scope == row.end() || !scope->is_object()) return fail("json", "invalid type: expected struct SystemScope");
  return system_scope_from_json(*scope);
}

Json legacy_invocation_response(const Json& row) {
  Json actor = {{"agent_id", member_or_null(row, "agent_id")},
                {"turn_id", member_or_null(row, "turn_id")},
                {"role", member_or_null(row, "role")}};
  std::string state = member_text(row, "state").value_or("");
  auto stored = row.find("result");
  // A stored result object is the base of the answer; without one the answer is built from the
  // row's state and input.
  if (stored != row.end() && stored->is_object()) {
    Json answer = *stored;
    answer["invocation_id"] = member_or_null(row, "id");
    answer["request_id"] = unscoped_request_id(row);
    answer["durable_request_id"] = member_text(row, "request_id").value_or("");
    answer["admission_state"] = member_or_null(row, "state");
    // Values the result already carries win over the columns; the row only fills gaps.
    for (std::string_view name : {"receipt_id", "tool_id", "version_id", "economy_id", "binding"}) {
      if (!answer.contains(name)) answer[std::string(name)] = member_or_null(row, name);
    }
    answer["actor"] = std::move(actor);
    // The stored result may still name another status, so a pending cancellation overrides it.
    if (state == "cancelling") answer["status"] = "cancelling";
    return answer;
  }
  Json args = payload_args(row);
  return Json{{"invocation_id", member_or_null(row, "id")},
              {"request_id", unscoped_request_id(row)},
              {"durable_request_id", member_text(row, "request_id").value_or("")},
              {"status", member_or_null(row, "state")},
              {"receipt_id", member_or_null(row, "receipt_id")},
              {"tool_id", member_or_null(row, "tool_id")},
              {"version_id", member_or_null(row, "version_id")},
              {"economy_id", member_or_null(row, "economy_id")},
              {"actor", std::move(actor)},
              {"input",
               {{"args", args}, {"args_sha256", sha256_hex(to_json_text(args))}, {"version_id", member_or_null(row, "version_id")}}},
              {"binding", member_or_null(row, "binding")},
              {"error", member_or_null(row, "error")},
              {"admitted", true},
              {"note",
               "Admission is durable. Poll the original request; normal parent completion does not stop it. "
               "Explicit Stop or Cancel still owns this work."}};
}

Result<Json> read_legacy_invocation_answer(Store& store, const Json& row) {
  // Only the id is taken from the given row; its other members may be out of date by now.
  auto id = required_param(row, "id");
  if (!id) return fail(id.error());
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto loaded = load_legacy_invocation(c, *id);
    if (!loaded) return fail(loaded.error());
    return legacy_invocation_response(*loaded);
  });
}

Result<bool> verify_legacy_invocation_receipt(Conn& c, const std::string& request_id, const std::string& economy_id,
                                              const std::optional<std::string>& agent_id,
                                              const std::optional<std::string>& turn_id, const std::string& tool_id,
                                              const std::string& version_id, const std::string& args_text) {
  // The lookup uses the request id alone, so an id admitted in another economy ends as a conflict
  // below and not as false.
  auto row = query_json_first(c, "SELECT * FROM legacy_invocations WHERE request_id=?1", {request_id},
                              kLegacyInvocationJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return false;
  // Absence has to match too: no argument pairs only with a NULL column, and a given value never
  // pairs with NULL.
  auto matches_optional = [&](std::string_view column, const std::optional<std::string>& given) {
    const Json& stored = (*row)[std::string(column)];
    if (given) return stored.is_string() && stored.get<std::string>() == *given;
    return stored.is_null();
  };
  // The arguments are compared as text, so `args_text` must be serialized the way to_json_text
  // does it; a mere difference in spacing would count as a conflict.
  bool same = member_text(*row, "economy_id") == economy_id && matches_optional("agent_id", agent_id) &&
              matches_optional("turn_id", turn_id) && member_text(*row, "tool_id") == tool_id &&
              member_text(*row, "version_id") == version_id && to_json_text(payload_args(*row)) == args_text;
  if (!same) return fail("idempotency_conflict", "Receipt does not match the exact admitted actor/version/arguments");
  // Tested after the identity, so a caller with other arguments gets the conflict and does not
  // learn the state.
  if (member_text(*row, "state") != "preparing")
    return fail("turn_cancelled", "Invocation admission is no longer preparing");
  auto scope = legacy_invocation_scope(*row);
  if (!scope) return fail(scope.error());
  if (auto held = check_system_scope(*scope, c); !held) return fail(held.error());
  return true;
}

Result<void> bind_legacy_invocation_receipt(Conn& c, const std::string& receipt_id, const std::string& request_id) {
  // The state condition keeps a row that was cancelled in the meantime from being set running.
  // When no row fits, nothing changes and the call still succeeds.
  auto changed = execute(c,
                         "UPDATE legacy_invocations SET receipt_id=?1,state='running',updated_at=?2 "
                         "WHERE request_id=?3 AND state='preparing'",
                         {receipt_id, now_ms(), request_id});
  if (!changed) return fail(changed.error());
  return {};
}

// A function-local static is built once even when threads race for the first call.
LegacyInFlightSet& LegacyInFlightSet::instance() {
  static LegacyInFlightSet set;
  return set;
}

void LegacyInFlightSet::insert(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.insert(id);
}

void LegacyInFlightSet::erase(const std::string& id) {
  std::lock_guard lock(mu_);
  ids_.erase(id);
}

// The answer holds for the moment of the lock; the worker may be added or removed right after.
bool LegacyInFlightSet::contains(const std::string& id) {
  std::lock_guard lock(mu_);
  return ids_.contains(id);
}

}  // namespace quorvane
