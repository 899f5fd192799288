// One economy with board threads, memory, tool activity, a reviewed turn, open authority questions and an
// imported history, read and answered through the shell's commands and the host application's MCP tools.

#include <fstream>

#include <gtest/gtest.h>

#include "cli/commands/real_daemon.h"
#include "support/doors_economy.h"
#include "support/env_guard.h"
#include "support/host_session.h"
#include "support/temp_home.h"
#include "support/tmux_chat.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::CommandResult;

// Runs one prepared economy through three ways in: one-shot shell commands, MCP tools called as
// the host application, and the chat inside tmux. Each test calls the base class's build() first,
// which leaves the economy's id and its open questions in members that the helpers here use. The
// tests then answer the questions one by one, so later expectations depend on which ids earlier
// steps have closed. After an answer, open_ids() checks what is still open instead of relying on
// the reply alone.
class DoorsEndToEnd : public testing::DoorsEconomyTest {
 protected:
  CommandResult shell(const std::string& args) {
    return testing::run_command(testing::quorvane_bin() + " " + args + " --economy " + economy);
  }
  Json shell_json(const std::string& args) { return testing::printed_json(shell(args), args); }
  // The rows are fetched anew on each call and kept in the order they come. Callers compare the
  // whole vector, so a wrong order fails just as a missing or extra id does.
  std::vector<std::string> open_ids() {
    std::vector<std::string> ids;
    for (const Json& q : open_question_rows()) ids.push_back(q["id"]);
    return ids;
  }
};

TEST_F(DoorsEndToEnd, TheShellAndTheHostReadTheEconomyAndAnswerItsQuestions) {
  build(3);
  // A fatal assertion inside build() returns from build() alone, so the test has to look for the
  // failure itself before it uses a half-made economy.
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(open_ids(), questions);

  // The shell lists every open question whole, so each id can be answered as printed.
  CommandResult listed = shell("questions");
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (const std::string& id : questions) EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("authority"), std::string::npos) << listed.out;

  Json answered = shell_json("answer " + questions[0] + " approve_once");
  EXPECT_EQ(answered.value("state", ""), "succeeded") << answered;
  EXPECT_EQ(open_ids(), (std::vector<std::string>{questions[1], questions[2]}));
  // The answer's reply does not show that the payment has run, so the log is polled for up to 60
  // seconds. A log that does not exist yet makes getline fail and counts as not ready. Only the
  // first line is examined, so "survey 1" has to be the executor's first input.
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::ifstream in(home->file("executor/stdin.log"));
        std::string line;
        return static_cast<bool>(std::getline(in, line)) && line.find("\"survey 1\"") != std::string::npos;
      },
      60000))
      << "the approved payment ran once";

  // A standing authority granted and revoked from the shell.
  CommandResult granted = shell("authority grant spend 'bird surveys' --per-action 20 --total 100");
  ASSERT_EQ(granted.status, 0) << granted.err;
  ASSERT_TRUE(granted.out.starts_with("Granted ")) << granted.out;
  // "Granted " is 8 characters long, so the id starts at offset 8 and ends before the newline.
  // With the newline at offset 20, the length is 20 - 8 = 12.
  const std::string authority = granted.out.substr(8, granted.out.find('\n') - 8);
  CommandResult held = shell("authority");
  EXPECT_NE(held.out.find(authority), std::string::npos) << held.out;
  CommandResult revoked = shell("authority revoke " + authority);
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked.\n");
  // The revocation is confirmed through the owner's own call as well as the shell's reply. A
  // revoked authority is still listed, with revoked set to 1, so it is found by its id.
  Json authorities = owner_caller->result("authorities.list", {{"economy", economy}});
  Json standing;
  for (const Json& a : authorities["authorities"])
    if (a["id"] == authority) standing = a;
  EXPECT_EQ(standing.value("revoked", 0), 1) << authorities;

  // The decision route with what it measured: the scout's balance call went through it.
  Json decision = shell_json("decision --json");
  EXPECT_EQ(decision["route"]["provider"], "command") << decision;
  // The count is exact: a step added above that causes another decision call would change both
  // this and by_route.
  EXPECT_EQ(decision["measured"]["count"], 1) << decision;
  EXPECT_TRUE(decision["measured"]["total_ms"]["p50"].is_number()) << decision;
  EXPECT_EQ(decision["measured"]["by_route"], (Json{{"fast", 1}})) << decision;
  EXPECT_EQ(decision["measured"]["denied"], 0) << decision;

  // The host application searches memory, lists the reader's activity and answers a question.
  auto host = testing::host_session(home->file("host.jsonl"),
                                    {{"quorvane_memory_search", {{"economy", economy}, {"query", "wrens"}}},
                                     {"quorvane_activity_list", {{"economy", economy}, {"agent", reader}, {"limit", 10}}},
                                     {"quorvane_answer",
                                      {{"question_id", questions[1]},
                                       {"answer", "grant_standing"},
                                       {"per_action_usd", 15},
                                       {"total_usd", 60}}}});
  // Results are read by position, in the order of the calls above: 0 is the memory search, 1 the
  // activity list and 2 the answer. The size check guards those indexes.
  ASSERT_EQ(host.size(), 3u);
  ASSERT_TRUE(host[0]["memories"].is_array()) << host[0];
  ASSERT_FALSE(host[0]["memories"].empty()) << host[0];
  EXPECT_EQ(host[0]["memories"][0]["title"], kMemoryTitle) << host[0];
  std::vector<std::string> tools;
  for (const Json& a : host[1]["activity"]) {
    EXPECT_EQ(a["agent_id"], reader) << a;
    tools.push_back(a["tool"]);
  }
  // The activity may hold other tools in any order, so the test only looks for these two names
  // among the reader's rows.
  EXPECT_NE(std::find(tools.begin(), tools.end(), "quorvane_memory_search"), tools.end()) << host[1];
  EXPECT_NE(std::find(tools.begin(), tools.end(), "quorvane_spend"), tools.end()) << host[1];
  EXPECT_EQ(host[2].value("state", ""), "succeeded") << host[2];
  EXPECT_EQ(open_ids(), (std::vector<std::string>{questions[2]}));
  // The filter drops the authority revoked above and single-use ones, which leaves the standing
  // grant made by the host's answer. Its 13.5 already spent fits both the 15 per action and the 60
  // in total.
  auto granted_by_host = rows("SELECT per_action_usd, total_usd, spent_usd FROM authorities WHERE once=0 AND revoked=0");
  ASSERT_EQ(granted_by_host.size(), 1u) << Json(granted_by_host);
  EXPECT_EQ(granted_by_host[0], (Json{{"per_action_usd", 15.0}, {"spent_usd", 13.5}, {"total_usd", 60.0}}));

  // The shell's readers of the same economy.
  CommandResult board = shell("board");
  EXPECT_NE(board.out.find(kThreadTitle), std::string::npos) << board.out << board.err;
  CommandResult thread_text = shell("thread " + thread);
  EXPECT_NE(thread_text.out.find("Wrens, by the scout's finding."), std::string::npos) << thread_text.out;
  CommandResult memory_text = shell("memory wrens");
  EXPECT_NE(memory_text.out.find(kMemoryTitle), std::string::npos) << memory_text.out;
  CommandResult activity = shell("activity Reader");
  EXPECT_NE(activity.out.find("quorvane_memory_search"), std::string::npos) << activity.out << activity.err;
  CommandResult reviews = shell("reviews");
  EXPECT_TRUE(reviews.out.starts_with("Reviews: 3 done")) << reviews.out;
  Json history = shell_json("legacy-history messages --offset 100");
  EXPECT_EQ(history["total"], kLegacyMessages) << history;
  // The total counts every message, while the rows are only those after the first 100. This needs
  // kLegacyMessages to be at least 100, or the cast would turn a negative difference into a huge
  // size.
  EXPECT_EQ(history["rows"].size(), static_cast<size_t>(kLegacyMessages - 100)) << history;
}

TEST_F(DoorsEndToEnd, TheChatListsTheBoardMemoryActivityAndQuestionsAndAnswersOne) {
  if (!find_executable("tmux")) GTEST_SKIP() << "tmux is not installed; scripts/setup installs it";
  build(2);
  ASSERT_FALSE(HasFailure());
  testing::EnvGuard env;
  // The environment is prepared before the chat starts so that it is inherited. The prompt
  // character is not ASCII and needs a UTF-8 locale, and tmux objects to nesting when TMUX is set.
  env.set("LANG", "C.UTF-8");
  env.unset("TMUX");
  testing::TmuxChat chat(home->path());
  ASSERT_TRUE(chat.start());
  // A bare prompt on the last line shows that the chat is ready; keys sent earlier could be lost
  // or mixed into its opening output.
  ASSERT_TRUE(chat.wait_screen([](const std::string& s) { return testing::screen_last_line(s) == "›"; })) << chat.screen();

  // The commands after this one name no economy, so they depend on this choice.
  chat.enter("/use " + economy, "Using " + economy);
  chat.enter("/board", kThreadTitle);
  chat.enter("/memory wrens", kMemoryTitle);
  chat.enter("/activity", "quorvane_memory_search");
  chat.enter("/questions", questions[1]);
  EXPECT_TRUE(chat.wait_prompt_after("/questions", questions[0])) << chat.screen();
  chat.enter("/answer " + questions[0] + " deny", "\"rejected\"");
  EXPECT_EQ(open_ids(), (std::vector<std::string>{questions[1]}));
  chat.enter("/questions", questions[1]);
  const std::string screen = chat.screen();
  // Earlier output can still be on the screen, including the first listing and the answer command,
  // and both contain this id. Searching from the last "/questions" prompt limits the check to the
  // newest listing.
  EXPECT_EQ(screen.find(questions[0], screen.rfind("› /questions")), std::string::npos) << screen;
}

}  // namespace
}  // namespace quorvane
