/*
 * Adds configuration overrides and environment values to a Codex command, and reduces the sign-in
 * state to a single digest. The override functions only append arguments or set variables on the
 * command they are given. For the digest, auth.json and the environment are searched for evidence
 * of who is signed in; that evidence is hashed, then hashed again with the folder, the environment
 * key and the endpoint.
 */
#include "runtime/codex_command.h"

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/claude_launch.h"
#include "util/env.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

Json codex_service_tier_setting(const std::optional<Json>& runtime_setting, const std::string& economy_id) {
  const Json* node = runtime_setting ? &*runtime_setting : nullptr;
  for (const std::string& step : {std::string("economies"), economy_id, std::string("worker"),
                                  std::string("codex_service_tier")}) {
    // A missing setting, an absent key or a non-object on the way all end in null. The last value
    // is returned as it stands, whatever its type, so callers must check it.
    if (!node || !node->is_object()) return Json();
    auto it = node->find(step);
    node = it == node->end() ? nullptr : &*it;
  }
  return node ? *node : Json();
}

void codex_endpoint_override(Command& command) {
  // Codex parses the text after '=' as TOML, where a JSON-quoted string is also a valid string, so
  // quotes or backslashes in the URL cannot end the value early.
  if (auto base_url = raw_env_text("OPENAI_BASE_URL"))
    command.args.insert(command.args.end(), {"-c", "openai_base_url=" + json_quote(*base_url)});
}

void codex_no_own_traffic(Command& command) {
  command.args.insert(command.args.end(), {"-c", "features.plugins=false", "-c", "analytics.enabled=false"});
}

void codex_hook_overrides(Command& command, const TurnLaunch& launch) {
  // This comes before the coverage test, so web search is turned off even for a launch that
  // installs no hook.
  if (!launch.network || launch.web_search_gated) {
    command.args.push_back("-c");
    command.args.push_back("web_search=\"disabled\"");
  }
  if (launch.decision_coverage.empty() || launch.decision_coverage == "none") return;
  // The hook's command line carries only the turn id; the data folder and the capability travel in
  // the environment, which keeps the capability out of argument lists.
  command_set_env(command, "QUORVANE_HOME", data_dir());
  command_set_env(command, "QUORVANE_CAPABILITY", launch.capability);
  command.args.insert(command.args.end(),
                      {"--dangerously-bypass-hook-trust", "-c", "features.hooks=true", "-c",
                       "hooks.PreToolUse=[{hooks=[{type=\"command\",command=" +
                           json_quote(hook_command_line(launch.turn_id)) + "}]}]"});
}

namespace {

// Each character adds 6 bits and a byte is emitted once 8 are waiting. "YWI" has the values 24,
// 22, 8: after two characters the buffer is 1558 with 12 bits, giving 1558 >> 4 = 97 ('a'); the
// third gives 'b' and leaves 2 bits, which are dropped. Padding is therefore optional.
std::optional<std::string> base64url_decode(std::string_view in) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '-') v = 62;
    else if (ch == '_') v = 63;
    else if (ch == '=') break;
    else return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

std::string nonempty_text(const Json& object, std::string_view name) {
  if (!object.is_object()) return "";
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The `sub` claim of a JWT's payload, read without checking its signature.
std::string jwt_subject(const std::string& token) {
  // A token without a dot has no payload and gives an empty subject; with only one dot the payload
  // runs to the end of the text.
  size_t first = token.find('.');
  if (first == std::string::npos) return "";
  size_t second = token.find('.', first + 1);
  auto payload = base64url_decode(std::string_view(token).substr(first + 1, second == std::string::npos
                                                                                  ? std::string::npos
                                                                                  : second - first - 1));
  if (!payload) return "";
  auto claims = parse_json(*payload);
  return claims ? nonempty_text(*claims, "sub") : "";
}

// The account or key the Codex folder is signed in with, as a JSON value; none when neither applies.
std::optional<Json> identity_value(const std::string& codex_folder) {
  auto bytes = read_regular_file(path_join(codex_folder, "auth.json"));
  // Stays null when the file is missing or does not parse; the lookups below then find nothing and
  // CODEX_API_KEY decides.
  Json auth;
  if (bytes)
    if (auto parsed = parse_json(*bytes)) auth = std::move(*parsed);
  if (auth.is_object()) {
    auto tokens = auth.find("tokens");
    if (tokens != auth.end() && tokens->is_object() &&
        (!nonempty_text(*tokens, "id_token").empty() || !nonempty_text(*tokens, "access_token").empty() ||
         !nonempty_text(*tokens, "refresh_token").empty())) {
      std::string account = nonempty_text(*tokens, "account_id");
      std::string user = jwt_subject(nonempty_text(*tokens, "id_token"));
      // Account and user stay the same when tokens are refreshed, so the identity does too. If
      // either is missing, the digest of the whole file takes their place, and any rewrite of
      // auth.json then changes the identity.
      if (!account.empty() && !user.empty()) {
        auto mode = auth.find("auth_mode");
        return Json{{"mode", mode == auth.end() ? Json() : *mode}, {"account", account}, {"user", user}};
      }
      return Json{{"credential_digest", sha256_hex(*bytes)}};
    }
  }
  // Reached only when no token text was found; a key in the file wins over the one in the
  // environment.
  std::string key = nonempty_text(auth, "OPENAI_API_KEY");
  if (key.empty()) key = raw_env_text("CODEX_API_KEY").value_or("");
  if (!key.empty()) return Json{{"api_key_digest", sha256_hex(key)}};
  return std::nullopt;
}

}  // namespace

Result<std::string> codex_runtime_identity(const std::string& codex_folder) {
  std::string identity;
  if (auto value = identity_value(codex_folder)) {
    identity = sha256_hex(to_json_text(*value));
  } else {
    // With no known sign-in a new id stands in for the digest, so the result does not match the
    // identity saved with an earlier session.
    auto unmatched = new_id("unidentified_auth");
    if (!unmatched) return fail(unmatched.error());
    identity = *unmatched;
  }
  auto env_key = raw_env_text("CODEX_API_KEY");
  auto base_url = raw_env_text("OPENAI_BASE_URL");
  // The environment key is included even when auth.json supplied the identity, so a change in
  // either changes the result. Unset values are written as null, which keeps the set of fields
  // fixed.
  Json runtime{{"home", codex_folder},
               {"identity", identity},
               {"api_key_digest", env_key ? Json(sha256_hex(*env_key)) : Json()},
               {"base_url", base_url ? Json(*base_url) : Json()}};
  return sha256_hex(to_json_text(runtime));
}

}  // namespace quorvane
