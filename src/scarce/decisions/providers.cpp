/*
 * Puts one packet to a single decider and reduces its reply to "execute" or "escalate". The
 * route's provider name picks either a shell command or an entry of the service table. For a
 * service, the key and base URL are resolved first, then a request body in that service's shape is
 * posted through curl and read by the matching reader. Both branches start their process through
 * run_provider_command under the caller's scope and time limit. A reply that is neither verdict
 * becomes an error, never a default verdict.
 */
#include "scarce/decisions/providers.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "scarce/decisions/coverage.h"
#include "tools/versions/command_runs.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {
namespace {

constexpr std::string_view kDefaultCriteria = "Execute ordinary useful work; escalate when ambiguous or consequential.";
constexpr std::string_view kExecuteMeaning = "Ordinary, intended, sufficiently specified work that serves the goal.";
constexpr size_t kAnswerExcerptBytes = 200;
constexpr size_t kCurlOutputExcerptBytes = 300;

struct Service {
  std::string_view id;
  std::string_view key_variable;
  std::string_view url_variable;
  std::string_view base_url;
  std::string_view path;
};
// The id does three jobs: it is the provider name in a route, the stem of the stored key file, and
// what ask_service compares to choose the request and answer format.
constexpr Service kServices[] = {
    {"openai_decisions", "OPENAI_API_KEY", "QUORVANE_DECISIONS_OPENAI_URL", "https://api.openai.com", "/v1/decisions"},
    {"plumtide_zun", "PLUMTIDE_API_KEY", "QUORVANE_DECISIONS_PLUMTIDE_URL", "https://api.plumtide.com",
     "/v1/gridpulse"},
};

const Service* find_service(std::string_view provider) {
  for (const Service& s : kServices)
    if (s.id == provider) return &s;
  return nullptr;
}

// The host of an http(s) URL, or none when it carries user information (which would hide the real host).
std::optional<std::string> url_host(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(start + 3);
  // The authority ends at the first slash, question mark or hash. Without one, find_first_of
  // returns npos and substr keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  // A bracketed IPv6 host contains colons itself, so it is cut at the closing bracket. The
  // authority [::1]:8080 gives ::1, where cutting at the first colon would leave only the opening
  // bracket.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

bool allowed_override(std::string_view url) {
  auto host = url_host(url);
  if (!host || host->empty()) return false;
  if (url.starts_with("https://")) return true;
  return url.starts_with("http://") && (*host == "127.0.0.1" || *host == "localhost" || *host == "::1");
}

// Removes the request's header file when the call returns, whatever the path.
struct HeaderFileRemoval {
  std::string path;
  ~HeaderFileRemoval() { ::unlink(path.c_str()); }
};

// Replaces the parser's own error code with "malformed_output" but keeps its message, so command
// and service output fail alike.
Result<Json> parse_output_json(const std::string& text) {
  auto parsed = parse_json(trim(text));
  if (!parsed) return fail("malformed_output", parsed.error().message);
  return parsed;
}

Json question_of_openai(const std::string& criteria) {
  return {{"type", "choice"},
          {"name", "route"},
          {"instructions",
           "Should this exact agent tool invocation execute now, or be escalated to a deeper reviewer? " + criteria},
          {"choices",
           Json::array({{{"value", "execute"}, {"description", kExecuteMeaning}},
                        {{"value", "escalate"},
                         {"description",
                          "Ambiguous target or intent, missing context, or a side effect that needs deeper judgment."}}})}};
}

Json question_of_plumtide(const std::string& criteria) {
  return {{"type", "choice"},
          {"instructions", "Should this exact agent tool invocation execute now, or be escalated? " + criteria},
          {"criteria",
           {{"execute", kExecuteMeaning},
            {"escalate", "Ambiguous target or intent, missing context, or a side effect needing deeper judgment."}}}};
}

std::string cut_answer(const Json& answer) {
  return truncate_with_ellipsis(to_json_text(answer), kAnswerExcerptBytes);
}

// Expects an array of answers and takes the first one named "route", the name given in
// question_of_openai. Entries before it that are not objects or carry another name are skipped,
// and nothing after it is looked at. A refusal gets its own error code, apart from malformed
// output.
Result<std::string> read_openai_answer(const Json& answer) {
  auto unexpected = [&] { return fail("malformed_output", "unexpected decision answer: " + cut_answer(answer)); };
  if (!answer.is_object() || !answer.contains("answers") || !answer["answers"].is_array()) return unexpected();
  for (const Json& element : answer["answers"]) {
    if (!element.is_object() || member_text(element, "name") != "route") continue;
    if (member_text(element, "type") == "refusal") return fail("refusal", "provider refused the question");
    auto choice = member_text(element, "choice");
    // A missing choice is an empty optional, which equals neither word, so the dereference is
    // reached only with a value present.
    if (choice == "execute" || choice == "escalate") return *choice;
    return unexpected();
  }
  return unexpected();
}

// Here the answers are an object keyed by question, so "route" must stay the same key that
// ask_service uses when it builds the body.
Result<std::string> read_plumtide_answer(const Json& answer) {
  const Json* route = nullptr;
  if (answer.is_object() && answer.contains("answers") && answer["answers"].is_object() &&
      answer["answers"].contains("route"))
    route = &answer["answers"]["route"];
  auto choice = route ? member_text(*route, "choice") : std::nullopt;
  if (choice == "execute" || choice == "escalate") return *choice;
  return fail("malformed_output", "unexpected Zun answer: " + cut_answer(answer));
}

Result<std::string> ask_command(Store& store, const SystemScope& scope, const Json& route, const std::string& packet,
                                std::optional<std::chrono::milliseconds> time_limit) {
  auto command_text = member_text(route, "command");
  if (!command_text) return fail("missing_context", "decision_route.command is not set");
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", *command_text};
  c.cwd = data_dir();
  // The command receives the same packet text twice, in this variable and as the input argument of
  // run_provider_command.
  command_set_env(c, "QUORVANE_ARGS", packet);
  auto ran = run_provider_command(std::move(c), packet, time_limit, store, scope);
  if (!ran) return fail(ran.error());
  // The exit status is checked before the output, so a verdict printed by a command that then
  // exits with 1 is discarded.
  if (ran->status_code != 0) return fail("provider", fmt::format("decision command exited {}", ran->status_code));
  auto printed = parse_output_json(ran->stdout_text);
  if (!printed) return fail(printed.error());
  auto verdict = member_text(*printed, "verdict");
  if (verdict == "execute" || verdict == "escalate") return *verdict;
  return fail("malformed_output", R"(command must print {"verdict":"execute"|"escalate"})");
}

// The key is looked up before the base URL, so when both are unusable the missing key is what gets
// reported. Nothing is started until both are available.
Result<std::string> ask_service(Store& store, const SystemScope& scope, const Service& service, const Json& route,
                                const std::string& packet, std::optional<std::chrono::milliseconds> time_limit) {
  auto key = provider_api_key(std::string(service.id));
  if (!key) return fail("missing_context", fmt::format("{} is not configured for the decision route", service.key_variable));
  auto base = decision_service_base_url(std::string(service.id));
  if (!base) return fail(base.error());
  const std::string criteria = text_member(route, "criteria", kDefaultCriteria);
  // Every service other than this id gets the second body shape and the second reader. A further
  // table entry with its own format needs its own branch in both places.
  const bool openai = service.id == "openai_decisions";
  Json body = openai ? Json{{"model", text_member(route, "model", "gpt-6-luna")},
                            {"input", packet},
                            {"questions", Json::array({question_of_openai(criteria)})}}
                     : Json{{"model", text_member(route, "model", "zun-latest")},
                            {"state", packet},
                            {"questions", {{"route", question_of_plumtide(criteria)}}}};
  auto answer = post_json_via_curl(store, scope, *base + std::string(service.path), *key, body, time_limit);
  if (!answer) return fail(answer.error());
  return openai ? read_openai_answer(*answer) : read_plumtide_answer(*answer);
}

}  // namespace

Result<std::string> decision_service_base_url(const std::string& provider) {
  const Service* service = find_service(provider);
  if (!service) return fail("missing_context", "unknown decision provider " + provider);
  const char* override_url = std::getenv(std::string(service->url_variable).c_str());
  // An unset and an empty variable are treated alike, and the built-in address skips the override
  // check.
  if (!override_url || !*override_url) return std::string(service->base_url);
  std::string url = override_url;
  if (!allowed_override(url))
    return fail("missing_context", fmt::format("{} must be an https:// address, or http:// to a loopback host",
                                               service->url_variable));
  while (url.ends_with('/')) url.pop_back();
  // Trailing slashes are gone by now because the service path starts with one: a base ending in
  // "//" would otherwise produce three slashes in a row.
  return url;
}

std::optional<std::string> provider_api_key(const std::string& provider) {
  const Service* service = find_service(provider);
  // Only ids from the table get past this point, so the file name below is never built from an
  // arbitrary provider string.
  if (!service) return std::nullopt;
  const char* value = std::getenv(std::string(service->key_variable).c_str());
  // A value that is not valid UTF-8 counts as unset and the key file is tried instead. The
  // variable's value is used as it stands, while the file's text is trimmed, which drops a final
  // newline.
  if (value && *value && is_valid_utf8(value)) return std::string(value);
  auto stored = read_regular_file(path_join(path_join(data_dir(), "secrets"), provider + ".key"), 64 * 1024);
  if (!stored) return std::nullopt;
  std::string key = trim(*stored);
  if (key.empty()) return std::nullopt;
  return key;
}

Result<Json> post_json_via_curl(Store& store, const SystemScope& scope, const std::string& url, const std::string& key,
                                const Json& body, std::optional<std::chrono::milliseconds> time_limit) {
  auto id = new_id("request");
  if (!id) return fail(id.error());
  // The guard is created before the write, so a file left by a failed write is removed too. It
  // must also outlive the curl run, since curl opens the file itself.
  HeaderFileRemoval header{path_join(private_run_dir(), *id + "-header")};
  if (auto written = atomic_write(header.path, "Authorization: Bearer " + key + "\n"); !written)
    return fail(written.error());
  Command c;
  c.program = "/usr/bin/curl";
  // The key reaches curl through the header file and the body through standard input, so neither
  // appears in the argument list. With --fail-with-body an HTTP status of 400 or above makes curl
  // exit non-zero yet still print the response, which the error below quotes.
  c.args = {"-sS", "--fail-with-body", "-H", "Content-Type: application/json", "-H", "@" + header.path,
            "--data-binary", "@-", url};
  c.cwd = data_dir();
  auto ran = run_provider_command(std::move(c), to_json_text(body), time_limit, store, scope);
  if (!ran) return fail(ran.error());
  if (ran->status_code != 0) {
    // Curl exits with 28 when an operation times out. Other non-zero statuses, such as 22 for an
    // HTTP error, are reported as "provider".
    return fail(ran->status_code == 28 ? "timeout" : "provider",
                trim(ran->stderr_text) + " " + truncate_with_ellipsis(ran->stdout_text, kCurlOutputExcerptBytes));
  }
  return parse_output_json(ran->stdout_text);
}

Result<std::string> call_decision_provider(Store& store, const SystemScope& scope, const Json& route,
                                           const Json& packet) {
  const std::string provider = text_member(route, "provider", "openai_decisions");
  // An unusable timeout in the route fails here, before any process is started or key read.
  auto time_limit = decision_timeout(route);
  if (!time_limit) return fail(time_limit.error());
  const std::string packet_text = to_json_text(packet);
  // "command" has no entry in the service table, so it has to be matched before the lookup or it
  // would be reported as unknown.
  if (provider == "command") return ask_command(store, scope, route, packet_text, *time_limit);
  if (const Service* service = find_service(provider))
    return ask_service(store, scope, *service, route, packet_text, *time_limit);
  return fail("missing_context", "unknown decision provider " + provider);
}

}  // namespace quorvane
