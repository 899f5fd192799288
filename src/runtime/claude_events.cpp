/*
 * Folds parsed stream events into a turn's outcome and into progress calls on the sink. A "result"
 * event alone touches the outcome, setting tokens, cost and either the answer or the error;
 * "assistant" and "user" events only feed the sink. Members are looked up through helpers that
 * accept a missing key or a value that is no object, so odd input falls through to defaults. No
 * state is kept between events besides the outcome itself.
 */
#include "runtime/claude_events.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "process/child_registry.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {

// The pointer leads into the given object, so it is valid only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key becomes JSON null, so the progress records built from this keep their "id" member
// in any case.
Json copy_of(const Json& object, const char* key) {
  const Json* m = member(object, key);
  return m ? *m : Json(nullptr);
}

// A signed 64-bit count; absent, fractional or out-of-range values count as 0.
int64_t count_member(const Json& object, const char* key) {
  const Json* m = member(object, key);
  if (!m) return 0;
  // The library's integer test is also true for unsigned numbers, so these are left to the next
  // branch, where a value such as 2^63 gives 0 instead of wrapping to a negative count.
  if (m->is_number_integer() && !m->is_number_unsigned()) return m->get<int64_t>();
  if (m->is_number_unsigned()) {
    uint64_t v = m->get<uint64_t>();
    return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
  }
  return 0;
}

const Json* content_array(const Json& event) {
  const Json* message = member(event, "message");
  if (!message) return nullptr;
  const Json* content = member(*message, "content");
  return content && content->is_array() ? content : nullptr;
}

// The CLI's `errors` texts, one a line, when it gives any; else a generic failure.
std::string errors_text(const Json& event) {
  std::string text;
  if (const Json* errors = member(event, "errors"); errors && errors->is_array())
    for (const Json& entry : *errors)
      if (entry.is_string()) text += (text.empty() ? "" : "\n") + entry.get<std::string>();
  return text.empty() ? "Claude Code reported an error" : text;
}

void handle_result(const Json& event, RuntimeOutcome& outcome) {
  // Tokens add up over several result events, whereas the cost is replaced by each one and cleared
  // when the event has none. With input_tokens 10, cache_creation_input_tokens 5 and
  // cache_read_input_tokens 100, tokens_in grows by 15 and tokens_cached by 100.
  if (const Json* usage = member(event, "usage")) {
    outcome.tokens_in += count_member(*usage, "input_tokens") + count_member(*usage, "cache_creation_input_tokens");
    outcome.tokens_cached += count_member(*usage, "cache_read_input_tokens");
    outcome.tokens_out += count_member(*usage, "output_tokens");
  }
  const Json* cost = member(event, "total_cost_usd");
  if (cost && cost->is_number()) outcome.cost_usd = cost->get<double>();
  else outcome.cost_usd.reset();

  const Json* is_error = member(event, "is_error");
  std::optional<std::string> subtype = member_text(event, "subtype");
  std::optional<std::string> result = member_text(event, "result");
  // Either sign is enough for a failure: a true is_error, or a subtype other than "success". When
  // both are missing the event counts as a success. The result text is preferred as the message,
  // and the same text decides whether the failure is transient.
  if ((is_error && is_error->is_boolean() && is_error->get<bool>()) || (subtype && *subtype != "success")) {
    std::string text = result ? *result : errors_text(event);
    outcome.transient = is_transient_runtime_error(text);
    outcome.error = std::move(text);
    return;
  }
  outcome.ok = true;
  const Json* structured = member(event, "structured_output");
  // Structured output wins over the plain result text and is stored as JSON text; with neither,
  // the turn is still ok with an empty answer.
  if (structured && !structured->is_null()) outcome.final_output = to_json_text(*structured);
  else outcome.final_output = result ? *result : std::string();
}

void handle_tool_use(const Json& element, const ProgressSink& sink) {
  const std::optional<std::string> name = member_text(element, "name");
  sink("native_evidence", name ? *name : "Native tool", element);
  // Calls to tools with this prefix leave only the evidence record above, without a "command"
  // entry.
  if (name && name->size() > 12 && name->starts_with("mcp__quorvane")) return;
  std::string detail;
  if (const Json* input = member(element, "input")) {
    // The first key in this order that has a text wins: a "Read" call with file_path "a.txt" is
    // reported as "Read: a.txt". With none of them the detail stays empty.
    for (const char* key : {"command", "file_path", "url", "query"}) {
      if (std::optional<std::string> value = member_text(*input, key)) {
        detail = *value;
        break;
      }
    }
  }
  detail = truncate_with_ellipsis(detail, 200);
  std::string tool = name ? *name : std::string();
  sink("command", tool + ": " + detail, Json{{"id", copy_of(element, "id")}, {"tool", tool}, {"status", "started"}});
}

// The tool_use_id sent here as "id" is the one the matching call was reported under, which lets
// the "started" entry be paired with its "completed" or "failed" one.
void handle_tool_result(const Json& element, const ProgressSink& sink) {
  sink("native_evidence", "Native tool result", element);
  const Json* is_error = member(element, "is_error");
  bool failed = is_error && is_error->is_boolean() && is_error->get<bool>();
  std::string output = truncate_with_ellipsis(to_json_text(copy_of(element, "content")), 300);
  sink("command", "Native tool result",
       Json{{"id", copy_of(element, "tool_use_id")}, {"status", failed ? "failed" : "completed"}, {"output", output}});
}

}  // namespace

// Results are handled first because they carry their data at the top level, while the other two
// kinds are read only if they have a message with a content array.
void handle_claude_event(const Json& event, RuntimeOutcome& outcome, const ProgressSink& sink) {
  std::optional<std::string> type = member_text(event, "type");
  if (!type) return;
  if (*type == "result") {
    handle_result(event, outcome);
    return;
  }
  const Json* content = content_array(event);
  if (!content) return;
  if (*type == "assistant") {
    for (const Json& element : *content) {
      std::optional<std::string> kind = member_text(element, "type");
      if (!kind) continue;
      if (*kind == "text") {
        std::optional<std::string> text = member_text(element, "text");
        sink("message", text ? *text : std::string(), Json::object());
      } else if (*kind == "tool_use") {
        handle_tool_use(element, sink);
      }
    }
  } else if (*type == "user") {
    for (const Json& element : *content) {
      std::optional<std::string> kind = member_text(element, "type");
      if (kind && *kind == "tool_result") handle_tool_result(element, sink);
    }
  }
}

}  // namespace quorvane
