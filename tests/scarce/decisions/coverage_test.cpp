/*
 * Checks how a decision route, given as JSON, is read: which tool names it covers, and what time
 * limit it sets. Coverage is a plain yes or no, so a malformed route simply covers nothing,
 * whereas a malformed time limit is an error with its own message. Both functions are called on
 * parsed text alone, without a store.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "scarce/decisions/coverage.h"
#include "util/json.h"

namespace quorvane {
namespace {

// The parse result is unwrapped without a check, so the text must be valid JSON.
Json route(const char* text) { return parse_json(text).value(); }

// Coverage must be exactly "all" or "selected", and a tools list without it counts for nothing.
// Tools may be an array or one comma-separated string, and entries that are not strings are
// skipped. Names match whole and by case, unless the entry is a class or ends in a wildcard:
// "quorvane_tools_**" takes quorvane_tools_invoke but not quorvane_tool_run, which lacks the s.
// Neither "all" nor "*" covers quorvane_decision_internal.
TEST(DecisionCoverage, WhichToolsPassTheRoute) {
  struct Case {
    const char* route;
    const char* tool;
    bool covered;
  } cases[] = {
      {R"({"coverage":"all"})", "quorvane_balance", true},
      {R"({"coverage":"all"})", "Bash", true},
      {R"({"coverage":"all"})", "quorvane_decision_internal", false},
      {R"({"coverage":"ALL"})", "quorvane_balance", false},
      {R"({"coverage":"none","tools":["*"]})", "quorvane_balance", false},
      {R"({"tools":["*"]})", "quorvane_balance", false},
      {R"({"coverage":7})", "quorvane_balance", false},
      {R"("all")", "quorvane_balance", false},
      {"null", "quorvane_balance", false},
      {R"({"coverage":"selected","tools":["quorvane_balance"]})", "quorvane_balance", true},
      {R"({"coverage":"selected","tools":["quorvane_balance"]})", "quorvane_balance_x", false},
      {R"({"coverage":"selected","tools":["Quorvane_balance"]})", "quorvane_balance", false},
      {R"({"coverage":"selected","tools":"quorvane_spend, class:scarce"})", "quorvane_contact_user", true},
      {R"({"coverage":"selected","tools":["class:scarce"]})", "quorvane_delete_shared", true},
      {R"({"coverage":"selected","tools":["class:scarce"]})", "quorvane_tools_invoke", false},
      {R"({"coverage":"selected","tools":["quorvane_tools_**"]})", "quorvane_tools_invoke", true},
      {R"({"coverage":"selected","tools":["quorvane_tools_**"]})", "quorvane_tool_run", false},
      {R"({"coverage":"selected","tools":["*"]})", "Read", true},
      {R"({"coverage":"selected","tools":["*"]})", "quorvane_decision_internal", false},
      {R"({"coverage":"selected","tools":[5,"Bash"]})", "Bash", true},
      {R"({"coverage":"selected","tools":[""]})", "Bash", false},
      {R"({"coverage":"selected"})", "Bash", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decision_covers_tool(route(c.route), c.tool), c.covered) << c.route << " " << c.tool;
}

TEST(DecisionCoverage, TimeoutIsAPositiveIntegerOrNothing) {
  // A route that is not an object has no limit either, and that is not an error.
  for (const char* none : {"{}", R"({"timeout_ms":null})", "[]", "null"}) {
    auto limit = decision_timeout(route(none));
    ASSERT_TRUE(limit) << none;
    EXPECT_FALSE(*limit) << none;
  }
  auto limit = decision_timeout(route(R"({"timeout_ms":2500})"));
  // The outer result says the route was readable and the inner optional says a limit was set, so
  // both are tested before the double dereference.
  ASSERT_TRUE(limit && *limit);
  EXPECT_EQ(**limit, std::chrono::milliseconds(2500));

  for (const char* bad : {"0", "-5", "1.5", R"("100")", "true", "{}", "[1]"}) {
    auto refused = decision_timeout(route((std::string(R"({"timeout_ms":)") + bad + "}").c_str()));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, "invalid");
    EXPECT_EQ(refused.error().message, "decision timeout_ms must be a positive integer or null") << bad;
  }
  // These are the largest signed and unsigned 64-bit values. Both are positive integers, so they
  // pass the first rule and are refused for their size, with a different message.
  for (const char* huge : {"9223372036854775807", "18446744073709551615"}) {
    auto refused = decision_timeout(route((std::string(R"({"timeout_ms":)") + huge + "}").c_str()));
    ASSERT_FALSE(refused) << huge;
    EXPECT_EQ(refused.error().message, "decision timeout_ms exceeds the platform clock range") << huge;
  }
}

}  // namespace
}  // namespace quorvane
