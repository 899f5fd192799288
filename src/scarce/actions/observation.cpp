/*
 * An executor run becomes a status and a JSON detail text, which are then applied to the action in
 * one transaction. A payment attempt is inserted as "started" before the run, and
 * parse_executor_outcome judges the output after it. record_executor_observation stores that
 * judgement on the operation, moves the action's state, and settles credits and dollars only if
 * the move took effect. That state change is the gate that keeps a repeated observation from
 * moving money twice. An unknown outcome settles nothing, so the reservations stay until a later
 * observation is conclusive.
 */
#include "scarce/actions/observation.h"

#include <cmath>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "scarce/records/actions.h"
#include "scarce/records/authorities.h"
#include "scarce/records/launch_guards.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {
namespace {



// Text that is not JSON is kept as a JSON string, so a malformed detail can still be put into an
// event or a fenced record.
Json parsed_or_text(const std::string& text) {
  auto parsed = parse_json(text);
  return parsed ? *parsed : Json(text);
}

// Credits released, charged on success; dollars spent on success, else released; one-time approvals used up.
Result<void> settle(Conn& c, const Json& row, const std::string& action_id, const std::string& status,
                    const std::optional<std::string>& provider_ref) {
  // Closes the attempts that are still open and leaves finished or cancelled ones alone. After a
  // reconciliation this is what resolves the original payment attempt, because the observation
  // itself updates only the reconciling row. COALESCE keeps a stored provider_ref when the new one
  // is null.
  auto ops = execute(c,
                     "UPDATE external_ops SET state=?1, provider_ref=COALESCE(?2,provider_ref), updated_at=?3 "
                     "WHERE scarce_id=?4 AND state IN ('started','unknown')",
                     {status, provider_ref, now_ms(), action_id});
  if (!ops) return fail(ops.error());
  std::string economy = member_text(row, "economy_id").value_or("");
  std::string agent = member_text(row, "agent_id").value_or("");
  double charge = scarce_number(row, "charge");
  double usd = scarce_number(row, "usd");
  auto authority = member_text(row, "authority_id");
  // The reservation goes on success and on failure alike; success then posts the real charge. With
  // a charge of 5, success releases 5 and posts -5, while failure only releases 5.
  if (charge > 0) {
    if (auto r = release_reserved_credits(c, agent, charge); !r) return r;
  }
  if (status == "succeeded") {
    if (charge > 0) {
      // Loaded for its version alone, which the ledger entry records.
      auto policy = load_policy(c, economy);
      if (!policy) return fail(policy.error());
      // The amount is negative because it takes credits from the agent's account. The idempotency
      // key is built from the action id, so one action maps to one charge entry.
      auto posted = post_ledger_entry(c, {.economy_id = economy,
                                          .account = agent,
                                          .kind = "charge",
                                          .amount = -charge,
                                          .reason = "Scarce action: " + member_text(row, "action").value_or(""),
                                          .ref_kind = "scarce",
                                          .ref_id = action_id,
                                          .policy_version = policy->version,
                                          .idempotency_key = "scarce:" + action_id});
      if (!posted) return fail(posted.error());
    }
    // Dollars are counted against an authority only when the action names one; without it, only
    // credits are settled.
    if (authority) {
      if (auto spent = spend_authority_dollars(c, *authority, usd); !spent) return spent;
      auto used = execute(c, "UPDATE authorities SET revoked=1 WHERE id=?1 AND once=1", {*authority});
      if (!used) return fail(used.error());
    }
  } else if (authority) {
    if (auto r = release_authority_dollars(c, *authority, usd); !r) return r;
  }
  // Reached after a failure too, unlike the revocation above, which needs a success.
  return revoke_once_authorities_for_action(c, action_id);
}

}  // namespace

// The admission check and the insert share a transaction, so the action cannot lose its admission
// between the two.
Result<void> start_external_op(Store& store, const std::string& action_id, const std::string& operation_id) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    if (auto admitted = check_scarce_launch_admitted(c, action_id); !admitted) return admitted;
    // The attempt number is one more than the action's existing rows. Reconciliations are rows of
    // the same table and count too: after one payment and one query, the next payment is attempt
    // 3.
    auto inserted = execute(c,
                            "INSERT INTO external_ops(id,scarce_id,attempt,state,created_at,updated_at) "
                            "VALUES(?1,?2,(SELECT COUNT(*)+1 FROM external_ops WHERE scarce_id=?2),'started',?3,?3)",
                            {operation_id, action_id, now_ms()});
    if (!inserted) return fail(inserted.error());
    return {};
  });
}

// Whatever falls short of a clear answer stays "unknown". Reading it as "failed" would release the
// money of a payment that may have gone through.
ExecutorOutcome parse_executor_outcome(std::string_view mode, const CommandRun& run) {
  Json detail = run.status.is_object() ? run.status : Json::object();
  detail["operation"] = mode;
  ExecutorOutcome outcome;
  // The run gave no output to judge, which does not prove that nothing was paid. The missing
  // members are filled with null, without overwriting those the run status already has, so readers
  // find the same names.
  if (!run.result) {
    for (const char* name : {"exit_code", "stdout", "stderr", "parsed_outcome"}) {
      if (!detail.contains(name)) detail[name] = nullptr;
    }
    detail["execution_error"] = error_json(run.result.error());
    detail["applied_state"] = "unknown";
    outcome.status = "unknown";
    outcome.detail = to_json_text(detail);
    return outcome;
  }
  const ProgramOutput& out = *run.result;
  auto parsed = parse_json(trim_unicode_space(out.stdout_text));
  std::string status = "unknown";
  if (parsed && parsed->is_object()) {
    auto answered = member_text(*parsed, "status");
    // Both conditions must hold: {"status":"succeeded"} with exit status 3 remains unknown.
    if (out.status_code == 0 && answered) {
      // "not_found" counts as a failure only when reconciling, where it answers a question about
      // an earlier payment. From a payment run it stays unknown, as does an unfamiliar word.
      if (*answered == "succeeded") status = "succeeded";
      else if (*answered == "failed") status = "failed";
      else if (*answered == "not_found" && mode == "reconcile") status = "failed";
    }
    // Kept even when the status stays unknown, so a reference the executor gave is not lost.
    outcome.provider_ref = member_text(*parsed, "provider_ref");
  }
  detail["status_code"] = out.status_code;
  detail["stdout"] = out.stdout_text;
  detail["stderr"] = out.stderr_text;
  detail["parsed_outcome"] = parsed ? *parsed : Json(nullptr);
  detail["parse_error"] = parsed ? Json(nullptr) : Json(parsed.error().message);
  detail["applied_state"] = status;
  outcome.status = status;
  outcome.detail = to_json_text(detail);
  return outcome;
}

// Built from the frozen arguments, with null for a missing member. The idempotency key is the
// request id, the same value a reconciliation later sends, so the executor can match the query to
// the payment.
std::string executor_pay_input(const Json& row) {
  Json args = frozen_scarce_args(row);
  auto member = [&](const char* name) {
    return args.is_object() && args.contains(name) ? args[name] : Json(nullptr);
  };
  return to_json_text(Json{{"action", "pay"},
                           {"amount_usd", finite_or_null(scarce_number(row, "usd"))},
                           {"details", member("details")},
                           {"idempotency_key", member_text(row, "request_id").value_or("")},
                           {"payee", member("payee")},
                           {"purpose", member("purpose")}});
}

// Everything from reading the row to settling is one transaction, so an error while settling also
// takes back the new state and the stored observation.
Result<Json> record_executor_observation(Store& store, const ExecutorObservation& observation) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    const std::string& id = observation.action_id;
    auto found = read_scarce_action(c, id);
    if (!found) return fail(found.error());
    if (!*found) return fail(scarce_action_not_found(id));
    const Json& row = **found;
    std::string before = member_text(row, "state").value_or("");
    std::string status = observation.status;
    std::string detail = observation.detail;
    // Only a reconciliation carries a scope. If its admission no longer holds, the answer is kept
    // for the record but lowered to "unknown", so a stale run cannot settle the action.
    if (observation.scope) {
      Result<void> fence = check_system_scope(*observation.scope, c);
      if (fence && !observation.operation_id)
        fence = fail("invalid", "Reconciliation operation identity is missing");
      if (fence) fence = check_reconcile_admission(c, id, *observation.operation_id);
      if (!fence) {
        Json fenced = parsed_or_text(detail);
        // The fence members can only be added to an object, so other detail is wrapped under
        // raw_result first.
        if (!fenced.is_object()) fenced = Json{{"raw_result", detail}};
        fenced["application_fence"] = error_json(fence.error());
        fenced["applied_state"] = "unknown";
        detail = to_json_text(fenced);
        status = "unknown";
      }
    }
    // A cancelled operation keeps its state but still receives the detail. Matching scarce_id as
    // well stops an operation id from updating another action's row.
    if (observation.operation_id) {
      auto op = execute(c,
                        "UPDATE external_ops SET state=CASE WHEN state='cancelled' THEN state ELSE ?1 END,"
                        "provider_ref=COALESCE(?2,provider_ref),detail=?3,updated_at=?4 WHERE id=?5 AND scarce_id=?6",
                        {status, observation.provider_ref, detail, now_ms(), *observation.operation_id, id});
      if (!op) return fail(op.error());
      // Emitted before the transition is tried, so an observation that arrives after settlement
      // leaves a trace too.
      auto emitted = emit_event(c, member_text(row, "economy_id"), "executor.observed", member_text(row, "agent_id"),
                                id,
                                Json{{"action_state_before_application", before},
                                     {"observation", parsed_or_text(detail)},
                                     {"operation_id", *observation.operation_id}});
      if (!emitted) return fail(emitted.error());
    }
    // Whether the state moved decides what follows: a false result is answered as already settled,
    // and money is touched only after a true one.
    auto moved = transition_scarce_action(c, id, kSettlingStates, status, detail);
    if (!moved) return fail(moved.error());
    if (status == "unknown") {
      if (*moved)
        return Json{{"action_id", id},
                    {"state", "unknown"},
                    {"result", detail},
                    {"internal_charge", 0},
                    {"note", "Outcome unknown. It will be reconciled with the executor before any retry; it will not "
                             "be repeated blindly."}};
      // The answer shows the state and result read before this observation, with the late
      // observation beside them.
      return Json{{"action_id", id},
                  {"state", before},
                  {"result", row.value("result", Json(nullptr))},
                  {"observation", detail},
                  {"note", "Already settled; the later observation was retained without changing its settlement."}};
    }
    // Must stay ahead of settle, which would otherwise release the reservation a second time.
    if (!*moved) return Json{{"action_id", id}, {"state", before}, {"note", "Already settled; nothing was recorded twice."}};
    // The row was read before the transition, and its charge and usd are the amounts that get
    // settled.
    if (auto settled = settle(c, row, id, status, observation.provider_ref); !settled) return fail(settled.error());
    return Json{{"action_id", id},
                {"state", status},
                {"result", detail},
                {"internal_charge", status == "succeeded" ? Json(scarce_number(row, "charge")) : Json(0)}};
  });
}

// With no scope and no operation id, the fence and the operation update are both skipped: only the
// action moves to "unknown", with the message as its result.
Result<Json> record_fenced_launch(Store& store, const std::string& action_id, const std::string& message) {
  return record_executor_observation(store, {.action_id = action_id, .detail = message, .status = "unknown"});
}

}  // namespace quorvane
