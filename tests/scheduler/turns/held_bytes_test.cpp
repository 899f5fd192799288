/*
 * Checks how the bytes in an agent's workspace count against the limits when its turn ends, and
 * how an agent held for too many of them gets going again. Turns are ended by hand with a
 * successful outcome, so a failed status comes from the scan of the files. A held agent stays
 * waiting even when it wants a turn, until the owner wakes it with its files back within the bound
 * or the bound itself is raised.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "api/methods/agent_direction.h"
#include "api/methods/context.h"
#include "economy/records/economy.h"
#include "scheduler/dispatch/scheduler.h"
#include "scheduler/turns/outcome.h"
#include "store/settings.h"
#include "turn_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Sits between the sizes used below: 500,000 bytes fit, while 3,000,000 and 5,000,000 do not.
constexpr int64_t kBound = 1'000'000;

struct HeldBytesTest : testing::TurnFixture {
  HeldBytesTest() {
    sql("INSERT INTO settings(key,value) VALUES('limits','{}') ON CONFLICT(key) DO NOTHING");
    // Just the economy's bound is set here; the per-agent one, which the refusals below name, is
    // changed only in the last test.
    sql("UPDATE settings SET value=json_set(value,'$.max_workspace_bytes_per_economy',?1) WHERE key='limits'",
        {kBound});
  }
  std::string workspace(const std::string& agent) { return economy_dir(economy) + "/agents/" + agent; }
  // A turn of the agent ended as a script's successful run ends, with the scan of its files.
  Json run_turn(const std::string& agent) {
    auto t = start(agent);
    RuntimeOutcome done;
    done.ok = true;
    done.final_output = "done";
    auto finished = finish_turn_txn(*store, t.turn_id, done, 1000, "script", "");
    EXPECT_TRUE(finished) << finished.error().text();
    Json turn = row("SELECT id,status,error FROM turns WHERE id=?1", {t.turn_id});
    // A turn that completes and one that does not end with different event kinds, so both are
    // searched for this turn's own event.
    for (const Json& e : events({"turn.completed", "turn.ended"}))
      if (e["subject"] == t.turn_id) turn["refused"] = e["data"]["checkpoint_refused"];
    return turn;
  }
  bool recorded(const std::string& agent, const std::string& rel) {
    return !rows("SELECT 1 FROM checkpoints WHERE agent_id=?1 AND rel_path=?2", {agent, rel}).empty();
  }
  bool queued(const std::string& agent) {
    auto queued = store->write_transaction([](Conn& c) { return queue_wanting_agents(c); });
    EXPECT_TRUE(queued) << queued.error().text();
    return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='queued'", {agent}).empty();
  }
  Json owner_wakes(const std::string& agent) {
    auto woken = agent_wake(*store, RequestContext::for_owner(), Json{{"agent", agent}});
    EXPECT_TRUE(woken) << woken.error().text();
    return woken.value_or(Json::object());
  }
};

void write_file(const std::string& path, size_t bytes) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(atomic_write(path, std::string(bytes, 'x')));
}

TEST_F(HeldBytesTest, AnAgentsBytesAreCountedWhereTheyLieAndFallOnItAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> fill;
    bool held;
  };
  std::vector<Case> cases = {
      {"a 70 GiB sparse file",
       [](const std::string& ws) {
         int fd = ::open((ws + "/sparse.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
         ASSERT_GE(fd, 0);
         // ftruncate sets the length without writing data, so the file claims 70 GiB but takes up
         // next to no blocks; counting by length would put it far over the bound.
         ASSERT_EQ(::ftruncate(fd, int64_t{70} << 30), 0);
         ::close(fd);
       },
       false},
      {"700 links to a 500 KB file",
       [](const std::string& ws) {
         // The 700 names share one inode: counted once that is 500,000 bytes and fits, counted by
         // name it would be 350,000,000.
         write_file(ws + "/blob.bin", 500'000);
         for (int i = 1; i < 700; ++i)
           ASSERT_EQ(::link((ws + "/blob.bin").c_str(), (ws + "/link" + std::to_string(i)).c_str()), 0);
       },
       false},
      {"5 MB in .cache/", [](const std::string& ws) { write_file(ws + "/.cache/blob", 5'000'000); }, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    std::string hostile = add_worker("hostile" + std::to_string(n));
    std::string other = add_worker("other" + std::to_string(n));
    fs::create_directories(workspace(hostile));
    c.fill(workspace(hostile));
    // An ASSERT inside fill leaves only the lambda, so its failure is picked up here.
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    Json turn = run_turn(hostile);
    if (c.held) {
      EXPECT_EQ(turn["status"], "failed");
      std::string error = turn["error"];
      EXPECT_TRUE(error.starts_with("limit_reached: ")) << error;
      EXPECT_NE(error.find("(setting limits.max_workspace_bytes_per_agent)"), std::string::npos) << error;
      Json agent = row("SELECT status,wait_reason FROM agents WHERE id=?1", {hostile});
      EXPECT_EQ(agent["status"], "waiting");
      EXPECT_NE(agent["wait_reason"].get<std::string>().find("limits.max_workspace_bytes_per_agent"),
                std::string::npos)
          << agent;
      // With the wish for a turn set, it is the hold that keeps the agent out of the queue.
      sql("UPDATE agents SET wants_turn=1 WHERE id=?1", {hostile});
      EXPECT_FALSE(queued(hostile));
    } else {
      EXPECT_EQ(turn["status"], "completed") << turn["error"];
      EXPECT_TRUE(turn["refused"].is_null()) << turn["refused"];
    }

    // The neighbour has 15 bytes of its own. In the last case the economy also contains the other
    // agent's 5,000,000, over the bound for the whole economy, and the neighbour's turn must still
    // complete and be recorded.
    ASSERT_TRUE(atomic_write(workspace(other) + "/report.md", "fifteen bytes!\n"));
    Json theirs = run_turn(other);
    EXPECT_EQ(theirs["status"], "completed") << theirs["error"];
    EXPECT_TRUE(theirs["refused"].is_null()) << theirs["refused"];
    EXPECT_TRUE(recorded(other, "report.md"));
  }
}

TEST_F(HeldBytesTest, AHeldAgentRunsAgainOnceTheOwnerResumesItWithinItsBound) {
  write_file(workspace(worker) + "/build/out.o", 3'000'000);
  ASSERT_EQ(run_turn(worker)["status"], "failed");
  sql("UPDATE agents SET wants_turn=1 WHERE id=?1", {worker});

  // Waking does not lift the hold by itself: with 3,000,000 bytes still there the owner gets a
  // note instead of a turn.
  Json still = owner_wakes(worker);
  EXPECT_EQ(still["scheduled"], false) << still;
  EXPECT_NE(still["note"].get<std::string>().find("limits.max_workspace_bytes_per_agent"), std::string::npos) << still;
  EXPECT_FALSE(queued(worker));

  fs::remove_all(workspace(worker) + "/build");
  Json resumed = owner_wakes(worker);
  EXPECT_EQ(resumed["scheduled"], true) << resumed;
  EXPECT_EQ(row("SELECT status,wait_reason FROM agents WHERE id=?1", {worker}),
            (Json{{"status", "idle"}, {"wait_reason", ""}}));
  EXPECT_TRUE(queued(worker));
}

TEST_F(HeldBytesTest, AHeldAgentRunsAgainOnceTheOwnerRaisesTheBound) {
  write_file(workspace(worker) + "/node_modules/dep/index.js", 3'000'000);
  ASSERT_EQ(run_turn(worker)["status"], "failed");
  sql("UPDATE agents SET wants_turn=1 WHERE id=?1", {worker});
  // Claimed turns are left running: no thread starts here.
  set_turn_thread_starter([](std::function<void()>) {});
  auto running = [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='running'", {worker}).empty(); };
  // This tick runs under the old bound and must not release the agent; the one after the update
  // does so without an owner's wake.
  scheduler_tick(store);
  EXPECT_FALSE(running());
  EXPECT_EQ(row("SELECT status FROM agents WHERE id=?1", {worker})["status"], "waiting");
  sql("INSERT INTO settings(key,value) VALUES('limits','{}') ON CONFLICT(key) DO NOTHING");
  sql("UPDATE settings SET value=json_set(value,'$.max_workspace_bytes_per_agent',10000000,"
      "'$.max_workspace_bytes_per_economy',10000000) WHERE key='limits'");
  scheduler_tick(store);
  EXPECT_TRUE(running());
  // The starter outlives the test, so later tests would start no threads if it stayed in place.
  // The checks above are EXPECTs, which let control reach this line.
  set_turn_thread_starter(nullptr);
}

}  // namespace
}  // namespace quorvane
