/*
 * Ties a turn to its job just before launch, in two steps linked by the binding. The first reads
 * the turn's job, observes the job's context through probes, has a write transaction validate the
 * launch against both, and builds the binding from them. The second takes a launch that carries a
 * binding, saves its prompts as a file and records which program, access and prompt hash the run
 * is about to use. A turn without a job gets an empty binding, and the second step then does
 * nothing.
 */
#include "runtime/turn_launch_context.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "jobs/records/job_turn_launch.h"
#include "jobs/rows/job_checks.h"
#include "process/git_identity.h"
#include "runtime/launch.h"
#include "runtime/selection.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// The program that runs the adapter's turns, or none.
std::optional<std::string> runtime_program(RuntimeAdapter adapter) {
  switch (adapter) {
    case RuntimeAdapter::codex: return find_codex_binary();
    case RuntimeAdapter::claude: return find_claude_binary();
    case RuntimeAdapter::script: return std::string("/bin/sh");
    default: return std::nullopt;
  }
}

// Null covers both an absent path and a file that could not be hashed, so a failed hash leaves a
// gap in the record without stopping it.
Json hash_or_null(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  auto hash = sha256_file(*path);
  return hash ? Json(*hash) : Json();
}

// Identity and revision come from the job; cwd, repository and files come from the observation.
// Economy id, artifact workspace and cwd are mandatory. A files member that is not an array leaves
// the list empty, and a missing generation or context_revision becomes 0.
Result<TurnJobBinding> build_turn_job_binding(const std::string& job_id, const Json& job, const Json& observation) {
  TurnJobBinding b;
  b.job_id = job_id;
  auto economy_id = required_param(job, "economy_id");
  if (!economy_id) return fail(economy_id.error());
  b.economy_id = *economy_id;
  b.economy_root = economy_dir(*economy_id);
  auto workspace = member_text(job.value("binding", Json::object()), "artifact_workspace");
  if (!workspace || workspace->empty()) return fail("invalid", "missing required field `artifact_workspace`");
  b.artifact_workspace = *workspace;
  auto cwd = required_param(observation, "cwd");
  if (!cwd) return fail(cwd.error());
  b.cwd = *cwd;
  b.repository = member_text(observation, "repository");
  if (auto files = observation.find("files"); files != observation.end() && files->is_array())
    b.files.assign(files->begin(), files->end());
  b.generation = job.value("generation", int64_t{0});
  b.context_revision = job.value("context_revision", int64_t{0});
  return b;
}

}  // namespace

Result<std::optional<TurnJobBinding>> prepare_job_turn_context(Store& store, const std::string& turn_id) {
  static const ContextProbes probes = system_context_probes();
  return prepare_job_turn_context(store, turn_id, probes);
}

Result<std::optional<TurnJobBinding>> prepare_job_turn_context(Store& store, const std::string& turn_id,
                                                               const ContextProbes& probes) {
  auto job_id = store.read_pooled([&](Conn& c) { return turn_job_admission(c, turn_id); });
  if (!job_id) return fail(job_id.error());
  // An empty optional is a success meaning no job, so callers must test the result first and the
  // optional second.
  if (!*job_id) return std::optional<TurnJobBinding>{};
  auto job = store.read_pooled([&](Conn& c) { return load_live_job(c, **job_id, std::nullopt); });
  if (!job) return fail(job.error());
  auto observation = validate_job_context((*job)["context"], probes);
  if (!observation) return fail(observation.error());
  std::string manifest = turn_manifest_path(**job_id, turn_id);
  auto launched = store.write_transaction([&](Conn& c) {
    return validate_job_turn_launch(c, **job_id, *job, *observation, manifest, turn_id);
  });
  if (!launched) return fail(launched.error());
  // Uses the job as it was read before the observation, not a fresh read, so the binding's
  // generation and context_revision belong to the same job document that was validated.
  auto binding = build_turn_job_binding(**job_id, *job, *observation);
  if (!binding) return fail(binding.error());
  return std::optional<TurnJobBinding>{std::move(*binding)};
}

Result<void> record_turn_execution_identity(Store& store, const TurnLaunch& launch) {
  if (!launch.job_binding) return {};
  const TurnJobBinding& binding = *launch.job_binding;
  std::string folder = job_folder_path(binding.job_id) + "/prompts";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  std::string prompt_path = folder + "/" + launch.turn_id + ".json";
  // One string feeds the file, the hash and the final call, so all three describe identical bytes.
  std::string bytes = to_pretty_json(Json{{"system", launch.system_prompt}, {"prompt", launch.prompt}});
  // Written before the identity is recorded, so a recorded prompt_path names a file that was
  // already in place; a failed write records nothing.
  if (auto written = atomic_write(prompt_path, bytes); !written) return fail(written.error());

  auto serialized = serialize_turn_job_binding(binding);
  if (!serialized) return fail(serialized.error());
  std::optional<std::string> program = runtime_program(launch.adapter);
  // Values not observed at this point are written as null, not left out. A missing time limit is
  // null too, since 0 would read as a limit of no time.
  Json identity = {
      {"quorvane", observe_execution_identity()},
      {"runtime",
       {{"adapter", runtime_adapter_name(launch.adapter)},
        {"configured_model", launch.model},
        {"configured_effort", launch.effort},
        {"provider_served_model", nullptr},
        {"binary_path", program ? Json(*program) : Json()},
        {"observed_binary_file_sha256", hash_or_null(program)},
        {"binary_version", nullptr}}},
      {"access",
       {{"machine", launch.full_machine ? "full" : "workspace"},
        {"network", launch.network},
        {"native_coverage", launch.decision_coverage}}},
      {"work_timeout_ms", launch.time_limit ? Json(static_cast<int64_t>(launch.time_limit->count())) : Json()},
      {"binding", std::move(*serialized)},
      {"actual_requested_cwd", launch.cwd},
      {"prompt_path", prompt_path},
      {"prompt_sha256", sha256_hex(bytes)},
      {"observation_stage", "immediately before runtime admission; actual launch/outcome is recorded separately"},
      {"provider_private_reasoning", "not captured"}};
  return record_execution_identity(store, binding.job_id, binding.generation, launch.turn_id, identity, bytes);
}

}  // namespace quorvane
