#include "api/methods/agent_text.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"

namespace quorvane {

size_t json_text_bytes(const Json& value) {
  size_t bytes = 0;
  std::vector<const Json*> pending = {&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      bytes += 2 + v->size();  // braces and separators
      for (auto it = v->begin(); it != v->end(); ++it) {
        bytes += it.key().size() + 2;
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      bytes += 2 + v->size();
      for (const Json& element : *v) pending.push_back(&element);
    } else if (v->is_string()) {
      bytes += v->get_ref<const std::string&>().size() + 2;
    } else {
      bytes += v->dump().size();
    }
  }
  return bytes;
}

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

}  // namespace

Result<void> check_agent_call(Store& store, const RequestContext& ctx, std::string_view method, const Json& params) {
  if (!ctx.agent() || method == "_native_tool_pre") return {};
  std::string what = fmt::format("this {} call", method);
  for (const auto& [name, written] : kWrites) {
    if (name == method) what = written;
  }
  const bool invocation = method == "tools.invoke" || method == "quorvane_tools_invoke";
  if (invocation && params.is_object() && params.contains("args")) {
    Json without_args = params;
    without_args.erase("args");
    return check_agent_text(store, ctx, without_args, what);
  }
  return check_agent_text(store, ctx, params, what);
}

Result<void> check_agent_text(Store& store, const RequestContext& ctx, const Json& params, std::string_view what) {
  if (!ctx.agent()) return {};
  const size_t bytes = json_text_bytes(params);
  const int64_t bound = read_limit_setting(store, kAgentTextBytes);
  if (bytes <= static_cast<size_t>(bound)) return {};
  return fail("limit_reached",
              fmt::format("{} carries {} bytes of text; an agent may write at most {} bytes at once {}", what, bytes,
                          bound, limit_setting_note(kAgentTextBytes)));
}

}  // namespace quorvane
