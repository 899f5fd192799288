// Bad input end to end: every command word refuses a flag it does not read, and bad values of numbers,
// runtimes, coverage and setting keys are refused with status 2 before anything is sent or stored.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "cli/commands/command_table.h"
#include "cli/commands/real_daemon.h"
#include "util/json.h"

namespace quorvane {
namespace {

class InputRefusals : public testing::RealDaemon {
 protected:
  void SetUp() override {
    RealDaemon::SetUp();
    env.set("PATH", "/usr/bin:/bin");
    for (const char* name : {"QUORVANE_CODEX", "QUORVANE_CLAUDE", "OPENAI_API_KEY"}) env.unset(name);
  }
  // Standard input is empty, so no command waits on the terminal.
  testing::CommandResult refused(const std::string& args) { return run(args + " </dev/null"); }
};

// The words each command needs before its flags are looked at; every other word is run alone.
const std::map<std::string, std::pair<std::string, std::string>> kFormWords = {
    // command word: {arguments, the form the message names}
    {"goal", {"goal add Tidy", "goal add"}},
    {"jobs", {"jobs submit Count", "jobs submit"}},
    {"job", {"job wait j_1", "job wait"}},
    {"tool", {"tool run t_1", "tool run"}},
    {"authority", {"authority grant", "authority grant"}},
    {"bench", {"bench core", "bench core"}},
};

TEST_F(InputRefusals, EveryCommandRefusesAFlagItDoesNotRead) {
  Json before = run_json("settings --json");
  std::vector<std::string> words = {""};
  for (std::string_view word : command_words()) words.emplace_back(word);
  for (const std::string& word : words) {
    auto form = kFormWords.find(word);
    std::string args = form != kFormWords.end() ? form->second.first : word;
    std::string shown = form != kFormWords.end() ? form->second.second : word;
    auto r = refused(args + " --bogus");
    EXPECT_EQ(r.status, 2) << "`" << args << "`: " << r.out << r.err;
    EXPECT_EQ(r.err, "quorvane: unknown flag --bogus for `quorvane" + (shown.empty() ? "" : " " + shown) + "`\n")
        << args;
    EXPECT_TRUE(r.out.empty()) << args << ": " << r.out;
  }
  // The global flags and --help are read by every command.
  auto status = run("economies --json --economy nothing");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(run_json("settings --json"), before) << "no refused command wrote anything";
}

TEST_F(InputRefusals, BadValuesAreRefusedAndNothingIsStored) {
  Json created = run_json(R"(call economy.create '{"outcome":"Count words","start":false}')");
  ASSERT_TRUE(created.contains("economy")) << created.dump();
  Json settings = run_json("settings --json");
  Json goals = run_json("goals --json");
  Json agents = run_json("agents --all --json");
  constexpr const char* kUnknownRuntime = "unknown runtime `bogus` (auto, codex, claude, script, heuristic)";
  struct Case {
    std::string args;
    std::string message;  // after "quorvane: "; a message ending in "(" is a beginning
  } cases[] = {
      {"goal add Tidy --reward abc", "--reward must be a number"},
      {"goal add Tidy --reward inf", "--reward must be a number"},
      {"goal add Tidy --reward=", "--reward must be a number"},
      {"spawn Scout Map it --endowment lots", "--endowment must be a number"},
      {"spawn Scout Map it --runtime bogus", kUnknownRuntime},
      {"authority grant spend --per-action 2O", "--per-action must be a number"},
      {"answer q_1 approve_once --total x", "--total must be a number"},
      {"runtime bogus", kUnknownRuntime},
      {"runtime bogus --model m", kUnknownRuntime},
      {"decision al", "unknown coverage `al` (none, selected, all)"},
      {"settings nosuchkey", "unknown setting `nosuchkey` ("},
      {"settings nosuchkey '{\"a\":1}'", "unknown setting `nosuchkey` ("},
      // The daemon checks the same names, for the page and for raw calls.
      {R"(call settings.set '{"key":"runtime","value":{"evaluator":{"adapter":"bogus"}}}')", kUnknownRuntime},
      {R"(call settings.set '{"key":"runtime","value":{"worker":{"adapter":5}}}')",
       "unknown runtime `5` (auto, codex, claude, script, heuristic)"},
      {R"(call settings.set '{"key":"decision_route","value":{"coverage":"al"}}')",
       "unknown coverage `al` (none, selected, all)"},
      {R"(call settings.set '{"key":"decision_route","value":{"reviewer":{"adapter":"bogus"}}}')", kUnknownRuntime},
  };
  for (const Case& c : cases) {
    auto r = refused(c.args);
    EXPECT_EQ(r.status, 2) << c.args << ": " << r.out << r.err;
    std::string expected = "quorvane: " + c.message;
    if (c.message.ends_with("(")) {
      EXPECT_TRUE(r.err.starts_with(expected)) << c.args << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, expected + "\n") << c.args;
    }
    EXPECT_TRUE(r.out.empty()) << c.args << ": " << r.out;
  }
  EXPECT_EQ(run_json("settings --json"), settings);
  EXPECT_EQ(run_json("goals --json"), goals);
  EXPECT_EQ(run_json("agents --all --json"), agents);

  // A shown key with no value still reads as null, and the names that are known are stored.
  EXPECT_EQ(run_json("settings spend_executor --json"), Json(nullptr));
  EXPECT_EQ(run_json("runtime heuristic --json")["evaluator"]["adapter"], "heuristic");
  EXPECT_EQ(run_json("decision all --json")["value"]["coverage"], "all");
  auto listed = refused("settings nosuchkey");
  EXPECT_NE(listed.err.find("decision_route"), std::string::npos) << listed.err;
}

TEST_F(InputRefusals, EveryCommandAnswersHelpWithItsOwnUsage) {
  std::string help = run("help").out;
  for (std::string_view word : command_words()) {
    std::string w(word);
    auto r = refused(w + " --help");
    EXPECT_EQ(r.status, 0) << w << ": " << r.err;
    if (w == "help" || w == "-h") {
      EXPECT_EQ(r.out, help);
      continue;
    }
    // Each line names the command or one of its aliases, and nothing else runs.
    std::string text = r.out;
    ASSERT_FALSE(text.empty()) << w;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos) << w << ": " << text;
      std::string line = text.substr(start, end - start);
      EXPECT_TRUE(line.starts_with("quorvane ") || line.starts_with("  ")) << w << ": " << line;
      start = end + 1;
    }
    EXPECT_NE(text.find(w == "-V" ? "quorvane version" : w), std::string::npos) << w << ": " << text;
  }
  EXPECT_FALSE(std::filesystem::exists(home.file("quorvane.db"))) << "help starts no daemon";
}

TEST(Help, NamesEveryCommand) {
  auto help = testing::run_command(testing::quorvane_bin() + " help");
  ASSERT_EQ(help.status, 0);
  for (std::string_view word : command_words()) {
    if (word == "-h" || word == "-V") continue;
    bool named = false;
    for (const char* before : {"quorvane ", "quorvane [", "|", "| "})
      for (char after : {' ', '|', '\n', ']'})
        named = named || help.out.find(std::string(before) + std::string(word) + after) != std::string::npos;
    EXPECT_TRUE(named) << "help does not name `" << word << "`";
  }
}

}  // namespace
}  // namespace quorvane
