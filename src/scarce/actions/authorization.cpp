/*
 * Decides, in one write transaction, whether a scarce action may start executing. authorize_txn
 * checks the state, the origin, the spend executor, the authority and the credits in that order,
 * and the first gate that stops the action determines the outcome. Dollars are reserved before
 * credits, so a refusal for lack of credits has to release them again. Passing the gates moves the
 * row to executing and captures the system scope for the execution. A refusal is only reported
 * here; the caller writes the rejection.
 */
#include "scarce/actions/authorization.h"

#include <fmt/format.h>

#include "economy/ledger/ledger.h"
#include "economy/records/questions.h"
#include "scarce/records/actions.h"
#include "scarce/records/authorities.h"
#include "scarce/records/launch_guards.h"
#include "scarce/records/open_questions.h"
#include "store/events.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

using Kind = AuthorizationOutcome::Kind;

// 24 * 60 * 60 * 1000 milliseconds, the look-back period for a free contact.
constexpr int64_t kDayMs = 86'400'000;

std::string text_arg(const Json& args, const char* name, std::string_view fallback) {
  auto value = member_text(args, name);
  return value ? *value : std::string(fallback);
}

struct AuthorityQuestion {
  std::string text;
  // Empty when the args hold no purpose or reason and, for a spend, no details either.
  std::optional<std::string> agent_words;
};

// The question states what the daemon knows (who asks, the action, the amount, the payee or target, each
// on one line); the agent's purpose or reason travels apart as its words.
AuthorityQuestion authority_question(Conn& c, const AuthorizationRequest& r) {
  std::string agent = one_line(agent_display_name(c, r.agent_id));
  if (r.kind == "spend") {
    AuthorityQuestion q{fmt::format("Approve a payment? {} wants to spend ${:.2f} to {}. This exceeds your standing "
                                    "spending authority.",
                                    agent, r.usd, one_line(text_arg(r.args, "payee", "an unspecified payee"))),
                        member_text(r.args, "purpose")};
    auto details = r.args.find("details");
    // Details follow the purpose after a blank line, or stand alone when there is no purpose. An
    // empty or non-object value adds nothing.
    if (details != r.args.end() && details->is_object() && !details->empty())
      q.agent_words = q.agent_words.value_or("") + (q.agent_words ? "\n\n" : "") + "Details: " + to_json_text(*details);
    return q;
  }
  return {fmt::format("Approve deleting shared work? {} wants to delete {}.", agent,
                      one_line(text_arg(r.args, "target", "?"))),
          member_text(r.args, "reason")};
}

// The action's question while it is still open.
std::optional<std::string> open_authority_question(Conn& c, const std::optional<std::string>& question_id) {
  if (!question_id) return std::nullopt;
  auto state = query_text(c, "SELECT state FROM questions WHERE id=?1", {*question_id});
  // The id is returned only for a row that was read and says open; otherwise the caller has to
  // raise a new question.
  if (state && *state && **state == "open") return question_id;
  return std::nullopt;
}

// This is an outcome and not an error, so a cancellation written just before it is committed.
Result<AuthorizationOutcome> not_admitted(std::string state) {
  AuthorizationOutcome out;
  out.kind = Kind::not_admitted;
  out.state = std::move(state);
  return out;
}

// Runs the gates in order. Ordinary refusals are returned as outcomes, which keeps the writes made
// so far; a refusal that follows a reservation must therefore undo that reservation itself.
Result<AuthorizationOutcome> authorize_txn(Conn& c, const AuthorizationRequest& r) {
  const std::string& id = r.action_id;
  auto state = query_text(c, "SELECT state FROM scarce_actions WHERE id=?1", {id});
  if (!state) return fail(state.error());
  std::string before = state->value_or("");
  // The state is read inside the transaction because r.row was loaded earlier and may be out of
  // date.
  if (std::ranges::find(kAuthorizableStates, before) == std::end(kAuthorizableStates)) return not_admitted(before);

  // An action whose origin is gone is cancelled with the check's message as its result, before any
  // question is raised or anything is reserved.
  if (auto live = check_scarce_origin_live(c, r.row); !live) {
    if (auto moved = transition_scarce_action(c, id, kAuthorizableStates, "cancelled", live.error().message); !moved)
      return fail(moved.error());
    return not_admitted("cancelled");
  }

  auto role = query_text(c, "SELECT role FROM agents WHERE id=?1", {r.agent_id});
  if (!role) return fail(role.error());
  if (!*role) return fail("storage", "agent " + r.agent_id + " has no row");
  if (**role == "harness") {
    // The charge<>0 condition makes a repeated pass change no row, so the exemption event is not
    // emitted again.
    auto exempted = execute(c, "UPDATE scarce_actions SET charge=0 WHERE id=?1 AND charge<>0", {id});
    if (!exempted) return fail(exempted.error());
    if (*exempted > 0) {
      auto emitted = emit_event(c, r.economy_id, "scarce.credit_exempt", r.agent_id, id,
                                Json{{"reason", "Harness coordination is not priced in worker credits"}});
      if (!emitted) return fail(emitted.error());
    }
  }

  // Tested before the authority, so the user is not asked to approve a payment that has no
  // executor to carry it out.
  if (r.kind == "spend" && !r.executor_command) {
    auto moved = transition_scarce_action(c, id, kAuthorizableStates, "not_configured",
                                          "No payment executor is configured (Settings → Spending).");
    if (!moved) return fail(moved.error());
    AuthorizationOutcome out;
    out.kind = Kind::not_configured;
    return out;
  }

  std::optional<std::string> authority;
  if (r.needs_authority) {
    auto found = find_standing_authority(c, r.economy_id, r.kind, id, r.usd);
    if (!found) return fail(found.error());
    if (!*found) {
      auto recorded = query_text(c, "SELECT question_id FROM scarce_actions WHERE id=?1", {id});
      if (!recorded) return fail(recorded.error());
      // A retry finds the question still open from an earlier pass and keeps waiting on it, so one
      // action does not ask twice.
      std::optional<std::string> question = open_authority_question(c, *recorded);
      if (!question) {
        // The limit on asking applies only to a new question; an action with an open one skips it.
        auto refusal = authority_question_refusal(c, r.agent_id);
        if (!refusal) return fail(refusal.error());
        if (*refusal) {
          AuthorizationOutcome out;
          out.kind = Kind::refused;
          out.message = std::move(**refusal);
          return out;
        }
        AuthorityQuestion asked = authority_question(c, r);
        // The three options are the answers that answer_question accepts for an authority
        // question.
        auto raised = raise_question(c, r.economy_id, r.agent_id, "authority", asked.text,
                                     Json::array({"approve_once", "grant_standing", "deny"}), id, asked.agent_words);
        if (!raised) return fail(raised.error());
        question = *raised;
        // The stored id is what the next pass reads to find this question again.
        auto noted = execute(c, "UPDATE scarce_actions SET question_id=?1 WHERE id=?2", {*question, id});
        if (!noted) return fail(noted.error());
      }
      auto moved = transition_scarce_action(c, id, kAuthorizableStates, "needs_authority",
                                            "waiting for one specific user decision");
      if (!moved) return fail(moved.error());
      AuthorizationOutcome out;
      out.kind = Kind::needs_authority;
      out.question_id = *question;
      return out;
    }
    auto reserved = reserve_authority_dollars(c, **found, r.usd);
    if (!reserved) return fail(reserved.error());
    // The authority could not take the amount. No credits are held yet, so this refusal has
    // nothing to give back.
    if (!*reserved) {
      AuthorizationOutcome out;
      out.kind = Kind::refused;
      out.message = "authority no longer covers this amount";
      return out;
    }
    auto noted = execute(c, "UPDATE scarce_actions SET authority_id=?1 WHERE id=?2", {**found, id});
    if (!noted) return fail(noted.error());
    authority = *found;
  }

  // Read from the table and not from r.row, because the harness exemption above may have set it to
  // zero.
  auto charge = query_f64(c, "SELECT charge FROM scarce_actions WHERE id=?1", {id});
  if (!charge) return fail(charge.error());
  double final_charge = charge->value_or(0);
  if (final_charge > 0) {
    auto held = reserve_credits(c, r.agent_id, final_charge);
    if (!held) {
      // Only a shortage of credits is decided here; another error fails and rolls the dollar
      // reservation back with everything else.
      if (held.error().code != "insufficient_credits") return fail(held.error());
      bool free_contact = false;
      if (r.kind == "contact_user" && member_text(r.args, "urgency") == "material") {
        // A material contact is free when the agent has no succeeded contact with charge 0 created
        // in the last 24 hours: one from 23 hours ago blocks it, one from 25 hours ago does not.
        // The waiver below stores charge 0, which is how later passes recognise a free contact.
        auto recent = query_count(c,
                                  "SELECT COUNT(*) FROM scarce_actions WHERE agent_id=?1 AND action='contact_user' "
                                  "AND charge=0 AND state='succeeded' AND created_at>?2",
                                  {r.agent_id, now_ms() - kDayMs});
        if (!recent) return fail(recent.error());
        free_contact = *recent == 0;
      }
      if (!free_contact) {
        if (authority) {
          // This refusal commits, so the dollars reserved above must be released explicitly or
          // they would stay counted against the authority.
          if (auto released = release_authority_dollars(c, *authority, r.usd); !released)
            return fail(released.error());
        }
        AuthorizationOutcome out;
        out.kind = Kind::refused;
        out.message = fmt::format(
            "balance cannot cover the {} credit charge; request a loan or wait for pending rewards",
            format_credits(final_charge));
        return out;
      }
      auto waived = execute(c, "UPDATE scarce_actions SET charge=0 WHERE id=?1", {id});
      if (!waived) return fail(waived.error());
      final_charge = 0;
    }
  }

  auto moved = transition_scarce_action(c, id, kAuthorizableStates, "executing", "");
  if (!moved) return fail(moved.error());
  if (!*moved) return not_admitted(before);
  std::vector<std::string> turns;
  // An action without a turn gets a scope captured for its economy with no turns listed.
  if (auto turn = member_text(r.row, "turn_id")) turns.push_back(*turn);
  auto scope = capture_system_scope(c, {r.economy_id}, turns);
  if (!scope) return fail(scope.error());
  AuthorizationOutcome out;
  out.kind = Kind::executing;
  out.scope = std::move(*scope);
  out.charge = final_charge;
  return out;
}

}  // namespace

// The transaction ends before the caller executes anything, so no outside command runs while it is
// open.
Result<AuthorizationOutcome> authorize_scarce_action(Store& store, const AuthorizationRequest& request) {
  return store.write_transaction([&](Conn& c) { return authorize_txn(c, request); });
}

}  // namespace quorvane
