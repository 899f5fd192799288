/*
 * Tests command-line reading at two levels. split_args and its helpers are called directly to pin
 * how arguments divide into words and flags; then the built executable is run for the words it
 * answers by itself and for one unknown word, checking exit status and which stream is written.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "cli/args.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

TEST(SplitArgs, WordsAndFlags) {
  // A flag takes the next argument as its value unless that starts with two dashes or there is
  // none; then the value is "true". So `--no-wait hello` removes "hello" from the words. With `=`
  // the split is at the first one, a repeated flag keeps the last value, and a bare `--` is a flag
  // with an empty name. Single-dash arguments are plain words.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> words;
    CliFlags flags;
  } cases[] = {
      {{"--json", "status"}, {}, {{"json", "status"}}},
      {{"status", "--json"}, {"status"}, {{"json", "true"}}},
      {{"ask", "--no-wait", "hello"}, {"ask"}, {{"no-wait", "hello"}}},
      {{"ask", "hello", "--no-wait"}, {"ask", "hello"}, {{"no-wait", "true"}}},
      {{"goal", "add", "--reward", "5", "Write", "tests"}, {"goal", "add", "Write", "tests"}, {{"reward", "5"}}},
      {{"goal", "add", "Write", "tests", "--reward=5"}, {"goal", "add", "Write", "tests"}, {{"reward", "5"}}},
      {{"--name=a=b"}, {}, {{"name", "a=b"}}},
      {{"--x", "1", "--x", "2"}, {}, {{"x", "2"}}},
      {{"--", "foo"}, {}, {{"", "foo"}}},
      {{"-h", "-", ""}, {"-h", "-", ""}, {}},
      {{"--a", "--b"}, {}, {{"a", "true"}, {"b", "true"}}},
      {{"--a", ""}, {}, {{"a", ""}}},
  };
  for (const auto& c : cases) {
    auto parsed = split_args(c.args);
    EXPECT_EQ(parsed.words, c.words);
    EXPECT_EQ(parsed.flags, c.flags);
  }
  auto p = split_args({"talk", "bob", "hi", "there"});
  // Positions count from 1, so 3 starts at "hi"; a position past the end gives an empty string.
  EXPECT_EQ(words_from(p, 3), "hi there");
  EXPECT_EQ(words_from(p, 9), "");
  EXPECT_EQ(word(p, 1), "talk");
}

// The real executable: local words answer without a daemon; failures map to exit statuses.
TEST(Executable, LocalWordsAndFailures) {
  testing::TempHome home;
  std::string bin = testing::quorvane_bin();

  auto version = testing::run_command(bin + " version");
  EXPECT_EQ(version.status, 0);
  // The version is written out here and in the next check, so both change with a release.
  EXPECT_EQ(version.out, "quorvane 1.0.4\n");
  EXPECT_EQ(testing::run_command(bin + " -V").out, "quorvane 1.0.4\n");

  auto help = testing::run_command(bin + " help");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Quorvane — an agent harness that runs a swarm as an economy.\n\nUsage:\n"));
  // Counts the lines of the usage text; adding or removing one means changing this number.
  EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 51);
  EXPECT_TRUE(help.out.ends_with("\n")) ;
  EXPECT_EQ(testing::run_command(bin + " -h").out, help.out);

  // A missing and an unknown bench name both print the same four-line usage and count as success.
  for (const char* args : {" bench", " bench nonsense"}) {
    auto bench = testing::run_command(bin + args);
    EXPECT_EQ(bench.status, 0);
    EXPECT_TRUE(bench.out.starts_with("quorvane bench core [--agents 2000]"));
    EXPECT_EQ(std::count(bench.out.begin(), bench.out.end(), '\n'), 4);
  }

  // With no daemon in this build the connection fails first: status 1, one line, no blank line before it.
  auto unknown = testing::run_command(bin + " frobnicate");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.err.starts_with("quorvane: ")) << unknown.err;
  EXPECT_EQ(std::count(unknown.err.begin(), unknown.err.end(), '\n'), 1);
  EXPECT_TRUE(unknown.out.empty());
}

}  // namespace
}  // namespace quorvane
