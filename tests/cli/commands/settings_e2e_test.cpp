// The settings commands end to end: the real executable against the daemon it starts in a temporary
// data folder.

#include <gtest/gtest.h>

#include "api/methods/settings_handlers.h"
#include "cli/commands/real_daemon.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

using SettingsEndToEnd = testing::RealDaemon;

TEST_F(SettingsEndToEnd, WrittenSettingsReadBack) {
  Json limits = run_json("limits --max-active 3 --token-budget none");
  EXPECT_EQ(limits["max_active"], 3) << limits.dump();
  EXPECT_EQ(limits["model_token_budget"], Json(nullptr)) << limits.dump();
  EXPECT_EQ(run_json("settings limits"), limits);
  EXPECT_EQ(run_json("limits"), run_json("settings limits"));
  EXPECT_EQ(run_json("settings spend_executor"), Json(nullptr)) << "a shown key with no value";

  auto access = run("access workspace");
  EXPECT_EQ(access.status, 0) << access.err;
  EXPECT_TRUE(access.out.starts_with("Access: workspace. ")) << access.out;
  EXPECT_EQ(run_json("settings access")["machine"], "workspace");

  Json runtime = run_json("runtime claude --model m --effort e");
  EXPECT_EQ(runtime["worker"]["claude_effort"], "e") << runtime.dump();
  EXPECT_EQ(runtime["harness"]["claude_model"], "m") << runtime.dump();

  Json route = run_json("decision selected --tools \"a, b,,c\" --timeout-ms 2500");
  EXPECT_EQ(route["value"]["tools"], (Json{"a", "b", "", "c"})) << route.dump();
  EXPECT_EQ(run_json("settings decision_route")["timeout_ms"], 2500);

  auto key = testing::run_command("{ printf 'sk-9\\n' | " + bin + " decision all --provider plumtide_zun --key -; }");
  EXPECT_EQ(key.status, 0) << key.err;
  EXPECT_EQ(read_regular_file(provider_key_path("plumtide_zun")).value_or(""), "sk-9");
  EXPECT_EQ(key.out.find("sk-9"), std::string::npos);
}

TEST_F(SettingsEndToEnd, RefusalsAndMethodsNotYetCarried) {
  struct Case {
    const char* args;
    int status;
    const char* err;
  } cases[] = {
      {"limits --max-active 2x", 2, "quorvane: max-active must be a number\n"},
      {"access all", 2, "quorvane: quorvane access workspace|full\n"},
      {"decision --timeout-ms 0", 2, "quorvane: timeout-ms must be a positive integer or none\n"},
      {"authority revoke", 2, "quorvane: authority id\n"},
      {"answer q1 yes", 3, "quorvane: question q1 does not exist\n"},
  };
  Json before = run_json("settings");
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
  }
  for (const char* args : {"authority", "questions"}) {
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << args << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("quorvane: ")) << args << ": " << r.err;
  }
  EXPECT_EQ(run_json("settings"), before) << "no refused command wrote anything";
}

}  // namespace
}  // namespace quorvane
