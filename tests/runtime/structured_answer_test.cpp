/*
 * Feeds tables of raw runtime output to parse_structured_answer and checks both results: the JSON
 * value found bare, inside fences or within prose, or a malformed_output error that quotes the
 * text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/structured_answer.h"

namespace quorvane {
namespace {

TEST(StructuredAnswer, FencesAndSurroundingProseAreTolerated) {
  struct Case {
    std::string output;
    Json answer;
  } cases[] = {
      {R"({"verdict":"execute"})", Json{{"verdict", "execute"}}},
      {"  ```json\n{\"a\":1}\n```  ", Json{{"a", 1}}},
      {"```json```json\n{\"a\":2}```", Json{{"a", 2}}},
      {"```\n[1,2]\n```", Json{1, 2}},
      {"Here is my answer: {\"a\": {\"b\": 3}} -- done.", Json{{"a", {{"b", 3}}}}},
      {"42", Json(42)},
  };
  for (const auto& c : cases) {
    auto r = parse_structured_answer(c.output);
    ASSERT_TRUE(r) << c.output << ": " << r.error().text();
    EXPECT_EQ(*r, c.answer) << c.output;
  }
}

TEST(StructuredAnswer, TextThatIsNotJsonIsRefusedWithAShortQuote) {
  struct Case {
    std::string output;
    // The text the error message repeats. Fences are stripped before quoting, and long text is
    // cut: 1000 characters come back as the first 300 followed by an ellipsis.
    std::string quoted;
  } cases[] = {
      {"} before {", "} before {"},
      {"", ""},
      {"```json\nnot json\n```", "not json"},
      {std::string(1000, 'x'), std::string(300, 'x') + "…"},
  };
  for (const auto& c : cases) {
    auto r = parse_structured_answer(c.output);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error().code, "malformed_output");
    EXPECT_EQ(r.error().message, "runtime returned non-JSON output: " + c.quoted);
  }
}

}  // namespace
}  // namespace quorvane
