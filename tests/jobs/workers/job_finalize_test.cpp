// Finalizing an agent job: the delivered artifacts observed and hashed, the claimed checks annotated with
// the job's receipts, refusals that send the job back to running, and the file hashing itself.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/records/output_files.h"
#include "support/job_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCompletionBasis =
    "Current-context coordinator delivery and owned-work drain; independent acceptance is separate.";

// Drives a job through its last phase in two steps: deliver() records the coordinator's claim, and
// pass() lets the finalize worker check that claim against the disk and the receipts. Relative
// artifact paths are resolved against repo.
class JobFinalize : public testing::CoordinatorTurnFixture {
 protected:
  // The coordinator delivers the result and its turn ends; the job is finalizing.
  void deliver(const Json& result) {
    // The claim has to be made while the turn runs, and the turn is ended afterwards because a
    // running turn is owned work that would keep the job in finalizing.
    EXPECT_EQ(call_ok(coordinator(), "quorvane_job_deliver", {{"result", result}})["accepted_claim"], true);
    sql("UPDATE turns SET status='completed',ended_at=2 WHERE id=?1", {turn});
    ASSERT_EQ(job(id)["state"], "finalizing");
  }
  // One tick and the finalize worker it starts.
  void pass() {
    // As an ASSERT inside a helper, a failed tick returns from pass() only; the test itself goes
    // on.
    ASSERT_TRUE(tick());
    wait_for_workers(id);
  }
  // The temporary stream closes at the end of the statement, so the whole text is on disk before a
  // worker hashes it. Binary mode keeps the bytes equal to the text.
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  // Returns the event with the highest revision, so it must be read before anything else appends
  // to the job.
  Json last_event() { return rows("SELECT kind,data FROM job_events WHERE job_id=?1 ORDER BY revision DESC LIMIT 1", {id})[0]; }
};

TEST_F(JobFinalize, ADrainedDeliveryCompletesWithHashedArtifactsAndAnnotatedChecks) {
  write(repo + "/out.txt", "hello");
  fs::create_directories(repo + "/docs");
  // This receipt reaches the job through its turn, which is what lets the second check below be
  // matched with it.
  sql("INSERT INTO receipts(id,request_id,economy_id,turn_id,kind,tool,status,started_at) "
      "VALUES('rcpt_job','rq',?1,?2,'invoke','t','success',1)",
      {economy, turn});
  // A worker that still wants a turn does not hold the finalizing job back; completion clears it.
  auto [worker, worker_turn] = job_worker(row, "w", "cap-w");
  // The worker's turn must end too, or it would hold the job back as owned work.
  sql("UPDATE turns SET status='completed' WHERE id=?1", {worker_turn});
  sql("UPDATE agents SET workspace=?1 WHERE id=?2", {home.file("ws_w"), worker});
  // Covers both forms of an artifact, a bare path and an object with a path, and two checks: one
  // names a receipt that does not exist, the other the job's own.
  deliver({{"status", "done"},
           {"summary", "ok"},
           {"artifacts", {"out.txt", {{"path", "docs"}}}},
           {"checks", {{{"name", "unit"}, {"receipt_id", "rcpt_unknown"}}, {{"name", "it"}, {"receipt_id", "rcpt_job"}}}}});
  // Set after the delivery, so the wake is still pending when the finalize worker runs.
  sql("UPDATE agents SET wants_turn=1,next_prompt='later' WHERE id=?1", {worker});
  pass();

  Json done = job(id);
  ASSERT_EQ(done["state"], "completed") << done["error"];
  Json observed = done["result"]["observed"];
  ASSERT_EQ(observed["artifacts"].size(), 2u);
  // The result keeps the path as it was requested beside the resolved one, and 5 is the byte
  // length of "hello".
  EXPECT_EQ(observed["artifacts"][0], (Json{{"path", repo + "/out.txt"},
                                            {"requested_path", "out.txt"},
                                            {"sha256", sha256_hex("hello")},
                                            {"size", 5},
                                            {"status", "file"}}));
  // A directory is accepted as an artifact but has no hash.
  EXPECT_EQ(observed["artifacts"][1]["status"], "directory");
  EXPECT_TRUE(observed["artifacts"][1]["sha256"].is_null());
  Json checks = observed["checks"];
  ASSERT_EQ(checks.size(), 2u);
  // An unknown receipt does not fail the job. The check is kept, marked as an unverified claim,
  // with a null where the receipt would be.
  EXPECT_EQ(checks[0], (Json{{"name", "unit"}, {"receipt_id", "rcpt_unknown"}, {"basis", "model_claim_unverified"},
                             {"observed_receipt", nullptr}}));
  EXPECT_EQ(checks[1]["basis"], "recorded_receipt");
  EXPECT_EQ(checks[1]["observed_receipt"]["id"], "rcpt_job");
  EXPECT_EQ(observed["completion_basis"], kCompletionBasis);
  EXPECT_EQ(last_event(), (Json{{"kind", "agent_finished"}, {"data", {{"context_revision", 1}, {"state", "completed"}}}}));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM agents WHERE job_id=?1 AND (wants_turn<>0 OR next_prompt<>'')", {id})[0]["n"], 0);
  EXPECT_TRUE(done["ended_at"].is_number_integer());
  EXPECT_TRUE(done["validated_context"].is_object());
}

TEST_F(JobFinalize, AFailedClaimEndsTheJobFailedAndOwnedWorkKeepsItFinalizing) {
  deliver({{"status", "failed"}, {"summary", "could not"}});
  // deliver() has just ended this turn, so it is set running again to give the job live work
  // during the first pass.
  sql("UPDATE turns SET status='running' WHERE id=?1", {turn});
  pass();
  EXPECT_EQ(job(id)["state"], "finalizing") << "the coordinator's turn still runs";
  sql("UPDATE turns SET status='completed' WHERE id=?1", {turn});
  pass();
  Json done = job(id);
  // A failed claim waits for the same drain as a successful one, and then ends the job instead of
  // sending it back to running.
  EXPECT_EQ(done["state"], "failed");
  EXPECT_EQ(done["result"]["observed"]["artifacts"], Json::array());
  EXPECT_EQ(last_event()["data"], (Json{{"context_revision", 1}, {"state", "failed"}}));
}

TEST_F(JobFinalize, RefusedArtifactsSendTheJobBackToRunningWithTheirFailures) {
  // The one acceptable file among six. It must not show up in the failures, which leaves five, in
  // the order of delivery.
  write(repo + "/ok.txt", "ok");
  std::string outside = fs::canonical(home.path()).string() + "/outside.txt";
  write(outside, "x");
  // The link lies inside repo but its target does not, so the refusal depends on where the path
  // leads and not on where it is.
  fs::create_symlink(outside, repo + "/link.txt");
  // Opening a pipe for reading normally blocks until a writer appears, so it has to be refused
  // without waiting for data.
  ASSERT_EQ(::mkfifo((repo + "/pipe").c_str(), 0600), 0);
  std::string token = data_dir() + "/token";
  write(token, "secret");
  deliver({{"status", "done"},
           {"artifacts", {"ok.txt", outside, "link.txt", "pipe", token, "missing.txt"}}});
  pass();

  Json back = job(id);
  ASSERT_EQ(back["state"], "running");
  // The claim is cleared so that the coordinator can deliver again.
  EXPECT_TRUE(back["claimed_result"].is_null());
  Json failures = back["error"];
  ASSERT_TRUE(failures.is_array()) << failures;
  ASSERT_EQ(failures.size(), 5u) << failures;
  EXPECT_EQ(failures[0], (Json{{"path", outside}, {"error", "outside exact job output binding"}}));
  EXPECT_EQ(failures[1], (Json{{"path", "link.txt"}, {"error", "outside exact job output binding"}}));
  // This failure carries a structured error with a code, while the other four hold plain text.
  EXPECT_EQ(failures[2], (Json{{"path", "pipe"},
                               {"error", {{"error", {{"code", "invalid"}, {"message", "output is not a regular file"}}}}}}));
  EXPECT_EQ(failures[3], (Json{{"path", token}, {"error", "Quorvane private service files are not output artifacts"}}));
  EXPECT_EQ(failures[4]["path"], "missing.txt");
  EXPECT_TRUE(failures[4]["error"].is_string());
  // The same list of failures goes to the job's error, to this event and, as JSON text, into the
  // coordinator's next prompt.
  EXPECT_EQ(last_event(), (Json{{"kind", "artifact_verification_failed"}, {"data", {{"failures", failures}}}}));
  EXPECT_EQ(rows("SELECT wants_turn,next_prompt FROM agents WHERE id=?1", {row["coordinator_id"].get<std::string>()})[0],
            (Json{{"wants_turn", 1},
                  {"next_prompt", "Delivered artifact verification failed: " + to_json_text(failures) +
                                      ". Repair the files/refs and deliver again."}}));
}

TEST(OutputHashing, OnlyARegularFileThatStaysPutIsHashed) {
  testing::TempHome home;
  std::string file = home.file("f.txt");
  std::ofstream(file) << "abc";
  auto hashed = hash_output_file(file);
  ASSERT_TRUE(hashed) << hashed.error().message;
  EXPECT_EQ(hashed->size, 3);
  EXPECT_EQ(hashed->sha256, sha256_hex("abc"));

  std::string link = home.file("link");
  fs::create_symlink(file, link);
  std::string fifo = home.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link points to the very file that was hashed above, so it is refused for being a link and
  // not for its content.
  for (const std::string& path : {link, fifo, home.path()}) {
    auto refused = hash_output_file(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().code, "invalid") << path;
    EXPECT_EQ(refused.error().message, "output is not a regular file");
  }
  // A file whose size is not what reading it gives: it reports 0 bytes and yields more.
  auto changing = hash_output_file("/proc/" + std::to_string(::getpid()) + "/status");
  ASSERT_FALSE(changing);
  EXPECT_EQ(changing.error().code, "artifact_changed");
  EXPECT_EQ(changing.error().message, "output changed during observation");
  // A path that cannot be opened is an "io" error, distinct from "invalid" for one that exists but
  // is not a regular file.
  EXPECT_EQ(hash_output_file(home.file("none")).error().code, "io");
}

// The daemon's own files are refused before any descriptor reads them, under their own name or another:
// closing a descriptor of the database would drop the store's locks.
TEST(OutputHashing, TheDaemonsPrivateStateIsRefusedUnderAnyName) {
  testing::TempHome home;
  std::string data = fs::canonical(home.path()).string();
  std::ofstream(data + "/quorvane.db") << "database";
  std::ofstream(data + "/token") << "owner-secret";
  fs::create_directories(data + "/work");
  // A hard link shares the token's inode and is itself a regular file, so neither its name nor
  // resolving links can reveal it. The refusal has to go by the identity of the file.
  fs::create_hard_link(data + "/token", data + "/work/out.txt");
  for (const std::string& path : {data + "/quorvane.db", data + "/work/out.txt"}) {
    auto refused = hash_output_file(path);
    ASSERT_FALSE(refused) << path;
    // The code is "forbidden" and not "invalid": both paths are regular files and are turned down
    // for what they are.
    EXPECT_EQ(refused.error().code, "forbidden") << path;
  }
}

}  // namespace
}  // namespace quorvane
