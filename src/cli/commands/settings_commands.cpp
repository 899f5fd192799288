/*
 * Carries out the commands that show or change the daemon's settings, and those for authorities,
 * the policy and questions. The commands for limits, the runtime and the decision route build a
 * JSON patch holding just what the arguments named; an empty patch means the current state is
 * shown, otherwise it goes to settings.set. Arguments are checked before the patch is sent, so a
 * refused one leaves the setting alone. As text, settings go through members_view, with value_text
 * folding deeper values onto one line.
 */
#include "cli/commands/settings_commands.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <iostream>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "cli/commands/agent_commands.h"
#include "runtime/runtime_adapter.h"
#include "store/settings.h"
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

// A member's value on one line: none for null, lists joined, an object's members as "key value · …".
std::string value_text(const Json& value) {
  if (value.is_null()) return "none";
  if (value.is_string()) return terminal_safe(value.get_ref<const std::string&>());
  std::string out;
  if (value.is_array()) {
    for (const Json& item : value) out += (out.empty() ? "" : ", ") + value_text(item);
    return out.empty() ? "none" : out;
  }
  // An object with nothing but a note gives an empty string, where an empty list gives "none".
  if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      if (key != "note") out += (out.empty() ? "" : " · ") + terminal_safe(key) + " " + value_text(member);
    return out;
  }
  return terminal_safe(to_json_text(value));
}

// A setting read as a person reads it: a line per member (an object at the top as a heading over its own
// members), its note last and dimmed.
std::string members_view(const Json& value, const std::string& indent = "") {
  if (!value.is_object()) return indent + value_text(value) + "\n";
  std::string out;
  for (const auto& [key, member] : value.items()) {
    if (key == "note") continue;
    // Only objects at the outer level become headings; inside one, a further object is folded by
    // value_text. So {"limits": {"max_active": 4, "note": "n"}} prints a bold "limits", then
    // "max_active: 4" and a dimmed "n", both indented by two spaces.
    if (member.is_object() && indent.empty()) {
      out += ansi_style(style::bold) + terminal_safe(key) + ansi_style(style::reset) + "\n" + members_view(member, "  ");
    } else {
      out += indent + terminal_safe(key) + ": " + value_text(member) + "\n";
    }
  }
  if (const Json& note = json_member(value, "note"); note.is_string())
    out += indent + styled(style::dim, terminal_safe(note.get_ref<const std::string&>())) + "\n";
  return out;
}

void print_setting(const CommandContext& context, const Json& value) {
  if (context.json) {
    print_json_result(value);
  } else {
    print_text(members_view(value));
  }
}

Result<void> set_and_print_value(const CommandContext& context, std::string_view key, Json value) {
  auto result = daemon_call(context.connection, "settings.set", Json{{"key", key}, {"value", std::move(value)}});
  if (!result) return fail(result.error());
  print_setting(context, json_member(*result, "value"));
  return {};
}

// The runtimes this machine has, and the one agents use.
void print_runtime_view(const Json& runtime) {
  // A path that is not a string means the runtime was not found. A missing `signed_in` reads as
  // not signed in, and the sign-in words are added just for Codex, whose login command they name.
  auto found = [](const Json& cli, bool with_sign_in) {
    const Json& path = json_member(cli, "path");
    if (!path.is_string()) return std::string("not found");
    std::string text = terminal_safe(path.get_ref<const std::string&>());
    if (std::string version = json_field_text(cli, "version"); !version.empty()) text += " " + version;
    if (with_sign_in) text += json_member(cli, "signed_in") == Json(true) ? ", signed in" : ", not signed in (codex login)";
    return text;
  };
  print_text("Codex CLI: " + found(json_member(runtime, "codex"), true) + "\n");
  print_text("Claude Code: " + found(json_member(runtime, "claude"), false) + "\n");
  const Json& choice = json_member(runtime, "auto_choice");
  print_text("Agents use: " + (choice.is_string() ? terminal_safe(choice.get_ref<const std::string&>()) : "none") + "\n");
}

// One line of standard input without its line ending, not echoed when standard input is a terminal.
std::string read_secret_line() {
  termios saved{};
  // Both calls must succeed: without the saved settings there would be nothing to restore, so the
  // line is then read with the terminal left as it is.
  bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Clears just the echo; the terminal's own line editing still works, so Backspace corrects the
    // hidden text. TCSAFLUSH also discards unread input typed before the switch.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the cursor is moved on here, through standard error
    // to keep the newline out of the command's output.
    std::cerr << '\n';
  }
  // Piped text with Windows line endings leaves a carriage return: "abc\r\n" gives "abc".
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

// With no key it shows the settings, with a key that one, and with a key and a JSON value it sets
// it. The words vector counts from 0 with the command itself first, so the key is words[1],
// whereas word() counts from 1.
Result<void> run_settings_command(const CommandContext& context) {
  const auto& words = context.args.words;
  if (words.size() < 2)
    return call_and_show(context, "settings.get", Json::object(),
                         [](const Json& result) { print_text(members_view(result)); });
  // An optional rather than a null Json, so that a typed `null` is still sent as a value instead
  // of being taken for a request to show the setting.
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
    print_setting(context, (*settings)[words[1]]);
    return {};
  }
  return call_and_show(context, "settings.set", Json{{"key", words[1]}, {"value", std::move(*value)}},
                       [](const Json& result) { print_text(members_view(json_member(result, "value"))); });
}

// Flags not given are absent from the patch: `--max-active 4 --token-budget none` builds
// {"max_active": 4, "model_token_budget": null}, where null differs from leaving the member out.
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
  if (limits.empty()) {
    auto settings = daemon_call(context.connection, "settings.get", Json::object());
    if (!settings) return fail(settings.error());
    print_setting(context, json_member(*settings, "limits"));
    return {};
  }
  if (auto refusal = limits_refusal(limits)) return fail(invalid_error(*refusal));
  return set_and_print_value(context, "limits", std::move(limits));
}

// Needs one of the two words; a missing one is an error too, so this command has no form that just
// shows the setting.
Result<void> run_access_command(const CommandContext& context) {
  std::string machine = word(context.args, 2);
  if (machine != "workspace" && machine != "full") return fail(invalid_error("quorvane access workspace|full"));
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
  // An adapter word is applied to the three roles together; without it their adapters stay out of
  // the patch.
  if (context.args.words.size() >= 2) {
    if (auto known = check_runtime_name(adapter); !known) return fail(known.error());
    for (const char* role : {"worker", "harness", "evaluator"}) patch[role] = {{"adapter", adapter}};
  }
  // Models and efforts sit under names that carry the adapter. `runtime claude --model m` gives
  // worker and harness {"adapter": "claude", "claude_model": "m"} and evaluator just the adapter;
  // with no adapter word the codex_ names are used.
  std::string prefix = adapter == "claude" ? "claude_" : "codex_";
  if (auto model = flag(flags, "model")) {
    patch["worker"][prefix + "model"] = *model;
    patch["harness"][prefix + "model"] = *model;
  }
  if (auto effort = flag(flags, "effort")) {
    if (auto refusal = effort_refusal(adapter == "claude" ? "claude" : "codex", *effort))
      return fail(invalid_error(*refusal));
    patch["worker"][prefix + "effort"] = *effort;
  }
  if (patch.empty()) {
    // The view is taken from `status`, not from settings.get, because it shows the paths and
    // versions found as well as the choice.
    auto status = daemon_call(context.connection, "status", Json::object());
    if (!status) return fail(status.error());
    if (context.json) {
      print_json_result(json_member(*status, "runtime"));
    } else {
      print_runtime_view(json_member(*status, "runtime"));
    }
    return {};
  }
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
  // Both `none` and `null` become a JSON null; otherwise the number must be at least 1, so "1500"
  // passes and "0" is refused.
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
    // Each round takes the text before the next comma and drops it with the comma; the last piece
    // is added after the loop. "a, b" gives ["a", "b"], and "a,,b" keeps an empty middle entry.
    for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
      tools.push_back(trim(rest.substr(0, comma)));
    tools.push_back(trim(rest));
    route["tools"] = std::move(tools);
  }

  if (auto key = flag(flags, "key")) {
    // `-` reads the key from standard input, so it need not appear among the program's arguments.
    // This comes after the flag checks, so a bad flag is refused before the key is asked for.
    std::string secret = *key == "-" ? read_secret_line() : *key;
    Json params{{"provider", flag(flags, "provider").value_or("openai_decisions")}, {"key", std::move(secret)}};
    // Stored before the route is changed: if this fails, the route stays as it was. With --key and
    // no route flag, the command goes on to show the current route.
    if (auto stored = daemon_call(context.connection, "secrets.set", params); !stored) return fail(stored.error());
  }
  if (!route.empty()) {
    return call_and_show(context, "settings.set", Json{{"key", "decision_route"}, {"value", std::move(route)}},
                         [](const Json& result) {
                           print_text(members_view(json_member(result, "value")));
                           if (std::string note = json_field_text(result, "note"); !note.empty())
                             print_text(note + "\n");
                         });
  }
  auto settings = daemon_call(context.connection, "settings.get", Json::object());
  if (!settings) return fail(settings.error());
  auto measured = daemon_call(context.connection, "decisions.stats", Json::object());
  if (!measured) return fail(measured.error());
  Json shown{{"route", json_member(*settings, "decision_route")}, {"measured", std::move(*measured)}};
  if (context.json) {
    print_json_result(shown);
  } else {
    // Two separate views put the route before the measurements whatever order Json keeps its
    // members in.
    print_text(members_view(Json{{"route", shown["route"]}}) + members_view(Json{{"measured", shown["measured"]}}));
  }
  return {};
}

// `grant` and `revoke` change authorities; any other second word, or none, lists them.
Result<void> run_authority_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  std::string sub = word(context.args, 2);
  if (sub == "grant") {
    // number_flag separates a bad number, which is an error, from an absent flag, which is an
    // empty optional; absent amounts are sent as 0.0.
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
  // Without --set the policy is only read, and a --note is ignored.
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
  // An amount goes out just when its flag was given, unlike in `authority grant`, where a missing
  // one becomes 0. value is a Result around an optional, hence the two dereferences.
  for (auto [name, member] : {std::pair{"per-action", "per_action_usd"}, std::pair{"total", "total_usd"}}) {
    auto value = number_flag(flags, name);
    if (!value) return fail(value.error());
    if (*value) params[member] = **value;
  }
  return call_and_print(context, "question.answer", params);
}

}  // namespace quorvane
