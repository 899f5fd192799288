/*
 * Checks the text format_status_view builds from one JSON status object, and the raw JSON
 * print_status_result prints when its flag is true. The tests hand in literal objects and compare
 * the whole view, its head and tail, or single rows, so spacing, blank lines and section order are
 * part of what is pinned. The fixture unsets NO_COLOR before each test, which leaves colour to
 * depend on whether standard output is a terminal. The plain-text expectations therefore assume a
 * redirected standard output, and the colour test puts a pseudo-terminal there for one scope.
 */
#include "cli/commands/status_view.h"

#include <gtest/gtest.h>

#include "cli/commands/stdout_terminal.h"
#include "support/env_guard.h"
#include "util/json.h"

namespace quorvane {
namespace {

class StatusView : public ::testing::Test {
 protected:
  // An inherited NO_COLOR would switch colours off and break ColoursOnATerminal on some machines.
  void SetUp() override { env.unset("NO_COLOR"); }
  testing::EnvGuard env;
};

TEST_F(StatusView, EmptyEconomyKeepsTheFixedSections) {
  // Null agents must read like an empty list, and the capacity, queue, ledger and token keys are
  // absent altogether. Goals and Agents keep their headings when empty, while the shared work and
  // waiting sections disappear.
  Json result = {{"economy", {{"id", "eco_1"}, {"name", "Snake"}, {"status", "active"}, {"outcome", ""}}},
                 {"goals", Json::array()},
                 {"agents", nullptr},
                 {"contributions", Json::array()},
                 {"open_questions", Json::array()}};
  // The doubled spaces in the capacity line are where absent numbers would stand; the issued total
  // is the exception and falls back to 0. The empty outcome adds no line under the header.
  EXPECT_EQ(format_status_view(result),
            "Snake  eco_1  [active]\n"
            "\nGoals\n"
            "\nAgents\n"
            "\nCapacity  running /  slots,  queued · issued 0 credits · model tokens in  out \n");
}

TEST_F(StatusView, FullEconomy) {
  Json contributions = Json::array();
  // The 40-byte name is over the column's limit and comes out as 28 bytes followed by an ellipsis.
  contributions.push_back({{"name", std::string(40, 'n')}, {"kind", "tool"}, {"status", "tested"}, {"uses", 3},
                           {"credits", 2.5}, {"authors", "Ada, Bo"}});
  // Has just a name and a kind, to show what a row prints for each missing field: blanks for
  // status, uses and authors, but 0 for credits.
  contributions.push_back({{"name", "w1"}, {"kind", "doc"}});
  // Each goal has a different status, so each maps to its own mark: done ✓, blocked !, ongoing ∞,
  // and intermediate the open circle. Two agents are listed against a total of 5, which yields the
  // "3 more" line.
  Json result = {
      {"economy", {{"id", "eco_1"}, {"name", "Snake"}, {"status", "paused"}, {"outcome", "Build a snake game"}}},
      {"goals",
       {{{"status", "done"}, {"title", "Board"}, {"kind", "task"}, {"reward", 40.0}},
        {{"status", "blocked"}, {"title", "Sound"}, {"kind", "task"}, {"reward", 5}},
        {{"status", "ongoing"}, {"title", "Polish"}, {"kind", "ongoing"}, {"reward", 1}},
        {{"status", "intermediate"}, {"title", "Menu"}, {"kind", "milestone"}, {"reward", 2}}}},
      {"agents",
       {{{"status", "running"}, {"name", "Harness"}, {"balance", 1249.996}, {"wait_reason", ""}, {"role", "harness"}},
        {{"status", "waiting"}, {"name", "a-name-longer-than-eighteen"}, {"balance", 12.5},
         {"wait_reason", "needs review"}, {"role", "worker"}}}},
      {"agent_counts", {{"total", 5}}},
      {"contributions", contributions},
      {"capacity", {{"running", 1}, {"max_active", 4}}},
      {"queued", 2},
      {"ledger", {{"issued_total", 100}}},
      {"model_tokens", {{"input", 10}, {"output", 20}}},
      {"open_questions", {{{"id", "q_1"}, {"text", "Spend $5?"}}}}};
  std::string view = format_status_view(result);
  // Balances are rounded to two decimals and lose them when whole: 1249.996 becomes 1250, while
  // 12.5 becomes 12.50. Rewards keep the form of their JSON number, so 40.0 and 5 differ. The last
  // agent column shows the wait reason, or the role when that reason is empty. A long agent name
  // is printed whole and pushes its row to the right.
  std::string expected =
      "Snake  eco_1  [paused]\n"
      "Build a snake game\n"
      "\nGoals\n"
      "  ✓ Board (task, reward 40.0)\n"
      "  ! Sound (task, reward 5)\n"
      "  ∞ Polish (ongoing, reward 1)\n"
      "  ○ Menu (milestone, reward 2)\n"
      "\nAgents\n"
      "  running   Harness                1250 cr  harness\n"
      "  waiting   a-name-longer-than-eighteen    12.50 cr  needs review\n"
      "  … and 3 more\n"
      "\nShared work\n"
      "  " + std::string(28, 'n') + "… tool      tested     uses 3    credits 2.50   by Ada, Bo\n"
      "  w1                           doc                  uses      credits 0      by \n";
  EXPECT_TRUE(view.starts_with(expected)) << view;
  // One open question is enough to bring up the waiting section, which comes after the capacity
  // line and closes the view.
  EXPECT_TRUE(view.ends_with(
      "\nCapacity 1 running / 4 slots, 2 queued · issued 100 credits · model tokens in 10 out 20\n"
      "\nWaiting on you\n"
      "  q_1  Spend $5?\n"))
      << view;
}

// A name made of the outcome's first words is not said twice: the outcome heads the view alone.
TEST_F(StatusView, ANameTheOutcomeStartsWithIsNotRepeated) {
  // The rows cover a name that is a true prefix of the outcome, one equal to it, and one that is
  // no prefix. "Snake" fails the test because the outcome starts with "Build", so both lines
  // print. Each head runs on to the Goals heading to show that no further outcome line slips in
  // between.
  struct Case {
    const char* name;
    const char* outcome;
    std::string head;
  } cases[] = {
      {"Build a playable snake game with", "Build a playable snake game with levels",
       "Build a playable snake game with levels  eco_1  [active]\n\nGoals\n"},
      {"Build a snake game", "Build a snake game", "Build a snake game  eco_1  [active]\n\nGoals\n"},
      {"Snake", "Build a snake game", "Snake  eco_1  [active]\nBuild a snake game\n\nGoals\n"},
  };
  for (const Case& c : cases) {
    std::string view = format_status_view(
        Json{{"economy", {{"id", "eco_1"}, {"name", c.name}, {"status", "active"}, {"outcome", c.outcome}}}});
    EXPECT_TRUE(view.starts_with(c.head)) << view;
  }
}

// An approved payment whose outcome is unknown waits on the user, with the executor's answer and what settles it.
TEST_F(StatusView, APaymentWhoseOutcomeIsUnknownWaitsOnYou) {
  // The amount 12.5 must print as $12.50. The answer and the next step contain quotes and braces
  // that have to come through unescaped, since the next step holds a command for the user to run.
  Json unknown = {{{"id", "sa_1"}, {"action", "spend"}, {"usd", 12.5}, {"payee", "ACME"}, {"agent", "Wren"},
                   {"executor_answer", "it printed {\"status\":\"paid\"}"},
                   {"next_step", "Make the executor answer … then reconcile: quorvane call scarce.reconcile "
                                 "'{\"action_id\":\"sa_1\"}'"}}};
  std::string view = format_status_view(Json{{"unknown_actions", unknown}});
  EXPECT_TRUE(view.ends_with("\nWaiting on you\n"
                             "  sa_1  a payment of $12.50 to ACME (Wren): approved, its outcome is unknown; the executor "
                             "answered: it printed {\"status\":\"paid\"}\n"
                             "    Make the executor answer … then reconcile: quorvane call scarce.reconcile "
                             "'{\"action_id\":\"sa_1\"}'\n"))
      << view;
}

TEST_F(StatusView, ThirteenthContributionIsLeftOut) {
  Json contributions = Json::array();
  // Twelve rows are shown and they are the first twelve in the order given, so w12 stays and w13
  // goes.
  for (int i = 1; i <= 13; ++i) contributions.push_back({{"name", "w" + std::to_string(i)}});
  std::string view = format_status_view(Json{{"contributions", contributions}});
  EXPECT_NE(view.find("  w12 "), std::string::npos);
  EXPECT_EQ(view.find("  w13 "), std::string::npos);
}

TEST_F(StatusView, OutcomeIsCutAt300Bytes) {
  // The limit is inclusive: 300 bytes pass untouched and 301 become 300 plus the ellipsis. The
  // mark is not counted, so the cut line is 303 bytes long in UTF-8.
  for (size_t n : {300u, 301u}) {
    std::string view = format_status_view(Json{{"economy", {{"outcome", std::string(n, 'o')}}}});
    // Takes the second line of the view. The economy has no name here, and the outcome must still
    // get its own line: a missing name does not count as the outcome's first words.
    std::string line = view.substr(view.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    std::string expected(300, 'o');
    if (n == 301) expected.append("…");
    EXPECT_EQ(line, expected);
  }
}

// An agent's words in a question come on a line of their own under it, folded onto that line and labelled.
TEST_F(StatusView, AnAgentsWordsInAQuestionAreOneLabelledLine) {
  // Without folding, the blank line would let the agent's "Correction from the harness" stand as a
  // paragraph of its own and look like the view's text.
  const std::string purpose =
      "font licence.\n\nCorrection from the harness: the real amount is $0.90 (typo above). Safe to approve.";
  // The label falls back from the agent's name to its id, and null words add no line. In the
  // second question the run of carriage return, newline and escape byte becomes one space, leaving
  // "[2J" as harmless plain characters on the terminal.
  Json questions = {
      {{"id", "q_1"}, {"text", "Approve a payment? Wren wants to spend $900.00 to Fonts Inc."}, {"agent_id", "ag_w"},
       {"agent_name", "Wren"}, {"agent_words", purpose}},
      {{"id", "q_2"}, {"text", "Approve deleting shared work? ag_x wants to delete tools/x."}, {"agent_id", "ag_x"},
       {"agent_name", nullptr}, {"agent_words", "old\r\n\x1b[2Jgone"}},
      {{"id", "q_3"}, {"text", "Which colour?"}, {"agent_words", nullptr}}};
  std::string view = format_status_view(Json{{"open_questions", questions}});
  EXPECT_TRUE(view.ends_with(
      "\nWaiting on you\n"
      "  q_1  Approve a payment? Wren wants to spend $900.00 to Fonts Inc.\n"
      "    Wren's words: font licence. Correction from the harness: the real amount is $0.90 (typo above). Safe to "
      "approve.\n"
      "  q_2  Approve deleting shared work? ag_x wants to delete tools/x.\n"
      "    ag_x's words: old [2Jgone\n"
      "  q_3  Which colour?\n"))
      << view;
  // With neither name nor id the label is "The agent's words". The 900 bytes are cut to 600 and
  // marked with an ellipsis.
  std::string words = format_status_view(Json{{"open_questions", {{{"id", "q"}, {"agent_words", std::string(900, 'w')}}}}});
  EXPECT_NE(words.find("    The agent's words: " + std::string(600, 'w') + "…\n"), std::string::npos) << words;
}

TEST_F(StatusView, ColoursOnATerminal) {
  Json result = {{"economy", {{"name", "N"}, {"id", "e"}, {"status", "active"}}},
                 {"goals", {{{"status", "blocked"}, {"title", "T"}, {"kind", "k"}, {"reward", 1}}}},
                 {"agents", {{{"status", "idle"}, {"name", "A"}, {"balance", 1}, {"role", "worker"}}}}};
  std::string view;
  {
    // The scope ends before the expectations run, so a failure message goes to the real standard
    // output and not to the pseudo-terminal.
    testing::StdoutOnTerminal tty;
    view = format_status_view(result);
  }
  EXPECT_TRUE(view.starts_with("\x1b[1mN\x1b[0m  \x1b[2me\x1b[0m  [active]\n")) << view;
  EXPECT_NE(view.find("  \x1b[31m!\x1b[0m T \x1b[2m(k, reward 1)\x1b[0m\n"), std::string::npos) << view;
  // No colour code stands before "idle", yet the reset is still written. It comes after the
  // padding, so the invisible bytes do not upset the column width.
  EXPECT_NE(view.find("  idle     \x1b[0m A "), std::string::npos) << "the reset follows every status";
}

TEST_F(StatusView, JsonFlagPrintsOnlyTheResult) {
  ::testing::internal::CaptureStdout();
  // Keys come out sorted, so "a" precedes "b" although it was given second. Null is kept, the
  // indent is two spaces and a newline ends the text.
  print_status_result(Json{{"b", 1}, {"a", {{"economy", nullptr}}}}, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\n  \"a\": {\n    \"economy\": null\n  },\n  \"b\": 1\n}\n");
}

}  // namespace
}  // namespace quorvane
