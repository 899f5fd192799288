/*
 * Shapes answers as JSON and reads values out of a request's query. Both refusal builders end in
 * json_reply, so an error carries the same headers as a result. A lookup splits the query while it
 * is still encoded and decodes only the value it returns.
 */
#include "server/replies.h"

#include <fmt/format.h>

#include "server/connection_limits.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it is kept as text: "%41" becomes 4 * 16 + 1 = 65, "A", while
// "%4" at the end stays "%4".
std::string decode_query_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked after decoding, because escapes such as %FF can produce bytes that are not UTF-8.
  return utf8_lossy(out);
}

}  // namespace

HttpResponse json_reply(int status, const Json& value) {
  return HttpResponse{status,
                      {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}},
                      to_json_text(value)};
}

HttpResponse artifact_error_reply(const AppError& error) {
  // Any code not listed below is answered 404.
  int status = 404;
  if (error.code == "unauthorized")
    status = 401;
  else if (error.code == "invalid" || error.code == "json")
    status = 400;
  else if (error.code == "forbidden")
    status = 403;
  else if (error.code == "artifact_changed")
    status = 409;
  return json_reply(status, error_json(error));
}

HttpResponse parse_budget_reply(size_t capacity) {
  return json_reply(
      503, error_json({"limit_reached",
                       fmt::format("the daemon is reading and parsing as much of agents' requests as the setting {} "
                                   "allows ({} bytes); try again shortly.",
                                   kAgentParseBytesSetting, capacity)}));
}

std::optional<std::string> parse_query_string(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  for (;;) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    // The name is compared undecoded. For "?a=1&b", "b" gives an empty string, not none; the test
    // for npos matters because npos + 1 wraps to 0 and would return the name as its own value.
    if (key == name)
      return decode_query_value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

const std::string* authorization_header(const HttpRequest& request) { return request.header("Authorization"); }

}  // namespace quorvane
