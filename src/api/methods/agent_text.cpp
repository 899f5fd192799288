/*
 * Measures the text in an agent's call and refuses it with "limit_reached" when it exceeds the
 * limit held in settings. The three public checks differ in their input: parsed parameters with a
 * caller's label, parsed parameters with a method name, or byte counts taken before parsing. They
 * converge on check_text_bytes, which reads the limit afresh on each call, so a changed setting
 * applies to the next one. Callers that are not agents return early, before the setting is read.
 */
#include "api/methods/agent_text.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"

namespace quorvane {

namespace {

// What a method writes, as its refusal names it.
constexpr std::pair<std::string_view, std::string_view> kWrites[] = {
    {"quorvane_messages_post", "this post"},
    {"quorvane_requests_update", "this request update"},
    {"quorvane_memory_record", "this memory entry"},
    {"quorvane_contact_user", "this message to the user"},
    {"quorvane_agent_request", "this request for a collaborator"},
    {"quorvane_spend", "this spend request"},
    {"quorvane_delete_shared", "this delete request"},
    {"quorvane_loan_request", "this loan request"},
    {"quorvane_goal_progress", "this progress report"},
    {"quorvane_turn_continue", "this continuation"},
    {"quorvane_agents_report", "this report"},
};

// Refuses text of more bytes than limits.max_agent_text_bytes allows.
Result<void> check_text_bytes(Store& store, size_t bytes, std::string_view what) {
  const int64_t bound = read_limit_setting(store, kAgentTextBytes);
  // The bound is inclusive: with a limit of 1000, a call of 1000 bytes passes and one of 1001 is
  // refused.
  if (bytes <= static_cast<size_t>(bound)) return {};
  return fail("limit_reached",
              fmt::format("{} carries {} bytes of text; an agent may write at most {} bytes at once {}", what, bytes,
                          bound, limit_setting_note(kAgentTextBytes)));
}

bool is_invocation(std::string_view method) { return method == "tools.invoke" || method == "quorvane_tools_invoke"; }

// check_text_bytes for a call of the method carrying this much text, named for what the method writes.
Result<void> check_call_bytes(Store& store, std::string_view method, size_t bytes) {
  // A method without an entry in kWrites is still bounded; its refusal just uses this generic
  // wording.
  std::string what = fmt::format("this {} call", method);
  for (const auto& [name, written] : kWrites) {
    if (name == method) what = written;
  }
  return check_text_bytes(store, bytes, what);
}

}  // namespace

Result<void> check_agent_call_text(Store& store, const RequestContext& ctx, std::string_view method,
                                   size_t params_bytes, std::optional<size_t> params_bytes_without_args) {
  if (!ctx.agent() || method == "_native_tool_pre") return {};
  // Both conditions must hold. An invocation whose parameters have no "args" arrives without the
  // second figure and is measured whole, as check_agent_call does.
  const bool without_args = is_invocation(method) && params_bytes_without_args;
  return check_call_bytes(store, method, without_args ? *params_bytes_without_args : params_bytes);
}

Result<void> check_agent_call(Store& store, const RequestContext& ctx, std::string_view method, const Json& params) {
  if (!ctx.agent() || method == "_native_tool_pre") return {};
  if (is_invocation(method) && params.is_object()) {
    if (auto args = params.find("args"); args != params.end()) {
      // As json_text_bytes counts the params with "args" erased; the args themselves are never walked.
      size_t bytes = 2 + params.size() - 1;
      for (auto it = params.begin(); it != params.end(); ++it) {
        // The start value is 2 for the braces plus one comma fewer than the members left. For
        // {"tool_id": v, "args": {...}} that is 2 + 2 - 1 = 3, then 7 + 2 for the key "tool_id",
        // giving 12 plus the bytes of v. This must agree with json_text_bytes, or the two entry
        // points would refuse different calls.
        if (it != args) bytes += it.key().size() + 2 + json_text_bytes(it.value());
      }
      return check_call_bytes(store, method, bytes);
    }
  }
  // Reached by other methods and by invocations without "args" or with parameters that are not an
  // object; the whole value counts.
  return check_call_bytes(store, method, json_text_bytes(params));
}

Result<void> check_agent_text(Store& store, const RequestContext& ctx, const Json& params, std::string_view what) {
  if (!ctx.agent()) return {};
  return check_text_bytes(store, json_text_bytes(params), what);
}

}  // namespace quorvane
