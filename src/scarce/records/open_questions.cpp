/*
 * Counts an agent's open authority questions and turns a reached limit into a text for the agent.
 * The refusal is a successful result; an error means the count itself failed.
 */
#include "scarce/records/open_questions.h"

#include <fmt/format.h>

#include "store/query.h"
#include "store/settings.h"

namespace quorvane {

Result<std::optional<std::string>> authority_question_refusal(Conn& c, const std::string& agent_id) {
  auto open = query_count(c, "SELECT COUNT(*) FROM questions WHERE agent_id=?1 AND kind='authority' AND state='open'",
                          {agent_id});
  if (!open) return fail(open.error());
  const int64_t bound = limit_setting(c, kOpenQuestionsPerAgent);
  // With a bound of 3, two open questions let a third be asked, and three give the refusal.
  if (*open < bound) return std::optional<std::string>{};
  return std::optional<std::string>{fmt::format(
      "{} of your questions to the user about spending or deleting already wait for an answer; an agent may have "
      "at most {} open {}. Ask again once the user has answered.",
      *open, bound, limit_setting_note(kOpenQuestionsPerAgent))};
}

}  // namespace quorvane
