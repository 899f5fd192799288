/*
 * Builds the parameters for the board, thread, memory, ledger, activity, review and analytics
 * commands and lays out their replies. Each handler passes a daemon method, its parameters with
 * the chosen economy, and a printer to call_and_show; activity first makes a lookup of its own.
 * The printers read members through json_member and json_field_text, so an absent member prints as
 * empty text or an empty list and does not stop the output. Several views leave out a section when
 * its array is missing.
 */
#include "cli/commands/board_commands.h"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "cli/client/rpc.h"

namespace quorvane {

namespace {

// The keys must match member names in the daemon's rows, since a key with no match gives a blank
// column and no error.
constexpr auto kThreadColumns = std::to_array<ListColumn>(
    {{"thread_id", 24}, {"kind", 10}, {"state", 9}, {"created_by_name", 14}, {"title", 60}});
constexpr auto kMemoryColumns =
    std::to_array<ListColumn>({{"kind", 15}, {"status", 16}, {"title", 40}, {"excerpt", 60}});
constexpr auto kToolColumns = std::to_array<ListColumn>({{"name", 28}, {"status", 10}, {"invoke", 70}});
constexpr auto kEntryColumns =
    std::to_array<ListColumn>({{"kind", 15}, {"amount", 9}, {"balance_after", 9}, {"reason", 70}});
constexpr auto kByKindColumns = std::to_array<ListColumn>({{"kind", 16}, {"total", 10}, {"entries", 6}});
constexpr auto kRecentColumns =
    std::to_array<ListColumn>({{"name", 14}, {"kind", 15}, {"amount", 9}, {"reason", 66}});
constexpr auto kReviewColumns =
    std::to_array<ListColumn>({{"agent", 14}, {"turn_id", 26}, {"status", 10}, {"result", 70}});
constexpr auto kActivityColumns =
    std::to_array<ListColumn>({{"agent", 14}, {"kind", 8}, {"tool", 30}, {"status", 8}, {"summary", 60}});
constexpr auto kResultColumns = std::to_array<ListColumn>({{"name", 28},
                                                           {"category", 14},
                                                           {"uses", 6},
                                                           {"successes", 6},
                                                           {"failures", 6},
                                                           {"consumers", 6},
                                                           {"tools", 5},
                                                           {"share_of_uses", 8}});
// Names are used unchanged as both flag and parameter, so a new analytics filter needs only an
// entry here and the matching array size.
constexpr std::array<std::string_view, 7> kAnalyticsFlags = {"range",  "metric",      "scope",   "bucket",
                                                             "target", "target_kind", "category"};

// n counts from 1 with the command word included: "thread t1" has two words, so has_word(context,
// 2) is true and "t1" is word 2.
bool has_word(const CommandContext& context, size_t n) { return context.args.words.size() >= n; }

void print_thread_view(const Json& result) {
  // Fetched once before the loop, because ansi_style looks at the terminal and the environment at
  // each call and a thread may hold many messages.
  std::string dim = ansi_style(style::dim);
  std::string reset = ansi_style(style::reset);
  print_text(fmt::format("{}{}{}\n", ansi_style(style::bold), json_field_text(json_member(result, "thread"), "title"),
                         reset));
  const Json& messages = json_member(result, "messages");
  // The title has been printed by now, so a reply without a message array still shows which thread
  // was read.
  if (!messages.is_array()) return;
  for (const Json& message : messages)
    print_text(fmt::format("  {}#{} {}{}: {}\n", dim, json_field_text(message, "seq"),
                           json_field_text(message, "sender_name"), reset, json_field_text(message, "body")));
}

void print_memory_view(const Json& result) {
  print_list(json_member(result, "memories"), kMemoryColumns);
  const Json& tools = json_member(result, "tools");
  // print_list would write "(none)" for an empty array, so the check drops the whole section,
  // heading included.
  if (!tools.is_array() || tools.empty()) return;
  print_text("Working tools:\n");
  print_list(tools, kToolColumns);
}

// Handles two shapes of reply. One with an "account" member is an account's statement, with its
// balance and entries; any other is read as the overall view, with the total issued, sums by kind
// and recent entries. The choice rests on the reply and not on whether an agent was named in the
// command.
void print_ledger_view(const Json& result) {
  if (result.is_object() && result.contains("account")) {
    // The balance goes through credits_text, so a missing one reads as 0, while a missing reserved
    // amount leaves its place empty.
    print_text(fmt::format("Balance {} credits (reserved {})\n", credits_text(json_member(result, "balance")),
                           json_field_text(result, "reserved")));
    print_list(json_member(result, "entries"), kEntryColumns);
    return;
  }
  print_text(fmt::format("Issued in total: {} credits. {}\n", credits_text(json_member(result, "issued_total")),
                         json_field_text(result, "note")));
  print_list(json_member(result, "by_kind"), kByKindColumns);
  print_text("Recent:\n");
  print_list(json_member(result, "recent"), kRecentColumns);
}

// Serves the rankings, categories and time series replies alike: a results array is printed as a
// table and a buckets array as one line per bucket. If both are present, both are printed, in that
// order.
void print_analytics_view(const Json& result) {
  print_text(fmt::format("{}{}{} ({})\n", ansi_style(style::dim), json_field_text(result, "metric_definition"),
                         ansi_style(style::reset), json_field_text(json_member(result, "coverage"), "note")));
  const Json& results = json_member(result, "results");
  // An empty array still prints "(none)", which tells the user that nothing matched; a reply
  // without results prints nothing here.
  if (results.is_array()) print_list(results, kResultColumns);
  const Json& buckets = json_member(result, "buckets");
  if (!buckets.is_array()) return;
  for (const Json& bucket : buckets) {
    const Json& available = json_member(bucket, "available");
    // Only an explicit false marks a bucket as unavailable. When the member is absent or not a
    // boolean, the value is printed, so a real 0 stays distinct from a gap in the data.
    bool unavailable = available.is_boolean() && !available.get<bool>();
    // The start is taken as epoch milliseconds and shown in the user's local time zone.
    print_text(fmt::format("  {}  {}\n", local_time_text(json_member(bucket, "start")),
                           unavailable ? std::string("unavailable") : json_field_text(bucket, "value")));
  }
}

}  // namespace

// The words after the command are sent together as one text parameter, so a phrase needs no
// quotes.
Result<void> run_board_command(const CommandContext& context) {
  Json params = {{"text", words_from(context.args, 2)}};
  return call_and_show(context, "board.list", with_economy_param(params, context.economy),
                       [](const Json& result) { print_list(json_member(result, "threads"), kThreadColumns); });
}

Result<void> run_thread_command(const CommandContext& context) {
  // Refused here, before any call, because the daemon needs an id to read a thread.
  if (!has_word(context, 2)) return fail(invalid_error("thread id required"));
  Json params = {{"thread_id", word(context.args, 2)}};
  return call_and_show(context, "thread.read", with_economy_param(params, context.economy), print_thread_view);
}

Result<void> run_memory_command(const CommandContext& context) {
  Json params = {{"query", words_from(context.args, 2)}};
  return call_and_show(context, "memory.search", with_economy_param(params, context.economy), print_memory_view);
}

// Without a name the agent parameter is left out altogether, not sent empty.
Result<void> run_ledger_command(const CommandContext& context) {
  Json params = Json::object();
  if (has_word(context, 2)) params["agent"] = word(context.args, 2);
  return call_and_show(context, "ledger.statement", with_economy_param(params, context.economy), print_ledger_view);
}

// Given an agent, it makes two calls: agent.get turns the id or name the user typed into the
// agent's id, and activity.list is then filtered by that id. A failed lookup ends the command, so
// a mistyped name gives an error and not an unfiltered list.
Result<void> run_activity_command(const CommandContext& context) {
  Json params = {{"limit", 40}};
  if (has_word(context, 2)) {
    auto agent = daemon_call(context.connection, "agent.get", Json{{"agent", word(context.args, 2)}});
    if (!agent) return fail(agent.error());
    // The assignment copies the id, so params does not depend on the lookup reply, which goes away
    // at the end of this block.
    params["agent"] = json_member(json_member(*agent, "agent"), "id");
  }
  return call_and_show(context, "activity.list", with_economy_param(params, context.economy),
                       [](const Json& result) { print_list(json_member(result, "activity"), kActivityColumns); });
}

// "Reviews: 3 done · 1 pending", then the recent reviews.
void print_reviews_view(const Json& result) {
  std::string counts;
  const Json& by_status = json_member(result, "counts");
  if (by_status.is_array())
    for (const Json& count : by_status)
      counts += (counts.empty() ? "" : " · ") + json_field_text(count, "n") + " " + json_field_text(count, "status");
  print_text("Reviews: " + (counts.empty() ? std::string("none yet") : counts) + "\n");
  const Json& recent = json_member(result, "recent");
  // The counts line already says "none yet" or gives the totals, so an empty table is not printed
  // below it.
  if (!recent.is_array() || recent.empty()) return;
  Json rows = Json::array();
  // Taken by copy because result is const and the row may be changed. A null, missing or empty
  // result all read as "" and are replaced by the error.
  for (Json review : recent) {
    // A failed review says why where it has no result.
    if (json_field_text(review, "result").empty()) review["result"] = json_member(review, "error");
    rows.push_back(std::move(review));
  }
  print_list(rows, kReviewColumns);
}

Result<void> run_reviews_command(const CommandContext& context) {
  return call_and_show(context, "reviews.list", with_economy_param(Json::object(), context.economy),
                       print_reviews_view);
}

// Three command words share this handler, told apart by the first word. Any word other than
// "rankings" or "categories" goes to the time series method.
Result<void> run_analytics_command(const CommandContext& context) {
  std::string_view command = context.args.words.at(0);
  std::string_view method = command == "rankings"     ? "analytics.rankings"
                            : command == "categories" ? "analytics.categories"
                                                      : "analytics.timeseries";
  Json params = Json::object();
  for (std::string_view name : kAnalyticsFlags)
    if (auto value = flag(context.args.flags, std::string(name))) params[std::string(name)] = *value;
  return call_and_show(context, method, with_economy_param(params, context.economy), print_analytics_view);
}

}  // namespace quorvane
