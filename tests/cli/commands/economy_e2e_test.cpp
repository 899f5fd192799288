// The economy and turn commands end to end: the real executable against the daemon it starts in a
// temporary data folder, with no model runtime installed or with a script harness.

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/commands/real_daemon.h"
#include "support/helpers.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {


// Searched for and counted as one exact piece of the printed output, so a change of wording on the
// daemon's side has to be made here too.
constexpr std::string_view kInstallText =
    "No model runtime is connected, so this turn could not run. Install the Codex CLI (`npm i -g @openai/codex`, "
    "then `codex login`) or Claude Code (`claude`), then send your message again. Nothing was lost.";

using namespace std::chrono_literals;
using testing::count_of;

// Gives each test a machine without a model runtime. Tests that need replies call start_greeter,
// which swaps in the script harness for one economy.
class EconomyEndToEnd : public testing::RealDaemon {
 protected:
  void SetUp() override {
    RealDaemon::SetUp();
    // A machine with neither the Codex CLI nor Claude Code.
    env.set("PATH", "/usr/bin:/bin");
    // Points into the temporary home, so a Codex folder of the person running the tests is not
    // picked up.
    env.set("CODEX_HOME", home.file("no-codex"));
    // Values from the developer's shell would otherwise be inherited by the processes the test
    // starts.
    for (const char* name : {"QUORVANE_CODEX", "QUORVANE_CLAUDE", "OPENAI_API_KEY"}) env.unset(name);
    // The first command runs after the environment is set, since a process gets its environment
    // when it starts. It also tells a build without the handlers, where the test is skipped, from
    // a real failure, where it stops.
    auto probe = run("economies");
    if (probe.err.find("is not available in this build yet") != std::string::npos)
      GTEST_SKIP() << "the economy and chat handlers are not in this build yet: " << probe.err;
    ASSERT_EQ(probe.status, 0) << probe.err;
  }
  // Creates the economy "Greeter" without starting it, gives its harness the script harness and selects it.
  void start_greeter(std::string& economy) {
    // With "start" false no harness turn begins before the script harness is in place. The id is
    // handed back through a reference because gtest's ASSERT macros need a function that returns
    // void.
    Json created = run_json(R"(call economy.create '{"outcome":"Greet me","name":"Greeter","start":false}')");
    economy = created["economy"].value("id", "");
    ASSERT_FALSE(economy.empty()) << created.dump();
    give_harness_the_script(economy);
    // A fatal failure inside a helper returns from that helper only, so it is checked here before
    // going on.
    if (HasFatalFailure()) return;
    EXPECT_EQ(run("use Greeter").out, "Selected " + economy + "\n");
  }
};

TEST_F(EconomyEndToEnd, NewWithoutARuntimeShowsHowToConnectOne) {
  auto created = run("new Build a snake game");
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(created.out.starts_with("Created economy eco_")) << created.out;
  EXPECT_NE(created.out.find(" and handed your outcome to the harness.\n"), std::string::npos);
  // Exactly once, because the same text can reach the follower as a conversation message and as
  // the result of turn.wait.
  EXPECT_EQ(count_of(created.out, kInstallText), 1u) << created.out;
  EXPECT_TRUE(created.err.empty()) << created.err;
  // The way on is `ask` in the economy that now exists, never a second `new`.
  EXPECT_TRUE(created.out.ends_with("run `quorvane ask \"…\"` or type in the chat (`quorvane`) to go on; "
                                    "`quorvane new` again would start a second economy.\n"))
      << created.out;

  // Neither status call names an economy, so both read the selected one; finding its id in the
  // output of new shows that new selected what it created.
  Json overview = run_json("status --json");
  std::string economy = overview["economy"]["id"];
  EXPECT_NE(created.out.find(economy), std::string::npos) << "the new economy is selected";
  auto status = run("status");
  // The name is the outcome's first words: the outcome is shown alone.
  EXPECT_EQ(overview["economy"]["name"], "Build a snake game");
  EXPECT_TRUE(status.out.starts_with("Build a snake game  " + economy + "  [active]\n\nGoals\n")) << status.out;
  EXPECT_NE(status.out.find("\nCapacity "), std::string::npos);

  EXPECT_NE(run("economies").out.find("  " + economy), std::string::npos);
  // The missing runtime fails the turn itself, while the command that followed it still exits with
  // 0.
  EXPECT_NE(run("turns").out.find("failed"), std::string::npos);

  Json page = run_json("call chat.page '{}'");
  bool kept = false;
  // Looks through the whole page, since the message that reports the failure is kept in the same
  // conversation.
  for (const Json& m : page["messages"]) kept |= m["role"] == "user" && m["body"] == "Build a snake game";
  EXPECT_TRUE(kept) << "the outcome stays in the conversation: " << page.dump();
}

// The steps build on each other: the rename and the final stop are what the status check near the
// end reads back.
TEST_F(EconomyEndToEnd, ScriptHarnessRepliesAndTheEconomyIsSteered) {
  std::string economy;
  // Ends this test if the helper failed; without it the commands below would run with an empty id.
  ASSERT_NO_FATAL_FAILURE(start_greeter(economy));

  auto asked = run("ask Hello there");
  ASSERT_EQ(asked.status, 0) << asked.err;
  // Progress lines may come before the reply, so only the end is compared; the count below then
  // rules out a second copy.
  EXPECT_TRUE(asked.out.ends_with("\nHello from the script harness.\n")) << asked.out;
  EXPECT_EQ(count_of(asked.out, "Hello from the script harness."), 1u) << asked.out;

  Json waited = run_json("ask Again --json");
  EXPECT_EQ(waited["status"], "completed") << waited.dump();
  EXPECT_EQ(waited["reply"], "Hello from the script harness.");

  auto sent = run("ask Later --no-wait");
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(sent.out.starts_with("Sent (turn turn_")) << sent.out;
  // Cuts the id out of "Sent (turn <id>).\n": 11 characters stand before it and 3 after it. For
  // "Sent (turn turn_ab).\n", 21 characters long, 21 - 11 - 3 leaves the 7 of "turn_ab".
  std::string turn = sent.out.substr(11, sent.out.size() - 11 - 3);
  auto cancelled = run("cancel " + turn);
  // A build without turn.cancel skips these two checks and goes on with the rest.
  if (cancelled.err.find("`turn.cancel` is not available in this build yet") == std::string::npos) {
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;
    // Both answers are right, as the script harness may finish the turn before the cancel arrives.
    EXPECT_TRUE(cancelled.out == "cancelled: true\n" || cancelled.out == "cancelled: false\n") << cancelled.out;
  }

  EXPECT_EQ(run("rename Friendly greeter").out, "Renamed.\n");
  EXPECT_NE(run("economies").out.find("Friendly greeter"), std::string::npos);
  EXPECT_EQ(run("pause").out,
            "paused Worker execution and automatic follow-ups are paused. The harness can still answer your "
            "messages. Running turns finish; use stop to cancel them.\n");
  EXPECT_EQ(run("resume " + economy).out, "active Worker scheduling resumed.\n");
  EXPECT_EQ(run("stop").out, "paused \n");

  // Creating through call does not move the selection: the plain status below still shows the
  // first economy.
  run_json(R"(call economy.create '{"outcome":"Other work","name":"Other","start":false}')");
  EXPECT_EQ(run("share Other").out, "Sharing between workspaces is controlled only by you; agents cannot change it.\n");
  EXPECT_EQ(run("unshare Other --economy " + economy).out,
            "Sharing between workspaces is controlled only by you; agents cannot change it.\n");

  auto turns = run("turns --economy " + economy);
  EXPECT_NE(turns.out.find("completed"), std::string::npos) << turns.out;
  // "Paused" is left by stop, which came after resume. The outcome has its own line here because
  // it differs from the name, unlike in the test without a runtime.
  EXPECT_NE(run("status").out.find("Friendly greeter  " + economy + "  [paused]\nGreet me\n"), std::string::npos);

  auto unknown = run("use no-such-economy");
  EXPECT_EQ(unknown.status, 3) << unknown.err;
  EXPECT_EQ(run("cancel").err, "quorvane: name the turn to cancel: quorvane cancel <turn_id> (quorvane turns lists them)\n");
}

// A turn held back by a reached token budget says so while it waits, to a reader on a pipe too, with what
// lifts it; lifting the budget lets it run.
TEST_F(EconomyEndToEnd, AReachedBudgetIsSaidWhileTheTurnWaits) {
  std::string economy;
  ASSERT_NO_FATAL_FAILURE(start_greeter(economy));
  // A budget of 0 counts as reached before any token is used, which holds the turn back without
  // running a model.
  ASSERT_EQ(run(R"(call settings.set '{"key":"limits","value":{"model_token_budget":0}}')").status, 0);

  const std::string printed = home.file("ask.out");
  // The ask runs in the background with all its streams redirected, so the shell returns at once.
  // The status checked next is that of the launch, not of the ask.
  auto started = testing::run_command("{ " + bin + " ask Hello there >'" + printed + "' 2>&1 </dev/null & }");
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string reason = "waiting: model token budget reached (0 of 0)";
  // The file may not exist yet or be half written, so a failed read counts as empty and is tried
  // again for up to 60 seconds.
  ASSERT_TRUE(testing::wait_until(
      [&] { return read_regular_file(printed).value_or("").find(reason) != std::string::npos; }, 60s))
      << read_regular_file(printed).value_or("");
  EXPECT_NE(read_regular_file(printed).value_or("").find("quorvane limits --token-budget none"), std::string::npos)
      << read_regular_file(printed).value_or("");

  Json turns = run_json(R"(call turn.list '{"limit":5}')");
  std::string turn;
  // The waiting turn is the queued one; its id is needed because the ask has not printed it.
  for (const Json& t : turns)
    if (t["status"] == "queued") turn = t["id"];
  ASSERT_FALSE(turn.empty()) << turns.dump();
  // A timeout of 0 asks for the present state without waiting. Only the start of the reason is
  // compared, since the stored text may go on after it.
  Json waited = run_json("call turn.wait '{\"turn\":\"" + turn + "\",\"timeout_s\":0}'");
  EXPECT_TRUE(waited["wait_reason"].is_string() &&
              waited["wait_reason"].get<std::string>().starts_with("model token budget reached (0 of 0)"))
      << waited.dump();

  // Null removes the limit, and the ask started above, still following, must then print the reply
  // by itself.
  ASSERT_EQ(run(R"(call settings.set '{"key":"limits","value":{"model_token_budget":null}}')").status, 0);
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return read_regular_file(printed).value_or("").find("Hello from the script harness.") != std::string::npos;
      },
      60s))
      << read_regular_file(printed).value_or("");
  // The follower polls many times during the wait, yet an unchanged reason may not be printed
  // again.
  EXPECT_EQ(count_of(read_regular_file(printed).value_or(""), reason), 1u) << "said once, when it changed";
}

}  // namespace
}  // namespace quorvane
