/*
 * Runs typed_text over a table of raw terminal byte sequences and compares the text it returns,
 * printing the case name on a mismatch.
 */
#include "cli/commands/line_editor.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

TEST(TypedText, KeepsTheTextOfTheKeysAndNothingThatWouldActOnIt) {
  struct Case {
    const char* name;
    // A hex escape takes in every hex digit after it, so some literals are split, as in "\x7f"
    // "a"; joined, the a would become part of the escape.
    std::string keys;
    std::string text;
  } cases[] = {
      {"plain", "fix the tests", "fix the tests"},
      {"enter sends nothing and separates", "first\rsecond\r", "first second"},
      {"enter at the start or twice", "\r\ra\n\rb", "a b"},
      {"enter after a space", "a \rb", "a b"},
      {"backspace erases a character", "caf\xc3\xa9\x7f\x7f" "e\x08x", "cax"},
      {"backspace on nothing", "\x7f" "a", "a"},
      {"arrow and function keys", "a\x1b[D\x1b[1;5C\x1bOPb\x1b" "fc", "abc"},
      {"ctrl-d and other controls", "\x04" "a\x01\x15" "b", "ab"},
      {"tab becomes a space", "a\tb", "a b"},
      {"utf-8 kept, broken bytes replaced", "\xe2\x82\xac \xff", "\xe2\x82\xac \xef\xbf\xbd"},
      {"c1 controls dropped", "a\xc2\x9b" "2Jb", "a2Jb"},
      {"bounded", std::string(kTypedLimit + 10, 'x'), std::string(kTypedLimit, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(typed_text(c.keys), c.text) << c.name;
}

}  // namespace
}  // namespace quorvane
