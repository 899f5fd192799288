/*
 * Turns a method name and JSON params into one handler call through a single table of arms.
 * dispatch_method finds the arm, checks the caller against its access level, fills in the economy
 * the arm asks for, checks its required members and only then runs it, so an arm may rely on all
 * of these. Many arms just unpack a Call for a handler; the longer ones first settle request ids,
 * economy scope or version pins. The table and its sorted index do not change once built. The last
 * function derives an economy's name from a message.
 */
#include "api/methods/methods.h"

#include <algorithm>
#include <array>
#include <cwctype>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <locale.h>
#include <nlohmann/json.hpp>

#include "api/methods/agent_direction.h"
#include "api/methods/agent_handlers.h"
#include "api/methods/board_handlers.h"
#include "api/methods/capability_handlers.h"
#include "api/methods/chat_handlers.h"
#include "api/methods/checklist_handlers.h"
#include "api/methods/checks.h"
#include "api/methods/economy_handlers.h"
#include "api/methods/economy_overview.h"
#include "api/methods/goal_handlers.h"
#include "api/methods/ledger_handlers.h"
#include "api/methods/memory_handlers.h"
#include "api/methods/page_access.h"
#include "api/methods/publish_handler.h"
#include "api/methods/review_handlers.h"
#include "api/methods/rpc.h"
#include "api/methods/scarce_handlers.h"
#include "api/methods/settings_handlers.h"
#include "api/methods/setup_status.h"
#include "api/methods/turn_handlers.h"
#include "api/methods/turn_wait.h"
#include "board/messages/words.h"
#include "capabilities/pinned/acceptance_evidence.h"
#include "capabilities/pinned/tool_inspection.h"
#include "capabilities/pinned/tool_runs.h"
#include "capabilities/search/analytics.h"
#include "capabilities/search/capability_search.h"
#include "jobs/records/job_agent_methods.h"
#include "jobs/records/job_context_revisions.h"
#include "jobs/records/job_submit.h"
#include "jobs/records/job_views.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/workers/job_cancel.h"
#include "legacy/legacy_db.h"
#include "legacy/legacy_history.h"
#include "legacy/legacy_import.h"
#include "process/child_registry.h"
#include "process/git_identity.h"
#include "scarce/actions/answers.h"
#include "scarce/actions/reconcile.h"
#include "scarce/decisions/stats.h"
#include "scheduler/turns/cancel.h"
#include "store/artifact_delivery.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/versions/artifact_delivery.h"
#include "tools/versions/artifact_read.h"
#include "tools/versions/invocation.h"
#include "tools/versions/tool_results.h"
#include "util/daemon_record.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

// check_access turns each value into a test of the caller. `agent` and `job_agent` both refuse the
// owner and differ only in the refusal text. `anyone` passes without a test, so such an arm has to
// tell owner and agent apart itself where it matters, as tools_search does.
enum class Access { anyone, user, harness_or_user, agent, job_agent };
// target: resolved before the arm runs (an agent's own economy, else the owner's choice);
// own: the calling agent's economy.
enum class EconomyUse { unresolved, target, own };
// Whether an arm only reads the store (what every read's cost is measured by) or also changes it.
enum class Effect { reads, writes };

// What an arm gets for one request. It holds references and a view into the arguments of
// dispatch_method, so it must not outlive that call. `scope` may be null, which tools_invoke
// refuses, and `economy` is empty at the start of an `unresolved` arm, which has to find its own
// if it needs one.
struct Call {
  Store& store;
  const RequestContext& ctx;
  std::string_view method;
  const Json& params;
  const InvocationScope* scope;
  std::string economy;
};

using ArmFn = Result<Json> (*)(Call&);

// One row per method name. Aliases are separate rows with the same `run`, and an arm whose names
// ask for different things reads Call::method to tell them apart. A name must occur once, since
// find_arm returns a single match.
struct MethodArm {
  std::string_view name;
  Access access;
  EconomyUse economy;
  ArmFn run;
  // Read by reading_methods alone. dispatch_method runs the arm the same way whatever the label
  // says, so the label of a new row has to be chosen to match what its arm does.
  Effect effect;
  std::span<const std::string_view> required = {};  // members the arm itself requires, in order
  std::string_view owner_refusal = {};              // replaces "agents only" for two agent arms
};

// True for a member that is present but null, so {"value": null} counts as given. Params that are
// an array, a string or null yield false, which lets callers index the params right after a true
// result.
bool has_member(const Json& params, std::string_view name) {
  return params.is_object() && params.find(name) != params.end();
}

// Where an arm has the same name as its handler, the `quorvane::` prefix reaches past this unnamed
// namespace to the handler. Handlers with a name of their own are called without it.
Result<Json> economy_list(Call& c) { return quorvane::economy_list(c.store); }
Result<Json> economy_create(Call& c) { return quorvane::economy_create(c.store, c.ctx, c.params); }
Result<Json> economy_select(Call& c) { return quorvane::economy_select(c.store, c.ctx, c.params); }
Result<Json> economy_rename(Call& c) { return quorvane::economy_rename(c.store, c.ctx, c.economy, c.params); }
Result<Json> economy_get(Call& c) { return quorvane::economy_get(c.store, c.economy, c.params); }
// One arm serves four names. "economy.pause" and "quorvane_pause" end in "pause" and set "paused";
// the two resume names take the other branch and set "active", as would any name added with
// another ending.
Result<Json> economy_pause_resume(Call& c) {
  return economy_set_status(c.store, c.ctx, c.economy, c.method.ends_with("pause") ? "paused" : "active");
}
Result<Json> economy_share(Call& c) { return quorvane::economy_share(c.store, c.ctx, c.economy, c.method, c.params); }
Result<Json> economy_stop(Call& c) { return quorvane::economy_stop(c.store, c.ctx, c.economy); }
Result<Json> status(Call& c) { return setup_status(c.store); }
Result<Json> events(Call& c) { return events_page(c.store, c.params); }
Result<Json> legacy_import(Call& c) { return import_legacy_economy(c.store, param_string(c.params, "path")); }
Result<Json> legacy_history(Call& c) {
  // The params are const and may not be an object, so a copy is made, and any `economy` the caller
  // sent is replaced by the resolved id. The page is then read for the economy that
  // dispatch_method accepted, not for the raw value.
  Json params = c.params.is_object() ? c.params : Json::object();
  params["economy"] = c.economy;
  return legacy_history_page(c.store, params);
}
Result<Json> legacy_find(Call& c) {
  return c.store.read_pooled([](Conn&) -> Result<Json> { return legacy_candidates_view(); });
}
Result<Json> settings_get(Call& c) { return quorvane::settings_get(c.store); }
Result<Json> secrets_set(Call& c) { return quorvane::secrets_set(c.params); }
Result<Json> policy_get(Call& c) { return quorvane::policy_get(c.store, c.economy); }
Result<Json> chat_send(Call& c) { return quorvane::chat_send(c.store, c.ctx, c.method, c.params); }
Result<Json> chat_new(Call& c) { return quorvane::chat_new(c.store, c.ctx, c.economy, c.params); }
Result<Json> chat_page(Call& c) { return chat_page_view(c.store, c.ctx, c.economy, c.params); }
Result<Json> chat_conversations(Call& c) { return quorvane::chat_conversations(c.store, c.economy); }
// Indexing const params is valid only when the member exists; with nlohmann's library a missing
// key is undefined behaviour. The row lists kTurn as required, so dispatch_method has already
// refused a call without `turn`. `timeout_s` defaults to 60.
Result<Json> turn_wait(Call& c) {
  return wait_turn(c.store, c.params["turn"].get<std::string>(), param_i64(c.params, "timeout_s").value_or(60));
}
Result<Json> turn_cancel(Call& c) { return cancel_turn_request(c.store, c.params["turn"].get<std::string>()); }
Result<Json> turn_list(Call& c) { return quorvane::turn_list(c.store, c.economy, c.params); }
Result<Json> waiting(Call& c) { return waiting_view(c.store, c.economy); }
Result<Json> checklist(Call& c) { return checklist_call(c.store, c.ctx, c.method, c.economy, c.params); }
Result<Json> agents_list(Call& c) { return quorvane::agents_list(c.store, c.economy, c.params); }
Result<Json> agent_get(Call& c) { return quorvane::agent_get(c.store, c.ctx, c.params); }
// `task` wins over `prompt`, and the fixed sentence stands in when neither yields a text:
// {"prompt": "Draft a plan"} alone starts the agent with "Draft a plan". The whole params go along
// as well, so the handler still sees both members.
Result<Json> agent_spawn(Call& c) {
  std::string task =
      param_str(c.params, "task").value_or(param_str(c.params, "prompt").value_or("Begin work on your goal."));
  return quorvane::agent_spawn(c.store, c.ctx, c.economy, task, c.params);
}
Result<Json> agent_configure(Call& c) { return quorvane::agent_configure(c.store, c.ctx, c.params); }
Result<Json> agent_retire(Call& c) { return quorvane::agent_retire(c.store, c.ctx, c.params); }
Result<Json> agent_wake(Call& c) { return quorvane::agent_wake(c.store, c.ctx, c.params); }
Result<Json> agent_grant(Call& c) { return quorvane::agent_grant(c.store, c.ctx, c.params); }
Result<Json> agent_request(Call& c) {
  return quorvane::agent_request(c.store, c.ctx, param_str(c.params, "need").value_or(""), c.params);
}
Result<Json> turn_continue(Call& c) { return quorvane::turn_continue(c.store, c.ctx, c.params); }
Result<Json> goals_list(Call& c) { return quorvane::goals_list(c.store, c.economy); }
Result<Json> goal_create(Call& c) { return quorvane::goal_create(c.store, c.ctx, c.economy, c.params); }
Result<Json> goal_update(Call& c) { return quorvane::goal_update(c.store, c.ctx, c.params); }
Result<Json> goal_history(Call& c) { return quorvane::goal_history(c.store, c.params); }
// The row requires neither member, so a bare call reaches the handler as status "progress" with
// empty evidence.
Result<Json> goal_progress(Call& c) {
  return quorvane::goal_progress(c.store, c.ctx, param_str(c.params, "status").value_or("progress"),
                                 param_str(c.params, "evidence").value_or(""));
}
// The params with the caller's request id, or a fresh one when none was given.
Result<Json> params_with_request_id(const Json& given) {
  // Settled before the handler runs, so job, context, tool-run and evidence calls carry a request
  // id into their write. A caller who wants a repeat to be matched with the first call has to send
  // its own id, since a fresh one is made for each call without it.
  auto request_id = request_id_or_new(given);
  if (!request_id) return fail(request_id.error());
  // Setting a member by name on an array or a string throws in nlohmann's library, so params that
  // are no object are replaced by an empty one.
  Json params = given.is_object() ? given : Json::object();
  params["request_id"] = *request_id;
  return params;
}

Result<Json> jobs_submit(Call& c) {
  auto params = params_with_request_id(c.params);
  if (!params) return fail(params.error());
  return submit_job(c.store, *params, count_job_system_work);
}
Result<Json> jobs_context(Call& c) {
  auto params = params_with_request_id(c.params);
  if (!params) return fail(params.error());
  return add_job_context(c.store, *params, count_job_system_work);
}
Result<Json> tools_run(Call& c) {
  auto params = params_with_request_id(c.params);
  if (!params) return fail(params.error());
  return admit_tool_run(c.store, *params, count_job_system_work);
}
Result<Json> jobs_cancel(Call& c) { return cancel_job(c.store, c.params, count_job_system_work); }
Result<Json> jobs_inspect(Call& c) { return read_job_view(c.store, c.params, count_job_system_work); }
Result<Json> jobs_list(Call& c) { return list_jobs(c.store, c.params, count_job_system_work); }
Result<Json> jobs_wait(Call& c) { return wait_job(c.store, c.params, count_job_system_work); }
Result<Json> jobs_results(Call& c) { return read_job_results(c.store, c.params); }
// Serves the three job-agent names, each in one write transaction, and passes the method name on
// so that job_agent_method can tell them apart. The turn comes from the caller's context, not from
// the params. Reading it needs a non-null agent, which rests on check_access having refused the
// owner.
Result<Json> job_agent_call(Call& c) {
  // Built on the first call and shared by later ones; the language guards a function-local static
  // against two threads initialising it at once.
  static const ContextProbes probes = system_context_probes();
  const std::string& turn = c.ctx.agent()->turn_id;
  std::optional<ObservedJobContext> observed;
  // Only the acknowledgement takes an observation. It is made before the write transaction opens,
  // so the probes do not run while that transaction is held; the other two names pass an empty
  // optional.
  if (c.method == "quorvane_job_ack_context") observed = observe_context_for_ack(c.store, turn, c.params, probes);
  return c.store.write_transaction(
      [&](Conn& conn) { return job_agent_method(conn, turn, c.method, c.params, observed); });
}
Result<Json> ledger_view(Call& c) { return ledger_statement_call(c.store, c.ctx, c.params); }
Result<Json> balance(Call& c) { return balance_call(c.store, c.ctx, c.params); }
Result<Json> loans_list(Call& c) { return quorvane::loans_list(c.store, c.economy); }
Result<Json> loan_decide(Call& c) { return quorvane::loan_decide(c.store, c.ctx, c.params); }

// The agent pointer is used without a test because all three rows have `agent` access, which
// refuses the owner first. A row with wider access would need a null check here. The method name
// goes along to tell the three actions apart.
Result<Json> scarce_tool(Call& c) { return scarce_tool_call(c.store, *c.ctx.agent(), c.method, c.params); }
Result<Json> scarce_list(Call& c) { return quorvane::scarce_list(c.store, c.economy); }
Result<Json> authorities_list(Call& c) { return quorvane::authorities_list(c.store, c.economy); }
Result<Json> authority_grant(Call& c) { return quorvane::authority_grant(c.store, c.economy, c.params); }
Result<Json> authority_revoke(Call& c) { return quorvane::authority_revoke(c.store, c.params); }
Result<Json> questions_list(Call& c) { return quorvane::questions_list(c.store, c.economy, c.params); }
Result<Json> decisions_list(Call& c) { return quorvane::decisions_list(c.store, c.params); }
// Both members are indexed unchecked because both rows list kQuestionAnswer; a further name for
// this arm needs the same list.
Result<Json> question_answer(Call& c) {
  return answer_question(c.store, c.params["question_id"].get<std::string>(), c.params["answer"].get<std::string>(),
                         c.params);
}
Result<Json> scarce_reconcile(Call& c) {
  return reconcile_scarce_action(c.store, c.params["action_id"].get<std::string>());
}
// The row is `unresolved`, so the economy is passed on as given and stays an empty optional when
// absent, instead of being replaced by a resolved choice.
Result<Json> decisions_stats(Call& c) { return decision_stats(c.store, param_str(c.params, "economy")); }

// The closed list of names that settings_set accepts; a new setting is refused as unknown until it
// is added here. Keep the 7 in step with the entries: a larger number would leave empty names at
// the end, and a smaller one does not compile.
constexpr std::array<std::string_view, 7> kSettingKeys = {"ui",      "limits",         "access",    "runtime",
                                                          "decision_route", "spend_executor", "run_bounds"};

// The checks run in the order key, known name, value, so an unknown key is reported as such even
// when `value` is missing too. A null value passes, because has_member tests presence alone.
Result<Json> settings_set(Call& c) {
  auto key = required_param(c.params, "key");
  if (!key) return fail(key.error());
  if (std::ranges::find(kSettingKeys, *key) == kSettingKeys.end()) return fail("invalid", "unknown setting");
  if (!has_member(c.params, "value")) return fail("invalid", "value required");
  return quorvane::settings_set(c.store, c.ctx, *key, c.params);
}

Result<Json> policy_update(Call& c) {
  if (!has_member(c.params, "patch")) return fail("invalid", "patch required");
  const Json& patch = c.params["patch"];
  // The rows admit the harness as well as the user, so the issuance budget needs a test of its
  // own. The presence of the key is enough, whatever its value: a non-owner's patch of
  // {"issuance": null} is refused, and the other members of that patch are not applied either.
  if (!c.ctx.is_owner() && patch.is_object() && patch.contains("issuance")) {
    return fail("forbidden", "only the user can change the issuance budget");
  }
  return quorvane::policy_update(c.store, c.ctx, c.economy, c.params);
}

// The workspace link for a host application: the owner listener's port (0 without a record) and a fresh
// single-use code, which the page trades for a credential of its own; the owner token stays out of it.
// A page's credential mints no codes: one taken from a browser could otherwise renew itself for good.
Result<Json> open_link(Call& c) {
  if (c.ctx.page_credential())
    return fail("forbidden", "The web page cannot open Quorvane elsewhere; run `quorvane open` on this machine.");
  std::optional<Json> record = read_owner_record();
  int64_t port = 0;
  if (record && record->is_object()) {
    auto it = record->find("port");
    // The port is taken only when it is a whole number of at least 0. A missing, fractional or
    // negative one leaves 0, and the call still answers with a code and a link.
    if (it != record->end() && it->is_number_integer() && it->get<int64_t>() >= 0) port = it->get<int64_t>();
  }
  // One clock reading serves both the minting and `expires_at`. With two readings the reported
  // expiry could differ from the one counted from the moment of minting.
  const int64_t now = now_ms();
  auto code = page_access().mint_code(now);
  if (!code) return fail(code.error());
  return Json{{"code", *code},
              {"expires_at", now + kOpenCodeLifetimeMs},
              {"note", "Open this link to see the live economy (conversation, agents, tools, board, memory, ledger)."},
              {"url", fmt::format("http://127.0.0.1:{}/?code={}", port, *code)}};
}

// The page's next ticket, through which a reload of the page takes over its credential.
Result<Json> page_ticket(Call& c) {
  // The reverse of the test in open_link: here a page credential is required, and it is the key
  // the ticket is minted for. A user without one passes the row's `user` access and is refused at
  // this point.
  const std::string* key = c.ctx.page_credential();
  if (!key) return fail("forbidden", "Only the web page's own credential gets a ticket.");
  auto ticket = page_access().mint_ticket(*key, now_ms());
  if (!ticket) return fail(ticket.error());
  return Json{{"expires_at", ticket->expires_at}, {"ticket", ticket->ticket}};
}

Result<Json> loan_request(Call& c) { return quorvane::loan_request(c.store, c.ctx, c.params); }
Result<Json> report_submit(Call& c) { return quorvane::report_submit(c.store, c.ctx, c.params); }
Result<Json> reports_list(Call& c) { return quorvane::reports_list(c.store, c.economy, c.params); }
Result<Json> report_decide(Call& c) { return quorvane::report_decide(c.store, c.ctx, c.params); }
Result<Json> review_correct(Call& c) { return quorvane::review_correct(c.store, c.ctx, c.params); }
Result<Json> reviews_list(Call& c) { return quorvane::reviews_list(c.store, c.economy, c.params); }
Result<Json> board_post(Call& c) { return quorvane::board_post(c.store, c.ctx, c.economy, c.params); }
Result<Json> board_list(Call& c) { return quorvane::board_list(c.store, c.economy, c.params); }
Result<Json> thread_read(Call& c) { return quorvane::thread_read(c.store, c.economy, c.params); }
Result<Json> agent_messages(Call& c) { return quorvane::agent_messages(c.store, c.ctx, c.method, c.params); }
Result<Json> request_update(Call& c) { return quorvane::request_update(c.store, c.ctx, c.economy, c.params); }
Result<Json> peers_find(Call& c) { return quorvane::peers_find(c.store, c.economy, c.params); }
Result<Json> activity_list(Call& c) { return quorvane::activity_list(c.store, c.economy, c.params); }
Result<Json> activity_read(Call& c) { return quorvane::activity_read(c.store, c.economy, c.params); }
Result<Json> memory_record(Call& c) { return quorvane::memory_record(c.store, c.ctx, c.economy, c.params); }
Result<Json> memory_search(Call& c) { return quorvane::memory_search(c.store, c.ctx, c.economy, c.params); }
Result<Json> memory_get(Call& c) { return quorvane::memory_get(c.store, c.economy, c.params); }
Result<Json> concept_map(Call& c) { return concept_map_view(c.store, c.economy); }
Result<Json> ideas(Call& c) { return ideas_view(c.store, c.economy); }

Result<Json> artifact_read(Call& c) {
  auto visible = connected_economies(c.store, c.economy);
  if (!visible) return fail(visible.error());
  // `id` is preferred and `path` is the fallback. When both are missing, the caller sees the error
  // about `path`, because the second lookup overwrites the first result.
  auto reference = required_param(c.params, "id");
  if (!reference) reference = required_param(c.params, "path");
  if (!reference) return fail(reference.error());
  auto request_id = request_id_or_new(c.params);
  if (!request_id) return fail(request_id.error());
  // An owner's read has no agent, so the agent id and the turn id are passed as empty optionals
  // together.
  const AgentCaller* agent = c.ctx.agent();
  return read_artifact(c.store, c.economy, *visible, agent ? std::optional(agent->agent_id) : std::nullopt,
                       agent ? std::optional(agent->turn_id) : std::nullopt, *reference, *request_id);
}

// The delivery's journal entry is settled on the writer once its transaction ended, so a delivery that did
// not commit leaves no copied file behind; a failed settlement is the answer.
Result<Json> artifact_deliver(Call& c) {
  const AgentCaller* agent = c.ctx.agent();
  // The row's `agent` access already refuses the owner; this test also guarantees that the pointer
  // used inside the transaction below is not null.
  if (!agent) return fail(invalid_error("agents deliver artifacts during their turn"));
  // Declared outside both lambdas because it carries the journal entry from the transaction to the
  // settlement. It is still empty when the delivery ended before naming an entry, and then there
  // is nothing to settle.
  std::optional<std::string> pending_entry;
  return c.store.write_transaction_settled(
      [&](Conn& conn) -> Result<Json> {
        // Checked in the same transaction as the delivery, so both see the same state of the turn.
        if (auto running = require_running_turn(conn, c.ctx); !running) return fail(running.error());
        return deliver_artifact(conn, DeliveryCaller{c.economy, agent->agent_id, agent->turn_id}, c.params,
                                pending_entry);
      },
      [&](Conn& conn) -> Result<void> {
        if (!pending_entry) return {};
        return recover_pending_delivery(conn, *pending_entry);
      });
}

// The economy of the receipt or durable invocation a result request names; a receipt id wins over a
// request id, and a durable invocation over a receipt.
Result<std::optional<std::string>> invocation_economy_read(Store& store, const Json& params) {
  // An absent id is bound as NULL, and the SQL branches on ?2 alone. With both ids given, only the
  // receipt id is compared; with just request_id "q1", ?2 is NULL and the second half of each
  // condition applies. No match gives an empty optional, not an error.
  std::optional<std::string> request_id = param_str(params, "request_id");
  std::optional<std::string> receipt_id = param_str(params, "receipt_id");
  return store.read_pooled([&](Conn& c) {
    return query_text(c,
                      "SELECT economy_id FROM legacy_invocations WHERE ((?2 IS NOT NULL AND receipt_id=?2) OR "
                      "(?2 IS NULL AND request_id=?1)) UNION ALL SELECT economy_id FROM receipts WHERE "
                      "((?2 IS NOT NULL AND id=?2) OR (?2 IS NULL AND request_id=?1)) LIMIT 1",
                      {request_id, receipt_id});
  });
}

Result<Json> tools_result(Call& c) {
  // Either id is enough. The test comes first because with neither of them no lookup could find a
  // record.
  if (!param_str(c.params, "request_id") && !param_str(c.params, "receipt_id")) {
    return fail("invalid", "supply request_id or receipt_id");
  }
  std::optional<std::string> economy;
  // Only an owner who names no economy gets the lookup by id, since the record may lie in another
  // economy than the one resolved by default. An agent is held to its resolved economy, so an id
  // from elsewhere does not move it there.
  if (c.ctx.is_owner() && !param_str(c.params, "economy")) {
    auto found = invocation_economy_read(c.store, c.params);
    if (!found) return fail(found.error());
    economy = *found;
  }
  // Reached by an agent, by an owner who named an economy, and by an owner whose id matched no
  // record. In the last case the result is looked for in the ordinary target economy.
  if (!economy) {
    auto target = resolve_target_economy(c.store, c.ctx, c.params);
    if (!target) return fail(target.error());
    economy = *target;
  }
  c.economy = *economy;
  return c.store.read_pooled([&](Conn& conn) {
    return get_tool_result(conn, *economy, param_str(c.params, "request_id"), param_str(c.params, "receipt_id"));
  });
}

Result<Json> tools_publish(Call& c) { return quorvane::tools_publish(c.store, c.ctx, c.economy, c.params); }

// Runs a tool under the economy of the invocation scope, not one resolved from the params;
// c.economy is empty here because the rows are `unresolved`. The request is filled in step by
// step, and `version_id` then decides between a plain and a pinned invocation. A bad parameter
// ends the call before either starts.
Result<Json> tools_invoke(Call& c) {
  if (!c.scope) return fail("invalid", "Invocation Stop ownership is missing");
  auto visible = connected_economies(c.store, c.scope->economy_id);
  if (!visible) return fail(visible.error());
  auto tool = required_param(c.params, "tool");
  if (!tool) return fail(tool.error());
  InvocationRequest request;
  request.economy_id = c.scope->economy_id;
  request.visible_economies = std::move(*visible);
  request.scope = c.scope->system;
  request.tool = std::move(*tool);
  // An owner's call leaves the agent and turn ids unset; the unset turn also skips the job lookup
  // further down.
  if (const AgentCaller* agent = c.ctx.agent()) {
    request.agent_id = agent->agent_id;
    request.turn_id = agent->turn_id;
  }
  if (has_member(c.params, "args")) request.args = c.params["args"];
  auto request_id = request_id_or_new(c.params);
  if (!request_id) return fail(request_id.error());
  request.request_id = std::move(*request_id);
  request.retry_of = member_text(c.params, "retry_of");
  if (has_member(c.params, "timeout_s")) {
    const Json& timeout = c.params["timeout_s"];
    // Two tests are needed because the library stores integers as signed or unsigned.
    // 9223372036854775808 is unsigned and passes the first, while read as int64_t it would come
    // out negative. The values 0, -5 and 2.0 fail both.
    bool positive_integer = (timeout.is_number_unsigned() && timeout.get<uint64_t>() >= 1) ||
                            (timeout.is_number_integer() && timeout.get<int64_t>() >= 1);
    // An explicit null is accepted and, like an absent member, leaves the request's timeout at its
    // default.
    if (!timeout.is_null() && !positive_integer) {
      return fail("invalid", "timeout_s must be a positive integer or null");
    }
    if (positive_integer) request.timeout_s = timeout.get<uint64_t>();
  }
  auto version_id = member_text(c.params, "version_id");
  // Without a pinned version the call ends here. The request is moved away on this path, so
  // nothing after this return may count on it; the pinned path below still owns it until its own
  // last line.
  if (!version_id) return invoke_tool_with_capability_refs(c.store, std::move(request));
  InvocationPin pin;
  pin.version_id = std::move(version_id);
  // Only a call made in a turn can be tied to a job. A failed lookup ends the call, whereas a turn
  // without a binding goes on with the version pin alone.
  if (request.turn_id) {
    auto binding = read_turn_job_binding_view(c.store, *request.turn_id);
    if (!binding) return fail(binding.error());
    if (*binding) {
      auto job_id = member_text(**binding, "job_id");
      auto generation = (*binding)->find("generation");
      // The job joins the pin only when both parts are usable: a text id and a whole generation of
      // at least 0. {"job_id": "j1", "generation": 3} gives the pair (j1, 3); a generation of -1
      // or 1.5 leaves pin.job unset, and the invocation still goes ahead with the version.
      if (job_id && generation != (*binding)->end() && generation->is_number_integer() &&
          (generation->is_number_unsigned() || generation->get<int64_t>() >= 0))
        pin.job = std::pair{*job_id, generation->get<int64_t>()};
    }
  }
  return invoke_tool(c.store, std::move(request), std::move(pin));
}

// The fingerprint covers the request id, so a call without one always records anew.
Result<Json> tools_record_evidence(Call& c) {
  auto params = params_with_request_id(c.params);
  if (!params) return fail(params.error());
  return record_tool_evidence(c.store, *params);
}

Result<Json> tool_inspect(Call& c) {
  // Settled before the inspection, so a caller who fails the visibility check gets that error and
  // inspect_tool does not run.
  if (auto visible = check_inspect_visibility(c.store, c.ctx, c.params); !visible) return fail(visible.error());
  return inspect_tool(c.store, c.params);
}

// The owner searches every economy's tools; an agent the shared work its target economy sees.
Result<Json> tools_search(Call& c) {
  // The row is `unresolved`, so an owner's search needs no economy and cannot fail for want of
  // one. The agent's branch resolves its target itself and then shares its handler with
  // `contributions.search`, so the two kinds of caller are answered by different searches.
  if (c.ctx.is_owner()) return search_capabilities(c.store, c.params);
  auto economy = resolve_target_economy(c.store, c.ctx, c.params);
  if (!economy) return fail(economy.error());
  return quorvane::contributions_search(c.store, *economy, c.params);
}
Result<Json> contributions_search(Call& c) { return quorvane::contributions_search(c.store, c.economy, c.params); }
Result<Json> contribution_get(Call& c) { return quorvane::contribution_get(c.store, c.ctx, c.params); }
Result<Json> contribution_status(Call& c) { return quorvane::contribution_status(c.store, c.ctx, c.params); }

// The report is picked by the method name's ending; the scope (default "economy") is settled first.
Result<Json> route_analytics(Call& c) {
  std::string scope = param_str(c.params, "scope").value_or("economy");
  return c.store.read_pooled([&](Conn& conn) -> Result<Json> {
    // The same scope word selects the economies and is handed on to the report. A failure here
    // ends the call before any report is computed.
    auto economies = visible_economies(conn, c.economy, scope);
    if (!economies) return fail(economies.error());
    if (c.method.ends_with("rankings")) return analytics_rankings(conn, scope, *economies, c.params);
    if (c.method.ends_with("categories")) return analytics_categories(conn, scope, *economies, c.params);
    // Takes every remaining name: the two timeseries ones, and any added to this arm whose ending
    // is neither of those above.
    return analytics_timeseries(conn, scope, *economies, c.params);
  });
}

// Lists for the `required` field. They have static storage because MethodArm keeps only a span
// over them. dispatch_method checks the names from left to right, so a call with neither member of
// kQuestionAnswer is told about `question_id`.
constexpr std::string_view kTurn[] = {"turn"};
constexpr std::string_view kNeed[] = {"need"};
constexpr std::string_view kActionId[] = {"action_id"};
constexpr std::string_view kQuestionAnswer[] = {"question_id", "answer"};

constexpr std::string_view kPublishRefusal =
    "agents publish from their workspace; the user can use `quorvane tools publish`";
// The same wording stands in artifact_deliver's own check of the caller; change both together.
constexpr std::string_view kDeliverRefusal = "agents deliver artifacts during their turn";

using enum Access;
using enum EconomyUse;
using enum Effect;

// Names that share an arm are listed one after another.
const MethodArm kArms[] = {
    // Economies, setup and history.
    {"economy.list", anyone, unresolved, economy_list, reads},
    {"economy.create", user, unresolved, economy_create, writes},
    {"economy.select", user, unresolved, economy_select, writes},
    {"economy.rename", user, target, economy_rename, writes},
    {"economy.get", anyone, target, economy_get, reads},
    {"quorvane_economy_overview", anyone, target, economy_get, reads},
    {"quorvane_overview", anyone, target, economy_get, reads},
    {"economy.pause", harness_or_user, target, economy_pause_resume, writes},
    {"economy.resume", harness_or_user, target, economy_pause_resume, writes},
    {"quorvane_pause", harness_or_user, target, economy_pause_resume, writes},
    {"quorvane_resume", harness_or_user, target, economy_pause_resume, writes},
    {"economy.share", user, target, economy_share, writes},
    {"economy.unshare", user, target, economy_share, writes},
    {"economy.stop", user, target, economy_stop, writes},
    {"status", anyone, unresolved, status, reads},
    {"quorvane_setup_status", anyone, unresolved, status, reads},
    {"events", anyone, unresolved, events, reads},
    {"ideas", anyone, target, ideas, reads},
    {"quorvane_ideas", anyone, target, ideas, reads},
    {"map", anyone, target, concept_map, reads},
    {"quorvane_concept_map", anyone, target, concept_map, reads},
    {"legacy.import", user, unresolved, legacy_import, writes},
    {"legacy.history", user, target, legacy_history, reads},
    {"legacy.find", anyone, unresolved, legacy_find, reads},
    // Settings, secrets and policy.
    {"settings.get", anyone, unresolved, settings_get, reads},
    {"settings.set", user, unresolved, settings_set, writes},
    {"secrets.set", user, unresolved, secrets_set, writes},
    {"policy.get", anyone, target, policy_get, reads},
    {"policy.update", harness_or_user, target, policy_update, writes},
    {"quorvane_policy_update", harness_or_user, target, policy_update, writes},
    // Chat and turns.
    {"chat.send", user, unresolved, chat_send, writes},
    {"quorvane_ask", user, unresolved, chat_send, writes},
    {"chat.new", user, target, chat_new, writes},
    {"chat.page", anyone, target, chat_page, reads},
    {"quorvane_conversation", anyone, target, chat_page, reads},
    {"chat.conversations", anyone, target, chat_conversations, reads},
    {"turn.wait", anyone, unresolved, turn_wait, reads, kTurn},
    {"turn.list", anyone, target, turn_list, reads},
    {"turn.cancel", user, unresolved, turn_cancel, writes, kTurn},
    {"waiting", anyone, target, waiting, reads},
    // Agents.
    {"agents.list", anyone, target, agents_list, reads},
    {"quorvane_agents", anyone, target, agents_list, reads},
    {"agent.get", anyone, unresolved, agent_get, reads},
    {"agent.spawn", harness_or_user, target, agent_spawn, writes},
    {"quorvane_agent_spawn", harness_or_user, target, agent_spawn, writes},
    {"agent.configure", user, unresolved, agent_configure, writes},
    {"agent.retire", harness_or_user, unresolved, agent_retire, writes},
    {"quorvane_agent_retire", harness_or_user, unresolved, agent_retire, writes},
    {"agent.wake", harness_or_user, unresolved, agent_wake, writes},
    {"quorvane_agent_wake", harness_or_user, unresolved, agent_wake, writes},
    {"quorvane_agent_message", harness_or_user, unresolved, agent_wake, writes},
    {"agent.grant", harness_or_user, unresolved, agent_grant, writes},
    {"quorvane_grant_credits", harness_or_user, unresolved, agent_grant, writes},
    {"quorvane_agent_request", agent, own, agent_request, writes, kNeed},
    {"quorvane_turn_continue", agent, unresolved, turn_continue, writes},
    // Goals and checklist.
    {"goals.list", anyone, target, goals_list, reads},
    {"quorvane_goals", anyone, target, goals_list, reads},
    {"goal.create", harness_or_user, target, goal_create, writes},
    {"quorvane_goal_create", harness_or_user, target, goal_create, writes},
    {"goal.update", harness_or_user, unresolved, goal_update, writes},
    {"quorvane_goal_update", harness_or_user, unresolved, goal_update, writes},
    {"goal.history", anyone, unresolved, goal_history, reads},
    {"quorvane_goal_progress", agent, own, goal_progress, writes},
    {"checklist.list", user, target, checklist, reads},
    {"checklist.add", user, target, checklist, writes},
    {"checklist.toggle", user, target, checklist, writes},
    // Ledger and loans.
    {"ledger.statement", anyone, unresolved, ledger_view, reads},
    {"quorvane_ledger", anyone, unresolved, ledger_view, reads},
    {"quorvane_balance", anyone, unresolved, balance, reads},
    {"loans.list", anyone, target, loans_list, reads},
    {"loan.decide", harness_or_user, unresolved, loan_decide, writes},
    {"quorvane_loan_decide", harness_or_user, unresolved, loan_decide, writes},
    {"quorvane_loan_request", agent, own, loan_request, writes},
    // Scarce actions, authorities, questions and decisions.
    {"quorvane_spend", agent, own, scarce_tool, writes},
    {"quorvane_contact_user", agent, own, scarce_tool, writes},
    {"quorvane_delete_shared", agent, own, scarce_tool, writes},
    {"scarce.list", anyone, target, scarce_list, reads},
    {"scarce.reconcile", user, unresolved, scarce_reconcile, writes, kActionId},
    {"authorities.list", anyone, target, authorities_list, reads},
    {"authority.grant", user, target, authority_grant, writes},
    {"authority.revoke", user, unresolved, authority_revoke, writes},
    {"question.answer", user, unresolved, question_answer, writes, kQuestionAnswer},
    {"quorvane_answer", user, unresolved, question_answer, writes, kQuestionAnswer},
    {"questions.list", anyone, target, questions_list, reads},
    {"decisions.list", anyone, unresolved, decisions_list, reads},
    {"decisions.stats", anyone, unresolved, decisions_stats, reads},
    // Reviews and reports.
    {"quorvane_agents_report", agent, own, report_submit, writes},
    {"reports.list", anyone, target, reports_list, reads},
    {"quorvane_agent_reports_query", anyone, target, reports_list, reads},
    {"report.decide", harness_or_user, unresolved, report_decide, writes},
    {"quorvane_report_decide", harness_or_user, unresolved, report_decide, writes},
    {"review.correct", harness_or_user, unresolved, review_correct, writes},
    {"quorvane_review_correct", harness_or_user, unresolved, review_correct, writes},
    {"reviews.list", anyone, target, reviews_list, reads},
    // Board, inbox and activity.
    {"board.post", anyone, target, board_post, writes},
    {"quorvane_messages_post", anyone, target, board_post, writes},
    {"board.list", anyone, target, board_list, reads},
    {"quorvane_messages_list", anyone, target, board_list, reads},
    {"thread.read", anyone, target, thread_read, reads},
    {"quorvane_messages_read", anyone, target, thread_read, reads},
    {"quorvane_messages_inbox", agent, unresolved, agent_messages, reads},
    {"quorvane_messages_acknowledge", agent, unresolved, agent_messages, writes},
    {"quorvane_messages_follow", agent, unresolved, agent_messages, writes},
    {"quorvane_requests_update", anyone, target, request_update, writes},
    {"quorvane_peers_find", anyone, target, peers_find, reads},
    {"activity.list", anyone, target, activity_list, reads},
    {"quorvane_activity_list", anyone, target, activity_list, reads},
    {"quorvane_activity_read", anyone, target, activity_read, reads},
    // Memory.
    {"memory.search", anyone, target, memory_search, reads},
    {"quorvane_memory_search", anyone, target, memory_search, reads},
    {"memory.record", anyone, target, memory_record, writes},
    {"quorvane_memory_record", anyone, target, memory_record, writes},
    {"memory.get", anyone, target, memory_get, reads},
    // Shared tools, artifacts and contributions.
    {"tools.invoke", anyone, unresolved, tools_invoke, writes},
    {"quorvane_tools_invoke", anyone, unresolved, tools_invoke, writes},
    {"tools.result", anyone, unresolved, tools_result, reads},
    {"quorvane_tools_result", anyone, unresolved, tools_result, reads},
    {"quorvane_tools_publish", agent, own, tools_publish, writes, {}, kPublishRefusal},
    {"artifact.read", anyone, target, artifact_read, reads},
    {"quorvane_artifact_read", anyone, target, artifact_read, reads},
    {"quorvane_artifact_deliver", agent, own, artifact_deliver, writes, {}, kDeliverRefusal},
    {"quorvane_tools_search", anyone, unresolved, tools_search, reads},
    {"contributions.search", anyone, target, contributions_search, reads},
    {"quorvane_contributions_search", anyone, target, contributions_search, reads},
    {"contribution.get", anyone, unresolved, contribution_get, reads},
    {"quorvane_contribution_get", anyone, unresolved, contribution_get, reads},
    {"contribution.status", anyone, unresolved, contribution_status, writes},
    {"quorvane_tools_set_status", anyone, unresolved, contribution_status, writes},
    {"analytics.categories", anyone, target, route_analytics, reads},
    {"analytics.rankings", anyone, target, route_analytics, reads},
    {"analytics.timeseries", anyone, target, route_analytics, reads},
    {"quorvane_tool_analytics_categories", anyone, target, route_analytics, reads},
    {"quorvane_tool_analytics_rankings", anyone, target, route_analytics, reads},
    {"quorvane_tool_analytics_timeseries", anyone, target, route_analytics, reads},
    {"tools.inspect_version", anyone, unresolved, tool_inspect, reads},
    {"quorvane_tool_inspect", anyone, unresolved, tool_inspect, reads},
    {"tools.run", user, unresolved, tools_run, writes},
    {"quorvane_tool_run", user, unresolved, tools_run, writes},
    {"tools.record_evidence", user, unresolved, tools_record_evidence, writes},
    {"quorvane_tool_record_evidence", user, unresolved, tools_record_evidence, writes},
    // Jobs.
    {"jobs.submit", user, unresolved, jobs_submit, writes},
    {"quorvane_job_submit", user, unresolved, jobs_submit, writes},
    {"jobs.wait", user, unresolved, jobs_wait, reads},
    {"quorvane_job_wait", user, unresolved, jobs_wait, reads},
    {"jobs.list", user, unresolved, jobs_list, reads},
    {"quorvane_job_list", user, unresolved, jobs_list, reads},
    {"jobs.inspect", user, unresolved, jobs_inspect, reads},
    {"quorvane_job_inspect", user, unresolved, jobs_inspect, reads},
    {"jobs.context", user, unresolved, jobs_context, reads},
    {"quorvane_job_context", user, unresolved, jobs_context, reads},
    {"jobs.results", user, unresolved, jobs_results, reads},
    {"quorvane_job_results", user, unresolved, jobs_results, reads},
    {"jobs.cancel", user, unresolved, jobs_cancel, writes},
    {"quorvane_job_cancel", user, unresolved, jobs_cancel, writes},
    {"quorvane_job_context_read", job_agent, unresolved, job_agent_call, reads},
    {"quorvane_job_ack_context", job_agent, unresolved, job_agent_call, writes},
    {"quorvane_job_deliver", job_agent, unresolved, job_agent_call, writes},
    // Host integration.
    {"quorvane_open", user, unresolved, open_link, writes},
    {"page.ticket", user, unresolved, page_ticket, writes},
};

// A binary search over pointers to the rows, which lets the table stay grouped by subject. The
// search stops at the first name that is not smaller, so the name has to be compared again:
// "statuz" stops at a greater name and "zzz" at the end, and both give nullptr. The end is tested
// first because it must not be dereferenced.
const MethodArm* find_arm(std::string_view name) {
  // Sorted once, on first use, by the bytes of the names. The pointers stay valid because kArms
  // has static storage. If two rows had the same name, the order between them would not be
  // defined.
  static const std::vector<const MethodArm*> sorted = [] {
    std::vector<const MethodArm*> v;
    for (const MethodArm& arm : kArms) v.push_back(&arm);
    std::ranges::sort(v, {}, &MethodArm::name);
    return v;
  }();
  auto it = std::ranges::lower_bound(sorted, name, {}, &MethodArm::name);
  return it != sorted.end() && (*it)->name == name ? *it : nullptr;
}

// Judges the caller by the row's access level alone, without looking at params or economy. The
// agent levels answer an owner with "invalid" and not "forbidden".
Result<void> check_access(const MethodArm& arm, const RequestContext& ctx) {
  switch (arm.access) {
    case Access::anyone: return {};
    case Access::user: return require_user(ctx);
    case Access::harness_or_user: return require_harness_or_user(ctx);
    case Access::agent:
      // An empty `owner_refusal` gives "agents only"; quorvane_tools_publish and
      // quorvane_artifact_deliver are the rows that replace it.
      if (ctx.is_owner()) return fail("invalid", std::string(arm.owner_refusal.empty() ? "agents only" : arm.owner_refusal));
      return {};
    case Access::job_agent:
      if (ctx.is_owner()) return fail("invalid", "job agents only");
      return {};
  }
  // All five levels return above. A new level needs its own case, since a value without one would
  // be let through here.
  return {};
}

}  // namespace

// The names come back in table order with aliases included, so one arm can account for several of
// them. The views point to string literals and stay valid for the whole run of the program.
std::vector<std::string_view> reading_methods() {
  std::vector<std::string_view> names;
  for (const MethodArm& arm : kArms)
    if (arm.effect == Effect::reads) names.push_back(arm.name);
  return names;
}

// The order of the steps decides which error a caller sees: unknown name, access, economy,
// required members, then the arm's own checks. An agent that calls "turn.cancel" without `turn` is
// refused for its access and not told about the missing member.
Result<Json> dispatch_method(Store& store, const RequestContext& ctx, std::string_view method, const Json& params,
                             const InvocationScope* scope) {
  const MethodArm* arm = find_arm(method);
  if (!arm) return fail("unknown_method", fmt::format("unknown method {}", method));
  if (auto allowed = check_access(*arm, ctx); !allowed) return fail(allowed.error());
  Call call{store, ctx, method, params, scope, {}};
  if (arm->economy == target) {
    // A failed resolution ends the call, so a `target` arm can use c.economy without testing it.
    auto economy = resolve_target_economy(store, ctx, params);
    if (!economy) return fail(economy.error());
    call.economy = std::move(*economy);
  } else if (arm->economy == own) {
    // Taken from the caller's context; an `economy` in the params is not consulted for these rows.
    // Each `own` row also has `agent` access, so the owner has been refused by now.
    if (const AgentCaller* agent = ctx.agent()) call.economy = agent->economy_id;
  }
  // Stops at the first missing member. Arms such as turn_wait and scarce_reconcile index the
  // params directly afterwards and depend on this loop.
  for (std::string_view name : arm->required) {
    if (auto value = required_param(params, name); !value) return fail(value.error());
  }
  return arm->run(call);
}

namespace {

// The upper-case form of one character, which for a few letters is more than one character.
std::string upper_case(char32_t cp) {
  // towupper_l maps one character to exactly one, so the letters whose capital form is longer are
  // listed by hand. 0xdf becomes "SS", which turns "ßeta" into "SSeta".
  switch (cp) {
    case 0xdf: return "SS";
    case 0xfb00: return "FF";
    case 0xfb01: return "FI";
    case 0xfb02: return "FL";
    case 0xfb03: return "FFI";
    case 0xfb04: return "FFL";
    case 0xfb05:
    case 0xfb06: return "ST";
  }
  // Created once and kept for the life of the process. Naming the locale here makes the result
  // independent of the process-wide one, which may know only ASCII letters.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8) return utf8_encode(static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)));
  // Used only when that locale cannot be created. ASCII letters move down by 32, as from 'a' (97)
  // to 'A' (65), and all other characters stay as they are.
  return utf8_encode(cp >= 'a' && cp <= 'z' ? cp - 32 : cp);
}

}  // namespace

// Makes a name out of the opening words of a message. They are joined again with single spaces, so
// line breaks and runs of blanks disappear: "  build   a parser" becomes "Build a parser". A
// message without words gives "New economy".
std::string economy_name_from_message(std::string_view outcome) {
  std::vector<std::string_view> words = split_unicode_space(outcome, 6);
  if (words.empty()) return "New economy";
  std::string name;
  for (std::string_view word : words) {
    if (!name.empty()) name += ' ';
    name += word;
  }
  name = truncate_with_ellipsis(name, 48);
  Utf8Char first = utf8_char_at(name, 0);
  // A real U+FFFD takes three bytes in UTF-8, so this code point with a length of 1 marks a byte
  // that could not be decoded. The name is then returned unchanged.
  if (first.code_point == 0xFFFD && first.length == 1) return name;  // not a character to capitalise
  // `length` counts bytes, so the whole first character is replaced even where it takes several:
  // for "éclair" two bytes are dropped and "É" is put in front of "clair".
  return upper_case(first.code_point) + name.substr(first.length);
}

}  // namespace quorvane
