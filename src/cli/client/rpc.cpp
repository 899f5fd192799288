/*
 * Sends requests to the daemon through http_request and turns its JSON replies into values or
 * errors. daemon_call wraps a method and its parameters in a JSON body; upload_attachment sends
 * raw file bytes and puts the file's name, shaped by upload_name and then percent_encode_name, in
 * the query. Both judge the outcome by the members of the reply body and not by the HTTP status.
 */
#include "cli/client/rpc.h"

#include <array>

#include <fmt/format.h>

#include "cli/client/http_client.h"
#include "util/files.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// The daemon's codes a caller may branch on; any other code reaches callers as "error".
constexpr std::array<std::string_view, 20> kKnownErrorCodes = {
    "invalid",          "not_found",        "forbidden",           "job_scope",
    "no_economy",       "unauthorized",     "job_cancelled",       "context_identity",
    "context_revision", "snapshot_changed", "invalid_tool_input",  "dependency_changed",
    "invalid_tool_output", "insufficient_credits", "idempotency_conflict", "job_binding_conflict",
    "not_configured",   "conversation_scope", "turn_not_running",  "system_agent"};

bool known_error_code(std::string_view code) {
  for (auto known : kKnownErrorCodes)
    if (code == known) return true;
  return false;
}

// Starts from "error" for both parts and replaces each one separately, so an unknown code still
// keeps the daemon's message, and an error that is not an object yields "error" twice.
AppError rpc_error_of(const Json& error) {
  std::string code = "error";
  std::string message = "error";
  if (error.is_object()) {
    auto c = error.find("code");
    if (c != error.end() && c->is_string() && known_error_code(c->get_ref<const std::string&>())) code = *c;
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) message = *m;
  }
  return {std::move(code), std::move(message)};
}

}  // namespace

Result<Json> daemon_call(const DaemonConnection& connection, std::string_view method, const Json& params,
                         std::chrono::microseconds read_timeout) {
  HttpHeaderList headers = {{"Content-Type", "application/json"}, {"X-Quorvane-Origin", connection.origin}};
  // A call carries either the agent's turn and capability or the bearer token, never both.
  if (connection.agent) {
    headers.emplace_back("X-Quorvane-Turn", connection.agent->turn);
    headers.emplace_back("X-Quorvane-Capability", connection.agent->capability);
  } else {
    headers.emplace_back("Authorization", "Bearer " + connection.token);
  }
  // Members in this order: method, then params.
  std::string body = "{\"method\":" + to_json_text(Json(std::string(method))) + ",\"params\":" + to_json_text(params) + "}";
  auto reply = http_request(connection.port, "POST", "/rpc", headers, body, read_timeout);
  if (!reply) return fail(reply.error());

  auto value = parse_json(reply->body);
  if (!value) return fail("protocol", "daemon returned invalid JSON: " + value.error().message);
  if (!value->is_object()) return Json();
  // Looked up before result, so a reply that has both members fails. The member's presence
  // decides, whatever its value.
  if (auto error = value->find("error"); error != value->end()) return fail(rpc_error_of(*error));
  if (auto result = value->find("result"); result != value->end()) return std::move(*result);
  return Json();
}

std::string upload_name(std::string_view path) {
  std::string_view last;
  size_t pos = 0;
  // Empty parts and "." are passed over, so "a/b/./" gives "b". The <= lets the loop also see the
  // empty part after a final slash, and pos = slash + 1 then ends it.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  // ".." is kept as the last part above so that "a/.." ends up as "file" and not as "a".
  if (last.empty() || last == "..") return "file";
  return utf8_lossy(last);
}

std::string percent_encode_name(std::string_view name) {
  std::string out;
  // Reading bytes as unsigned keeps those from 0x80 up in two hex digits: "é" becomes %C3%A9, and
  // a space %20.
  for (unsigned char c : name) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The file is read before anything is sent, so a read failure reaches the caller without
// contacting the daemon.
Result<Json> upload_attachment(const DaemonConnection& connection, const std::string& path) {
  auto bytes = read_regular_file(path);
  if (!bytes) return fail(bytes.error());
  HttpHeaderList headers = {{"Authorization", "Bearer " + connection.token},
                            {"Content-Type", "application/octet-stream"}};
  std::string target = "/upload?name=" + percent_encode_name(upload_name(path));
  auto reply = http_request(connection.port, "POST", target, headers, *bytes);
  if (!reply) return fail(reply.error());
  auto value = parse_json(reply->body);
  if (!value) return fail(value.error());
  if (value->is_object()) {
    if (auto result = value->find("result"); result != value->end()) return *result;
  }
  // Without a result the whole reply becomes the message, so whatever the daemon said about the
  // failure stays visible.
  return fail("upload", to_json_text(*value));
}

}  // namespace quorvane
