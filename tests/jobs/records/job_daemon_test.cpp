// Jobs against a real daemon: a host's MCP session end to end, and a job that outlives a killed daemon.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "support/daemon_fixture.h"
#include "support/host_session.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class JobsOnDaemon : public testing::DaemonTest {
 protected:
  std::vector<Json> host_session(const std::vector<std::pair<std::string, Json>>& calls) {
    return testing::host_session(home->file("mcp-input-" + std::to_string(sessions++) + ".jsonl"), calls);
  }
  int sessions = 0;
};

TEST_F(JobsOnDaemon, AHostSubmitsListsWaitsOnAndInspectsAJob) {
  std::string repo = fs::canonical(home->path()).string() + "/repo";
  fs::create_directories(repo);
  Json submission = {{"objective", "Summarise"}, {"context", {{"repository", repo}}}};
  auto first = host_session({{"quorvane_job_submit", submission}, {"quorvane_job_list", {{"project", repo}}}});
  ASSERT_EQ(first.size(), 2u);
  std::string id = first[0]["job_id"];
  EXPECT_TRUE(first[0]["request_id"].get<std::string>().starts_with("request_")) << first[0];
  EXPECT_EQ(first[0]["binding"]["repository"], repo);
  ASSERT_EQ(first[1]["jobs"].size(), 1u);
  EXPECT_EQ(first[1]["jobs"][0]["id"], id);

  // The daemon's job tick claims the job; a folder that is no Git work tree fails its preparation.
  auto second = host_session({{"quorvane_job_wait", {{"job_id", id}, {"after_revision", 3}, {"wait_ms", 60000}}},
                              {"quorvane_job_inspect", {{"job_id", id}}},
                              {"quorvane_job_results", {{"job_id", id}}}});
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]["observation"]["changed"], true);
  EXPECT_EQ(second[1]["state"], "failed");
  ASSERT_EQ(second[1]["progress"].size(), 3u) << second[1];
  EXPECT_EQ(second[1]["progress"][0]["kind"], "failed") << "newest first";
  EXPECT_EQ(second[1]["progress"][1]["kind"], "validation_started");
  EXPECT_EQ(second[1]["progress"][2]["kind"], "admitted");
  EXPECT_EQ(second[2]["result"]["observed"]["preparation_error"]["error"]["code"], "context_identity") << second[2];
}

TEST_F(JobsOnDaemon, AnAdmittedJobOutlivesAKilledDaemon) {
  Json submission = {{"objective", "Keep me"}, {"request_id", "survivor"}};
  Json view = owner().result("jobs.submit", submission);
  std::string id = view["id"];
  ASSERT_FALSE(id.empty());

  ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
  daemon->wait_exit();
  daemon = std::make_unique<testing::DaemonProcess>(home->path());
  ASSERT_TRUE(daemon->ready()) << daemon->log();

  // The job tick may have claimed the job before the kill; whatever was recorded is still there.
  Json after = owner().result("jobs.inspect", {{"job_id", id}});
  EXPECT_NE(after["state"], "");
  ASSERT_GE(after["progress"].size(), 1u);
  EXPECT_EQ(after["progress"].back()["kind"], "admitted");
  EXPECT_EQ(owner().result("jobs.submit", submission)["id"], id);
  EXPECT_TRUE(fs::is_directory(after["binding"]["artifact_workspace"].get<std::string>()));
}

// A reader outside the daemon, as the sqlite3 shell is: it opens the database for writing, reads, closes.
void outside_reader(const std::string& db) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, "select count(*) from sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
}

// Nothing but the store's own connections opens the database: a job naming it, as a context file or
// through a declared output linked to it, cannot drop the store's locks, so an outside reader leaves the
// live log alone and every acknowledged job survives a killed daemon.
TEST_F(JobsOnDaemon, AJobNamingTheDatabaseLosesNoAcknowledgedJob) {
  store.reset();  // the test's own connections would hold the locks the daemon must hold alone
  std::string home_path = fs::canonical(home->path()).string();
  std::string db = home_path + "/quorvane.db";
  std::string repo = home_path + "/repo";
  fs::create_directories(repo);
  fs::create_symlink(db, repo + "/out.txt");
  struct Case {
    const char* label;
    Json files;
  } cases[] = {
      {"a context file", Json::array({{{"path", db}}})},
      {"a declared output linked to it", Json::array({{{"path", repo + "/out.txt"}, {"role", "output"}}})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string tag = std::to_string(++n);
    Json naming = owner().result("jobs.submit", {{"objective", "Read it"},
                                                 {"request_id", "naming-" + tag},
                                                 {"context", {{"cwd", repo}, {"files", c.files}}}});
    std::string id = naming["id"];
    Json prepared;
    ASSERT_TRUE(testing::eventually(
        [&] {
          prepared = owner().result("jobs.inspect", {{"job_id", id}});
          return prepared["state"] != "queued" && prepared["state"] != "validating";
        },
        60000))
        << prepared;
    EXPECT_EQ(prepared["state"], "failed");
    EXPECT_EQ(owner().result("jobs.results", {{"job_id", id}})["result"]["observed"]["preparation_error"]["error"]["code"],
              "forbidden");

    outside_reader(db);
    Json admitted = owner().result("jobs.submit", {{"objective", "Keep me"}, {"request_id", "after-" + tag}});
    std::string kept = admitted["id"];
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
    daemon->wait_exit();
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    EXPECT_TRUE(owner().result("jobs.inspect", {{"job_id", kept}})["state"].is_string()) << "the job is still there";
    EXPECT_EQ(owner().result("jobs.submit", {{"objective", "Keep me"}, {"request_id", "after-" + tag}})["id"], kept)
        << "the request id still names the acknowledged job";
  }
}

}  // namespace
}  // namespace quorvane
