// The readiness report of `status`: runtimes as installed and signed in now, and the next step.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/api_fixture.h"
#include "support/env_guard.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::ApiFixture;

// The first two steps of the readiness test expect this sentence word for word, so a change in the
// report's wording must be made here too.
constexpr const char* kConnect =
    "Connect a model runtime: install the Codex CLI and run `codex login`, or install Claude Code.";

// Runtimes are looked for in an environment made by the test: PATH holds one folder that starts
// empty, so programs installed on the host are not found. The home member comes from the base
// class and is therefore ready when bin is initialised.
class SetupStatusTest : public ApiFixture {
 protected:
  testing::EnvGuard env;
  std::string bin = home.file("bin");

  void SetUp() override {
    ApiFixture::SetUp();
    fs::create_directories(bin);
    fs::create_directories(home.file("user"));
    env.set("PATH", bin);
    env.set("HOME", home.file("user"));
    for (const char* v : {"QUORVANE_CODEX", "QUORVANE_CLAUDE", "CODEX_HOME", "CODEX_API_KEY"}) env.unset(v);
  }
  // A script with nothing but its first line is enough to be found as installed. The stream is a
  // temporary and closes at the end of its statement, before the execute permission is set.
  void install(const std::string& name) {
    std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  // On failure this records the error and returns null, so the caller's own checks go on and fail
  // too.
  Json status() {
    auto result = call(owner(), "status");
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : Json();
  }
};

TEST_F(SetupStatusTest, ReportsTheInstallation) {
  set_setting("limits", R"({"max_active":2})");
  // Settings are stored as JSON text, so the id needs its own quotes inside the raw string.
  set_setting("selected_economy", R"("eco_a")");
  Json s = status();
  EXPECT_EQ(s["product"], "Quorvane");
  EXPECT_EQ(s["version"], "1.0.4");
  EXPECT_TRUE(s["website"].is_string());
  EXPECT_EQ(s["home"], home.path());
  // A lower bound lets the schema number grow without a change here.
  EXPECT_GE(s["schema"].get<int64_t>(), 9);
  EXPECT_EQ(s["running_turns"], 2);
  EXPECT_EQ(s["limits"], (Json{{"max_active", 2}}));
  EXPECT_EQ(s["access"], nullptr);
  EXPECT_EQ(s["selected_economy"], "eco_a");
  ASSERT_EQ(s["economies"].size(), 1u);
  EXPECT_EQ(s["economies"][0]["workers"], 1);
  EXPECT_EQ(s["runtime"]["codex"]["path"], nullptr);
  EXPECT_EQ(s["disk"]["min_free_bytes"], int64_t{1} << 30);
  EXPECT_EQ(s["disk"]["reason"], nullptr);
  EXPECT_EQ(s["findings"], Json::array()) << "nothing was set right at a start";
  EXPECT_EQ(s.size(), 15u);
  // The host's alias answers the same.
  auto host = call(owner(), "quorvane_setup_status");
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)["economies"], s["economies"]);
}

TEST_F(SetupStatusTest, ReadinessFollowsTheRuntimesAsTheyAreNow) {
  // With no economy left, a ready installation must ask for a first outcome instead of saying
  // "Ready."
  sql("DELETE FROM economies");
  struct Step {
    const char* install;  // installed before the call, or null
    bool sign_in;
    bool ready;
    const char* next_step;
  };
  // The steps build on each other: what one installs or signs in stays for the next, so their
  // order matters.
  const Step steps[] = {
      {nullptr, false, false, kConnect},
      {"codex", false, false, kConnect},  // installed but not signed in
      {nullptr, true, true, "Describe an outcome to create your first economy."},
      {"claude", false, true, "Describe an outcome to create your first economy."},
  };
  for (const Step& step : steps) {
    if (step.install) install(step.install);
    if (step.sign_in) env.set("CODEX_API_KEY", "");
    Json s = status();
    EXPECT_EQ(s["ready"], step.ready) << step.next_step;
    EXPECT_EQ(s["next_step"], step.next_step);
  }
  Json s = status();
  EXPECT_EQ(s["economies"], Json::array());
  EXPECT_EQ(s["selected_economy"], nullptr);
  EXPECT_EQ(s["runtime"]["codex"]["signed_in"], true);

  // Codex is signed out again but Claude Code stays installed, and the new economy takes away the
  // need to create one.
  env.unset("CODEX_API_KEY");
  add_economy("eco_b", "ws_b", "beta", 1);
  EXPECT_EQ(status()["next_step"], "Ready.");  // Claude Code alone is enough
}

}  // namespace
}  // namespace quorvane
