#pragma once
// The API fixture with a repository folder, a link to it, and an owner's job submission; and, on top of
// it, jobs taken through the job tick and their prepare workers.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "jobs/context/context_observation.h"
#include "jobs/records/job_workers.h"
#include "jobs/rows/job_checks.h"
#include "jobs/workers/job_dispatch.h"
#include "process/git_identity.h"
#include "support/api_fixture.h"
#include "support/helpers.h"

namespace quorvane::testing {

// Runs a shell command that must succeed; its trimmed standard output.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (!pipe) return out;
  char chunk[512];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  EXPECT_EQ(::pclose(pipe), 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline std::string git(const std::string& repo, const std::string& words) {
  return shell(fmt::format("git -c user.name=t -c user.email=t@t -C '{}' {} 2>/dev/null", repo, words));
}

inline constexpr const char* kAllHeuristic =
    R"({"harness":{"adapter":"heuristic"},"worker":{"adapter":"heuristic"},"evaluator":{"adapter":"heuristic"}})";

class JobFixture : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    repo = std::filesystem::canonical(home.path()).string() + "/repo";
    std::filesystem::create_directories(repo);
    std::filesystem::create_directory_symlink(repo, home.file("link"));
  }
  // The view of an owner's submission that must be admitted.
  Json submit(Json params) { return call_ok(owner(), "jobs.submit", params); }

  std::string repo;
};

// Jobs on a Git repository, claimed by the job tick and prepared by their workers.
class JobWorkerFixture : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    make_repo(repo);
  }
  void TearDown() override {
    for (const auto& id : submitted) wait_for_workers(id);
    JobFixture::TearDown();
  }

  // A Git work tree on branch main with one commit.
  void make_repo(const std::string& path) {
    std::filesystem::create_directories(path);
    git(path, "init -q -b main");
    git(path, "commit -q --allow-empty -m first");
  }
  std::string folder(const std::string& name) {
    return std::filesystem::canonical(home.path()).string() + "/" + name;
  }

  std::string submit_job(Json params) {
    std::string id = submit(std::move(params))["id"];
    submitted.push_back(id);
    return id;
  }
  Result<void> tick(const ContextProbes& probes = system_context_probes()) {
    return dispatch_job_workers(shared, probes);
  }
  // Waits, bounded, until no worker of the job is live and it has left validating.
  void wait_for_workers(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      bool live = job_worker_key_live("prepare:" + id) || job_worker_key_live("cancel:" + id) ||
                  job_worker_key_live("finalize:" + id);
      if (!live && job(id)["state"] != "validating") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the workers of " << id << " did not end";
  }
  // The job row with its JSON columns, `error` included, parsed.
  Json job(const std::string& id) {
    auto row = store->read_pooled([&](Conn& c) { return load_job(c, id); });
    EXPECT_TRUE(row) << row.error().message;
    if (!row) return Json::object();
    if ((*row)["error"].is_string()) {
      Json parsed = Json::parse((*row)["error"].get<std::string>(), nullptr, false);
      if (!parsed.is_discarded()) (*row)["error"] = std::move(parsed);  // a cancel reason stays text
    }
    return *row;
  }
  Json event_kinds(const std::string& id) {
    Json kinds = Json::array();
    for (const Json& e : rows("SELECT kind FROM job_events WHERE job_id=?1 ORDER BY revision", {id}))
      kinds.push_back(e["kind"]);
    return kinds;
  }
  // Submits, runs one tick and waits for the job's prepare worker; the job row.
  Json prepared(Json params) {
    std::string id = submit_job(std::move(params));
    EXPECT_TRUE(tick());
    wait_for_workers(id);
    return job(id);
  }

  // A running agent job on the repository (heuristic runtimes), its coordinator's first turn queued.
  Json running_job(Json context = Json::object(), const std::string& request_id = "r") {
    set_setting("runtime", kAllHeuristic);
    if (!context.contains("repository")) context["repository"] = repo;
    Json row = prepared({{"objective", "Summarise"}, {"request_id", request_id}, {"context", context}});
    EXPECT_EQ(row["state"], "running") << row["error"];
    return row;
  }
  std::string coordinator_turn(const Json& row) {
    Json turns = rows("SELECT id FROM turns WHERE job_id=?1 AND agent_id=?2 ORDER BY queued_at LIMIT 1",
                      {row["id"].get<std::string>(), row["coordinator_id"].get<std::string>()});
    EXPECT_EQ(turns.size(), 1u);
    return turns.empty() ? "" : turns[0]["id"].get<std::string>();
  }
  // Marks the turn running with the capability.
  void start_turn(const std::string& turn_id, const std::string& capability) {
    sql("UPDATE turns SET status='running',started_at=1,capability=?1 WHERE id=?2", {sha256_hex(capability), turn_id});
  }
  // A worker agent of the job and its running turn, bound to the job's current generation and revision.
  std::pair<std::string, std::string> job_worker(const Json& row, const std::string& name,
                                                 const std::string& capability) {
    std::string agent = "ag_" + name, turn = "turn_" + name;
    sql("INSERT INTO agents(id,economy_id,name,role,workspace,created_at,job_id) VALUES(?1,?2,?1,'worker','',1,?3)",
        {agent, row["economy_id"].get<std::string>(), row["id"].get<std::string>()});
    sql("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability,job_id,job_generation,"
        "job_context_revision,job_ack_context_revision) VALUES(?1,?2,?3,'worker','p','running',1,?4,?5,?6,?7,?7)",
        {turn, row["economy_id"].get<std::string>(), agent, sha256_hex(capability), row["id"].get<std::string>(),
         row["generation"].get<int64_t>(), row["context_revision"].get<int64_t>()});
    return {agent, turn};
  }

  std::shared_ptr<Store> shared{store.get(), [](Store*) {}};
  std::vector<std::string> submitted;
};

// One running agent job on the repository and its coordinator's first turn; every job ends cancelled.
class RunningJobFixture : public JobWorkerFixture {
 protected:
  void SetUp() override {
    JobWorkerFixture::SetUp();
    row = running_job();
    id = row["id"];
    economy = row["economy_id"];
    turn = coordinator_turn(row);
  }
  void TearDown() override {
    sql("UPDATE jobs SET state='cancelled'");
    JobWorkerFixture::TearDown();
  }

  Json row;
  std::string id, economy, turn;
};

// The running job whose coordinator's first turn runs, launched on and acknowledging revision 1.
class CoordinatorTurnFixture : public RunningJobFixture {
 protected:
  void SetUp() override {
    RunningJobFixture::SetUp();
    start_turn(turn, "cap-c");
    sql("UPDATE turns SET job_context_revision=1,job_ack_context_revision=1 WHERE id=?1", {turn});
  }
  RequestContext coordinator() {
    return RequestContext::for_agent({row["coordinator_id"], turn, row["economy_id"], "harness"});
  }
};

}  // namespace quorvane::testing
