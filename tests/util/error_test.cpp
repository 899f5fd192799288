/*
 * Pins the text, JSON form and exit status of errors, which scripts calling the program can depend
 * on. Errors are built by the helper functions or by a failing parse, then compared as exact
 * strings. The last test covers JSON output of text that is not UTF-8.
 */
#include <gtest/gtest.h>

#include "cli/commands/runner.h"
#include "util/error.h"
#include "util/json.h"

namespace quorvane {
namespace {

TEST(AppError, NotFoundMessageUsesKindAndIdAsGiven) {
  EXPECT_EQ(not_found_error("economy", "eco_1").message, "economy eco_1 does not exist");
  EXPECT_EQ(not_found_error("economy", "").message, "economy  does not exist");
  EXPECT_EQ(not_found_error("economy", "x").code, "not_found");
  EXPECT_EQ(not_found_error("economy", "x").text(), "not_found: economy x does not exist");
}

TEST(AppError, JsonFormHoldsCodeBeforeMessage) {
  EXPECT_EQ(to_json_text(error_json(invalid_error("bad"))), R"({"error":{"code":"invalid","message":"bad"}})");
}

TEST(AppError, ParseErrorsCarryLineAndColumn) {
  // The third line is two spaces, "b" in quotes at columns 3 to 5, a space, then the 2 at column 7
  // where a colon was due. Both counts start at 1.
  auto r = parse_json("{\n  \"a\": 1,\n  \"b\" 2\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "json");
  EXPECT_TRUE(r.error().message.ends_with("at line 3 column 7")) << r.error().message;
  EXPECT_EQ(error_from_json_text("x", "", 0).message, "x at line 1 column 1");
}

TEST(AppError, ExitStatusFollowsCode) {
  struct Case {
    const char* code;
    int status;
  } cases[] = {{"invalid", 2}, {"not_found", 3}, {"storage", 1}, {"io", 1}, {"json", 1}, {"forbidden", 1}};
  // Just two codes have their own status; the other codes listed share 1.
  for (const auto& c : cases) EXPECT_EQ(exit_status_for(AppError{c.code, "m"}), c.status) << c.code;
}

TEST(Json, InvalidUtf8IsReplacedOnOutput) {
  // The library's default dump throws on such a byte; here it becomes U+FFFD, written as EF BF BD.
  EXPECT_EQ(to_json_text(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quorvane
