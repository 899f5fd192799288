/*
 * Exercises the path from a queued job to a running coordinator. A tick claims queued jobs and has
 * them prepared by workers, which check the submitted context against the disk and either fail the
 * job with a coded error or pin its runtimes, write the context file and start the coordinator.
 * Tests wait for the workers before they read the rows, because the tick returns without the
 * outcome. Later groups cover capability shares between workspaces, runway grants for job workers,
 * and the git and disk checks on their own, without a store.
 */
#include "jobs/workers/job_dispatch.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/policy/policy.h"
#include "economy/records/agents.h"
#include "jobs/context/context_observation.h"
#include "jobs/records/job_workers.h"
#include "jobs/rows/job_checks.h"
#include "process/git_identity.h"
#include "scheduler/dispatch/scheduler.h"
#include "support/env_guard.h"
#include "support/job_fixture.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using testing::git;
using testing::kAllHeuristic;
using testing::read_text;

using JobWorkers = testing::JobWorkerFixture;

// No runtime is configured here, and that alone sends the job to failed. The same error object
// must appear in the row, in the result's observations and in the failed event. Ending the job
// also clears the lease and sets ended_at.
TEST_F(JobWorkers, WithoutARuntimeARepositoryJobFailsWithoutContextFileOrCoordinator) {
  Json row = prepared({{"objective", "Summarise"}, {"request_id", "r"}, {"context", {{"repository", repo}}}});
  std::string id = row["id"];
  EXPECT_EQ(row["state"], "failed");
  EXPECT_EQ(event_kinds(id), (Json{"admitted", "validation_started", "failed"}));
  Json error = {{"error",
                 {{"code", "runtime"}, {"message", "No configured model runtime is available; no fallback was selected."}}}};
  EXPECT_EQ(row["error"], error);
  EXPECT_EQ(row["result"]["observed"], (Json{{"preparation_error", error}}));
  EXPECT_TRUE(row["lease_pid"].is_null());
  EXPECT_FALSE(row["ended_at"].is_null());
  EXPECT_TRUE(row["coordinator_id"].is_null());
  EXPECT_FALSE(row["binding"].contains("runtime"));
  EXPECT_FALSE(fs::exists(data_dir() + "/jobs/" + id + "/context-1.json"));
  EXPECT_EQ(rows("SELECT data FROM job_events WHERE job_id=?1 AND kind='failed'", {id})[0]["data"], error);
}

// Each case submits a context and applies change while the job is still queued, so the mismatch is
// found by the preparation, not by the submission. Where change does nothing, the context was
// wrong from the start and submission still accepted it.
TEST_F(JobWorkers, EachBrokenBindingFailsTheJobWithItsOwnRefusal) {
  set_setting("runtime", kAllHeuristic);
  struct Case {
    std::string name;
    std::function<Json(const std::string& repo)> context;  // given the case's own repository
    std::function<void(const std::string& repo)> change;   // after submission
    std::string code;
    std::function<std::string(const std::string& repo)> message;
  };
  // Filled when the head case builds its context and read again when it builds its message, by
  // which time the repository has a newer HEAD. It is declared ahead of the table because the
  // lambdas capture it by reference.
  std::string old_head;
  const Case cases[] = {
      {"alias",
       [&](const std::string& r) {
         fs::create_directory_symlink(r, r + "-link");
         return Json{{"repository", r + "-link"}};
       },
       [&](const std::string& r) {
         // The alias is pointed at another complete repository, so the refusal can only come from
         // the changed target, not from a missing folder or Git root.
         make_repo(r + "-elsewhere");
         fs::remove(r + "-link");
         fs::create_directory_symlink(r + "-elsewhere", r + "-link");
       },
       "context_identity",
       [](const std::string&) {
         return "The requested cwd alias now resolves to a different directory; no substitute was selected.";
       }},
      {"branch", [](const std::string& r) { return Json{{"repository", r}, {"branch", "main"}}; },
       [&](const std::string& r) { git(r, "checkout -q --detach"); }, "context_identity",
       [](const std::string&) { return "expected branch main; actual detached"; }},
      {"head",
       [&](const std::string& r) {
         old_head = git(r, "rev-parse HEAD");
         return Json{{"repository", r}, {"expected_head", old_head}};
       },
       [&](const std::string& r) { git(r, "commit -q --allow-empty -m second"); }, "context_identity",
       [&](const std::string& r) { return fmt::format("expected HEAD {}; actual {}", old_head, git(r, "rev-parse HEAD")); }},
      {"root",
       [](const std::string& r) {
         fs::create_directories(r + "/sub");
         return Json{{"repository", r + "/sub"}};
       },
       [](const std::string&) {}, "context_identity",
       [](const std::string&) { return "repository must name its exact Git root; no substitute was selected"; }},
      {"changed input",
       [](const std::string& r) {
         // The temporary stream closes at the end of the statement, so the file already holds a
         // when the job is submitted; change then overwrites it with b.
         std::ofstream(r + "/in.txt") << "a";
         return Json{{"repository", r}, {"files", {{{"path", "in.txt"}, {"sha256", sha256_hex("a")}}}}};
       },
       [](const std::string& r) { std::ofstream(r + "/in.txt") << "b"; }, "context_input_changed",
       [](const std::string& r) { return fmt::format("input {}/in.txt does not match its requested SHA-256", r); }},
      {"missing input",
       [](const std::string& r) { return Json{{"repository", r}, {"files", {{{"path", "gone.txt"}}}}}; },
       [](const std::string&) {}, "context_input_missing",
       [](const std::string& r) { return fmt::format("input {}/gone.txt unavailable: No such file or directory (os error 2)", r); }},
      {"capability ref",
       [](const std::string& r) {
         return Json{{"repository", r},
                     {"capability_refs", {{{"economy_id", "eco_a"}, {"tool_id", "tool_x"}, {"version_id", "v_none"}}}}};
       },
       [](const std::string&) {}, "context_capability",
       [](const std::string&) { return "An exact capability reference does not exist; no latest version was substituted."; }},
  };
  for (const Case& c : cases) {
    // The pointer difference is the index of the case. It gives the folders repo-0 to repo-6, so
    // changes made to one case's repository cannot disturb the next.
    std::string r = folder("repo-" + std::to_string(&c - cases));
    make_repo(r);
    std::string id = submit_job({{"objective", "O"}, {"request_id", c.name}, {"context", c.context(r)}});
    c.change(r);
    ASSERT_TRUE(tick()) << c.name;
    wait_for_workers(id);
    Json row = job(id);
    EXPECT_EQ(row["state"], "failed") << c.name;
    EXPECT_EQ(row["error"]["error"]["code"], c.code) << c.name;
    EXPECT_EQ(row["error"]["error"]["message"], c.message(r)) << c.name;
    EXPECT_TRUE(row["coordinator_id"].is_null()) << c.name;
  }
}

TEST_F(JobWorkers, AGoodContextStartsTheCoordinatorAndAFollowUpCarriesItsParentsHandoff) {
  set_setting("runtime", kAllHeuristic);
  Json row = prepared({{"objective", "Summarise"}, {"request_id", "r"}, {"context", {{"repository", repo}}}});
  std::string id = row["id"];
  ASSERT_EQ(row["state"], "running") << row["error"];
  EXPECT_EQ(event_kinds(id), (Json{"admitted", "validation_started", "agent_started"}));
  std::string coordinator = row["coordinator_id"];
  EXPECT_EQ(rows("SELECT data FROM job_events WHERE job_id=?1 AND kind='agent_started'", {id})[0]["data"],
            (Json{{"context_revision", 1}, {"coordinator_id", coordinator}}));
  Json pin = {{"adapter", "heuristic"}, {"model", ""}, {"effort", ""}};
  EXPECT_EQ(row["binding"]["runtime"], (Json{{"harness", pin}, {"worker", pin}, {"evaluator", pin}}));
  EXPECT_EQ(row["binding"]["cwd"], repo);
  EXPECT_FALSE(row["started_at"].is_null());
  EXPECT_TRUE(row["lease_pid"].is_null());
  std::string head = git(repo, "rev-parse HEAD");
  EXPECT_EQ(row["validated_context"]["observed_git"], (Json{{"root", repo}, {"head", head}, {"branch", "main"}}));

  Json agent = rows("SELECT * FROM agents WHERE id=?1", {coordinator})[0];
  EXPECT_EQ(agent["name"], "Job coordinator " + id);
  EXPECT_EQ(agent["role"], "harness");
  EXPECT_EQ(agent["runtime"], "heuristic");
  EXPECT_EQ(agent["job_id"], id);
  EXPECT_EQ(agent["goal_id"], row["goal_id"]);
  EXPECT_EQ(agent["created_reason"], "Dedicated exact-job coordinator");
  // The coordinator's account has no ledger rows at all: starting a job issues no credits to it.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM ledger WHERE account=?1", {coordinator})[0]["n"], 0);
  Json goal = rows("SELECT title,description,job_id FROM goals WHERE id=?1", {row["goal_id"].get<std::string>()})[0];
  EXPECT_EQ(goal, (Json{{"title", "Summarise"}, {"description", "Summarise"}, {"job_id", id}}));
  Json conversation = rows("SELECT title,origin,agent_id,job_id FROM conversations WHERE id=?1", {row["conversation_id"].get<std::string>()})[0];
  EXPECT_EQ(conversation, (Json{{"title", "Job coordinator"}, {"origin", "job"}, {"agent_id", coordinator}, {"job_id", id}}));
  Json turns = rows("SELECT agent_id,prompt,priority,request_id,conversation_id,job_id,job_generation FROM turns WHERE job_id=?1", {id});
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0]["agent_id"], coordinator);
  EXPECT_EQ(turns[0]["priority"], 10);
  EXPECT_EQ(turns[0]["request_id"], "job-start:" + id + ":1");
  EXPECT_EQ(turns[0]["conversation_id"], row["conversation_id"]);
  EXPECT_EQ(turns[0]["prompt"],
            "Execute this finite exact job. Objective: Summarise. Read the job context and inspect existing reusable "
            "capabilities. Coordinate workers internally, verify useful outputs and deliver a structured result with "
            "quorvane_job_deliver. Do not operate unrelated jobs or old economy agents.");
  // The validated context is kept in three places that must agree: this file, the job row and the
  // validation part of the job_contexts row.
  Json file = Json::parse(read_text(data_dir() + "/jobs/" + id + "/context-1.json"));
  EXPECT_EQ(file["observed_git"]["head"], head);
  EXPECT_EQ(file["input_fingerprint"], row["validated_context"]["input_fingerprint"]);
  auto revision = store->read_pooled([&](Conn& c) {
    return query_json_first(c, "SELECT context FROM job_contexts WHERE job_id=?1", {id}, kJobJsonColumns);
  });
  ASSERT_TRUE(revision);
  EXPECT_EQ((*revision)["context"]["validation"], row["validated_context"]);

  // Agents made for the job carry their own role's pin; another runtime is refused.
  std::string economy = row["economy_id"];
  auto worker = store->write_transaction([&](Conn& c) {
    return spawn_agent(c, economy, AgentSpec{.name = "W", .role = "worker", .job_id = id});
  });
  ASSERT_TRUE(worker) << worker.error().message;
  EXPECT_EQ(rows("SELECT runtime FROM agents WHERE id=?1", {(*worker)["id"].get<std::string>()})[0]["runtime"], "heuristic");
  auto other = store->write_transaction([&](Conn& c) {
    return spawn_agent(c, economy, AgentSpec{.name = "X", .role = "worker", .runtime = "codex", .job_id = id});
  });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "job_runtime");

  // The parent is still running at this point. A follow-up needs no finished parent; its handoff
  // is a snapshot that records the state as running.
  Json child = prepared({{"objective", "Continue"}, {"request_id", "c"}, {"parent_job_id", id}});
  ASSERT_EQ(child["state"], "running") << child["error"];
  std::string manifest = data_dir() + "/jobs/" + std::string(child["id"]) + "/parent-result.json";
  // Read as raw text before parsing, because the recorded hash covers the exact bytes of the
  // manifest and not the parsed value.
  std::string bytes = read_text(manifest);
  Json handed = Json::parse(bytes);
  EXPECT_EQ(handed["job_id"], id);
  EXPECT_EQ(handed["state"], "running");
  EXPECT_EQ(handed["independent_acceptance"], "unknown");
  Json handoff = child["context"]["parent_handoff"];
  EXPECT_EQ(handoff["job_id"], id);
  EXPECT_EQ(handoff["manifest_path"], manifest);
  EXPECT_EQ(handoff["manifest_sha256"], sha256_hex(bytes));
  EXPECT_EQ(handoff["artifacts"], Json::array());
  EXPECT_EQ(child["validated_context"]["parent_handoff"], handoff);
  EXPECT_NE(child["coordinator_id"], coordinator);
}

// A persistent fault of the oldest job leaves the younger ones moving, and the tick still reports it.
TEST_F(JobWorkers, AJobThatCannotBeClaimedDoesNotHoldBackYoungerJobs) {
  std::string stuck = submit_job({{"objective", "A"}, {"request_id", "a"}});
  // Claiming a job updates its state, so this trigger aborts each claim of the one job, while
  // updates of other rows go through. It must be dropped before anything can change that job's
  // state again.
  sql(fmt::format("CREATE TRIGGER stuck BEFORE UPDATE OF state ON jobs WHEN OLD.id='{}' "
                  "BEGIN SELECT RAISE(ABORT,'stuck job'); END",
                  stuck));
  std::string younger = submit_job({{"objective", "B"}, {"request_id", "b"}});
  // The tick returns the error only after it has gone on to the younger job. That job then ends as
  // failed for want of a runtime, which is its normal course here.
  auto ticked = tick();
  ASSERT_FALSE(ticked);
  EXPECT_NE(ticked.error().message.find("stuck job"), std::string::npos) << ticked.error().message;
  wait_for_workers(younger);
  EXPECT_EQ(job(stuck)["state"], "queued");
  EXPECT_FALSE(job_worker_key_live("prepare:" + stuck)) << "a failed claim gives its key back";
  EXPECT_EQ(job(younger)["state"], "failed");
  EXPECT_EQ(event_kinds(younger), (Json{"admitted", "validation_started", "failed"}));
  sql("DROP TRIGGER stuck");
}

TEST_F(JobWorkers, ALivePrepareKeyLeavesTheQueuedJobForALaterTick) {
  std::string id = submit_job({{"objective", "A"}, {"request_id", "a"}});
  // Holding the key by hand stands for a preparation of this job that is still under way. The tick
  // must pass the job over without an error, an event or a change of state.
  ASSERT_TRUE(register_job_worker_key("prepare:" + id));
  ASSERT_TRUE(tick());
  EXPECT_EQ(job(id)["state"], "queued");
  EXPECT_EQ(event_kinds(id), (Json{"admitted"}));
  release_job_worker_key("prepare:" + id);
  ASSERT_TRUE(tick());
  wait_for_workers(id);
  EXPECT_EQ(job(id)["state"], "failed");
}

TEST_F(JobWorkers, SettlementRequeuesARevisedContextAndLeavesAnOvertakenJobAlone) {
  std::string id = submit_job({{"objective", "A"}, {"request_id", "a"}});
  // The dereference takes the bool out of the Result. True means that this call moved the job from
  // queued to validating; a second claim finds it no longer queued and returns false, which is not
  // an error.
  ASSERT_TRUE(*claim_queued_job(*store, id));
  EXPECT_FALSE(*claim_queued_job(*store, id)) << "only one claimant sees the job queued";
  // The job is at generation 1, so a failure reported for generation 2 is dropped without an
  // error.
  ASSERT_TRUE(settle_job_preparation_failure(*store, id, 2, AppError{"io", "late"}));
  EXPECT_EQ(job(id)["state"], "validating") << "another generation changes nothing";
  // With the right generation the error code decides the outcome: context_revision means the
  // context moved during the preparation, so the job goes back to queued and loses its lease
  // instead of failing.
  ASSERT_TRUE(settle_job_preparation_failure(*store, id, 1, AppError{"context_revision", "moved"}));
  Json row = job(id);
  EXPECT_EQ(row["state"], "queued");
  EXPECT_TRUE(row["lease_pid"].is_null());
  EXPECT_EQ(rows("SELECT data FROM job_events WHERE job_id=?1 ORDER BY revision DESC LIMIT 1", {id})[0]["data"],
            (Json{{"error", {{"code", "context_revision"}, {"message", "moved"}}}}));
  EXPECT_EQ(event_kinds(id), (Json{"admitted", "validation_started", "context_preparation_superseded"}));
  // The generation matches and the code is an ordinary failure, but the job is already being
  // cancelled. A late failure must not turn cancelling into failed.
  sql("UPDATE jobs SET state='cancelling' WHERE id=?1", {id});
  ASSERT_TRUE(settle_job_preparation_failure(*store, id, 1, AppError{"io", "late"}));
  EXPECT_EQ(job(id)["state"], "cancelling");
  sql("UPDATE jobs SET state='cancelled' WHERE id=?1", {id});
}

// Adds a second economy in its own workspace with one tool version, so that a reference to it
// crosses a workspace boundary. The base SetUp has to run first, since the inserts need its store.
class CapabilityShares : public JobWorkers {
 protected:
  void SetUp() override {
    JobWorkers::SetUp();
    add_economy("eco_b", "ws_b", "beta", 10);
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,created_at,updated_at) "
        "VALUES('tool_b','eco_b','ws_b','tool','Tb','p',1,1)");
    sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) VALUES('v_b','tool_b',1,'h','r',1)");
  }
  Json shares() { return rows("SELECT from_ws,to_ws FROM workspace_shares"); }
  // Shares are kept between workspaces, but a job row names only its economy, so the workspace has
  // to be looked up through that.
  std::string job_workspace(const Json& row) {
    return rows("SELECT workspace_id FROM economies WHERE id=?1", {row["economy_id"].get<std::string>()})[0]["workspace_id"];
  }
  const Json ref = {{"economy_id", "eco_b"}, {"tool_id", "tool_b"}, {"version_id", "v_b"}};
};

TEST_F(CapabilityShares, AnOwnersReferenceLetsTheJobReadTheOtherEconomyOnce) {
  set_setting("runtime", kAllHeuristic);
  Json row = prepared({{"objective", "A"}, {"request_id", "a"}, {"context", {{"repository", repo}, {"capability_refs", {ref}}}}});
  ASSERT_EQ(row["state"], "running") << row["error"];
  EXPECT_EQ(shares(), (Json{{{"from_ws", "ws_b"}, {"to_ws", job_workspace(row)}}}));
  // The three submitted ids come back with the content hash and the name added from the tables, so
  // the validated context records which content the reference stood for.
  EXPECT_EQ(row["validated_context"]["capability_refs"],
            (Json{{{"version_id", "v_b"}, {"content_hash", "h"}, {"tool_id", "tool_b"}, {"economy_id", "eco_b"}, {"name", "Tb"}}}));
  // The share for this second job would be an exact copy of the first, so the count must stay at
  // 1.
  prepared({{"objective", "B"}, {"request_id", "b"}, {"context", {{"repository", repo}, {"capability_refs", {ref}}}}});
  EXPECT_EQ(shares().size(), 1u);
}

TEST_F(CapabilityShares, AParentsClaimedReferenceIsBoundWithoutAShare) {
  set_setting("runtime", kAllHeuristic);
  std::string parent = submit_job({{"objective", "P"}, {"request_id", "p"}, {"context", {{"repository", repo}}}});
  // The parent is finished by hand, without being prepared. Being completed also keeps the child's
  // tick from claiming it as queued. Its claim holds tool_refs as a lone object, which the handoff
  // then carries as a list of one.
  sql("UPDATE jobs SET state='completed',result=?1 WHERE id=?2",
      {Json{{"claimed", {{"result", {{"tool_refs", ref}, {"summary", "done"}}}}}}.dump(), parent});
  Json child = prepared({{"objective", "C"}, {"request_id", "c"}, {"parent_job_id", parent}});
  ASSERT_EQ(child["state"], "running") << child["error"];
  EXPECT_EQ(child["context"]["parent_handoff"]["capability_refs"], (Json{ref}));
  EXPECT_EQ(child["context"]["parent_handoff"]["summary"], "done");
  EXPECT_EQ(child["validated_context"]["capability_refs"].size(), 1u);
  // A reference that comes only from a parent's claimed result is bound into the child's context
  // but must not open another workspace. That takes a reference submitted by the owner, as in the
  // test above.
  EXPECT_EQ(shares(), Json::array());
}

class JobRunway : public JobWorkers {
 protected:
  void TearDown() override {
    sql("UPDATE jobs SET state='cancelled'");
    JobWorkers::TearDown();
  }
  // Hands the Result back unchecked, since some tests expect a refusal. Success says only that
  // nothing was refused, not that credits were issued.
  Result<void> grant(const std::string& agent) {
    return store->write_transaction([&](Conn& c) { return grant_job_runway(c, agent); });
  }
  void set_policy(const Json& patch, const std::string& economy) {
    auto updated = store->write_transaction([&](Conn& c) { return update_policy(c, economy, patch, "test", "test"); });
    ASSERT_TRUE(updated) << updated.error().message;
  }
  Json grants(const std::string& agent) {
    return rows("SELECT amount,reason,kind,ref_kind,ref_id,idempotency_key FROM ledger WHERE account=?1 AND "
                "kind='issue_grant' ORDER BY rowid",
                {agent});
  }
};

TEST_F(JobRunway, AJobWorkerAtTheMinimumGetsOneRunwayGrantAndIsQueued) {
  struct Case {
    double min_balance;
    double balance;
    double reserved;
    std::optional<double> grant;
  };
  // Available credit is balance less reserved, and a grant is due when that is at or below
  // min_balance. It lifts the agent to min_balance + 1000: 1020 - 12.5 = 1007.5, while 40 - 20 =
  // 20 available gives 1020 - 20 = 1000. At 20.01 the agent is above the minimum and gets nothing.
  const Case cases[] = {{0, 0, 0, 1000}, {20, 12.5, 0, 1007.5}, {20, 40, 20, 1000}, {20, 20.01, 0, std::nullopt}};
  Json row = running_job();
  std::string id = row["id"], economy = row["economy_id"];
  int n = 0;
  for (const Case& c : cases) {
    set_policy({{"retirement", {{"min_balance", c.min_balance}}}}, economy);
    auto [agent, turn] = job_worker(row, "w" + std::to_string(n++), "cap");
    sql("INSERT INTO balances(account,economy_id,balance,reserved) VALUES(?1,?2,?3,?4)", {agent, economy, c.balance, c.reserved});
    ASSERT_TRUE(grant(agent));
    ASSERT_TRUE(grant(agent)) << "the same ledger state repeats the same key";
    Json made = grants(agent);
    if (!c.grant) {
      EXPECT_EQ(made, Json::array()) << c.balance;
      continue;
    }
    ASSERT_EQ(made.size(), 1u) << c.balance;
    EXPECT_EQ(made[0]["amount"], *c.grant);
    EXPECT_EQ(made[0]["reason"], "Internal job execution runway");
    EXPECT_EQ(made[0]["ref_kind"], "job");
    EXPECT_EQ(made[0]["ref_id"], id);
    EXPECT_EQ(made[0]["idempotency_key"], "job-runway:" + id + ":" + agent + ":1:0");
  }

  // Through the scheduler's queueing: the job's worker is queued, its coordinator never granted.
  auto [agent, turn] = job_worker(row, "queued", "cap");
  // The worker's existing turn is ended and the agent set idle, so that it can ask for a new turn.
  sql("UPDATE turns SET status='completed' WHERE id=?1", {turn});
  sql("UPDATE agents SET wants_turn=1,next_prompt='go',status='idle' WHERE id=?1", {agent});
  sql("UPDATE agents SET wants_turn=1,next_prompt='go' WHERE id=?1", {row["coordinator_id"].get<std::string>()});
  ASSERT_TRUE(store->write_transaction([&](Conn& c) { return queue_wanting_agents(c); }));
  EXPECT_EQ(grants(agent).size(), 1u);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM turns WHERE agent_id=?1 AND status='queued'", {agent})[0]["n"], 1);
  EXPECT_EQ(grants(row["coordinator_id"]), Json::array());
}

TEST_F(JobRunway, OnlyLiveJobWorkersWithinTheBudgetAreGranted) {
  Json row = running_job();
  std::string economy = row["economy_id"];
  // Falling outside the rule is not an error: an agent without a job, and the coordinator of one,
  // both succeed without a ledger row.
  EXPECT_TRUE(grant("ag_worker")) << "an economy's own worker keeps the economy's credit rules";
  EXPECT_EQ(grants("ag_worker"), Json::array());
  EXPECT_TRUE(grant(row["coordinator_id"]));
  EXPECT_EQ(grants(row["coordinator_id"]), Json::array());

  auto [agent, turn] = job_worker(row, "w", "cap");
  // The grant would be at least 1000 and the budget is 500. The call is refused whole and the
  // ledger stays empty.
  set_policy({{"issuance", {{"budget", 500}}}}, economy);
  auto refused = grant(agent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "issuance_budget") << "never a smaller grant";
  EXPECT_EQ(grants(agent), Json::array());
  // The budget of 500 still stands, so getting job_cancelled shows that the job's state takes
  // precedence over the budget.
  sql("UPDATE jobs SET state='cancelling'");
  auto cancelled = grant(agent);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "job_cancelled");
}

// A `git` that never ends is killed with its group at the time limit; the observation fails.
TEST(GitIdentity, AHungGitIsStoppedAtItsLimit) {
  testing::TempHome home;
  std::string bin = home.file("bin");
  fs::create_directories(bin);
  std::string pid_file = home.file("git.pid");
  {
    // The block closes the script before it is run. Otherwise its text might still sit in the
    // buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream script(bin + "/git");
    // The shell writes its own process id before it loops without end, so the test can later ask
    // whether that very process is gone.
    script << "#!/bin/sh\necho $$ > '" << pid_file << "'\nwhile :; do sleep 1; done\n";
  }
  fs::permissions(bin + "/git", fs::perms::owner_all);
  testing::EnvGuard env;
  // With bin in front, the name git finds the script, while sleep is still found through the old
  // path.
  env.set("PATH", bin + ":" + std::getenv("PATH"));
  auto head = run_git_identity(home.path(), {"rev-parse", "HEAD"}, std::chrono::milliseconds(1000));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().code, "context_identity");
  EXPECT_EQ(head.error().message, fmt::format("git identity check failed in {}: timed out after 1 s", home.path()));
  pid_t pid = std::stoi(read_text(pid_file));
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // had waited for would still answer, so this also requires the process to have been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the hung git was killed";
}

TEST(ContextObservation, AContextWithoutRepositoryRunsNoGitAndFingerprintsTheSameDiskAlike) {
  testing::TempHome home;
  std::string cwd = fs::canonical(home.path()).string();
  std::ofstream(cwd + "/a.txt") << "a";
  fs::create_directories(cwd + "/d");
  ContextProbes probes = system_context_probes();
  // The other probes stay real; only git is replaced, and a single call to it fails the test.
  probes.git = [](const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    ADD_FAILURE() << "git ran";
    return fail("io", "no git");
  };
  // The digest has the right length, 10 true characters and 54 x, and must still be refused: the
  // whole hash is compared, not a prefix.
  Json context = {{"cwd", cwd},
                  {"files",
                   {{{"path", cwd + "/a.txt"}, {"sha256", sha256_hex("a").substr(0, 10) + std::string(54, 'x')}}}}};
  auto refused = validate_job_context(context, probes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "context_input_changed");
  // The four entries cover one outcome each: an upper-case digest that must still match, a folder
  // whose given hash is not compared, a missing optional file and a missing output.
  context["files"] = {{{"path", cwd + "/a.txt"}, {"sha256", [] { std::string s = sha256_hex("a"); for (auto& ch : s) ch = std::toupper(ch); return s; }()}},
                      {{"path", cwd + "/d"}, {"sha256", sha256_hex("x")}},
                      {{"path", cwd + "/opt"}, {"role", "optional"}},
                      {{"path", cwd + "/out/new.txt"}, {"role", "output"}}};
  context["files"][3]["path"] = cwd + "/new.txt";
  auto first = validate_job_context(context, probes);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->contains("observed_git"));
  const Json& files = (*first)["files"];
  EXPECT_EQ(files[0]["status"], "present");
  EXPECT_EQ(files[0]["observed_sha256"], sha256_hex("a"));
  EXPECT_EQ(files[1]["status"], "directory");
  EXPECT_TRUE(files[1]["observed_sha256"].is_null());
  // Compared as a whole, because a missing optional file carries no canonical_path, whereas the
  // missing output below does.
  EXPECT_EQ(files[2], (Json{{"path", cwd + "/opt"}, {"role", "optional"}, {"status", "missing"}}));
  EXPECT_EQ(files[3]["status"], "missing");
  EXPECT_EQ(files[3]["canonical_path"], cwd + "/new.txt");
  auto second = validate_job_context(context, probes);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["input_fingerprint"], (*first)["input_fingerprint"]);
  std::ofstream(cwd + "/a.txt") << "b";
  // The given hash has to go first; with it the changed file would be refused as
  // context_input_changed and there would be no fingerprint to compare.
  context["files"][0].erase("sha256");
  auto third = validate_job_context(context, probes);
  ASSERT_TRUE(third);
  EXPECT_NE((*third)["input_fingerprint"], (*first)["input_fingerprint"]);
}

}  // namespace
}  // namespace quorvane
