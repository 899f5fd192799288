#include "cli/commands/settings_commands.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <iostream>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "cli/commands/agent_commands.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr auto kAuthorityColumns = std::to_array<ListColumn>({{"id", 24},
                                                              {"action", 18},
                                                              {"per_action_usd", 8},
                                                              {"total_usd", 8},
                                                              {"spent_usd", 8},
                                                              {"revoked", 3}});
constexpr auto kQuestionColumns = std::to_array<ListColumn>({{"id", 24}, {"kind", 14}, {"text", 90}});

Result<void> set_and_print_value(const CommandContext& context, std::string_view key, Json value) {
  auto result = daemon_call(context.connection, "settings.set", Json{{"key", key}, {"value", std::move(value)}});
  if (!result) return fail(result.error());
  print_json_result(json_member(*result, "value"));
  return {};
}

Result<void> get_and_print_member(const CommandContext& context, std::string_view method, std::string_view key) {
  auto result = daemon_call(context.connection, method, Json::object());
  if (!result) return fail(result.error());
  print_json_result(json_member(*result, key));
  return {};
}

// One line of standard input without its line ending, not echoed when standard input is a terminal.
std::string read_secret_line() {
  termios saved{};
  bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << '\n';
  }
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

Result<void> run_settings_command(const CommandContext& context) {
  const auto& words = context.args.words;
  if (words.size() < 2) return call_and_print(context, "settings.get", Json::object());
  std::optional<Json> value;
  if (words.size() >= 3) {
    auto parsed = parse_json(words[2]);
    if (!parsed) return fail(parsed.error());
    value = std::move(*parsed);
  }
  // The keys settings.get shows are the settings there are; any other key is a typing error.
  auto settings = daemon_call(context.connection, "settings.get", Json::object());
  if (!settings) return fail(settings.error());
  if (!settings->is_object() || !settings->contains(words[1])) {
    std::string known;
    if (settings->is_object())
      for (const auto& [key, ignored] : settings->items()) known += (known.empty() ? "" : ", ") + key;
    return fail(invalid_error("unknown setting `" + words[1] + "` (" + known + ")"));
  }
  if (!value) {
    print_json_result((*settings)[words[1]]);
    return {};
  }
  return call_and_print(context, "settings.set", Json{{"key", words[1]}, {"value", std::move(*value)}});
}

Result<void> run_limits_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  Json limits = Json::object();
  if (auto text = flag(flags, "max-active")) {
    auto n = parse_i64_text(*text);
    if (!n) return fail(invalid_error("max-active must be a number"));
    limits["max_active"] = *n;
  }
  if (auto text = flag(flags, "token-budget")) {
    if (*text == "none") {
      limits["model_token_budget"] = nullptr;
    } else if (auto n = parse_i64_text(*text)) {
      limits["model_token_budget"] = *n;
    } else {
      return fail(invalid_error("token-budget must be a number or none"));
    }
  }
  if (limits.empty()) return get_and_print_member(context, "settings.get", "limits");
  return set_and_print_value(context, "limits", std::move(limits));
}

Result<void> run_access_command(const CommandContext& context) {
  std::string machine = word(context.args, 2);
  if (context.args.words.size() < 2) return fail(invalid_error("quorvane access workspace|full"));
  if (machine != "workspace" && machine != "full")
    return fail(invalid_error("unknown access `" + machine + "` (workspace, full)"));
  return call_and_show(context, "settings.set", Json{{"key", "access"}, {"value", {{"machine", machine}}}},
                       [](const Json& result) {
                         const Json& value = json_member(result, "value");
                         print_text("Access: " + json_field_text(value, "machine") + ". " +
                                    json_field_text(value, "note") + "\n");
                       });
}

Result<void> run_runtime_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  Json patch = Json::object();
  std::string adapter = word(context.args, 2);
  if (context.args.words.size() >= 2) {
    if (auto known = check_runtime_name(adapter); !known) return fail(known.error());
    for (const char* role : {"worker", "harness", "evaluator"}) patch[role] = {{"adapter", adapter}};
  }
  std::string prefix = adapter == "claude" ? "claude_" : "codex_";
  if (auto model = flag(flags, "model")) {
    patch["worker"][prefix + "model"] = *model;
    patch["harness"][prefix + "model"] = *model;
  }
  if (auto effort = flag(flags, "effort")) patch["worker"][prefix + "effort"] = *effort;
  if (patch.empty()) return get_and_print_member(context, "status", "runtime");
  return set_and_print_value(context, "runtime", std::move(patch));
}

Result<void> run_decision_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  Json route = Json::object();
  if (context.args.words.size() >= 2) {
    std::string coverage = word(context.args, 2);
    if (coverage != "none" && coverage != "selected" && coverage != "all")
      return fail(invalid_error("unknown coverage `" + coverage + "` (none, selected, all)"));
    route["coverage"] = coverage;
  }
  for (const char* name : {"provider", "model", "fallback", "command"}) {
    if (auto text = flag(flags, name)) route[name] = *text;
  }
  if (auto text = flag(flags, "timeout-ms")) {
    if (*text == "none" || *text == "null") {
      route["timeout_ms"] = nullptr;
    } else if (auto ms = parse_u64_text(*text); ms && *ms > 0) {
      route["timeout_ms"] = *ms;
    } else {
      return fail(invalid_error("timeout-ms must be a positive integer or none"));
    }
  }
  if (auto text = flag(flags, "tools")) {
    Json tools = Json::array();
    std::string_view rest = *text;
    for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
      tools.push_back(trim(rest.substr(0, comma)));
    tools.push_back(trim(rest));
    route["tools"] = std::move(tools);
  }

  if (auto key = flag(flags, "key")) {
    std::string secret = *key == "-" ? read_secret_line() : *key;
    Json params{{"provider", flag(flags, "provider").value_or("openai_decisions")}, {"key", std::move(secret)}};
    if (auto stored = daemon_call(context.connection, "secrets.set", params); !stored) return fail(stored.error());
  }
  if (!route.empty()) {
    return call_and_print(context, "settings.set", Json{{"key", "decision_route"}, {"value", std::move(route)}});
  }
  auto settings = daemon_call(context.connection, "settings.get", Json::object());
  if (!settings) return fail(settings.error());
  auto measured = daemon_call(context.connection, "decisions.stats", Json::object());
  if (!measured) return fail(measured.error());
  print_json_result(Json{{"route", json_member(*settings, "decision_route")}, {"measured", std::move(*measured)}});
  return {};
}

Result<void> run_authority_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  std::string sub = word(context.args, 2);
  if (sub == "grant") {
    auto per_action = number_flag(flags, "per-action");
    if (!per_action) return fail(per_action.error());
    auto total = number_flag(flags, "total");
    if (!total) return fail(total.error());
    Json params{{"action", context.args.words.size() >= 3 ? word(context.args, 3) : "spend"},
                {"description", word(context.args, 4)},
                {"per_action_usd", per_action->value_or(0.0)},
                {"total_usd", total->value_or(0.0)}};
    return call_and_show(context, "authority.grant", with_economy_param(std::move(params), context.economy),
                         [](const Json& result) { print_text("Granted " + json_field_text(result, "authority_id") + "\n"); });
  }
  if (sub == "revoke") {
    std::string id = word(context.args, 3);
    if (id.empty()) return fail(invalid_error("authority id"));
    return call_and_show(context, "authority.revoke", Json{{"authority_id", id}},
                         [](const Json&) { print_text("Revoked.\n"); });
  }
  return call_and_show(context, "authorities.list", with_economy_param(Json::object(), context.economy),
                       [](const Json& result) {
                         print_list(json_member(result, "authorities"), kAuthorityColumns);
                         print_text(json_field_text(json_member(result, "executor"), "enforcement") + "\n");
                       });
}

Result<void> run_policy_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  auto patch_text = flag(flags, "set");
  if (!patch_text) return call_and_print(context, "policy.get", with_economy_param(Json::object(), context.economy));
  auto patch = parse_json(*patch_text);
  if (!patch) return fail(patch.error());
  Json params{{"patch", std::move(*patch)}, {"note", flag(flags, "note").value_or("updated from the CLI")}};
  return call_and_print(context, "policy.update", with_economy_param(std::move(params), context.economy));
}

Result<void> run_questions_command(const CommandContext& context) {
  return call_and_show(context, "questions.list", with_economy_param(Json::object(), context.economy),
                       [](const Json& result) { print_list(result, kQuestionColumns); });
}

Result<void> run_answer_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  std::string question = word(context.args, 2);
  if (question.empty()) return fail(invalid_error("question id required"));
  Json params{{"question_id", question}, {"answer", words_from(context.args, 3)}};
  for (auto [name, member] : {std::pair{"per-action", "per_action_usd"}, std::pair{"total", "total_usd"}}) {
    auto value = number_flag(flags, name);
    if (!value) return fail(value.error());
    if (*value) params[member] = **value;
  }
  return call_and_print(context, "question.answer", params);
}

}  // namespace quorvane
