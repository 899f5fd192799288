// The Jobs and Capabilities tabs in headless Chromium against a real daemon: jobs submitted through the page,
// a finished job's artifact opened through a link, and shared tools published by a script worker.

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "economy/records/economy.h"
#include "support/browser_scenario.h"
#include "support/daemon_fixture.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Seeds a running daemon with jobs, files and tool versions, then hands control to a named browser
// scenario that exercises the page. The two helpers that build state return it as JSON facts,
// which a test may extend before they are passed on with the owner's port and token. Their checks
// are EXPECTs, which record a failure and carry on, so each test looks at HasFailure before it
// opens the browser. Some rows go straight into the database, beside what is made through API
// calls.
class JobsPage : public testing::DaemonTest {
 protected:
  // Runs one browser scenario; the test fails with its output unless it passes.
  void browse(const std::string& scenario, const Json& facts) {
    auto result = testing::run_browser_scenario(daemon->owner_port(), daemon->token(), scenario, facts);
    EXPECT_EQ(result.status, 0) << "scenario " << scenario << "\n" << result.out << result.err
                                << "\ndaemon: " << daemon->log();
  }

  // A job the owner submitted that has settled, then recorded as completed with a file artifact and a
  // plain-text one, as a finished worker leaves it.
  Json completed_job() {
    const std::string objective = "Survey the marsh";
    Json submitted = owner().result("jobs.submit", {{"objective", objective}, {"request_id", "marsh-1"}});
    const std::string job = submitted.value("job_id", "");
    EXPECT_FALSE(job.empty()) << submitted;
    // The daemon must be done with the job before its row is rewritten below, or its own state
    // change could land on top of the completed one. A missing row counts as not settled, and the
    // wait gives up after 60 seconds.
    bool settled = testing::eventually(
        [&] {
          auto found = rows("SELECT state FROM jobs WHERE id=?1", {job});
          return !found.empty() && found[0]["state"] != "queued" && found[0]["state"] != "validating" &&
                 found[0]["state"] != "running";
        },
        60000);
    EXPECT_TRUE(settled) << Json(rows("SELECT state,error FROM jobs WHERE id=?1", {job}));
    // The digest and size recorded below are computed from this same string, 9 + 8 = 17 bytes, so
    // they match the file on disk.
    const std::string text = "Curlew 4\nHeron 2\n";
    const std::string folder = fs::canonical(home->path()).string() + "/outputs";
    fs::create_directories(folder);
    const std::string path = folder + "/marsh.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // row names it; binary mode keeps the newlines as they were counted.
    std::ofstream(path, std::ios::binary) << text;
    // The plain string beside the object makes the inner braces an array, holding two artifacts of
    // different shapes.
    Json result = {{"observed",
                    {{"artifacts",
                      {{{"status", "file"}, {"path", path}, {"sha256", sha256_hex(text)}, {"size", text.size()}},
                       "notes.txt"}}}},
                   {"summary", "Counted the birds of the marsh."}};
    auto written = store->write_transaction([&](Conn& c) {
      return execute(c, "UPDATE jobs SET state='completed', result=?1, error=NULL, revision=revision+1 WHERE id=?2",
                     {to_json_text(result), job});
    });
    EXPECT_TRUE(written) << written.error().text();
    return {{"completedJob", job}, {"completedObjective", objective}, {"artifactText", text}};
  }

  // An economy whose script worker published two versions of "Word Count": the economy, the tool's name and
  // its version ids, oldest first.
  Json word_count_versions() {
    auto owner_caller = owner();
    std::string economy =
        owner_caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}})["economy"]["id"];
    // The script has to be in place before the spawn, whose command names it by this path.
    std::string scripts = economy_dir(economy) + "/shared/e2e";
    fs::create_directories(scripts);
    fs::copy_file(std::string(QUORVANE_SOURCE_DIR "/tests/fixtures/tool_versions_publisher.sh"),
                  scripts + "/publisher.sh");
    std::string worker = owner_caller.result("agent.spawn", {{"name", "Toolsmith"},
                                                            {"runtime", "script"},
                                                            {"script", "sh " + scripts + "/publisher.sh"},
                                                            {"task", "Publish the word counter twice."}})["id"];
    EXPECT_FALSE(worker.empty());
    // Only a completed turn ends the wait, so a worker whose turn failed is reported after 90
    // seconds, with the status and error in the message.
    EXPECT_TRUE(testing::eventually(
        [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).empty(); },
        90000))
        << Json(rows("SELECT status,error FROM turns WHERE agent_id=?1", {worker})) << "\ndaemon: " << daemon->log();
    Json versions = Json::array();
    for (const Json& v : rows("SELECT v.id FROM versions v JOIN contributions x ON x.id=v.contribution_id "
                              "WHERE x.name='Word Count' ORDER BY v.seq"))
      versions.push_back(v["id"]);
    EXPECT_EQ(versions.size(), 2u);
    return {{"economy", economy}, {"toolName", "Word Count"}, {"versions", versions}};
  }
};

TEST_F(JobsPage, SubmittingListingAndOpeningJobsAndTheirArtifacts) {
  Json facts = completed_job();
  ASSERT_FALSE(HasFailure());
  const std::string repo = fs::canonical(home->path()).string() + "/birds";
  fs::create_directories(repo);
  // The identity is given on the command line, so the commit needs no git configuration on the
  // machine; the empty commit gives main a first revision to point at.
  auto made = testing::run_command("git -c user.name=t -c user.email=t@t -C " + shell_quote(repo) +
                                   " init -q -b main && git -c user.name=t -c user.email=t@t -C " + shell_quote(repo) +
                                   " commit -q --allow-empty -m first");
  ASSERT_EQ(made.status, 0) << made.err;
  facts["repo"] = repo;
  browse("jobs", facts);
}

TEST_F(JobsPage, AnArtifactLinkClickedAfterItExpiredIsPreparedAgain) {
  Json facts = completed_job();
  ASSERT_FALSE(HasFailure());
  browse("artifact-expiry", facts);
}

TEST_F(JobsPage, CapabilitySearchPagesAndOpensAnExactVersion) {
  Json facts = word_count_versions();
  ASSERT_FALSE(HasFailure());
  const std::string economy = facts["economy"];
  // More tools than one page holds, so the search pages.
  constexpr int kFillers = 31;
  // Ids run from filler_00 to filler_30. Each contribution names its current version, filler_00_v1
  // for the first, before the second insert creates that version, so both statements must build
  // the id the same way.
  for (int i = 0; i < kFillers; ++i) {
    std::string id = fmt::format("filler_{:02}", i);
    exec(fmt::format("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,description,current_version,"
                     "created_at,updated_at) VALUES('{0}','{1}','w','tool','Filler {2}','shared/tools/{0}',"
                     "'A stand-in tool','{0}_v1',1,1)",
                     id, economy, i));
    exec(fmt::format("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) "
                     "VALUES('{0}_v1','{0}',1,'h','shared/tools/{0}',1)",
                     id));
  }
  // 31 fillers and Word Count make 32: the tool counts once although it has two versions.
  facts["total"] = kFillers + 1;
  browse("capabilities", facts);
}

TEST_F(JobsPage, RunningAnExactVersionTwiceIsOneJobAndEditedArgumentsAnother) {
  Json facts = word_count_versions();
  ASSERT_FALSE(HasFailure());
  browse("tool-runs", facts);
}

}  // namespace
}  // namespace quorvane
