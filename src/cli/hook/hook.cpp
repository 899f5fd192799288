/*
 * Decides whether a tool call may run: reads its payload from standard input, asks the daemon over
 * a connection scoped to the turn, and prints one JSON answer. Approval prints as an empty object.
 * Errors from reading, parsing, connecting or the call itself are carried as results into one
 * place that turns them into a denial, so a failure never reads as approval.
 */
#include "cli/hook/hook.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/client/connection.h"
#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "util/env.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

Result<std::string> read_standard_input() {
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // A signal can interrupt a read before any data arrives; that is no real failure, so it is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_from_io(errno, "standard input"));
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

// The daemon's verdict on the payload; every missing piece and every failure is an error.
Result<Json> ask_daemon(const Result<Json>& payload, const std::optional<std::string>& turn,
                        const std::optional<std::string>& capability) {
  // Identity is checked before the payload, so a missing turn is the reported reason even when the
  // input is bad too.
  if (!turn || turn->empty()) return fail(invalid_error("Quorvane turn identity is missing"));
  if (!capability || capability->empty()) return fail(invalid_error("Quorvane turn capability is missing"));
  if (!payload) return fail(payload.error());
  auto connection = connect_scoped_daemon(*turn, *capability);
  if (!connection) return fail(connection.error());
  return daemon_call(*connection, "_native_tool_pre", *payload);
}

Result<Json> parse_payload(std::string_view text) {
  if (auto bad = utf8_error(text)) return fail(invalid_error("standard input is not valid UTF-8: " + *bad));
  return parse_json(text);
}

}  // namespace

// Only builds the object; the caller prints it. The reason is shortened to a limit of 500.
Json print_pre_tool_use_denial(std::string_view reason) {
  return Json{{"hookSpecificOutput",
               {{"hookEventName", "PreToolUse"},
                {"permissionDecision", "deny"},
                {"permissionDecisionReason", truncate_with_ellipsis(reason, 500)}}}};
}

std::string pre_tool_use_answer(const Result<std::string>& input, const std::optional<std::string>& turn,
                                const std::optional<std::string>& capability) {
  Result<Json> payload = input ? parse_payload(*input) : Result<Json>(fail(input.error()));
  auto answer = ask_daemon(payload, turn, capability);
  if (!answer) return to_json_text(print_pre_tool_use_denial(answer.error().message));
  if (answer->is_object()) {
    auto execute = answer->find("execute");
    // Only a boolean true approves: the string "true" or the number 1 falls through to a denial.
    if (execute != answer->end() && execute->is_boolean() && execute->get<bool>()) return "{}";
    auto reason = answer->find("reason");
    if (reason != answer->end() && reason->is_string())
      return to_json_text(print_pre_tool_use_denial(reason->get<std::string>()));
  }
  // Reached when the answer is no object, or does not approve and has no string reason.
  return to_json_text(print_pre_tool_use_denial("Quorvane did not approve this invocation"));
}

// Returns success for a denial too, so the verdict is carried by the printed JSON alone.
Result<void> run_hook_command(const std::optional<std::string>& turn) {
  print_text(pre_tool_use_answer(read_standard_input(), turn, env_text("QUORVANE_CAPABILITY")) + "\n");
  return {};
}

}  // namespace quorvane
