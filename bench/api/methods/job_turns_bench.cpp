// The native pre-tool hook (`_native_tool_pre`) of a job-bound turn, which also reads the turn's job
// binding, beside an unbound turn's in the same run. Goal: the job-bound hook at most 2 times the unbound.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "api/methods/authorize.h"
#include "api/methods/context.h"
#include "bench_store.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "small_twin.h"
#include "store/query.h"
#include "util/files.h"
#include "util/json.h"

namespace {

using namespace quorvane;

// One economy with an unbound worker's running turn and a running agent job whose worker runs a turn.
struct HookBench {
  BenchStore base;
  std::string economy, error;
  RequestContext unbound = RequestContext::for_owner("cli");
  RequestContext bound = RequestContext::for_owner("cli");
  Json unbound_params, bound_params;
  std::string repo;  // the job's working folder, outside the data folder

  // Works in a fixed order: the repo folder, the rows in one transaction, the workspace file, then
  // one trial call per turn. A handled failure sets error and returns with later members unset and
  // both contexts still the owner's, so a caller must test error first.
  HookBench() {
    if (!base.error.empty()) {
      error = base.error;
      return;
    }
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
    // repo is set only after it succeeds, which keeps the destructor from removing a folder that
    // was never made.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-bench-repo-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      error = "mkdtemp failed";
      return;
    }
    repo = tmpl;
    std::string free_agent, job_agent, workspace;
    std::ofstream(repo + "/a.txt") << "a";
    auto made = base.store->write_transaction([&](Conn& c) -> Result<void> {
      auto eco = create_economy(c, "bench", "b");
      if (!eco) return fail(eco.error());
      economy = (*eco)["id"];
      // canonical throws when its path does not exist, so only the data folder goes through it;
      // the new part is appended and created afterwards.
      std::string artifacts = std::filesystem::canonical(data_dir()).string() + "/jobs/job_b/artifacts";
      std::filesystem::create_directories(artifacts);
      Json binding = {{"economy_id", economy}, {"artifact_workspace", artifacts}, {"cwd", repo}, {"repository", nullptr}};
      Json context = {{"cwd", repo}, {"files", {{{"path", repo + "/a.txt"}, {"role", "input"}}}}};
      // The copy is taken before validation is added, so validation holds the plain context. The
      // jobs row stores the plain form, the job_contexts row this one.
      Json retained = context;
      retained["validation"] = context;
      auto job = execute(c,
                         "INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,"
                         "updated_at) VALUES('job_b','agent','agent:b','h',?1,'running',?2,?3,1,1)",
                         {economy, to_json_text(binding), to_json_text(context)});
      if (!job) return fail(job.error());
      auto revision = execute(c,
                              "INSERT INTO job_contexts(job_id,revision,request_id,request_hash,context,created_at) "
                              "VALUES('job_b',1,'b','h',?1,1)",
                              {to_json_text(retained)});
      if (!revision) return fail(revision.error());
      // The first pass makes the free agent, the second the job's. The pointer in each pair stores
      // the new id in the right variable, and the turn insert below reads it back to build the
      // turn's id.
      for (auto [id, job_id] : {std::pair{&free_agent, std::optional<std::string>()},
                                std::pair{&job_agent, std::optional<std::string>("job_b")}}) {
        auto a = spawn_agent(c, economy, AgentSpec{.name = job_id ? "Job" : "Free", .job_id = job_id});
        if (!a) return fail(a.error());
        *id = (*a)["id"];
        if (!job_id) workspace = (*a)["workspace"];
        // ?5 fills the generation and both context revisions. The job's turn gets 1 in all three,
        // matching the revision 1 row above; the free agent's turn gets null there and in job_id.
        auto t = execute(c,
                         "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability,job_id,"
                         "job_generation,job_context_revision,job_ack_context_revision) "
                         "VALUES(?1,?2,?3,'worker','p','running',0,'digest',?4,?5,?5,?5)",
                         {"trn_" + *id, economy, *id, job_id, job_id ? SqlParam(int64_t{1}) : SqlParam(nullptr)});
        if (!t) return fail(t.error());
      }
      return {};
    });
    if (!made) {
      error = made.error().text();
      return;
    }
    std::ofstream(workspace + "/a.txt") << "a";
    unbound = RequestContext::for_agent({free_agent, "trn_" + free_agent, economy, "worker"});
    bound = RequestContext::for_agent({job_agent, "trn_" + job_agent, economy, "worker"});
    unbound_params = {{"tool_name", "Read"}, {"tool_input", {{"file_path", workspace + "/a.txt"}}}, {"cwd", workspace}};
    bound_params = {{"tool_name", "Read"}, {"tool_input", {{"file_path", repo + "/a.txt"}}}, {"cwd", repo}};
    // Calls the hook once for each turn before any timing. The answer must have execute set to
    // true, so that the benchmark does not time a refusal; otherwise error keeps the answer or the
    // error text.
    for (auto [ctx, params] : {std::pair{&unbound, &unbound_params}, std::pair{&bound, &bound_params}}) {
      auto answer = authorize_and_route(*base.store, *ctx, "_native_tool_pre", *params);
      if (!answer || (*answer)["execute"] != true) {
        error = answer ? answer->dump() : answer.error().text();
        return;
      }
    }
  }
  ~HookBench() {
    std::error_code ec;
    if (!repo.empty()) std::filesystem::remove_all(repo, ec);
  }
};

HookBench& hook_bench() {
  static auto bench = std::make_unique<HookBench>();
  return *bench;
}

// Argument 0: the unbound turn; 1: the job-bound turn.
void BM_NativeToolPre(benchmark::State& state) {
  // The first call builds the fixture, before the clock below starts, and both arguments share it.
  HookBench& b = hook_bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const RequestContext& ctx = state.range(0) == 0 ? b.unbound : b.bound;
  const Json& params = state.range(0) == 0 ? b.unbound_params : b.bound_params;
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto answer = authorize_and_route(*b.base.store, ctx, "_native_tool_pre", params);
    if (!answer) {
      state.SkipWithError(answer.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
  // The mean is in microseconds per call: 3,000 spent over 1,000 iterations gives 3. A failed call
  // returns earlier and reports nothing.
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - started;
  report_against_small_twin(state, "native_pre", spent.count() / static_cast<double>(state.iterations()), 0, 2.0);
}
BENCHMARK(BM_NativeToolPre)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
