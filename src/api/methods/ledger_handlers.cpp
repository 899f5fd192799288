/*
 * Handles internal loans and the reading of ledger accounts. loan_request checks and rounds the
 * amount, then request_txn either replays an earlier request, grants the loan under the policy's
 * standing rule, or leaves it as requested and wakes the harness. decide_txn later settles a
 * requested loan. Credits are posted in the same transaction that makes a loan active, under a key
 * built from the loan id, so the loan's status and the ledger change together. The remaining calls
 * choose between an agent's statement and the economy's.
 */
#include "api/methods/ledger_handlers.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/methods/agent_lookup.h"
#include "api/methods/checks.h"
#include "api/methods/ledger_statement.h"
#include "api/methods/rpc.h"
#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Bounds the purpose only in the ledger entry's reason; the loan row keeps it whole.
constexpr size_t kLoanReasonPurposeBytes = 120;

// A request after validation: credits is already rounded to the cent, and both the replay check
// and the standing rule rely on that.
struct LoanAsk {
  std::string request_id;
  double credits = 0;
  std::string purpose;
};

double number_or_zero(const Json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// The replay of a repeated request id, or "idempotency_conflict" when it asked for something else.
Result<Json> replay_loan(const Json& loan, const std::string& agent_id, const LoanAsk& ask) {
  // The lookup goes by request id alone, so the agent is compared too, and another agent's reuse
  // of the id is a conflict. Comparing the amounts exactly works because the stored principal and
  // the new request were both rounded: 10.001 and 10.004 both become 10.00 and count as the same
  // request.
  bool same = member_text(loan, "agent_id") == agent_id && member_text(loan, "purpose") == ask.purpose &&
              number_or_zero(loan["principal"]) == ask.credits;
  if (!same)
    return fail("idempotency_conflict",
                fmt::format("request_id {} was already used for a different loan request", ask.request_id));
  return Json{{"duplicate", true}, {"loan", loan}};
}

// A request the standing rule does not approve waits for a decision; a borrower has at most the bound of such
// requests waiting at once.
Result<void> check_pending_loans(Conn& c, const std::string& agent_id) {
  auto waiting = query_json(c, "SELECT id FROM loans WHERE agent_id=?1 AND status='requested' ORDER BY created_at",
                            {agent_id}, kNoJsonColumns);
  if (!waiting) return fail(waiting.error());
  // With a bound of 3, two waiting requests leave room for one more and three refuse it.
  const int64_t bound = limit_setting(c, kPendingLoansPerAgent);
  if (static_cast<int64_t>(waiting->size()) < bound) return {};
  std::string ids;
  for (const Json& row : *waiting) ids += (ids.empty() ? "" : ", ") + member_text(row, "id").value_or("");
  // The refusal lists the waiting ids so that the agent can see what holds it back. "none" appears
  // when the bound itself is 0 and nothing is waiting.
  return fail("limit_reached",
              fmt::format("An agent may have at most {} loan requests above the standing rule waiting for a decision "
                          "{}; yours waiting: {}. Ask again once the harness has decided.",
                          bound, limit_setting_note(kPendingLoansPerAgent), ids.empty() ? "none" : ids));
}

Result<Json> request_txn(Conn& c, const RequestContext& ctx, const AgentCaller& caller, const LoanAsk& ask) {
  if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
  // The replay comes before the policy and the limits, so a repeated request gets its first loan
  // back even if the rule would refuse it by now, and no second loan is made.
  auto earlier = query_json_first(c, "SELECT * FROM loans WHERE request_id=?1", {ask.request_id}, kNoJsonColumns);
  if (!earlier) return fail(earlier.error());
  if (!earlier->is_null()) return replay_loan(*earlier, caller.agent_id, ask);

  auto policy = load_policy(c, caller.economy_id);
  if (!policy) return fail(policy.error());
  // The last argument is the value used when the policy does not give the number.
  double auto_approve = policy_number(policy->body, {"loans", "auto_approve_up_to"}, 400);
  double max_outstanding = policy_number(policy->body, {"loans", "max_outstanding"}, 1500);
  double repay_share = policy_number(policy->body, {"loans", "repay_share"}, 0.5);
  // Only active loans count as owed. A waiting request also has its outstanding set, but does not
  // weigh on the rule until it is approved.
  auto outstanding = query_f64(
      c, "SELECT COALESCE(SUM(outstanding),0) FROM loans WHERE agent_id=?1 AND status='active'", {caller.agent_id});
  if (!outstanding) return fail(outstanding.error());
  auto authored =
      query_count(c, "SELECT COUNT(*) FROM version_authors WHERE agent_id=?1 AND kind='direct'", {caller.agent_id});
  if (!authored) return fail(authored.error());
  double owed = outstanding->value_or(0.0);
  // All three conditions must hold. With the default numbers, an agent that has authored a version
  // and owes 1200 gets 300, since 1500 is still within the cap, but not 301. An agent that has
  // authored nothing gets at most 200, half of 400.
  bool approved = ask.credits <= auto_approve && owed + ask.credits <= max_outstanding &&
                  (*authored >= 1 || ask.credits <= auto_approve * 0.5);
  // The bound on waiting requests applies only here; a request the rule approves passes even when
  // the agent has many waiting.
  if (!approved)
    if (auto room = check_pending_loans(c, caller.agent_id); !room) return fail(room.error());

  int64_t now = now_ms();
  auto id = new_id_at("loan", now);
  if (!id) return fail(id.error());
  // Parameter ?4 is used twice, so the outstanding amount starts equal to the principal. The
  // request id is stored with the loan, which is what lets a repeat find it.
  if (auto r = execute(c,
                       "INSERT INTO loans(id,economy_id,agent_id,principal,outstanding,repay_share,purpose,status,"
                       "decided_by,created_at,request_id) VALUES(?1,?2,?3,?4,?4,?5,?6,?7,?8,?9,?10)",
                       {*id, caller.economy_id, caller.agent_id, ask.credits, repay_share, ask.purpose,
                        approved ? "active" : "requested", approved ? "rule" : "pending", now, ask.request_id});
      !r)
    return fail(r.error());
  // Only an approved loan is posted now; for any other the credits wait for decide_txn. The entry
  // names the policy version whose rule granted it.
  if (approved) {
    auto posted = post_ledger_entry(
        c, {.economy_id = caller.economy_id,
            .account = caller.agent_id,
            .kind = "loan",
            .amount = ask.credits,
            .reason = "Internal loan: " + truncate_with_ellipsis(ask.purpose, kLoanReasonPurposeBytes),
            .ref_kind = "loan",
            .ref_id = *id,
            .policy_version = policy->version,
            .idempotency_key = "loan:" + *id});
    if (!posted) return fail(posted.error());
  } else {
    std::string message =
        fmt::format("Loan request {} from {}: {} internal credits for {}. Decide internally with quorvane_loan_decide.",
                    *id, caller.agent_id, ask.credits, ask.purpose);
    // Part of the transaction: if the harness cannot be woken, the request returns an error and
    // does not report a loan that nobody was asked to decide.
    if (auto woken = wake_harness(c, ctx, caller.economy_id, message); !woken) return fail(woken.error());
  }
  std::string status = approved ? "active" : "requested";
  if (auto r = emit_event(c, caller.economy_id, "loan.requested", caller.agent_id, *id,
                          Json{{"credits", ask.credits}, {"status", status}});
      !r)
    return fail(r.error());
  return Json{
      {"loan_id", *id},
      {"status", status},
      {"terms", {{"repay_share_of_new_income", repay_share}, {"note", "Internal credits only; never real money."}}},
      {"note", approved ? "Approved under the standing loan rule." : "Sent to the harness for a decision."}};
}

Result<Json> decide_txn(Conn& c, const RequestContext& ctx, const Json& params) {
  if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
  auto loan_id = required_param(params, "loan_id");
  if (!loan_id) return fail(loan_id.error());
  auto loan = query_json_first(c, "SELECT * FROM loans WHERE id=?1", {*loan_id}, kNoJsonColumns);
  if (!loan) return fail(loan.error());
  if (loan->is_null()) return fail(not_found_error("loan", *loan_id));
  // The loan's economy is checked first, then whether the borrower lies within the job of the
  // deciding agent. Both come before the status is returned, so an agent outside that scope learns
  // nothing about the loan.
  if (auto mine = check_record_economy(ctx, *loan); !mine) return fail(mine.error());
  std::string borrower = member_text(*loan, "agent_id").value_or("");
  if (auto scoped = agent_job_scope_guard(c, ctx, "agents", borrower); !scoped) return fail(scoped.error());
  std::string current = member_text(*loan, "status").value_or("");
  // Only a requested loan can be decided. A second decision, or one on a loan the rule approved,
  // returns the current status and posts nothing, so the credits are not paid twice.
  if (current != "requested") return Json{{"loan_id", *loan_id}, {"status", current}, {"unchanged", true}};

  // A missing approve counts as a refusal, so credits move only on an explicit yes.
  bool approve = param_bool(params, "approve").value_or(false);
  std::string status = approve ? "active" : "declined";
  const AgentCaller* caller = ctx.agent();
  std::string decided_by = caller ? caller->agent_id : "user";
  if (auto r = execute(c, "UPDATE loans SET status=?1, decided_by=?2 WHERE id=?3", {status, decided_by, *loan_id}); !r)
    return fail(r.error());
  std::string economy_id = member_text(*loan, "economy_id").value_or("");
  // An approval is not measured against auto_approve_up_to or max_outstanding; those numbers only
  // settle what is granted without a decision. The policy is loaded for its version, which the
  // ledger entry records.
  if (approve) {
    auto policy = load_policy(c, economy_id);
    if (!policy) return fail(policy.error());
    auto posted = post_ledger_entry(c, {.economy_id = economy_id,
                                        .account = borrower,
                                        .kind = "loan",
                                        .amount = number_or_zero((*loan)["principal"]),
                                        .reason = "Internal loan approved by the harness",
                                        .ref_kind = "loan",
                                        .ref_id = *loan_id,
                                        .policy_version = policy->version,
                                        .idempotency_key = "loan:" + *loan_id});
    if (!posted) return fail(posted.error());
  }
  std::optional<std::string> reason = param_string(params, "reason");
  // The event leaves its agent empty for a decision by the user, while the loan row names "user"
  // in decided_by.
  std::optional<std::string> decider = caller ? std::optional<std::string>(caller->agent_id) : std::nullopt;
  if (auto r = emit_event(c, economy_id, "loan.decided", decider, *loan_id,
                          Json{{"approve", approve}, {"reason", reason ? Json(*reason) : Json(nullptr)}});
      !r)
    return fail(r.error());
  return Json{{"loan_id", *loan_id}, {"status", status}};
}

}  // namespace

Result<Json> loan_request(Store& store, const RequestContext& ctx, const Json& params) {
  const AgentCaller* caller = ctx.agent();
  if (!caller) return fail("invalid", "agents only");
  std::optional<double> credits = param_f64(params, "credits");
  if (!credits) return fail("invalid", "credits required");
  auto purpose = required_param(params, "purpose");
  if (!purpose) return fail(purpose.error());
  // The test is on the rounded amount, so 0.004 is refused because it rounds to 0. It is written
  // as not greater than zero because a comparison with NaN is false, which makes NaN fail here
  // too.
  if (!(round_to_cent(*credits) > 0)) return fail("invalid", "loans must be finite and positive");
  if (auto bounded = check_credit_bounds(*credits, "credits"); !bounded) return fail(bounded.error());
  auto request_id = request_id_or_new(params);
  if (!request_id) return fail(request_id.error());
  // The loan is the credits the ledger will post, so the rule and the cap judge that very amount.
  LoanAsk ask{*request_id, round_to_cent(*credits), *purpose};
  return store.write_transaction([&](Conn& c) { return request_txn(c, ctx, *caller, ask); });
}

Result<Json> loan_decide(Store& store, const RequestContext& ctx, const Json& params) {
  if (auto allowed = require_harness_or_user(ctx); !allowed) return fail(allowed.error());
  return store.write_transaction([&](Conn& c) { return decide_txn(c, ctx, params); });
}

Result<Json> agent_statement(Store& store, const std::string& agent_id, const Json& params) {
  std::optional<int64_t> limit = param_i64(params, "limit");
  // Without a limit 30 entries are asked for; a given one is held between 1 and 200, so 0 becomes
  // 1 and 500 becomes 200.
  int64_t n = limit ? std::clamp<int64_t>(*limit, 1, 200) : 30;
  std::optional<int64_t> before = param_i64(params, "before");
  return store.read_pooled([&](Conn& c) { return account_statement(c, agent_id, n, before); });
}

Result<Json> ledger_statement_call(Store& store, const RequestContext& ctx, const Json& params) {
  // A named agent selects that agent's statement; only without one is the economy resolved and its
  // whole ledger returned.
  if (auto named = param_str(params, "agent")) {
    auto agent = read_agent(store, ctx, params, *named);
    if (!agent) return fail(agent.error());
    return agent_statement(store, agent_row_id(*agent), params);
  }
  auto economy = resolve_target_economy(store, ctx, params);
  if (!economy) return fail(economy.error());
  return store.read_pooled([&](Conn& c) { return ledger_statement(c, *economy); });
}

Result<Json> balance_call(Store& store, const RequestContext& ctx, const Json& params) {
  // An agent gets its own account here whatever `agent` parameter it sends; the user goes on to
  // the general call.
  if (const AgentCaller* caller = ctx.agent()) return agent_statement(store, caller->agent_id, params);
  return ledger_statement_call(store, ctx, params);
}

Result<Json> loans_list(Store& store, const std::string& economy_id) {
  auto rows = store.read_pooled([&](Conn& c) {
    // The inner join adds the borrower's name and leaves out a loan whose agent row does not
    // exist.
    return query_json(c,
                      "SELECT l.*, a.name FROM loans l JOIN agents a ON a.id=l.agent_id WHERE l.economy_id=?1 "
                      "ORDER BY l.created_at DESC",
                      {economy_id}, kNoJsonColumns);
  });
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

}  // namespace quorvane
