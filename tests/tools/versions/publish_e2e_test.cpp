// A script worker on a real daemon publishes a folder of its workspace through `quorvane call`.

#include <gtest/gtest.h>

#include <filesystem>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using PublishEndToEndTest = testing::DaemonTest;

// Two completed turns of one script worker are compared: the first must create v1, the second must
// report it unchanged under the same version id. The test itself does not publish; it judges the
// worker by the answer file, the economy's folder and the database rows.
TEST_F(PublishEndToEndTest, AWorkersTurnPublishesItsToolOnceAndThenFindsItUnchanged) {
  auto owner_caller = owner();
  Json created = owner_caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}});
  std::string economy = created["economy"]["id"];
  // The spawn command names this copy by its absolute path, so the copy has to be in place before
  // the worker's first turn can run it.
  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/tool_publisher.sh", scripts + "/tool_publisher.sh");
  Json spawned = owner_caller.result("agent.spawn", {{"name", "Toolsmith"},
                                                     {"runtime", "script"},
                                                     {"script", "sh " + scripts + "/tool_publisher.sh"},
                                                     {"task", "Publish the word counter."}});
  std::string worker = spawned["id"];
  ASSERT_FALSE(worker.empty()) << spawned;
  std::string answer_file = economy_dir(economy) + "/agents/" + worker + "/published.json";

  // n is the total of completed turns so far, not a turn number: 1 after the spawn, 2 after the
  // wake. When the wait gives up, the turn rows and the daemon log are printed.
  auto finished = [&](size_t n) {
    bool done = testing::eventually(
        [&] { return rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).size() >= n; },
        90000);
    EXPECT_TRUE(done) << Json(rows("SELECT status,error,final_output FROM turns WHERE agent_id=?1", {worker}))
                      << "\ndaemon: " << daemon->log();
    return done;
  };
  ASSERT_TRUE(finished(1));
  auto first = parse_json(read_regular_file(answer_file).value_or(""));
  ASSERT_TRUE(first.has_value()) << read_regular_file(answer_file).value_or("(no answer)");
  // The answer may come bare or wrapped in a `result` member; both forms lead to the same checks.
  Json answer = first->contains("result") ? (*first)["result"] : *first;
  EXPECT_EQ(answer["version"], 1) << answer;
  EXPECT_EQ(answer["path"], "shared/tools/word-count/v1");
  EXPECT_EQ(answer["kind"], "tool");
  EXPECT_EQ(answer["status"], "untested");
  std::string v1 = economy_dir(economy) + "/shared/tools/word-count/v1";
  EXPECT_EQ(read_regular_file(v1 + "/run.sh").value_or(""), "wc -w\n");
  auto manifest = parse_json(read_regular_file(v1 + "/quorvane.tool.json").value_or(""));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ((*manifest)["command"], "cat");
  EXPECT_EQ(rows("SELECT usage FROM contributions WHERE path='shared/tools/word-count'")[0]["usage"], "command: cat");
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='tool.published'").size(), 1u);

  owner_caller.result("agent.wake", {{"agent", worker}, {"task", "Publish it again."}});
  // The answer file has one path for both turns, so reading it before the second completes could
  // return the first answer.
  ASSERT_TRUE(finished(2));
  auto second = parse_json(read_regular_file(answer_file).value_or(""));
  ASSERT_TRUE(second.has_value());
  Json again = second->contains("result") ? (*second)["result"] : *second;
  EXPECT_EQ(again["unchanged"], true) << again;
  // Unchanged has to show in three places: the same version id, no v2 folder and still a single
  // event.
  EXPECT_EQ(again["version_id"], answer["version_id"]);
  EXPECT_FALSE(fs::exists(economy_dir(economy) + "/shared/tools/word-count/v2"));
  EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='tool.published'").size(), 1u);
}

}  // namespace
}  // namespace quorvane
