/*
 * Follows the daemon that a benchmark starts for itself through its life: recognising its health
 * reply, starting, stopping and being killed when it does not react. One test uses a shell script
 * that stays alive in place of the daemon, the other a real daemon on a temporary data folder. In
 * both, stopping a second time must succeed without effect.
 */
#include "bench/owned_daemon.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/env_guard.h"
#include "support/process_fixture.h"
#include "support/temp_home.h"
#include "util/daemon_record.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(OwnedDaemon, HealthMustNameTheChild) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"pid":4242,"version":"x"})", true}, {R"({"pid":4243})", false}, {R"({"pid":"4242"})", false},
      {R"({"pid":4242.0})", false},           {R"({})", false},           {R"([4242])", false},
  };
  for (const auto& [body, matches] : cases) EXPECT_EQ(health_pid_matches(4242, Json::parse(body)), matches) << body;
  // An equal pid is not enough: a negative one is no child and never matches.
  EXPECT_FALSE(health_pid_matches(-1, Json::parse(R"({"pid":-1})")));
}

TEST(OwnedDaemon, ChildIgnoringTheClosedInputIsKilledWithItsGroup) {
  testing::TempHome home;
  std::string marker = testing::unique_marker();
  auto child = spawn_owned_child("/bin/sh", {QUORVANE_SOURCE_DIR "/tests/fixtures/stuck_daemon.sh", marker},
                                 home.file("daemon.log"));
  ASSERT_TRUE(child) << child.error().message;
  // The marker makes this sleep distinguishable from those of other runs. Waiting for it ensures
  // that the group has a second process when the stop begins.
  ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_holding("sleep 60." + marker).size() == 1; }, 30000));

  auto stopped = stop_owned_daemon(*child);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "daemon_cleanup");
  EXPECT_EQ(stopped.error().message, "Owned benchmark daemon required forced termination");
  ASSERT_TRUE(child->status());
  // Not having exited means that a signal ended the child.
  EXPECT_FALSE(child->status()->exited);
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_holding("sleep 60." + marker).empty(); }, 30000));
  EXPECT_TRUE(stop_owned_daemon(*child));
}

TEST(OwnedDaemon, StartsReadyStopsCleanlyAndRefusesASecondOnTheSameFolder) {
  testing::TempHome home;
  testing::EnvGuard env;
  // Port 0 lets the system pick a free one, so the test does not collide with another daemon.
  env.set("QUORVANE_PORT", "0");
  std::optional<OwnedDaemon> daemon;
  {
    auto started = start_owned_daemon();
    ASSERT_TRUE(started) << started.error().message;
    daemon.emplace(std::move(*started));
  }
  auto owner = read_owner_record();
  ASSERT_TRUE(owner);
  EXPECT_EQ((*owner)["pid"], daemon->pid());
  EXPECT_NE((*owner)["port"], 47311);

  // The first daemon still runs on this folder, so the second child has to give up during startup.
  auto second = start_owned_daemon();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "daemon_start");
  EXPECT_EQ(second.error().message, "Owned benchmark daemon exited during startup");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(stop_owned_daemon(*daemon));
  EXPECT_TRUE(stop_owned_daemon(*daemon));
  // Destroyed while standard error is still captured, so a complaint from the destructor would
  // show up in the check below.
  daemon.reset();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(home.file("owner.json")));
  EXPECT_FALSE(fs::exists(home.file("daemon.json")));
  EXPECT_TRUE(fs::exists(home.file("daemon.log")));
}

}  // namespace
}  // namespace quorvane
