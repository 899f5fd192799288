#include <gtest/gtest.h>

#include "runtime/claude_access.h"
#include "runtime/launch.h"

namespace quorvane {
namespace {

TEST(ClaudeAccess, PathRulesOfAbsolutePathsStartWithTwoSlashes) {
  EXPECT_EQ(claude_path_rule("Edit", "/data/economies/e/shared", "/**"), "Edit(//data/economies/e/shared/**)");
  EXPECT_EQ(claude_path_rule("Read", "/data/token", ""), "Read(//data/token)");
  EXPECT_EQ(claude_path_rule("Read", "/d/\xff", ""), "Read(//d/\xEF\xBF\xBD)");
}

TEST(ClaudeAccess, EconomyRootFollowsTheBindingTheSystemRoleOrTwoLevelsUp) {
  TurnJobBinding binding;
  binding.economy_root = "/data/economies/bound";
  struct Case {
    std::string role, cwd;
    bool bound;
    std::string expected;
  } cases[] = {
      {"worker", "/data/economies/e/agents/agt_1", false, "/data/economies/e"},
      {"harness", "/data/economies/e/agents/agt_1/", false, "/data/economies/e"},
      {"system", "/data/economies/e/shared", false, "/data/economies/e/shared"},
      {"worker", "/somewhere/else/entirely", true, "/data/economies/bound"},
      {"worker", "/top", false, "/top"},
      {"worker", "/a/b", false, "/"},
  };
  for (const auto& c : cases) {
    TurnLaunch launch;
    launch.role = c.role;
    launch.cwd = c.cwd;
    if (c.bound) launch.job_binding = binding;
    EXPECT_EQ(launch_economy_root(launch), c.expected) << c.role << " " << c.cwd;
  }
}

TEST(ClaudeAccess, ReadGrantsNeverWeakenAWriteGrant) {
  std::map<std::string, std::string> access = {{"/w", "write"}, {"/d", "deny"}, {"/r", "read"}};
  grant_read_access(access, "/w/deep/file.txt");
  EXPECT_FALSE(access.contains("/w/deep/file.txt"));
  grant_read_access(access, "/d/file.txt");
  EXPECT_EQ(access.at("/d/file.txt"), "read");
  grant_read_access(access, "/d/file.txt");
  grant_read_access(access, "/d");
  EXPECT_EQ(access.at("/d"), "read");
  grant_read_access(access, "/r/x");
  EXPECT_EQ(access.at("/r/x"), "read");
  EXPECT_EQ(access.size(), 5u);

  std::map<std::string, std::string> empty;
  grant_read_access(empty, "/any");
  EXPECT_EQ(empty, (std::map<std::string, std::string>{{"/any", "read"}}));
}

}  // namespace
}  // namespace quorvane
