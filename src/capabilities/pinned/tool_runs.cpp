/*
 * Turns a request to run one exact tool version into a tool job with a bounded wait, and
 * separately carries out that job. admit_tool_run first looks for an earlier job of the same
 * request; failing that, it loads the version, derives its folder and admits a new job, and both
 * paths end in wait_tool_run. run_tool_job starts from the job id alone: it reads the stored view,
 * captures a system scope, checks manifest and arguments, and hands one pinned request to
 * invoke_tool. The two halves meet through the job record in the store.
 */
#include "capabilities/pinned/tool_runs.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/pinned/pinned_manifest.h"
#include "capabilities/search/tool_versions.h"
#include "economy/records/economy.h"
#include "jobs/records/job_workers.h"
#include "jobs/records/tool_jobs.h"
#include "jobs/rows/jobs.h"
#include "platform/paths.h"
#include "process/system_scope.h"
#include "store/store.h"
#include "tools/contracts/schema_engine.h"
#include "tools/contracts/tool_contracts.h"
#include "tools/versions/invocation.h"
#include "util/json.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kDefaultWaitMs = 1000;

bool terminal_view(const Json& view) { return job_state_terminal(member_text(view, "state").value_or("")); }

// The whole milliseconds left until the deadline, 0 when none are.
int64_t whole_ms_left(Clock::time_point deadline) {
  // One clock reading serves both the test and the subtraction, so the difference cannot turn
  // negative. Fractions are cut off: 0.7 ms left gives 0, and wait_tool_run then polls with a zero
  // wait until the deadline is reached.
  auto now = Clock::now();
  if (now >= deadline) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
}

// The version folder's manifest, checked as it is now; the pin hash of the folder it hashed.
Result<PinnedManifest> checked_manifest(Store& store, const Json& prepared, const std::string& economy_id,
                                        const Json& args) {
  auto pinned = load_pinned_manifest(store, prepared);
  if (!pinned) return fail(pinned.error());
  if (member_text(pinned->identity, "integrity") == "changed since publication")
    return fail("tool_snapshot_changed",
                "The requested immutable version differs from its admission publication identity; no program was "
                "launched");
  auto command = member_text(pinned->manifest, "command");
  if (!command || command->empty())
    return fail("tool_not_executable", "This pinned version has no executable command");
  auto evidence = pinned_dependency_evidence(store, pinned->manifest, pinned->source_path, economy_id);
  if (!evidence) return fail(evidence.error());
  // A missing declared_pin_satisfied reads as null, which does not equal false, so an item stops
  // the run just when it says false outright. The object test comes first because value() throws
  // on other JSON types.
  for (const Json& item : *evidence)
    if (item.is_object() && item.value("declared_pin_satisfied", Json()) == false)
      return fail("dependency_changed",
                  fmt::format("Declared dependency hash could not be verified: {}", to_json_text(*evidence)));
  if (auto valid = validate_contract_value(pinned->manifest, "input_schema", args); !valid) return fail(valid.error());
  // The output schema is compiled here and the result dropped, so that a schema that cannot
  // compile is reported before the tool is invoked. An absent or null one is skipped.
  if (auto schema = pinned->manifest.find("output_schema"); schema != pinned->manifest.end() && !schema->is_null())
    if (auto compiled = compile_contract_schema(*schema); !compiled) return fail(compiled.error());
  return pinned;
}

}  // namespace

Result<std::chrono::milliseconds> tool_run_wait_ms(const Json& params) {
  auto it = params.is_object() ? params.find("wait_ms") : params.end();
  if (!params.is_object() || it == params.end()) return std::chrono::milliseconds(kDefaultWaitMs);
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
    return fail("invalid", "wait_ms must be a non-negative supported integer");
  // The value stays unsigned until it has passed the range test, as casting 2^63 to int64_t first
  // would make it negative and let it through.
  uint64_t wait = it->get<uint64_t>();
  auto headroom = Clock::time_point::max() - Clock::now();
  // Strictly below the headroom, so each later wait of the window fits the clock too.
  if (wait >= static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(headroom).count()))
    return fail("invalid", "wait_ms exceeds the platform observation clock range");
  return std::chrono::milliseconds(static_cast<int64_t>(wait));
}

Result<Json> wait_tool_run(Store& store, Json view, const Json& params, SystemWorkCount count_system_work) {
  auto window = tool_run_wait_ms(params);
  if (!window) return fail(window.error());
  // The deadline is set once and each round asks for what is left of it, so several revisions
  // arriving in a row do not lengthen the wait.
  const auto deadline = Clock::now() + *window;
  for (;;) {
    if (terminal_view(view) || Clock::now() >= deadline) return view;
    auto job_id = member_text(view, "job_id");
    if (!job_id) job_id = member_text(view, "id");
    if (!job_id) return view;
    Json wait = {{"job_id", *job_id}, {"after_revision", member_or_null(view, "revision")},
                 {"wait_ms", whole_ms_left(deadline)}};
    auto next = wait_job(store, wait, count_system_work);
    if (!next) return fail(next.error());
    view = std::move(*next);
  }
}

Result<Json> admit_tool_run(Store& store, const Json& given, SystemWorkCount count_system_work) {
  const Json params = given.is_object() ? given : Json::object();
  auto ids = required_run_ids(params);
  if (!ids) return fail(ids.error());
  // wait_tool_run parses the window again, but a bad wait_ms has to be refused here, before a job
  // is admitted for it.
  if (auto window = tool_run_wait_ms(params); !window) return fail(window.error());
  Json args = params.contains("args") ? params["args"] : Json::object();
  std::optional<Json> context;
  if (params.contains("context")) context = params["context"];

  // The replay lookup precedes loading the version, so a repeated request is followed through its
  // existing job without that step. The outer result carries a failure; an empty inner value means
  // no earlier job was found.
  auto replay =
      find_tool_job_replay(store, ids->tool_id, ids->version_id, args, context, ids->request_id, count_system_work);
  if (!replay) return fail(replay.error());
  if (*replay) return wait_tool_run(store, std::move(**replay), params, count_system_work);

  auto prepared = load_tool_version(store, ids->tool_id, ids->version_id);
  if (!prepared) return fail(prepared.error());
  auto economy_id = required_str(*prepared, "economy_id");
  if (!economy_id) return fail(economy_id.error());
  auto content_ref = required_str(*prepared, "content_ref");
  if (!content_ref) return fail(content_ref.error());
  std::string source = path_join(economy_dir(*economy_id), *content_ref);
  (*prepared)["source_path"] = source;
  (*prepared)["execution_cwd"] = source;
  (*prepared)["preparation_at_admission"] = "Deferred to the owned background phase";
  // Once this succeeds the job is admitted, so an error out of the wait below does not mean that
  // nothing was started.
  auto view = admit_tool_job(store, *prepared, args, context, ids->request_id, count_system_work);
  if (!view) return fail(view.error());
  return wait_tool_run(store, std::move(*view), params, count_system_work);
}

Result<Json> run_tool_job(Store& store, const std::string& job_id) {
  auto view = store.read_pooled([&](Conn& c) { return tool_job_view(c, job_id); });
  if (!view) return fail(view.error());
  const Json& prepared = (*view)["prepared"];
  auto economy_id = required_str(prepared, "economy_id");
  if (!economy_id) return fail(economy_id.error());
  auto scope = store.read_pooled([&](Conn& c) -> Result<SystemScope> {
    auto captured = capture_system_scope(c, {*economy_id}, {});
    if (!captured) return fail(captured.error());
    if (auto added = system_scope_add_job(*captured, c, job_id); !added) return fail(added.error());
    return captured;
  });
  if (!scope) return fail(scope.error());
  Json args = (*view)["args"].is_null() ? Json::object() : (*view)["args"];
  auto pinned = checked_manifest(store, prepared, *economy_id, args);
  if (!pinned) return fail(pinned.error());
  const Json& generation = (*view)["generation"];
  // An unsigned generation above INT64_MAX would wrap to a negative number in the conversion
  // below; a missing one reads as null and fails the same test.
  if (!generation.is_number_integer() || (generation.is_number_unsigned() && generation.get<uint64_t>() > INT64_MAX))
    return fail("invalid", "Tool job generation is missing");
  auto tool_id = required_str(prepared, "tool_id");
  if (!tool_id) return fail(tool_id.error());
  auto version_id = required_str(prepared, "version_id");
  if (!version_id) return fail(version_id.error());

  InvocationRequest request;
  request.economy_id = *economy_id;
  request.visible_economies = {*economy_id};
  request.tool = *tool_id;
  // Derived from the job id, so running job j1 again sends the same tool-job:j1.
  request.request_id = fmt::format("tool-job:{}", job_id);
  request.args = std::move(args);
  request.scope = std::move(*scope);
  InvocationPin pin;
  pin.version_id = *version_id;
  pin.job = std::pair{job_id, generation.get<int64_t>()};
  if (auto tree = member_text(pinned->identity, "snapshot_tree_sha256")) pin.admitted_snapshot_sha256 = *tree;
  pin.binding = (*view)["binding"];
  return invoke_tool(store, std::move(request), std::move(pin));
}

}  // namespace quorvane
