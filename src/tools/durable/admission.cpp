/*
 * Records a tool invocation once per request id and hands a new one to its worker. One write
 * transaction either finds the row already stored for the id or settles the economy, tool version
 * and scope and inserts a queued row together with its event. The worker is started after that
 * transaction has committed, because its first step is a write transaction on the same row. New
 * and repeated requests then get their answer through the same final call.
 */
#include "tools/durable/admission.h"

#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "economy/records/economy.h"
#include "economy/records/visible.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/durable/worker.h"
#include "tools/invocation_records/records.h"
#include "tools/versions/invocation.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/thread.h"

namespace quorvane {
namespace {

// Absent and null both pass as "no timeout given"; 0, -5 and 1.5 are refused.
bool valid_timeout(const Json& params) {
  auto it = params.find("timeout_s");
  return it == params.end() || it->is_null() || positive_integer(*it);
}

// Missing arguments become an empty object, the default the worker applies as well, so the digest
// in the admission event describes the arguments that are run.
Json args_of(const Json& params) {
  auto it = params.find("args");
  return it == params.end() ? Json::object() : *it;
}

// The economy the call acts in: the owner's named or chosen one; the agent's own while its turn runs.
Result<std::string> admission_economy(Conn& c, const InvocationCaller& caller, const Json& params) {
  if (!caller.agent_id) return resolve_economy(c, param_str(params, "economy"));
  const std::string turn_id = caller.turn_id.value_or("");
  auto running = query_count(c, "SELECT status='running' AND capability<>'' FROM turns WHERE id=?1", {turn_id});
  if (!running) return fail(running.error());
  bool live = *running != 0;
  if (live) {
    // A running turn is not enough: the generation check of the turn's job must also answer true,
    // or the call is refused as "turn_not_running".
    auto generation = check_turn_job_generation(c, turn_id);
    if (!generation) return fail(generation.error());
    live = *generation;
  }
  if (!live) return fail("turn_not_running", "The originating turn or job ended before durable admission");
  if (!caller.economy_id) return fail(invalid_error("missing required field `economy_id`"));
  return *caller.economy_id;
}

}  // namespace

Result<void> start_legacy_worker(Store& store, const std::string& id) {
  try {
    // The id is copied because the thread outlives this call. The store is captured by reference
    // and nothing joins the thread, so the store must outlive the worker.
    std::thread thread([&store, id] { run_legacy_invocation(store, id); });
    set_thread_name(thread, fmt::format("shared-{}", id));
    thread.detach();
  } catch (const std::system_error& e) {
    // The std::thread constructor throws when the system cannot create a thread; as an error
    // result, this lets admission mark the row failed.
    return fail("io", e.code().message());
  }
  return {};
}

Result<std::pair<Json, bool>> admit_legacy_invocation_txn(Conn& c, const std::string& request_id,
                                                          const std::string& request_hash,
                                                          const InvocationCaller& caller, const Json& params) {
  // The lookup and the insert share one write transaction, so of two simultaneous calls with the
  // same id the second finds the first one's row.
  auto existing = query_json_first(c, "SELECT * FROM legacy_invocations WHERE request_id=?1", {request_id},
                                   kLegacyInvocationJsonColumns);
  if (!existing) return fail(existing.error());
  if (!existing->is_null()) {
    const Json& stored_agent = (*existing)["agent_id"];
    // An agent must match the stored agent, and the owner matches only a row without one. The turn
    // is not compared here.
    bool same_actor = caller.agent_id ? stored_agent.is_string() && stored_agent.get<std::string>() == *caller.agent_id
                                      : stored_agent.is_null();
    // The hash covers all the parameters, so a repeat that merely changes timeout_s from 30 to 60
    // is a conflict, not a repeat.
    if (member_text(*existing, "request_hash") == request_hash && same_actor)
      return std::pair{std::move(*existing), false};
    return fail("idempotency_conflict", "This invocation request_id already has another body or actor");
  }
  // A receipt without an invocation row means the key was used outside this path, so admitting it
  // now could run the same request twice.
  auto receipt = query_text(c, "SELECT id FROM receipts WHERE request_id=?1", {request_id});
  if (!receipt) return fail(receipt.error());
  if (*receipt)
    return fail("idempotency_conflict",
                "This key predates durable admission; reconcile its original receipt with quorvane_tools_result "
                "rather than replaying it");

  auto economy = admission_economy(c, caller, params);
  if (!economy) return fail(economy.error());
  auto visible = visible_economies(c, *economy, "connected");
  if (!visible) return fail(visible.error());
  std::optional<Json> binding;
  if (caller.agent_id) {
    auto view = turn_job_binding_view(c, caller.turn_id.value_or(""));
    if (!view) return fail(view.error());
    binding = std::move(*view);
  }
  auto tool = required_param(params, "tool");
  if (!tool) return fail(tool.error());
  // The version is settled at admission and stored in the row; the worker runs that stored version
  // instead of resolving the tool again.
  auto pinned = resolve_pinned_version(c, *visible, *tool, param_str(params, "version_id"), binding);
  if (!pinned) return fail(pinned.error());
  auto tool_id = required_param(*pinned, "id");
  if (!tool_id) return fail(invalid_error("missing required field `tool_id`"));
  auto version_id = required_param(*pinned, "pinned_version_id");
  if (!version_id) return fail(invalid_error("missing required field `version_id`"));

  std::vector<std::string> turns;
  if (caller.turn_id) turns.push_back(*caller.turn_id);
  // The scope is saved with the row so that the worker can test it again before preparing, after
  // the decision and when finishing.
  auto scope = capture_system_scope(c, {*economy}, turns);
  if (!scope) return fail(scope.error());

  auto id = new_id("inv");
  if (!id) return fail(id.error());
  int64_t now = now_ms();
  std::optional<std::string> binding_text, job_id;
  std::optional<int64_t> job_generation;
  // For the owner, and for a turn whose binding view is null, the three binding columns stay
  // empty.
  if (binding && !binding->is_null()) {
    binding_text = to_json_text(*binding);
    job_id = member_text(*binding, "job_id");
    job_generation = binding_generation(*binding);
  }
  // The row must start as 'queued', the one state from which the worker may move it to
  // 'preparing'. Both timestamps take the same value, ?16.
  auto inserted =
      execute(c,
              "INSERT INTO legacy_invocations(id,request_id,request_hash,payload,economy_id,agent_id,turn_id,role,"
              "tool_id,version_id,scope,shared_economies,binding,job_id,job_generation,state,created_at,updated_at) "
              "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,'queued',?16,?16)",
              {*id, request_id, request_hash, to_json_text(params), *economy, caller.agent_id,
               caller.turn_id, caller.role, *tool_id, *version_id, system_scope_json_text(*scope),
               to_json_text(Json(*visible)), binding_text, job_id,
               job_generation ? SqlParam(*job_generation) : SqlParam(nullptr), now});
  if (!inserted) return fail(inserted.error());
  // The event carries a digest of the arguments, not the arguments. `successful_use` is false
  // because nothing has run yet.
  Json data = {{"args_sha256", sha256_hex(to_json_text(args_of(params)))},
               {"request_id", request_id},
               {"successful_use", false},
               {"tool_id", *tool_id},
               {"version_id", *version_id}};
  // A failed event fails the step and rolls back the insert, so a row is not admitted without its
  // event.
  auto event = emit_event(c, *economy, "tool.invocation_admitted", caller.agent_id, *id, data);
  if (!event) return fail(event.error());
  auto row = load_legacy_invocation(c, *id);
  if (!row) return fail(row.error());
  return std::pair{std::move(*row), true};
}

Result<Json> admit_legacy_invocation(Store& store, const InvocationCaller& caller, const Json& params,
                                     const LegacyWorkerStart& start) {
  auto request_id = required_param(params, "request_id");
  if (!request_id) return fail(request_id.error());
  if (auto tool = required_param(params, "tool"); !tool) return fail(tool.error());
  if (!valid_timeout(params)) return fail(invalid_error("timeout_s must be a positive integer or null"));
  const std::string request_hash = sha256_hex(to_json_text(params));
  auto admitted = store.write_transaction(
      [&](Conn& c) { return admit_legacy_invocation_txn(c, *request_id, request_hash, caller, params); });
  if (!admitted) return fail(admitted.error());
  auto& [row, newly_admitted] = *admitted;
  // A repeated request skips this block, which keeps it from starting a second worker for the same
  // row.
  if (newly_admitted) {
    const std::string id = member_text(row, "id").value_or("");
    // The id must be in the set before the worker starts. A fast worker could otherwise erase it
    // first, and the later insert would leave a finished invocation listed as in flight.
    LegacyInFlightSet::instance().insert(id);
    if (auto started = start(store, id); !started) {
      // No worker exists to clean up, so the id is removed here and the row marked failed;
      // otherwise it would stay 'queued'.
      LegacyInFlightSet::instance().erase(id);
      auto failed = store.write_transaction(
          [&](Conn& c) { return fail_legacy_invocation_txn(c, id, started.error().message); });
      if (!failed) return fail(failed.error());
    }
  }
  return read_legacy_invocation_answer(store, row);
}

}  // namespace quorvane
