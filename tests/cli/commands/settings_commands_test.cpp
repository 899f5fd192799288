/*
 * Runs the settings, runtime, decision, authority, policy and question commands in process and
 * checks the RPC calls they make and the text they print. SetUp gives each daemon method a fixed
 * reply, except that settings.set returns what it was sent, so the printed view follows from the
 * call. Each run replaces out and calls, which therefore describe the last command only. One table
 * covers commands that succeed and another those refused before any call. The remaining tests
 * cover refusals that need the daemon and a key read from standard input.
 */
#include "cli/commands/settings_commands.h"

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/runner.h"
#include "cli/commands/scripted_daemon.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

using Calls = std::vector<std::pair<std::string, Json>>;

// The settings, policy, authority and question commands in this process against a stand-in daemon.
class SettingsCommands : public testing::ScriptedCommandTest {
 protected:
  // The base SetUp must still run, since it clears the variables that would change how the runner
  // acts. A test can install another handler for a method later, and that one then replaces the
  // reply given here.
  void SetUp() override {
    ScriptedCommandTest::SetUp();
    daemon.on("settings.set", [](const Json& p) {
      Json value = p.value("value", Json());
      // Only the access view prints a note from the daemon, so only that key gets one.
      if (p.value("key", "") == "access") value["note"] = "Agents may act on the whole machine.";
      return Json{{"result", {{"key", p.value("key", "")}, {"value", value}}}};
    });
    // These two keys are all the settings the daemon shows, so any other key counts as unknown in
    // the tests below.
    daemon.reply("settings.get", {{"limits", {{"max_active", 4}}}, {"decision_route", {{"coverage", "none"}}}});
    // One runtime is found and signed in and the other has a null path, which gives the view both
    // of its forms: a path with version, and not found.
    daemon.reply("status", {{"ready", true},
                            {"runtime", {{"codex", {{"path", "/usr/bin/codex"}, {"version", "0.177.3"}, {"signed_in", true}}},
                                         {"claude", {{"path", nullptr}, {"version", nullptr}}},
                                         {"auto_choice", "codex"}}}});
    daemon.reply("secrets.set", {{"stored", "openai_decisions"}});
    daemon.reply("decisions.stats", {{"decisions", 3}});
    daemon.reply("policy.get", {{"version", 2}});
    daemon.reply("policy.update", {{"version", 3}});
    daemon.reply("authority.grant", {{"authority_id", "auth_1"}});
    daemon.reply("authority.revoke", {{"revoked", true}});
    daemon.reply("authorities.list",
                 {{"authorities", {{{"id", "auth_1"}, {"action", "spend"}, {"per_action_usd", 2}, {"total_usd", 10},
                                    {"spent_usd", 1.5}, {"revoked", false}}}},
                  {"executor", {{"enforcement", "checked by the daemon"}}}});
    daemon.reply("questions.list", {{{"id", "q_1"}, {"kind", "scarce_action"}, {"text", "Spend $5?"}}});
    daemon.reply("question.answer", {{"answered", "q_1"}});
  }

};

// The last column is four characters wide, so false is cut to fal…. The line below the table is
// the executor's enforcement text.
const std::string kAuthorityView =
    "  auth_1                   spend              2        10       1.5      fal…\nchecked by the daemon\n";

// Builds the parameters of a settings.set call, to keep the rows of the table short.
Json set(const std::string& key, Json value) { return {{"key", key}, {"value", std::move(value)}}; }

// The runtime rows show where each option goes. The adapter is set for worker, harness and
// evaluator, the model for worker and harness, and the effort for the worker alone. The model and
// effort names start with claude_ when claude is chosen, and with codex_ for auto or when no
// runtime is named.
TEST_F(SettingsCommands, SendTheirParametersAndPrintTheirViews) {
  struct Case {
    // Flag values follow split_args, so a last --key without a value is sent as the key true.
    // Numbers may carry a plus sign or an exponent: +500 is sent as 500 and 1e1 as 10. A limit or
    // timeout of none is sent as null. The tools list is cut at commas and trimmed but keeps empty
    // entries, so "a, b,,c" gives four tools and an empty string gives one empty name.
    std::vector<std::string> args;
    // The calls in the order they must arrive. Writing a setting by its key reads the settings
    // first, while limits with a flag writes at once. A decision key is stored before the route is
    // written or read, under openai_decisions unless a provider is named. Grant, policy and the
    // authority list pass the economy on; revoke and answer are expected without it even when the
    // flag is given.
    Calls calls;
    // Left empty where only the calls matter; the loop then skips the comparison, so an empty text
    // here does not mean that nothing was printed.
    std::string out;
  } cases[] = {
      {{"settings"}, {{"settings.get", Json::object()}}, "decision_route\n  coverage: none\nlimits\n  max_active: 4\n"},
      {{"settings", "--json"}, {{"settings.get", Json::object()}},
       "{\n  \"decision_route\": {\n    \"coverage\": \"none\"\n  },\n  \"limits\": {\n    \"max_active\": 4\n  }\n}\n"},
      {{"settings", "limits"}, {{"settings.get", Json::object()}}, "max_active: 4\n"},
      {{"settings", "decision_route", "--json"}, {{"settings.get", Json::object()}}, "{\n  \"coverage\": \"none\"\n}\n"},
      {{"settings", "limits", R"({"max_active":2})"},
       {{"settings.get", Json::object()}, {"settings.set", set("limits", {{"max_active", 2}})}}, "max_active: 2\n"},
      {{"limits"}, {{"settings.get", Json::object()}}, "max_active: 4\n"},
      {{"limits", "--json"}, {{"settings.get", Json::object()}}, "{\n  \"max_active\": 4\n}\n"},
      {{"limits", "--token-budget", "none"}, {{"settings.set", set("limits", {{"model_token_budget", nullptr}})}},
       "model_token_budget: none\n"},
      {{"limits", "--max-active", "1", "--token-budget", "+500"},
       {{"settings.set", set("limits", {{"max_active", 1}, {"model_token_budget", 500}})}},
       "max_active: 1\nmodel_token_budget: 500\n"},
      {{"access", "full"}, {{"settings.set", set("access", {{"machine", "full"}})}},
       "Access: full. Agents may act on the whole machine.\n"},
      {{"access", "workspace", "--json"}, {{"settings.set", set("access", {{"machine", "workspace"}})}},
       "{\n  \"key\": \"access\",\n  \"value\": {\n    \"machine\": \"workspace\",\n    \"note\": \"Agents may act on "
       "the whole machine.\"\n  }\n}\n"},
      {{"runtime"}, {{"status", Json::object()}},
       "Codex CLI: /usr/bin/codex 0.177.3, signed in\nClaude Code: not found\nAgents use: codex\n"},
      {{"runtime", "--json"}, {{"status", Json::object()}},
       "{\n  \"auto_choice\": \"codex\",\n  \"claude\": {\n    \"path\": null,\n    \"version\": null\n  },\n  "
       "\"codex\": {\n    \"path\": \"/usr/bin/codex\",\n    \"signed_in\": true,\n    \"version\": \"0.177.3\"\n  }\n}\n"},
      {{"runtime", "claude", "--model", "m", "--effort", "max"},
       {{"settings.set", set("runtime", {{"worker", {{"adapter", "claude"}, {"claude_model", "m"}, {"claude_effort", "max"}}},
                                         {"harness", {{"adapter", "claude"}, {"claude_model", "m"}}},
                                         {"evaluator", {{"adapter", "claude"}}}})}},
       "evaluator\n  adapter: claude\nharness\n  adapter: claude\n  claude_model: m\nworker\n  adapter: claude\n  "
       "claude_effort: max\n  claude_model: m\n"},
      {{"runtime", "--model", "m"},
       {{"settings.set", set("runtime", {{"worker", {{"codex_model", "m"}}}, {"harness", {{"codex_model", "m"}}}})}},
       "harness\n  codex_model: m\nworker\n  codex_model: m\n"},
      {{"runtime", "auto", "--effort", "high"},
       {{"settings.set", set("runtime", {{"worker", {{"adapter", "auto"}, {"codex_effort", "high"}}},
                                         {"harness", {{"adapter", "auto"}}},
                                         {"evaluator", {{"adapter", "auto"}}}})}},
       ""},
      {{"decision", "selected", "--provider", "command", "--command", "./decide", "--timeout-ms", "+1500", "--tools",
        "a, b,,c"},
       {{"settings.set", set("decision_route", {{"coverage", "selected"}, {"provider", "command"},
                                                {"command", "./decide"}, {"timeout_ms", 1500},
                                                {"tools", {"a", "b", "", "c"}}})}},
       ""},
      {{"decision", "--timeout-ms", "null", "--model", "gpt", "--fallback", "deny"},
       {{"settings.set", set("decision_route", {{"timeout_ms", nullptr}, {"model", "gpt"}, {"fallback", "deny"}})}}, ""},
      {{"decision", "--timeout-ms", "none", "--tools", ""},
       {{"settings.set", set("decision_route", {{"timeout_ms", nullptr}, {"tools", {""}}})}}, ""},
      {{"decision"}, {{"settings.get", Json::object()}, {"decisions.stats", Json::object()}},
       "route\n  coverage: none\nmeasured\n  decisions: 3\n"},
      {{"decision", "--key", "sk-1", "--json"},
       {{"secrets.set", {{"provider", "openai_decisions"}, {"key", "sk-1"}}},
        {"settings.get", Json::object()},
        {"decisions.stats", Json::object()}},
       "{\n  \"measured\": {\n    \"decisions\": 3\n  },\n  \"route\": {\n    \"coverage\": \"none\"\n  }\n}\n"},
      {{"decision", "all", "--provider", "plumtide_zun", "--key"},
       {{"secrets.set", {{"provider", "plumtide_zun"}, {"key", "true"}}},
        {"settings.set", set("decision_route", {{"coverage", "all"}, {"provider", "plumtide_zun"}})}},
       ""},
      {{"authority"}, {{"authorities.list", Json::object()}},
       kAuthorityView},
      {{"authority", "foo", "--economy", "eco_1"}, {{"authorities.list", {{"economy", "eco_1"}}}},
       kAuthorityView},
      {{"authority", "grant"},
       {{"authority.grant", {{"action", "spend"}, {"description", ""}, {"per_action_usd", 0}, {"total_usd", 0}}}},
       "Granted auth_1\n"},
      {{"authority", "grant", "hire", "More hands", "--per-action", "2.5", "--economy", "e"},
       {{"authority.grant", {{"action", "hire"}, {"description", "More hands"}, {"per_action_usd", 2.5},
                             {"total_usd", 0}, {"economy", "e"}}}},
       "Granted auth_1\n"},
      {{"authority", "revoke", "auth_1", "--economy", "e"}, {{"authority.revoke", {{"authority_id", "auth_1"}}}},
       "Revoked.\n"},
      {{"authority", "revoke", "auth_1", "--json"}, {{"authority.revoke", {{"authority_id", "auth_1"}}}},
       "{\n  \"revoked\": true\n}\n"},
      {{"policy", "--economy", "e"}, {{"policy.get", {{"economy", "e"}}}}, "{\n  \"version\": 2\n}\n"},
      {{"policy", "--set", R"({"rate":1})"},
       {{"policy.update", {{"patch", {{"rate", 1}}}, {"note", "updated from the CLI"}}}},
       "{\n  \"version\": 3\n}\n"},
      {{"policy", "--set", "[]", "--note", "why", "--economy", "e"},
       {{"policy.update", {{"patch", Json::array()}, {"note", "why"}, {"economy", "e"}}}},
       "{\n  \"version\": 3\n}\n"},
      {{"questions"}, {{"questions.list", Json::object()}}, "  q_1                      scarce_action  Spend $5?" + std::string(81, ' ') + "\n"},
      {{"answer", "q1", "approve_once", "--economy", "e"},
       {{"question.answer", {{"question_id", "q1"}, {"answer", "approve_once"}}}},
       "{\n  \"answered\": \"q_1\"\n}\n"},
      {{"answer", "q1", "yes", "please", "--per-action", "1e1", "--total", "+3"},
       {{"question.answer", {{"question_id", "q1"}, {"answer", "yes please"}, {"per_action_usd", 10}, {"total_usd", 3}}}},
       "{\n  \"answered\": \"q_1\"\n}\n"},
  };
  // The rows share one daemon, but its replies are fixed, so no row depends on what an earlier one
  // wrote.
  for (const auto& c : cases) {
    // The arguments as text, to tell which row failed, since the rows have no names.
    std::string line = ::testing::PrintToString(c.args);
    auto r = run(c.args);
    ASSERT_TRUE(r) << line << ": " << r.error().message;
    // Compares methods, parameters and order together, so one call too many fails the row as well.
    EXPECT_EQ(calls, c.calls) << line;
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out) << line;
    }
  }
}

// Everything is checked before anything is sent, so a command with one good and one bad option
// changes nothing. A max-active of 3 is not written when the token budget is lots, and the key k
// is not stored when the timeout is -5.
TEST_F(SettingsCommands, ValidationFailsBeforeAnyCall) {
  struct Case {
    // Text that is not a number and a number out of range give different messages: 2x fails the
    // first check and 0 the second. Twenty nines are more than 64 bits can hold and count as not a
    // number. A bare --timeout-ms has the value true and is refused, and so is nan. The efforts
    // depend on the runtime: minimal is known for codex but not for claude, and max is the other
    // way round.
    std::vector<std::string> args;
    const char* code;
    const char* message;  // a prefix of the error's message
  } cases[] = {
      {{"limits", "--max-active", "2x"}, "invalid", "max-active must be a number"},
      {{"limits", "--max-active", "99999999999999999999"}, "invalid", "max-active must be a number"},
      {{"limits", "--max-active", "3", "--token-budget", "lots"}, "invalid", "token-budget must be a number or none"},
      {{"limits", "--max-active", "0"}, "invalid", "max_active must be a whole number of at least 1, not 0"},
      {{"limits", "--max-active", "-1", "--token-budget", "+500"}, "invalid",
       "max_active must be a whole number of at least 1, not -1"},
      {{"limits", "--token-budget", "-1"}, "invalid",
       "model_token_budget must be a whole number of at least 0, or none, not -1"},
      {{"runtime", "--effort", "ludicrous"}, "invalid",
       "unknown effort `ludicrous` for codex (minimal, low, medium, high, xhigh)"},
      {{"runtime", "claude", "--effort", "minimal"}, "invalid",
       "unknown effort `minimal` for claude (low, medium, high, xhigh, max)"},
      {{"access"}, "invalid", "quorvane access workspace|full"},
      {{"access", "all"}, "invalid", "quorvane access workspace|full"},
      {{"decision", "--timeout-ms", "0"}, "invalid", "timeout-ms must be a positive integer or none"},
      {{"decision", "--timeout-ms", "-5", "--key", "k"}, "invalid", "timeout-ms must be a positive integer or none"},
      {{"decision", "--timeout-ms"}, "invalid", "timeout-ms must be a positive integer or none"},
      {{"authority", "revoke"}, "invalid", "authority id"},
      {{"authority", "grant", "--total", "abc"}, "invalid", "--total must be a number"},
      {{"answer"}, "invalid", "question id required"},
      {{"answer", "q1", "yes", "--per-action", "nan"}, "invalid", "--per-action must be a number"},
      {{"runtime", "bogus"}, "invalid", "unknown runtime `bogus` (auto, codex, claude, script, heuristic)"},
      {{"runtime", "", "--model", "m"}, "invalid", "unknown runtime `` (auto, codex, claude, script, heuristic)"},
      {{"decision", "al", "--tools", "a"}, "invalid", "unknown coverage `al` (none, selected, all)"},
      {{"settings", "limits", "{max_active:2}"}, "json", ""},
      {{"policy", "--set", "{\"rate\":"}, "json", ""},
  };
  // In the two JSON rows the error comes even before the read that would look up the key.
  for (const auto& c : cases) {
    std::string line = ::testing::PrintToString(c.args);
    auto r = run(c.args);
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().code, c.code) << line;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << line << ": " << r.error().message;
    // Needed for the rows with an empty prefix, which any message would match.
    EXPECT_FALSE(r.error().message.empty()) << line;
    // run refills calls each time, so this speaks for this row alone.
    EXPECT_TRUE(calls.empty()) << line;
    EXPECT_TRUE(out.empty()) << line;
    // A mistake in usage exits with 2, and text that does not parse as JSON with 1.
    EXPECT_EQ(exit_status_for(r.error()), std::string(c.code) == "invalid" ? 2 : 1) << line;
  }
}

// A key the settings do not show is a typing error, to read or to write; only the settings are read.
TEST_F(SettingsCommands, UnknownSettingKeysAreRefused) {
  // The value 1 is valid JSON, so the second command gets past parsing and is stopped by its key
  // alone.
  for (auto args : std::vector<std::vector<std::string>>{{"settings", "nosuchkey"}, {"settings", "nosuchkey", "1"}}) {
    calls.clear();
    auto r = run(args);
    ASSERT_FALSE(r) << args.size();
    // The known keys are listed from the daemon's reply, in alphabetical order.
    EXPECT_EQ(r.error().message, "unknown setting `nosuchkey` (decision_route, limits)");
    EXPECT_EQ(exit_status_for(r.error()), 2);
    // The read has to happen, as the known keys come from it; the absence of settings.set shows
    // that nothing was written.
    EXPECT_EQ(calls, (Calls{{"settings.get", Json::object()}}));
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(SettingsCommands, DaemonErrorsEndTheCommand) {
  // settings.set would still succeed here, so a single call shows that the command stopped at the
  // refused key.
  daemon.refuse("secrets.set", "invalid", "provider must be openai_decisions or plumtide_zun");
  auto r = run({"decision", "all", "--provider", "other", "--key", "k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "provider must be openai_decisions or plumtide_zun");
  EXPECT_EQ(calls.size(), 1u) << "the route is not written after a failed key";

  // settings.get still answers, but the view needs both replies, so the command prints nothing
  // rather than half of it.
  daemon.refuse("decisions.stats", "not_configured", "`decisions.stats` is not available in this build yet.");
  r = run({"decision"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_configured");
  EXPECT_EQ(exit_status_for(r.error()), 1);
  EXPECT_TRUE(out.empty());

  daemon.refuse("authority.revoke", "not_found", "authority nope does not exist");
  r = run({"authority", "revoke", "nope"});
  ASSERT_FALSE(r);
  // An object that does not exist exits with 3, apart from usage errors with 2 and the unavailable
  // method above with 1.
  EXPECT_EQ(exit_status_for(r.error()), 3);
}

TEST_F(SettingsCommands, KeyDashReadsTheKeyFromStandardInput) {
  // Only the first line is the key. The carriage return before the line end must go too, or it
  // would be sent as part of the key.
  std::istringstream input("sk-from-stdin\r\nignored\n");
  // Points std::cin at the test's text. This works because the command runs in this process.
  auto* saved = std::cin.rdbuf(input.rdbuf());
  // A single dash does not start with two, so split_args takes it as the value of --key and not as
  // another flag.
  auto r = run({"decision", "--key", "-", "--provider", "plumtide_zun"});
  // Put back before the first assertion: a failed ASSERT returns at once, and std::cin would be
  // left with a buffer that no longer exists.
  std::cin.rdbuf(saved);
  ASSERT_TRUE(r) << r.error().message;
  // Guards the index on the next line, which would be out of range had nothing been sent.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], (std::pair<std::string, Json>{"secrets.set", {{"provider", "plumtide_zun"}, {"key", "sk-from-stdin"}}}));
  // The key goes to the daemon but must not show up in the printed output.
  EXPECT_EQ(out.find("sk-from-stdin"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
