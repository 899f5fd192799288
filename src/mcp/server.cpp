/*
 * Answers an MCP client line by line: each input line yields at most one reply line. The role,
 * turn and capability are settled first and decide which daemon connection is opened; the read
 * loop then cuts lines, parses them, picks the method and, for a tool call, checks the role before
 * forwarding to the daemon. A refused or failed tool call comes back as an ordinary result marked
 * isError, whereas a failed write ends the session with an error. Lines are handled strictly one
 * after another, so a slow call holds back those behind it.
 */
#include "mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/client/host_requests.h"
#include "cli/client/rpc.h"
#include "util/env.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"
#include "util/version.h"

namespace quorvane {

namespace {

constexpr std::string_view kHarnessInstructions =
    "You are the Quorvane harness, not a credit-funded worker. Coordinate for the user; do not seek personal "
    "rewards or loans, or retire system roles. Worker pauses do not prevent direct user replies. User controls, "
    "capacity, provider/model budgets and real spending authority still apply.";
constexpr std::string_view kHostInstructions =
    "Quorvane supplies reusable code and asynchronous execution on this computer. First search/inspect existing "
    "capabilities and call quorvane_tool_run with an exact version for deterministic work. Submit new delegated "
    "work with quorvane_job_submit and exact project context; retain its job_id, then "
    "inspect/wait/context/results/cancel that ID. New jobs never use current economy selection. Surface actual "
    "outputs and receipts, with model claims and independent acceptance kept separate. If quorvane_setup_status "
    "is not ready, follow its next_step.";
constexpr std::string_view kWorkerInstructions =
    "Quorvane tools: shared tools are free; authorship and rewards are automatic.";

std::string_view instructions_for(McpRole role) {
  switch (role) {
    case McpRole::harness: return kHarnessInstructions;
    case McpRole::host: return kHostInstructions;
    case McpRole::worker: return kWorkerInstructions;
  }
  return kWorkerInstructions;
}

// Submissions that keep a local recovery record on an owner connection.
bool recorded_tool(std::string_view name) {
  // quorvane_tools_invoke is absent because call_mcp_tool sends it through invoke_shared_tool,
  // which makes a recorded call itself.
  return name == "quorvane_tool_run" || name == "quorvane_job_submit" || name == "quorvane_job_cancel" ||
         name == "quorvane_job_context" || name == "quorvane_tool_record_evidence";
}

// A flag wins even when its text is empty; the environment is read only when no flag was given.
std::optional<std::string> given(const std::optional<std::string>& flag_value, const char* variable) {
  if (flag_value) return flag_value;
  return env_text(variable);
}

Json tool_success(const Json& result) {
  // structuredContent has to be an object, so other results are wrapped: [1,2] becomes
  // {"result":[1,2]}. The text block keeps the unwrapped form.
  Json structured = result.is_object() ? result : Json{{"result", result}};
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", to_pretty_json(result)}}})},
              {"isError", false},
              {"structuredContent", std::move(structured)}};
}

Json tool_failure(const AppError& error) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", error.code + ": " + error.message}}})},
              {"isError", true}};
}

Result<Json> invoke_shared_tool(const McpServer& server, Json arguments) {
  if (!arguments.is_object()) return fail(invalid_error("tool arguments must be an object"));
  // The id is taken before arguments is moved into the call, because the failure text below must
  // still name the key under which the outcome can be looked up.
  auto request_id = ensure_request_id(arguments, "invoke");
  if (!request_id) return fail(request_id.error());
  auto result = daemon_call_recorded(server.connection, "quorvane_tools_invoke", std::move(arguments));
  if (!result) {
    return fail(result.error().code,
                fmt::format("{}; shared invocation request_id={}. Reconcile this SAME key with quorvane_tools_result "
                            "before retrying.",
                            result.error().message, *request_id));
  }
  return result;
}

Result<void> write_line(int fd, const std::string& line) {
  std::string_view bytes = line;
  while (!bytes.empty()) {
    // A write may take only part of the line, so the rest is sent in further rounds. main ignores
    // SIGPIPE, which lets a closed reader arrive here as EPIPE.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO stands in for it.
    if (n <= 0) return fail(error_from_io(n < 0 ? errno : EIO, "cannot write an MCP reply"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Handles one line; false when the line is not UTF-8 and the session ends.
Result<bool> handle_line(const McpServer& server, std::string_view line, int out_fd) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!is_valid_utf8(line)) return false;
  std::string text = trim(line);
  if (text.empty()) return true;
  auto message = parse_json(text);
  // Text that does not parse gets no reply, and the session goes on with the next line.
  if (!message) return true;
  auto reply = handle_mcp_message(server, *message);
  if (!reply) return true;
  if (auto w = write_line(out_fd, to_json_text(*reply) + "\n"); !w) return fail(w.error());
  return true;
}

}  // namespace

Result<McpIdentity> resolve_mcp_identity(const std::string& role, const std::optional<std::string>& turn,
                                         const std::optional<std::string>& capability) {
  McpIdentity identity;
  identity.capability = given(capability, "QUORVANE_CAPABILITY");
  identity.turn = given(turn, "QUORVANE_TURN");
  std::optional<std::string> inherited_role = env_text("QUORVANE_ROLE");

  if (role != "host" && role != "harness" && role != "worker")
    return fail(invalid_error("MCP role must be host, harness or worker"));
  std::string resolved = role;
  // A host started inside a turn acts as that turn's agent. With a turn set and QUORVANE_ROLE
  // unset, "host" resolves to "worker"; with QUORVANE_ROLE=host it is refused, so a turn never
  // yields the host role.
  if (role == "host" && identity.turn) {
    resolved = inherited_role.value_or("worker");
    if (resolved != "worker" && resolved != "harness") {
      return fail(invalid_error(
          "Inherited Quorvane turn requires its worker or harness role; no owner fallback was used"));
    }
  }
  identity.role = mcp_role_from_text(resolved);
  // run_mcp_server dereferences turn and capability for these roles, relying on this check.
  if (identity.role != McpRole::host && (!identity.turn || !identity.capability)) {
    return fail("unauthorized",
                "An agent MCP connection requires its exact running turn and capability; no owner fallback was used");
  }
  return identity;
}

Json call_mcp_tool(const McpServer& server, const Json& params) {
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = *it;
    if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  }
  // The check is made on each call, since a client can name a tool that tools/list did not show
  // it.
  if (!mcp_role_has_tool(server.role, name)) {
    return tool_failure({"unknown_tool", fmt::format("{} is not available to the {} role", name,
                                                     mcp_role_text(server.role))});
  }
  Result<Json> result;
  if (name == "quorvane_tools_invoke") result = invoke_shared_tool(server, std::move(arguments));
  else if (recorded_tool(name)) result = daemon_call_recorded(server.connection, name, std::move(arguments));
  else result = daemon_call(server.connection, name, arguments);
  return result ? tool_success(*result) : tool_failure(result.error());
}

std::optional<Json> handle_mcp_message(const McpServer& server, const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto id = message.find("id");
  // Presence alone counts: "id": null still gets a reply.
  bool has_id = id != message.end();
  std::string method;
  if (auto m = message.find("method"); m != message.end() && m->is_string()) method = *m;
  Json params = message.contains("params") ? message["params"] : Json();

  Json result;
  if (method == "initialize") {
    // The client's version string is echoed as sent; the constant answers only a request without
    // one.
    Json version = kMcpProtocolVersion;
    if (params.is_object()) {
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) version = *v;
    }
    result = Json{{"protocolVersion", version},
                  {"capabilities", Json{{"tools", Json{{"listChanged", false}}}}},
                  {"serverInfo", Json{{"name", "quorvane"}, {"title", "Quorvane"}, {"version", kVersion}}},
                  {"instructions", instructions_for(server.role)}};
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "tools/list") {
    result = Json{{"tools", mcp_tools_for_role(server.role)}};
  } else if (method == "tools/call") {
    result = call_mcp_tool(server, params);
  } else if (method == "prompts/list") {
    // Prompts and resources are not announced under capabilities, yet a client that asks gets an
    // empty list instead of an error.
    result = Json{{"prompts", Json::array()}};
  } else if (method == "resources/list") {
    result = Json{{"resources", Json::array()}};
  } else {
    // {"id":7} without a method lands here with an empty name and is answered with -32601; without
    // an id, or under notifications/, nothing is sent.
    if (!has_id || method.starts_with("notifications/")) return std::nullopt;
    return Json{{"id", *id},
                {"jsonrpc", "2.0"},
                {"error", Json{{"code", -32601}, {"message", "method not found: " + method}}}};
  }
  // The check comes after the work: a tools/call without an id is still forwarded, and only its
  // reply is dropped.
  if (!has_id) return std::nullopt;
  return Json{{"id", *id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

Result<void> serve_mcp_stream(const McpServer& server, int in_fd, int out_fd) {
  std::string pending;
  char buf[65536];
  for (;;) {
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      // The view points into pending, so the line is erased only after it has been handled. With
      // "a\nb" read, "a" is handled and "b" waits for more input.
      auto go_on = handle_line(server, std::string_view(pending).substr(0, newline), out_fd);
      if (!go_on) return fail(go_on.error());
      if (!*go_on) return {};
      pending.erase(0, newline + 1);
    }
    ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the session as a success and leaves an unfinished line in pending
    // unanswered.
    if (n < 0) return {};
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  if (!pending.empty()) {
    auto last = handle_line(server, pending, out_fd);
    if (!last) return fail(last.error());
  }
  return {};
}

Result<void> run_mcp_server(const std::string& role, const std::optional<std::string>& turn,
                            const std::optional<std::string>& capability) {
  auto identity = resolve_mcp_identity(role, turn, capability);
  if (!identity) return fail(identity.error());
  // A host may hold a capability without a turn; it is not used here, since only the scoped
  // connection takes one.
  Result<DaemonConnection> connection = identity->role == McpRole::host
                                            ? connect_daemon("plugin")
                                            : connect_scoped_daemon(*identity->turn, *identity->capability);
  if (!connection) return fail(connection.error());
  return serve_mcp_stream(McpServer{identity->role, std::move(*connection)}, STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace quorvane
