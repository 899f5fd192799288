// The settings commands end to end: the real executable against the daemon it starts in a temporary
// data folder.

#include <gtest/gtest.h>

#include "api/methods/settings_handlers.h"
#include "cli/commands/real_daemon.h"
#include "store/settings.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

using SettingsEndToEnd = testing::RealDaemon;

// Each step writes through one command and reads the value back, mostly through `settings <key>`,
// so agreement shows that the value was stored and not just echoed by the command that set it.
TEST_F(SettingsEndToEnd, WrittenSettingsReadBack) {
  Json limits = run_json("limits --max-active 3 --token-budget none --json");
  EXPECT_EQ(limits["max_active"], 3) << limits.dump();
  // `none` on the command line becomes JSON null. Indexing a mutable Json adds a missing member as
  // null, so this line alone cannot tell null from absent; the whole-object comparison that
  // follows can, because `limits` would then hold a member the stored value lacks.
  EXPECT_EQ(limits["model_token_budget"], Json(nullptr)) << limits.dump();
  EXPECT_EQ(run_json("settings limits --json"), limits);
  EXPECT_EQ(run_json("limits --json"), run_json("settings limits --json"));
  EXPECT_EQ(run_json("settings spend_executor --json"), Json(nullptr)) << "a shown key with no value";

  auto access = run("access workspace");
  EXPECT_EQ(access.status, 0) << access.err;
  EXPECT_TRUE(access.out.starts_with("Access: workspace. ")) << access.out;
  EXPECT_EQ(run_json("settings access --json")["machine"], "workspace");

  Json runtime = run_json("runtime claude --model m --effort max --json");
  EXPECT_EQ(runtime["worker"]["claude_effort"], "max") << runtime.dump();
  EXPECT_EQ(runtime["harness"]["claude_model"], "m") << runtime.dump();

  // The tool list is split at each comma, spaces around a name are dropped and an empty piece is
  // kept: `a, b,,c` gives four entries, the third an empty string.
  Json route = run_json("decision selected --tools \"a, b,,c\" --timeout-ms 2500 --json");
  EXPECT_EQ(route["value"]["tools"], (Json{"a", "b", "", "c"})) << route.dump();
  EXPECT_EQ(run_json("settings decision_route --json")["timeout_ms"], 2500);

  // With `--key -` the key comes from standard input, so the command is a whole shell pipeline and
  // goes through run_command instead of run. Five bytes go in, `sk-9` and a newline, and the key
  // read back has no newline. The output must not repeat the key.
  auto key = testing::run_command("{ printf 'sk-9\\n' | " + bin + " decision all --provider plumtide_zun --key -; }");
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(read_regular_file(provider_key_path("plumtide_zun")).value_or(""), "sk-9");
  EXPECT_EQ(key.out.find("sk-9"), std::string::npos);
}

TEST_F(SettingsEndToEnd, RefusalsAndMethodsNotYetCarried) {
  // Status 2 marks arguments refused as written, status 3 a well-formed request for a question
  // that does not exist. The error text is compared whole, newline included, and standard output
  // must stay empty.
  struct Case {
    const char* args;
    int status;
    const char* err;
  } cases[] = {
      {"limits --max-active 2x", 2, "quorvane: max-active must be a number\n"},
      {"access all", 2, "quorvane: quorvane access workspace|full\n"},
      {"decision --timeout-ms 0", 2, "quorvane: timeout-ms must be a positive integer or none\n"},
      {"authority revoke", 2, "quorvane: authority id\n"},
      {"answer q1 yes", 3, "quorvane: question q1 does not exist\n"},
  };
  // Taken once before the first refusal and compared after the last command, so a write by any of
  // them, including the two in the second loop, shows up as a difference.
  Json before = run_json("settings --json");
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  // Only status 1 and the program's prefix are required here; the rest of the message is left
  // open, unlike the exact texts in the table above.
  for (const char* args : {"authority", "questions"}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("quorvane: ")) << args << ": " << r.err;
  }
  EXPECT_EQ(run_json("settings --json"), before) << "no refused command wrote anything";
}

// A value no turn could run with is refused, by the command line before it asks and by the daemon for any
// caller, and nothing is stored.
TEST_F(SettingsEndToEnd, LimitsAndEffortsNoTurnCouldRunWithAreRefused) {
  // The start of the message is shared, and each case appends the value it sent: `--max-active -3`
  // must yield this text followed by `, not -3`. Command line and daemon calls are held to the
  // same wording.
  const std::string max_active = "max_active must be a whole number of at least 1";
  const std::string budget = "model_token_budget must be a whole number of at least 0, or none";
  struct Case {
    std::string command;
    int status;
    std::string said;
  } cases[] = {
      {bin + " limits --max-active -3", 2, max_active + ", not -3"},
      {bin + " limits --max-active 0", 2, max_active + ", not 0"},
      {bin + " limits --token-budget -1", 2, budget + ", not -1"},
      {bin + " runtime codex --effort ludicrous", 2, "unknown effort `ludicrous` for codex (minimal, low, medium"},
      {bin + " runtime claude --effort minimal", 2, "unknown effort `minimal` for claude (low, medium, high"},
      // The chat says why and goes on.
      {"{ printf '/limits 0\\n' | " + bin + "; }", 0, max_active + ", not 0"},
      {bin + R"( call settings.set '{"key":"limits","value":{"max_active":2.5}}')", 2, max_active + ", not 2.5"},
      {bin + R"( call settings.set '{"key":"limits","value":{"model_token_budget":"9"}}')", 2, budget},
      {bin + R"( call settings.set '{"key":"runtime","value":{"worker":{"codex_effort":"ludicrous"}}}')", 2,
       "unknown effort `ludicrous` for codex"},
      {bin + R"( call settings.set '{"key":"runtime","value":{"harness":{"claude_effort":3}}}')", 2,
       "unknown effort `3` for claude"},
  };
  Json before = run_json("settings --json");
  for (const auto& c : cases) {
    // The cases are complete shell lines because one pipes text into the chat and others pass
    // quoted JSON to `call`, which reaches settings.set without the checks of the `limits` and
    // `runtime` commands.
    auto r = testing::run_command(c.command);
    EXPECT_EQ(r.status, c.status) << c.command << ": " << r.err;
    // Both streams are searched, so a case need not say which one carries the message. The
    // settings are compared again after each command, which lets a failure name the command that
    // wrote something.
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << c.command << ": " << r.out << r.err;
    EXPECT_EQ(run_json("settings --json"), before) << c.command;
  }

  // Only the members given are checked: a value stored before the checks does not hold back the others.
  {
    // Opening the database directly is the way to plant a value that both the command line and the
    // daemon would refuse. The enclosing block ends the life of this handle before the next
    // command runs.
    auto store = open_store(home.file("quorvane.db"));
    ASSERT_TRUE(store) << store.error().message;
    auto written = (*store)->write_transaction([](Conn& c) -> Result<void> {
      // Starts from the stored object, or an empty one if there is none, so only the budget
      // changes and the other limits survive the write.
      Json limits = get_setting(c, "limits").value_or(Json::object());
      limits["model_token_budget"] = -1;
      return set_setting(c, "limits", limits);
    });
    ASSERT_TRUE(written) << written.error().message;
  }
  // Only max_active is sent, so the planted -1 is neither checked nor replaced: afterwards the
  // limits hold 4 and -1 side by side. The last command then shows that a stored bad value can
  // still be cleared with `none`.
  auto raised = run("limits --max-active 4");
  ASSERT_EQ(raised.status, 0) << raised.err;
  Json limits = run_json("settings limits --json");
  EXPECT_EQ(limits["max_active"], 4) << limits.dump();
  EXPECT_EQ(limits["model_token_budget"], -1) << limits.dump();
  EXPECT_EQ(run_json("limits --token-budget none --json")["model_token_budget"], Json(nullptr));
}

}  // namespace
}  // namespace quorvane
