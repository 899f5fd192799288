/*
 * Drives turns through the scheduler and the turn thread while the required free disk space is
 * switched between zero and an amount no disk has, so a shortage can be staged without filling
 * anything. A queued turn has to wait with a reason, and a claimed or running one has to be
 * interrupted with its agent left wanting another turn. The script worker's mark file tells
 * whether its program ran at all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/methods/setup_status.h"
#include "economy/records/economy.h"
#include "scheduler/turns/disk_room.h"
#include "scheduler/turns/turn_thread.h"
#include "store/settings.h"
#include "turn_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// 2^62 is about 4.6e18 bytes: beyond real disks, yet still inside the range of int64_t and of
// SQLite's integers.
constexpr int64_t kMoreThanAnyDisk = int64_t{1} << 62;
constexpr const char* kSetting = "limits.min_free_disk_bytes";

struct DiskRoomTest : testing::TurnFixture {
  // The insert makes sure there is a limits row to update; json_set then changes one key and
  // leaves other limits as they were.
  void keep_free(int64_t bytes) {
    sql("INSERT INTO settings(key,value) VALUES('limits','{}') ON CONFLICT(key) DO NOTHING");
    sql("UPDATE settings SET value=json_set(value,'$.min_free_disk_bytes',?1) WHERE key='limits'", {bytes});
  }
  // A script worker that leaves a mark in its workspace, then waits `seconds` before it answers.
  std::string script_worker(const std::string& name, int seconds) {
    return add_worker(name, AgentSpec{.runtime = "script",
                                      .script = "touch started; sleep " + std::to_string(seconds) +
                                                R"(; echo '{"final":"done"}')"});
  }
  bool started(const std::string& agent) { return fs::exists(economy_dir(economy) + "/agents/" + agent + "/started"); }
  Json status() {
    auto s = setup_status(*store);
    EXPECT_TRUE(s) << s.error().text();
    return s.value_or(Json::object());
  }
};

TEST_F(DiskRoomTest, ShortOfRoomAQueuedTurnWaitsWithItsReasonAndRunsOnceThereIsRoom) {
  std::string agent = script_worker("waits", 0);
  keep_free(kMoreThanAnyDisk);
  std::string turn = queue(agent);
  scheduler_tick(store);
  scheduler_tick(store);
  EXPECT_EQ(row("SELECT status FROM turns WHERE id=?1", {turn})["status"], "queued");
  EXPECT_FALSE(started(agent));
  std::string reason = row("SELECT wait_reason FROM agents WHERE id=?1", {agent})["wait_reason"];
  EXPECT_NE(reason.find(kSetting), std::string::npos) << reason;
  Json disk = status()["disk"];
  EXPECT_EQ(disk["low"], true) << disk;
  EXPECT_EQ(disk["reason"], reason);
  EXPECT_EQ(disk["min_free_bytes"], kMoreThanAnyDisk);
  EXPECT_GT(disk["free_bytes"].get<int64_t>(), 0);

  keep_free(0);
  EXPECT_EQ(status()["disk"]["low"], false);
  schedule_until_completed(turn);
  EXPECT_TRUE(started(agent));
}

TEST_F(DiskRoomTest, ShortOfRoomAClaimedOrRunningTurnIsInterruptedAndItsAgentAskedToResume) {
  struct Case {
    const char* name;
    bool running;  // the program had started when the room ran short
  };
  for (const Case& c : {Case{"at its launch", false}, Case{"while it runs", true}}) {
    // The first letter tells the cases apart and gives each its own agent. The 60 second sleep
    // keeps the program from answering before the shortage can stop it.
    std::string agent = script_worker(c.name[0] == 'a' ? "launch" : "running", 60);
    keep_free(c.running ? 0 : kMoreThanAnyDisk);
    ClaimedTurn t = start(agent);
    // Capturing t by reference holds because t is declared first and so outlives the thread; a
    // jthread also joins when an assertion returns early.
    std::jthread thread([&] { turn_thread_main(store, t.turn_id, t.capability); });
    if (c.running) {
      // Raising the limit before the mark exists could stop the turn at its launch, which is the
      // other case.
      ASSERT_TRUE(testing::eventually([&] { return started(agent); })) << c.name;
      keep_free(kMoreThanAnyDisk);
      auto interrupted = watch_disk_room(*store);
      ASSERT_TRUE(interrupted) << interrupted.error().text();
      EXPECT_EQ(*interrupted, 1) << c.name;
    }
    thread.join();
    EXPECT_EQ(started(agent), c.running) << c.name;
    Json turn = row("SELECT status,error,capability FROM turns WHERE id=?1", {t.turn_id});
    EXPECT_EQ(turn["status"], "interrupted") << c.name;
    EXPECT_NE(turn["error"].get<std::string>().find(kSetting), std::string::npos) << c.name << ": " << turn["error"];
    EXPECT_EQ(turn["capability"], "") << c.name;
    Json a = row("SELECT status,wants_turn,next_prompt,wait_reason FROM agents WHERE id=?1", {agent});
    EXPECT_EQ(a["status"], "idle") << c.name;
    EXPECT_EQ(a["wants_turn"], 1) << c.name;
    EXPECT_TRUE(a["next_prompt"].get<std::string>().starts_with("Resume your previous work")) << c.name;
    EXPECT_EQ(a["wait_reason"], turn["error"]) << c.name;
    auto interrupted = events({"turn.interrupted"});
    ASSERT_FALSE(interrupted.empty());
    // Events of both passes pile up in one store, so the newest one belongs to this case.
    EXPECT_EQ(interrupted.back()["subject"], t.turn_id) << c.name;
  }
}

}  // namespace
}  // namespace quorvane
