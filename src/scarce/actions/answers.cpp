/*
 * Records a user's answer to a question and, when the question guards a scarce action, turns the
 * answer into a state change of that action. The question is loaded and the answer checked before
 * anything is written; an answer that can't be recorded any more gets a reply with the state
 * already stored. A denial rejects the action. Either approval writes an authority and authorizes
 * the action together, then hands it to advance_scarce_action, so the reply to the user is the
 * driver's own result.
 */
#include "scarce/actions/answers.h"

#include <cmath>

#include <fmt/format.h>

#include "scarce/actions/driver.h"
#include "scarce/records/actions.h"
#include "scarce/records/authorities.h"
#include "scarce/records/question_answers.h"
#include "store/query.h"
#include "store/store.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// Grants the authority and moves the waiting action to "authorized", in one transaction.
Result<void> grant_and_authorize(Store& store, const std::string& economy_id, const Json& grant,
                                 const std::string& action_id, std::string_view result) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    // A failed grant returns before the move, and a failed move undoes the grant with the
    // transaction.
    if (auto granted = grant_authority(c, economy_id, grant); !granted) return fail(granted.error());
    auto moved = transition_scarce_action(c, action_id, kAnswerableStates, "authorized", result);
    if (!moved) return fail(moved.error());
    return {};
  });
}

}  // namespace

Result<Json> answer_question(Store& store, const std::string& question_id, const std::string& answer,
                             const Json& params) {
  auto question = store.read_pooled(
      [&](Conn& c) { return query_json_first(c, "SELECT * FROM questions WHERE id=?1", {question_id}); });
  if (!question) return fail(question.error());
  if (question->is_null()) return fail(not_found_error("question", question_id));
  std::string economy = member_text(*question, "economy_id").value_or("");
  bool authority = member_text(*question, "kind") == "authority";
  // Only authority questions restrict the wording; answers of other kinds are recorded as given.
  // The check comes before the write, so a refused answer leaves the question as it was.
  if (authority && answer != "approve_once" && answer != "grant_standing" && answer != "deny")
    return fail("invalid", "answer must be approve_once, grant_standing or deny");
  auto recorded = record_question_answer(store, question_id, answer, economy);
  if (!recorded) return fail(recorded.error());
  // False means the question was no longer open. Its state is read again because the row loaded
  // above may be older than the change that closed it.
  if (!*recorded) {
    auto state = store.read_pooled(
        [&](Conn& c) { return query_json_first(c, "SELECT state,answer FROM questions WHERE id=?1", {question_id}); });
    if (!state) return fail(state.error());
    if (state->is_null()) return fail(not_found_error("question", question_id));
    return Json{{"already_answered", member_text(*state, "state") == "answered"},
                {"answer", state->value("answer", Json(nullptr))},
                {"note", "This question is no longer open. Its recorded state was preserved and no work was run or "
                         "scheduled again."},
                {"question_id", question_id},
                {"question_state", state->value("state", Json(nullptr))}};
  }
  auto action_id = member_text(*question, "ref");
  // For other kinds, or without a ref to an action, the recorded answer is the whole effect.
  if (!authority || !action_id) return Json{{"answered", true}, {"question_id", question_id}};
  auto action = load_scarce_action(store, *action_id);
  if (!action) return fail(action.error());
  if (!*action) return fail(scarce_action_not_found(*action_id));
  const Json& row = **action;
  double usd = scarce_number(row, "usd");
  std::string kind = member_text(row, "action").value_or("");
  if (answer == "deny") {
    auto declined = store.write_transaction([&](Conn& c) {
      return transition_scarce_action(c, *action_id, kAnswerableStates, "rejected", "the user declined");
    });
    if (!declined) return fail(declined.error());
    return Json{{"action_id", *action_id}, {"state", "rejected"}};
  }
  Result<void> granted;
  if (answer == "approve_once") {
    // The authority is bound to this action by action_id and once, and both limits equal the
    // action's own amount: for 12.50 dollars, per_action_usd and total_usd are both 12.5.
    granted = grant_and_authorize(store, economy,
                                  Json{{"action", kind},
                                       {"action_id", *action_id},
                                       {"description", fmt::format("one-time approval for {}", *action_id)},
                                       {"once", true},
                                       {"per_action_usd", finite_or_null(usd)},
                                       {"total_usd", finite_or_null(usd)}},
                                  *action_id, "approved once by the user");
  } else {
    // Limits missing from params come from the waiting action: a 20 dollar request gives 20 per
    // action and 200 in total.
    double per_action = param_f64(params, "per_action_usd").value_or(usd);
    double total = param_f64(params, "total_usd").value_or(usd * 10);
    std::string description = param_str(params, "description").value_or("");
    if (description.empty()) description = "standing authority granted from a request";
    granted = grant_and_authorize(store, economy,
                                  Json{{"action", kind},
                                       {"description", description},
                                       {"per_action_usd", finite_or_null(per_action)},
                                       {"total_usd", finite_or_null(total)}},
                                  *action_id, "standing authority granted");
  }
  if (!granted) return fail(granted.error());
  // An action past intent goes straight to the driver's authorization step, which looks for the
  // authority granted above.
  return advance_scarce_action(store, *action_id);
}

}  // namespace quorvane
