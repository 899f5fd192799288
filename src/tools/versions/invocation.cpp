/*
 * Carries one tool run from a resolved contribution record to a stored result. run_tool_invocation
 * first makes every check that needs no write, then opens a receipt in a write transaction,
 * launches the program outside any transaction, and finally closes the receipt and stores the
 * result in a second transaction. The receipt, keyed by request id, is what makes a repeated
 * delivery answer with the earlier record instead of running again. An InvocationPin tightens the
 * run: it fixes the version, has the snapshot hash compared, and can tie the receipt to a job
 * generation.
 */
#include "tools/versions/invocation.h"

#include <filesystem>

#include <fmt/format.h>

#include "economy/records/economy.h"
#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "process/command_builders.h"
#include "process/native_paths.h"
#include "process/path_checks.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "tools/contracts/schema_engine.h"
#include "tools/contracts/tool_contracts.h"
#include "tools/invocation_records/records.h"
#include "tools/versions/snapshot_tree.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"
#include "util/version.h"

namespace quorvane {
namespace {

constexpr std::string_view kCost =
    "Free: shared tools carry no peer fee. Builders are credited by the harness after review if this helped.";
constexpr std::string_view kTerminalNote =
    "The receipt ended independently of the process result; retained output does not establish successful "
    "completion or rollback.";
// Limits the program's output in a receipt summary. The prefix for a failed output contract is
// added after the cut, so that summary can be longer.
constexpr size_t kSummaryBytes = 200;

// The running program's path and hash, read once: the file does not change while it runs.
std::pair<Json, Json> daemon_identity() {
  // The static local is initialised once, even with concurrent first calls. Both values are null
  // when the link cannot be read; only the hash is null when hashing fails.
  static const std::pair<Json, Json> identity = [] {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::pair<Json, Json>{Json(), Json()};
    auto hash = sha256_file("/proc/self/exe");
    return std::pair<Json, Json>{path.string(), hash ? Json(*hash) : Json()};
  }();
  return identity;
}

struct Manifest {
  Json value = Json::object();
  Json sha256;  // null without a manifest file
};

// A missing file is not an error: it gives an empty object and a null hash. A file that is not a
// JSON object also gives an empty object but keeps its hash, so such a version later ends as not
// executable. symlink_status looks at the link itself, so a dangling link counts as present and
// goes on to read_regular_file.
Result<Manifest> read_manifest(const std::string& version_folder) {
  Manifest manifest;
  std::string path = version_folder + "/quorvane.tool.json";
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return manifest;
  auto bytes = read_regular_file(path);
  if (!bytes) return fail(bytes.error());
  manifest.sha256 = sha256_hex(*bytes);
  if (auto parsed = parse_json(*bytes); parsed && parsed->is_object()) manifest.value = std::move(*parsed);
  return manifest;
}

// Output that parses as JSON becomes that value, anything else stays text with its whitespace:
// "42\n" becomes the number 42, while "done\n" is kept as it is.
Json output_value(const std::string& stdout_text) {
  auto trimmed = trim(stdout_text);
  if (auto parsed = parse_json(trimmed)) return *parsed;
  return stdout_text;
}

}  // namespace

// If a version has several published events, the one with the highest seq decides.
Result<std::optional<std::string>> published_snapshot_hash(Conn& c, const std::string& tool_id,
                                                           const std::string& version_id) {
  return query_text(c,
                    "SELECT json_extract(data,'$.snapshot_tree_sha256') FROM events WHERE kind='tool.published' "
                    "AND subject=?1 AND json_extract(data,'$.version_id')=?2 ORDER BY seq DESC LIMIT 1",
                    {tool_id, version_id});
}

Result<std::optional<std::string>> read_published_snapshot_hash(Store& store, const std::string& tool_id,
                                                                const std::string& version_id) {
  return store.read_pooled([&](Conn& c) { return published_snapshot_hash(c, tool_id, version_id); });
}

// Must run inside a write transaction, so that the lookup by request id and the new receipt are
// one step and two deliveries cannot both open one. The lookup comes before the scope and turn
// checks, so a repeated delivery still gets its receipt after the turn or scope has ended.
Result<ReceiptStart> admit_tool_invocation_txn(Conn& c, const InvocationRequest& request, const std::string& tool_id,
                                               const std::string& version_id, const std::string& args_text,
                                               const Json& tool, const InvocationPin& pin) {
  auto earlier = query_json_first(c, "SELECT * FROM receipts WHERE request_id=?1", {request.request_id});
  if (!earlier) return fail(earlier.error());
  if (!earlier->is_null()) return ReceiptStart{"", std::move(*earlier)};
  if (auto held = check_system_scope(request.scope, c); !held) return fail(held.error());
  auto durable = verify_legacy_invocation_receipt(c, request.request_id, request.economy_id, request.agent_id,
                                                  request.turn_id, tool_id, version_id, args_text);
  if (!durable) return fail(durable.error());
  // A request already covered by a matching legacy receipt skips this check. Otherwise the turn
  // must still be running with a non-empty capability, and its job generation must still hold, at
  // the moment of admission.
  if (request.turn_id && !*durable) {
    auto running = query_count(c, "SELECT status='running' AND capability<>'' FROM turns WHERE id=?1",
                               {*request.turn_id});
    if (!running) return fail(running.error());
    auto generation = check_turn_job_generation(c, *request.turn_id);
    if (!generation) return fail(generation.error());
    if (*running != 1 || !*generation)
      return fail("turn_cancelled", "The originating turn or job generation ended before invocation admission");
  }
  NewReceipt receipt;
  receipt.request_id = request.request_id;
  receipt.economy_id = request.economy_id;
  receipt.kind = "invoke";
  receipt.tool = text_member(tool, "name");
  receipt.args = args_text;
  receipt.agent_id = request.agent_id;
  receipt.turn_id = request.turn_id;
  receipt.contribution_id = tool_id;
  receipt.version_id = version_id;
  receipt.retry_of = request.retry_of;
  receipt.system = request.system;
  auto started = begin_receipt(c, receipt);
  // Binding is only for a receipt opened here; an error or an existing receipt goes back to the
  // caller unchanged.
  if (!started || !started->opened()) return started;
  if (auto bound = bind_legacy_invocation_receipt(c, started->id, request.request_id); !bound)
    return fail(bound.error());
  // A job named by the pin wins over the one on the turn's row. Without it the turn's own job is
  // used, and a turn without a job leaves the receipt unbound.
  if (pin.version_id && pin.job) {
    if (auto bound = bind_receipt_to_job(c, pin.job->first, pin.job->second, started->id); !bound)
      return fail(bound.error());
  } else if (request.turn_id) {
    auto job = query_json_first(c, "SELECT job_id,job_generation FROM turns WHERE id=?1 AND job_id IS NOT NULL",
                                {*request.turn_id}, kNoJsonColumns);
    if (!job) return fail(job.error());
    if (!job->is_null()) {
      const Json& generation = (*job)["job_generation"];
      auto bound = bind_receipt_to_job(c, text_member(*job, "job_id"),
                                       generation.is_number_integer() ? generation.get<int64_t>() : 0, started->id);
      if (!bound) return fail(bound.error());
    }
  }
  return started;
}

Result<void> fail_not_executable_txn(Store& store, const std::string& receipt_id) {
  return store.write_transaction([&](Conn& c) {
    return finish_receipt(c, receipt_id, "failure", "not executable: no command in quorvane.tool.json");
  });
}

// Changes result in place, so the caller returns the same status and note that were stored. The
// status is read back after finish_receipt because the receipt may have ended some other way than
// this run reports.
Result<void> store_tool_result_txn(Store& store, const std::string& receipt_id, const std::string& status,
                                   const std::string& summary, Json& result, const InvocationPin& pin) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    if (auto finished = finish_receipt(c, receipt_id, status, summary); !finished) return fail(finished.error());
    auto receipt_status = query_text(c, "SELECT status FROM receipts WHERE id=?1", {receipt_id});
    if (!receipt_status) return fail(receipt_status.error());
    std::string stored = receipt_status->value_or("");
    bool settled = stored == "success" || stored == "failure";
    // A pinned run reports the stored status as it is. An unpinned run reports only success or
    // failure: if the stored status is neither of these, it says failure, and receipt_status still
    // holds the real text.
    result["status"] = pin.version_id || settled ? stored : "failure";
    result["receipt_status"] = stored;
    if (!settled) result["terminal_note"] = kTerminalNote;
    auto inserted = execute(c, "INSERT INTO tool_results(receipt_id,result,created_at) VALUES(?1,?2,?3)",
                            {receipt_id, to_json_text(result), std::max<int64_t>(now_ms(), 0)});
    if (!inserted) return fail(inserted.error());
    return {};
  });
}

// Nothing is written before admission, so a refusal up to that point uses up no request id. After
// admission, the same id answers with the receipt.
Result<Json> run_tool_invocation(Store& store, InvocationRequest request, const Json& tool, const InvocationPin& pin) {
  const std::string tool_id = text_member(tool, "id");
  const std::string version_id = pin.version_id.value_or(text_member(tool, "current_version"));
  std::string economy_id = text_member(tool, "economy_id");
  if (economy_id.empty()) economy_id = request.economy_id;
  const std::string economy_folder = economy_dir(economy_id);

  auto version_folder = check_economy_folder(economy_folder + "/" + text_member(tool, "content_ref"));
  if (!version_folder) return fail(version_folder.error());

  // An unreadable setting counts as an empty object, which is not full access, so the private
  // state check below still applies.
  Json access = read_setting(store, "access").value_or(Json::object());
  const bool full_machine = access.is_object() && access.value("machine", Json()) == "full";

  if (!full_machine) {
    auto outside = ensure_outside_private_state(*version_folder + "/quorvane.tool.json", economy_folder);
    if (!outside) return fail(outside.error());
  }
  auto manifest = read_manifest(*version_folder);
  if (!manifest) return fail(manifest.error());

  // Only pinned runs compare the snapshot. The hash taken at admission wins over the published
  // one, and with neither there is nothing to compare. The tree is hashed before any receipt
  // exists, so a changed folder is refused without a trace.
  if (pin.version_id) {
    auto recorded = read_published_snapshot_hash(store, tool_id, version_id);
    if (!recorded) return fail(recorded.error());
    std::optional<std::string> expected = pin.admitted_snapshot_sha256 ? pin.admitted_snapshot_sha256 : *recorded;
    if (expected) {
      auto tree = hash_snapshot_tree(*version_folder);
      if (!tree) return fail(tree.error());
      if (tree->sha256 != *expected)
        return fail("tool_snapshot_changed",
                    "The pinned tool snapshot changed since publication or admission; no program was launched");
    }
  }

  // Only an explicit false stops the run. An item whose declared_pin_satisfied is null or absent
  // passes and stays visible in the result's dependency_evidence.
  Json evidence = check_dependency_pins(manifest->value, *version_folder);
  for (const Json& item : evidence) {
    if (item.is_object() && item.value("declared_pin_satisfied", Json()) == false)
      return fail("dependency_changed",
                  fmt::format("Declared dependency hash could not be verified: {}", to_json_text(evidence)));
  }

  auto input_validation = validate_contract_value(manifest->value, "input_schema", request.args);
  if (!input_validation) return fail(input_validation.error());
  // Compiling the output schema now refuses a broken contract before the program can have side
  // effects; the output itself is checked after the run.
  if (auto schema = manifest->value.find("output_schema");
      schema != manifest->value.end() && !schema->is_null()) {
    if (auto compiled = compile_contract_schema(*schema); !compiled) return fail(compiled.error());
  }

  // This one text goes into the receipt, to the program and into args_sha256, so all three
  // describe the same bytes.
  const std::string args_text = to_json_text(request.args);
  auto admitted = store.write_transaction([&](Conn& c) {
    return admit_tool_invocation_txn(c, request, tool_id, version_id, args_text, tool, pin);
  });
  if (!admitted) return fail(admitted.error());
  // The receipt row holds args as text. It is parsed back so the duplicate answer carries a
  // structured value; text that does not parse is left alone.
  if (!admitted->opened()) {
    Json receipt = std::move(admitted->existing);
    if (auto args = receipt.find("args"); args != receipt.end() && args->is_string()) {
      if (auto parsed = parse_json(args->get<std::string>())) *args = std::move(*parsed);
    }
    return Json{{"duplicate_delivery", true}, {"receipt", std::move(receipt)}, {"note", kDuplicateDeliveryNote}};
  }
  const std::string receipt_id = admitted->id;

  // This check comes after admission on purpose of the record: the attempt leaves a failed
  // receipt, and a repeat of the request id gets that receipt as a duplicate.
  auto command = manifest->value.find("command");
  if (command == manifest->value.end() || !command->is_string()) {
    if (auto failed = fail_not_executable_txn(store, receipt_id); !failed) return fail(failed.error());
    return Json{{"receipt_id", receipt_id},
                {"status", "failure"},
                {"error", "This contribution has no `command`; read it with quorvane_artifact_read instead."},
                {"tool", member_or_null(tool, "name")}};
  }

  const auto started = std::chrono::steady_clock::now();
  auto run_name = new_id("service");
  if (!run_name) return fail(run_name.error());
  InvocationLaunch launch;
  launch.run_folder = private_run_dir() + "/" + *run_name;
  if (pin.version_id && pin.binding) launch.job_binding = pin.binding;
  launch.command_text = command->get<std::string>();
  launch.execution_folder = *version_folder;
  launch.access = access;
  launch.receipt_id = receipt_id;
  // The program runs in the caller's economy, which may be connected to the tool's: its economy folder,
  // its writable folders and what its sandbox shows are the caller's; of the tool's economy it sees only
  // the version folder.
  launch.economy_id = request.economy_id.empty() ? economy_id : request.economy_id;
  const std::string consumer_folder = economy_dir(launch.economy_id);
  // The run folder has a new id for each launch. With an agent, its own folder and its shared
  // artifacts folder are added; without one, the run folder is the only entry.
  launch.writable_folders = {launch.run_folder};
  if (request.agent_id) {
    launch.writable_folders.push_back(consumer_folder + "/agents/" + *request.agent_id);
    launch.writable_folders.push_back(consumer_folder + "/shared/artifacts/" + *request.agent_id);
  }
  launch.args_json = args_text;
  // The limit is capped before the cast because a larger unsigned value does not fit int64_t: a
  // request of 2^63 seconds becomes 2^63 - 1.
  if (request.timeout_s)
    launch.timeout_seconds = static_cast<int64_t>(std::min<uint64_t>(*request.timeout_s, INT64_MAX));
  launch.store = &store;
  launch.scope = request.scope;
  launch.live = receipt_launch_liveness(launch.receipt_id);
  // The launcher gets a pointer to this value, so it must outlive the call. If nothing is written
  // to it, the result truthfully reports that no process was spawned.
  Json process = {{"spawned", false}};
  launch.status_slot = &process;
  auto ran = launch_tool_program(launch);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

  Json result = Json::object();
  // Failure is the default, and only exit code 0 changes it. A non-zero exit still keeps its
  // output and stderr, while a launch error leaves only the error message.
  std::string status = "failure";
  if (ran) {
    result["exit_code"] = ran->status_code;
    result["output"] = output_value(ran->stdout_text);
    result["stderr"] = ran->stderr_text;
    if (ran->status_code == 0) status = "success";
  } else {
    result["error"] = ran.error().message;
  }
  const Json* output = result.contains("output") ? &result["output"] : nullptr;
  // Text output is used without JSON quotes, other values as JSON text, and a run without output
  // gives "null".
  std::string summary = truncate_with_ellipsis(
      output ? (output->is_string() ? output->get<std::string>() : to_json_text(*output)) : "null", kSummaryBytes);
  // Set before the output contract is checked, so it tells only how the process ended. Exit code 0
  // with output that breaks the schema gives process_status "success" but status "failure".
  result["process_status"] = status;
  result["dependency_evidence"] = evidence;
  result["input_validation"] = *input_validation;
  // Output is checked whenever the program produced a result, even after a non-zero exit. A
  // passing check does not turn such a failure into success.
  if (!output) {
    result["output_validation"] = {{"status", "not_run"}, {"reason", "No program output"}};
  } else if (auto checked = validate_contract_value(manifest->value, "output_schema", *output)) {
    result["output_validation"] = *checked;
  } else {
    result["output_validation"] = {
        {"status", "failed"},
        {"error", error_json(checked.error())},
        {"note", "The program executed. Its real output is retained; output validation does not roll back side effects."}};
    status = "failure";
    summary = fmt::format("Output contract failed: {}", summary);
  }
  result["tool_id"] = tool_id;
  result["version_id"] = version_id;
  result["economy_id"] = economy_id;
  result["execution_cwd"] = *version_folder;
  result["contract"] = contract_summary(manifest->value);
  result["model_usage"] = {{"new_quorvane_model_turns", 0}, {"input_tokens", 0}, {"cached_input_tokens", 0},
                           {"output_tokens", 0}};
  result["inputs"] = {{"args", request.args},
                      {"args_sha256", sha256_hex(args_text)},
                      {"version_id", version_id},
                      {"manifest_sha256", manifest->sha256}};
  if (pin.version_id && pin.binding) result["binding"] = *pin.binding;
  // The captured streams are dropped from the process record; a completed run already has them as
  // output and stderr.
  if (process.is_object()) {
    process.erase("stdout");
    process.erase("stderr");
  }
  auto [daemon_path, daemon_sha256] = daemon_identity();
  result["execution"] = {{"command", launch.command_text},
                         {"actual_cwd", *version_folder},
                         {"access", access},
                         {"quorvane_version", kVersion},
                         {"daemon_path", daemon_path},
                         {"daemon_sha256", daemon_sha256},
                         {"process", process}};
  result["receipt_id"] = receipt_id;
  result["status"] = status;
  result["tool"] = member_or_null(tool, "name");
  result["version"] = member_or_null(tool, "seq");
  result["tool_status"] = member_or_null(tool, "status");
  result["duration_ms"] = duration_ms;
  result["cost"] = kCost;
  // This may replace the status set above with the one on the receipt, so result must not be
  // copied or returned before the call.
  if (auto stored = store_tool_result_txn(store, receipt_id, status, summary, result, pin); !stored)
    return fail(stored.error());
  return result;
}

}  // namespace quorvane
