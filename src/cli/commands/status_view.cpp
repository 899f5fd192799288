/*
 * Turns one `economy.get` result into a terminal report, built as a single string and then
 * printed, or prints the result as JSON instead. The sections follow a fixed order: name and
 * outcome, goals, agents, shared work, capacity, and last what waits on the user. Lists that are
 * not arrays are read as empty, so a partial result still yields a view. Shared work and the
 * waiting section vanish when they have no entries, while goals and agents keep their headings.
 */
#include "cli/commands/status_view.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr size_t kShownContributions = 12;

// The fallback is static because a reference is returned; a local array would be gone before the
// caller's loop ran over it.
const Json& array_member(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json& value = json_member(object, key);
  return value.is_array() ? value : empty;
}

std::string heading(std::string_view title) {
  return "\n" + ansi_style(style::bold) + std::string(title) + ansi_style(style::reset);
}

std::string goal_symbol(const std::string& status) {
  if (status == "done") return styled(style::green, "✓");
  if (status == "blocked") return styled(style::red, "!");
  if (status == "ongoing") return "∞";
  return "○";
}

std::string_view agent_style(const std::string& status) {
  if (status == "running") return style::green;
  if (status == "queued" || status == "waiting") return style::yellow;
  if (status == "retired") return style::dim;
  return {};
}

}  // namespace

// The ellipsis marks a shortened name, so it is cut before comparing: "Build a shop…" matches the
// outcome "Build a shop for tea". Its size comes from the literal because the character takes
// several bytes in UTF-8. The empty check matters since every string starts with an empty one, and
// a name of only "…" would match any outcome.
bool outcome_says_name(std::string_view name, std::string_view outcome) {
  if (name.ends_with("…")) name.remove_suffix(std::string_view("…").size());
  return !name.empty() && outcome.starts_with(name);
}

std::string format_status_view(const Json& result) {
  const Json& economy = json_member(result, "economy");
  std::string name = json_field_text(economy, "name");
  std::string outcome = json_field_text(economy, "outcome");
  // When the name is just the outcome's start, the outcome takes its place in the heading and the
  // separate outcome line below is skipped, so the same words do not appear twice.
  const bool alone = outcome_says_name(name, outcome);
  std::string out = ansi_style(style::bold) + (alone ? truncate_with_ellipsis(outcome, 300) : name) +
                    ansi_style(style::reset) + "  " + ansi_style(style::dim) + json_field_text(economy, "id") +
                    ansi_style(style::reset) + "  [" + json_field_text(economy, "status") + "]\n";
  if (!alone && !outcome.empty()) out += truncate_with_ellipsis(outcome, 300) + "\n";

  out += heading("Goals") + "\n";
  for (const Json& goal : array_member(result, "goals")) {
    out += "  " + goal_symbol(json_field_text(goal, "status")) + " " + json_field_text(goal, "title") + " " +
           ansi_style(style::dim) + "(" + json_field_text(goal, "kind") + ", reward " +
           json_field_text(goal, "reward") + ")" + ansi_style(style::reset) + "\n";
  }

  out += heading("Agents") + "\n";
  const Json& agents = array_member(result, "agents");
  for (const Json& agent : agents) {
    std::string status = json_field_text(agent, "status");
    std::string wait_reason = json_field_text(agent, "wait_reason");
    // The status is padded inside the style codes, so the width of 9 counts only its own letters:
    // "running" gets two spaces. A wait reason, when there is one, takes the place of the role.
    out += "  " + ansi_style(agent_style(status)) + pad_right(status, 9) + ansi_style(style::reset) + " " +
           pad_right(json_field_text(agent, "name"), 18) + " " + pad_left(credits_text(json_member(agent, "balance")), 8) +
           " cr  " + ansi_style(style::dim) + (wait_reason.empty() ? json_field_text(agent, "role") : wait_reason) +
           ansi_style(style::reset) + "\n";
  }
  // The answer holds the first page of the agents; the counts hold them all.
  const Json& total = json_member(json_member(result, "agent_counts"), "total");
  // With a total of 57 and 50 agents listed this adds "… and 7 more". The size is cast to signed
  // so that a total below the list's length compares correctly and prints nothing.
  if (total.is_number_integer() && total.get<int64_t>() > static_cast<int64_t>(agents.size()))
    out += "  " + styled(style::dim, "\u2026 and " + std::to_string(total.get<int64_t>() - static_cast<int64_t>(agents.size())) +
                                         " more") + "\n";

  const Json& contributions = array_member(result, "contributions");
  if (!contributions.empty()) {
    out += heading("Shared work") + "\n";
    size_t shown = 0;
    for (const Json& work : contributions) {
      // The count is compared before it grows, so 12 entries print and the thirteenth ends the
      // loop.
      if (shown++ == kShownContributions) break;
      // Cut to 28 and then padded to 28, so long and short names alike keep the next column in
      // place.
      out += "  " + pad_right(truncate_with_ellipsis(json_field_text(work, "name"), 28), 28) + " " +
             pad_right(json_field_text(work, "kind"), 9) + " " + pad_right(json_field_text(work, "status"), 10) +
             " uses " + pad_right(json_field_text(work, "uses"), 4) + " credits " +
             pad_right(credits_text(json_member(work, "credits")), 6) + " " + ansi_style(style::dim) + "by " +
             json_field_text(work, "authors") + ansi_style(style::reset) + "\n";
    }
  }

  const Json& capacity = json_member(result, "capacity");
  const Json& tokens = json_member(result, "model_tokens");
  out += heading("Capacity") + " " + json_field_text(capacity, "running") + " running / " +
         json_field_text(capacity, "max_active") + " slots, " + json_field_text(result, "queued") +
         " queued · issued " + credits_text(json_member(json_member(result, "ledger"), "issued_total")) +
         " credits · model tokens in " + json_field_text(tokens, "input") + " out " +
         json_field_text(tokens, "output") + "\n";

  const Json& questions = array_member(result, "open_questions");
  const Json& unknown = array_member(result, "unknown_actions");
  // One heading serves both lists, so it is decided before either loop runs.
  if (!questions.empty() || !unknown.empty()) out += "\n" + styled(style::yellow, "Waiting on you") + "\n";
  for (const Json& action : unknown) {
    // A spend with `usd` 12.5 reads "a payment of $12.50"; an amount that is not a number is shown
    // as its text. Payee and agent are added only when present, as in "a payment of $12.50 to
    // printer (scout)".
    std::string what = json_field_text(action, "action") == "spend"
                           ? "a payment of $" + (json_member(action, "usd").is_number()
                                                     ? fmt::format("{:.2f}", json_member(action, "usd").get<double>())
                                                     : json_field_text(action, "usd"))
                           : json_field_text(action, "action");
    if (std::string payee = json_field_text(action, "payee"); !payee.empty()) what += " to " + payee;
    if (std::string agent = json_field_text(action, "agent"); !agent.empty()) what += " (" + agent + ")";
    out += "  " + json_field_text(action, "id") + "  " + what +
           ": approved, its outcome is unknown; the executor answered: " + json_field_text(action, "executor_answer") +
           "\n    " + styled(style::dim, json_field_text(action, "next_step")) + "\n";
  }
  if (!questions.empty()) {
    for (const Json& question : questions) {
      out += "  " + json_field_text(question, "id") + "  " + json_field_text(question, "text") + "\n";
      // Falls back to the agent's id when the name is not a string.
      const Json& agent = json_member(question, "agent_name").is_string() ? json_member(question, "agent_name")
                                                                          : json_member(question, "agent_id");
      if (std::string words = agent_words_line(agent, json_member(question, "agent_words")); !words.empty())
        out += "    " + styled(style::dim, words) + "\n";
    }
  }
  return out;
}

void print_status_view(const Json& result) { print_text(format_status_view(result)); }

void print_status_result(const Json& result, bool json) {
  if (json) {
    print_json_result(result);
  } else {
    print_status_view(result);
  }
}

}  // namespace quorvane
