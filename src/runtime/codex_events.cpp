/*
 * Folds parsed Codex events, one call each, into an outcome that the caller keeps for the whole
 * run. Thread, turn and error events set the session id, usage, success and error text. Item
 * events go to handle_item, which mainly reports to the sink and changes only the final output.
 * Lookups go through helpers that turn a missing member into null, zero or empty text, so the
 * handlers need no presence checks of their own.
 */
#include "runtime/codex_events.h"

#include <cctype>
#include <limits>

#include <nlohmann/json.hpp>

#include "process/child_registry.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison catches both mistakes: a hyphen where a digit belongs and another character
    // where a hyphen belongs.
    if (hyphen_slot != (text[i] == '-')) return false;
    if (!hyphen_slot && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

namespace {

// The reference points into the given object or at a shared static null, so it must not be kept
// longer than the event.
const Json& member(const Json& object, std::string_view name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

// A signed 64-bit count; absent, non-integer or out-of-range values count as 0.
int64_t count_member(const Json& object, std::string_view name) {
  const Json& v = member(object, name);
  // is_number_integer is also true for unsigned values, so these are handled first; 2^63 read
  // directly as int64_t would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return 0;
}

// Unlike count_member, this tells an absent or malformed count from a real 0.
bool nonnegative_integer(const Json& object, std::string_view name) {
  const Json& v = member(object, name);
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

void add_saturating(int64_t& total, int64_t n) {
  // The builtin stores the wrapped sum even on overflow, so total must be replaced. Overflow can
  // only happen in the direction of n, hence its sign picks the limit.
  if (__builtin_add_overflow(total, n, &total))
    total = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

void report(const ProgressSink& sink, const std::string& kind, const std::string& text, Json data) {
  if (sink) sink(kind, text, std::move(data));
}

// Called only for the three native types, so the last return stands for web_search.
std::string_view tool_of(std::string_view type) {
  if (type == "command_execution") return "shell";
  if (type == "file_change") return "apply_patch";
  return "web_search";
}

void handle_item(const Json& event, bool completed, RuntimeOutcome& outcome, const ProgressSink& sink) {
  const Json& item = member(event, "item");
  std::string type = member_text(item, "type").value_or("");
  bool native = type == "web_search" || type == "file_change" || type == "command_execution";
  auto command = member_text(item, "command");
  auto query = member_text(item, "query");
  // Sent at both start and completion with the whole item, in addition to the shorter "command"
  // reports, which carry the item's id so that the two stages can be paired.
  if (native) report(sink, "native_evidence", command ? *command : query ? *query : "Native execution", item);
  if (!completed) {
    if (native)
      report(sink, "command", command ? *command : query ? *query : "file change",
             Json{{"id", member(item, "id")}, {"tool", tool_of(type)}, {"status", "running"}});
    return;
  }
  if (type == "agent_message") {
    // Each completed message replaces the one before, so the last of the run remains as the final
    // output.
    outcome.final_output = member_text(item, "text").value_or("");
    report(sink, "message", outcome.final_output, Json::object());
  } else if (type == "todo_list") {
    report(sink, "progress", to_json_text(member(item, "items")), Json{{"source", "plan"}});
  } else if (type == "web_search") {
    report(sink, "command", "web search: " + query.value_or(""),
           Json{{"id", member(item, "id")}, {"status", "completed"}, {"tool", "web_search"}});
  } else if (type == "file_change") {
    report(sink, "command", "file change",
           Json{{"id", member(item, "id")},
                {"status", member(item, "status")},
                {"changes", member(item, "changes")},
                {"tool", "apply_patch"}});
  } else if (type == "command_execution") {
    // Only this report shortens the output; the native_evidence report above already carried the
    // item in full.
    report(sink, "command", command.value_or(""),
           Json{{"id", member(item, "id")},
                {"tool", "shell"},
                {"exit_code", member(item, "exit_code")},
                {"status", member(item, "status")},
                {"output", truncate_with_ellipsis(member_text(item, "aggregated_output").value_or(""), 300)}});
  }
}

}  // namespace

void handle_codex_event(const Json& event, RuntimeOutcome& outcome, const ProgressSink& sink) {
  auto type = member_text(event, "type");
  if (!type) return;
  if (*type == "thread.started") {
    auto id = member_text(event, "thread_id");
    // An id that is not a UUID clears the stored one, so no stale session id is left behind.
    if (id && is_uuid_text(*id)) outcome.codex_session_id = *id;
    else outcome.codex_session_id.reset();
  } else if (*type == "turn.completed") {
    const Json& usage = member(event, "usage");
    // Missing counts are added as 0 below, so this flag is what shows that a total may lack
    // figures.
    outcome.usage_complete = nonnegative_integer(usage, "input_tokens") &&
                             nonnegative_integer(usage, "cached_input_tokens") &&
                             nonnegative_integer(usage, "output_tokens");
    add_saturating(outcome.tokens_in, count_member(usage, "input_tokens"));
    add_saturating(outcome.tokens_cached, count_member(usage, "cached_input_tokens"));
    add_saturating(outcome.tokens_out, count_member(usage, "output_tokens"));
    outcome.ok = true;
  } else if (*type == "error" || *type == "turn.failed") {
    const Json& error = member(event, "error");
    std::string text = "provider error";
    // The nested error's message is preferred, then the event's own, then the generic text; the
    // chosen text also decides whether the failure counts as transient.
    if (auto m = member_text(error, "message")) text = *m;
    else if (auto own = member_text(event, "message")) text = *own;
    outcome.transient = is_transient_runtime_error(text);
    outcome.error = text;
  } else if (*type == "item.started" || *type == "item.completed") {
    handle_item(event, *type == "item.completed", outcome, sink);
  }
}

}  // namespace quorvane
