/*
 * Checks how the client turns values into terminal text: colours, local times, member texts,
 * credit amounts, list rows, escaped control characters, raw JSON and lines cut to a width.
 * Colours and list headings depend on process state, namely whether standard output is a terminal
 * and what NO_COLOR holds, and local times depend on TZ, so those tests set the state before they
 * call. The remaining tests are mostly tables of inputs with the exact expected text, padding
 * included.
 */
#include "cli/client/output.h"

#include <gtest/gtest.h>

#include "cli/client/fake_daemon.h"
#include "cli/commands/stdout_terminal.h"
#include "util/json.h"

namespace quorvane {
namespace {

TEST(Output, ColoursOnlyOnATerminalWithoutNoColor) {
  testing::EnvGuard env;
  std::string listed;
  env.unset("NO_COLOR");
  EXPECT_EQ(ansi_style(style::red), "") << "test output is not a terminal";
  {
    testing::StdoutOnTerminal tty;
    EXPECT_EQ(ansi_style(style::red), "\x1b[31m");
    EXPECT_EQ(styled(style::dim, "x"), "\x1b[2mx\x1b[0m");
    // An empty NO_COLOR still turns colours off: being set is what counts, not having content.
    env.set("NO_COLOR", "");
    EXPECT_EQ(ansi_style(style::red), "");
    EXPECT_EQ(format_list(Json::array(), {}), "  (none)\n");
    // A list on a terminal comes under its column names.
    ListColumn columns[] = {{"name", 6}, {"open_goals", 10}};
    // Built while the terminal is in place, because the heading depends on it, and compared after
    // the block has ended. The heading shows open_goals with a space for the underscore.
    listed = format_list(Json::array({Json{{"name", "a"}, {"open_goals", 2}}}), columns);
    env.set("NO_COLOR", "\xff");
    EXPECT_EQ(ansi_style(style::bold), "\x1b[1m") << "a value that is not text counts as unset";
  }
  EXPECT_EQ(listed, "  name   open goals\n  a      2         \n");
  ListColumn one[] = {{"name", 6}};
  EXPECT_EQ(format_list(Json::array({Json{{"name", "a"}}}), one), "  a     \n") << "no heading off a terminal";
  EXPECT_EQ(style::clear_line, "\r\x1b[K");
}

TEST(Output, LocalTimesOfEpochMilliseconds) {
  testing::EnvGuard env;
  env.set("TZ", "UTC0");
  ::tzset();
  EXPECT_EQ(local_time_text(Json(int64_t{1765929600000})), "2025-12-17 00:00");
  EXPECT_EQ(local_time_text(Json("soon")), "soon");
  EXPECT_EQ(local_time_text(Json()), "");
  // POSIX zone strings count hours west of UTC as positive, so JST-9 is nine hours ahead and
  // midnight becomes 09:00. The C library needs tzset after a change of TZ to be sure of using the
  // new zone.
  env.set("TZ", "JST-9");
  ::tzset();
  EXPECT_EQ(local_time_text(Json(int64_t{1765929600000})), "2025-12-17 09:00");
  env.unset("TZ");
  ::tzset();
}

TEST(Output, MemberTextsAndCredits) {
  Json item = {{"s", "a\"b"}, {"i", 3}, {"f", 2.5}, {"w", 3.0}, {"b", true}, {"a", {1, 2}},
               {"o", {{"a", 1}}}, {"n", nullptr}};
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"s", "a\"b"}, {"i", "3"}, {"f", "2.5"}, {"w", "3.0"}, {"b", "true"},
               {"a", "[1,2]"}, {"o", "{\"a\":1}"}, {"n", ""}, {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(json_field_text(item, c.key), c.text) << c.key;
  EXPECT_EQ(json_field_text(Json::array({1}), "0"), "");

  // Rounding to two decimals comes before the test for a whole number: 3.999 becomes 4.00 and
  // prints as "4", while 2.5 keeps both decimals. Null, strings and booleans count as 0.
  struct Credits {
    Json value;
    const char* text;
  } credits[] = {{3.999, "4"}, {2.5, "2.50"}, {-1.2, "-1.20"}, {7, "7"}, {Json(), "0"}, {"12", "0"}, {true, "0"}};
  for (const auto& c : credits) EXPECT_EQ(credits_text(c.value), c.text) << c.value.dump();
}

TEST(Output, ListCells) {
  // The expected rows fit a cut measured in bytes and padding measured in characters. "ééé" is 6
  // bytes against a width of 4, so it is cut to "éé…" and gets one space to reach 4 characters.
  const ListColumn narrow[] = {{"v", 4}, {"w", 3}};
  struct Case {
    Json item;
    std::string line;
  } cases[] = {
      {{{"v", "abcdefghij"}, {"w", "x"}}, "  abcd… x  \n"},
      {{{"v", "ééé"}}, "  éé…     \n"},
      {{{"v", "a\nb"}}, "  a b     \n"},
      {{{"v", nullptr}}, "          \n"},
      {Json::array({1}), "          \n"},
      {{{"v", 3}, {"w", 2.5}}, "  3    2.5\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_list(Json::array({c.item}), narrow), c.line) << c.item.dump();

  const ListColumn wide[] = {{"v", 8}};
  EXPECT_EQ(format_list_cells(Json{{"v", "日本語日本語日"}}, wide)[0], "日本…     ");
  EXPECT_EQ(format_list(Json{{"not", "an array"}}, wide), "  (none)\n");
  EXPECT_EQ(format_list(Json::array({Json{{"v", "a"}}, Json{{"v", "b"}}}), wide), "  a       \n  b       \n");
}

// Text from agents reaches the terminal with its control characters made visible; newline, tab and
// printable text beyond ASCII pass unchanged.
TEST(Output, ControlCharactersAreShownAsEscapes) {
  // Some literals are split because a hex escape takes in the hex digits after it. The pair c2 9b
  // is U+009B, which terminals may read as an escape sequence's start, while c2 a0 is printable
  // and passes.
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"plain\ttext\nnext", "plain\ttext\nnext"},
      {"\x1b[2Jwiped", "\\u001b[2Jwiped"},
      {"a\rb\x07" "c\x7f", "a\\u000db\\u0007c\\u007f"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"csi\xc2\x9b" "31m osc\xc2\x9d" "0;t\xc2\x9c", "csi\\u009b31m osc\\u009d0;t\\u009c"},
      {"caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xe6\x97\xa5", "caf\xc3\xa9 \xe2\x82\xac \xc2\xa0 \xe6\x97\xa5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.text), c.shown) << c.text;
    EXPECT_EQ(json_field_text(Json{{"name", c.text}}, "name"), c.shown);
  }
  Json reply = {{"name", "\x1b]0;owned\x07\xc2\x9b"}};
  ::testing::internal::CaptureStdout();
  print_json_result(reply);
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "{\n  \"name\": \"\\u001b]0;owned\\u0007\\u009b\"\n}\n");
  EXPECT_EQ(parse_json(printed).value(), reply) << "the escapes are JSON";
}

TEST(Output, RawJsonIsSortedIndentedWithOneNewline) {
  ::testing::internal::CaptureStdout();
  print_json_result(Json{{"b", 1}, {"a", {{"d", true}, {"c", nullptr}}}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n  \"a\": {\n    \"c\": null,\n    \"d\": true\n  },\n  \"b\": 1\n}\n");
}

// A line longer than the terminal is cut at a word with "…" rather than wrapped; one that fits stays whole.
TEST(Output, LinesFitTheTerminalsWidth) {
  // Width is counted in characters, with the "…" included: the first text is exactly 24 wide and
  // stays whole at 24. Zero columns means no limit, and a single overlong word is cut inside, 11
  // letters plus "…" for 12.
  struct Case {
    const char* text;
    size_t columns;
    const char* shown;
  } cases[] = {
      {"  + goal Build the board", 40, "  + goal Build the board"},
      {"  + goal Build the board", 24, "  + goal Build the board"},
      {"  + goal Build the board", 20, "  + goal Build the…"},
      {"  + goal Build", 0, "  + goal Build"},
      {"  ↳ tool aaaaaaaaaaaaaaaaaaaaaaaa", 12, "  ↳ tool…"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 12, "aaaaaaaaaaa…"},
      {"ééééé ééééé", 8, "ééééé…"},
  };
  for (const Case& c : cases) EXPECT_EQ(fit_columns(c.text, c.columns), c.shown) << c.text << " in " << c.columns;
}

}  // namespace
}  // namespace quorvane
