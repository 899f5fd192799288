/*
 * Runs benchmark tasks one after another through one daemon connection, each in an economy of its
 * own, and saves what was observed without judging the answers. For each task run_task_suite has
 * the economy created unstarted and recorded, then sends the prompt and polls until the work
 * settles, fails or runs out of time, and finally stops the economy and saves the evidence. The
 * steps share one summary object, which is saved before a task's economy is requested and again
 * after its result, so an interrupted run shows how far it got. An error, a timeout, a user's stop
 * or an unconfirmed cleanup halts the suite.
 */
#include "bench/task_run.h"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <iostream>
#include <thread>

#include "cli/client/rpc.h"
#include "economy/records/economy.h"
#include "platform/machine_facts.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/version.h"

namespace quorvane {
namespace {

using Clock = std::chrono::steady_clock;

// An economy that has just received its prompt can look idle because nothing has begun yet, so a
// quiet overview is not believed before this much time has passed.
constexpr auto kSettleAfter = std::chrono::seconds(20);
constexpr auto kPollEvery = std::chrono::seconds(5);

// A missing outer member gives null, and asking null for a member gives null again, so lookups can
// be nested freely. The result refers into `object`, which must outlive it.
const Json& member(const Json& object, const char* name) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(name);
  return it == object.end() ? null_value : *it;
}

// Unsigned values are compared as unsigned, because one above the int64_t range would change its
// value when read as signed. The test for n >= 0 keeps -1 from being cast to the largest unsigned
// number. Null and 0.0 match nothing.
bool is_int(const Json& v, int64_t n) {
  if (v.is_number_unsigned()) return n >= 0 && v.get<uint64_t>() == static_cast<uint64_t>(n);
  return v.is_number_integer() && v.get<int64_t>() == n;
}

// A missing list is null and so not empty: the absence of an answer is not taken as proof of
// quiet.
bool empty_list(const Json& v) { return v.is_array() && v.empty(); }

// A review entry that still has work: not "done" and a count other than the integer 0.
bool review_pending(const Json& entry) {
  // An entry without a count is pending unless its status is "done", because null is not the
  // integer 0. An entry with the count 0 is not pending whatever its status.
  return member(entry, "status") != "done" && !is_int(member(entry, "n"), 0);
}

void print_error_line(const Json& object) { std::cerr << to_json_text(object) << std::endl; }

std::string summary_path(const std::string& run_dir) { return run_dir + "/summary.json"; }

// The outcome once the economy has settled, or none while it still has work.
std::optional<std::string> settled_outcome(const Json& overview) {
  if (!overview.is_object()) return std::nullopt;
  const Json& queued = member(overview, "queued");
  // The library's is_number_integer is also true for unsigned values, so these are excluded from
  // the signed branch. Zero or a negative signed number passes; a missing or fractional value does
  // not.
  bool queued_ok = (queued.is_number_unsigned() && queued.get<uint64_t>() == 0) ||
                   (queued.is_number_integer() && !queued.is_number_unsigned() && queued.get<int64_t>() <= 0);
  // Agents that want a turn are counted, however many there are.
  const Json& wanting = member(member(overview, "agent_counts"), "wanting");
  const Json& reviews = member(overview, "reviews");
  const Json& tools = member(overview, "running_tools");
  // Fields of the wrong shape count as work still going on, so an incomplete overview keeps the
  // caller polling. Running tools are the exception: they block only when a non-empty array is
  // given.
  if (!empty_list(member(overview, "running")) || !queued_ok || !is_int(wanting, 0) || !reviews.is_array() ||
      (tools.is_array() && !tools.empty()))
    return std::nullopt;
  // Tested before the pending reviews, since reviews that were stopped may stay pending and the
  // caller would then keep polling.
  if (member(overview, "system_reviews_stopped") == true) return "stopped_by_user";
  for (const Json& entry : reviews)
    if (review_pending(entry)) return std::nullopt;
  const Json& goals = member(overview, "goals");
  if (!goals.is_array()) return std::nullopt;
  // Handled apart because the loop below finds no open goal in an empty list and would report the
  // goals as closed.
  if (goals.empty()) return "idle_without_goals";
  for (const Json& goal : goals)
    if (member(goal, "status") != "done") return "idle_with_open_goals";
  return "harness_closed_goals";
}

// Stops the economy and then looks again to see whether it is quiet. Both flags start as false and
// become true only on evidence, so a failed call leaves them false, adds `error` and makes
// run_task_suite halt.
Json stop_and_check(const DaemonConnection& connection, const std::string& economy) {
  Json cleanup = {{"economy_stopped", false},
                  {"reviews_quiet", false},
                  {"scope",
                   "Only this benchmark-created economy. Paused scheduling and no running/queued turns are observed, "
                   "not exhaustive process drain; asynchronous utility review is separate."}};
  auto stopped = daemon_call(connection, "economy.stop", Json{{"economy", economy}});
  if (!stopped) {
    cleanup["error"] = stopped.error().message;
    return cleanup;
  }
  cleanup["response"] = *stopped;
  // The reply to the stop is kept but not relied on; the flags are judged from an overview fetched
  // after it.
  auto overview = daemon_call(connection, "economy.get", Json{{"economy", economy}});
  if (!overview) {
    cleanup["error"] = overview.error().message;
    return cleanup;
  }
  const Json& shown = member(*overview, "economy");
  // The id is compared as well, so an overview of some other economy cannot confirm this stop.
  cleanup["economy_stopped"] = member(shown, "id") == economy && member(shown, "status") == "paused" &&
                               is_int(member(*overview, "queued"), 0) && empty_list(member(*overview, "running"));
  const Json& reviews = member(*overview, "reviews");
  // An empty list counts as quiet, a missing one does not.
  cleanup["reviews_quiet"] = reviews.is_array() && std::ranges::none_of(reviews, review_pending);
  cleanup["reviews"] = reviews;
  cleanup["overview"] = *overview;
  return cleanup;
}

// Flattens one task's observation into its saved record. Whatever was not observed becomes null,
// so a count of 0 means an empty list was seen and null means that no list was.
Json task_record(const Json& task, const std::string& economy, const Json& observed, int64_t wall_s) {
  const Json& overview = member(observed, "overview");
  const Json& workers = member(member(overview, "agent_counts"), "workers");
  const Json& contributions = member(overview, "contributions");
  const Json& questions = member(observed, "questions");
  const Json& status = member(observed, "status");
  // A status that is not a string becomes "error", so run_task_suite can read it as a string, and
  // it halts on that value.
  return Json{
      {"task", member(task, "id")},
      {"category", member(task, "category")},
      {"split", member(task, "split")},
      {"economy", economy},
      {"status", status.is_string() ? status : Json("error")},
      {"wall_s", wall_s},
      {"model_tokens", member(overview, "model_tokens")},
      {"agents", workers.is_number_integer() ? workers : Json()},
      {"contributions", contributions.is_array() ? Json(contributions.size()) : Json()},
      {"credits_issued", member(member(overview, "ledger"), "issued_total")},
      {"user_interruptions", questions.is_array() ? Json(questions.size()) : Json()},
      {"goals", member(overview, "goals")},
      {"evaluation", {{"check", member(task, "check")}, {"result", "pending independent evaluation"}}},
      {"error", member(observed, "error")},
      {"outcome_status", member(observed, "outcome_status")},
      {"cleanup", member(observed, "cleanup")},
      {"overview_before_stop", member(observed, "overview_before_stop")},
      {"workspace", economy_dir(economy)},
  };
}

}  // namespace

Result<void> save_json_record(const std::string& path, const Json& value) {
  return atomic_write(path, to_pretty_json(value));
}

// Works in an order that leaves a trace at each point: the intention is saved, the economy is
// created without starting, and its identity is saved before the caller may send a prompt. The
// task's `id` must be a string, as reading it throws otherwise, and it also becomes the record's
// file name.
Result<AdmittedTask> admit_bench_task(const DaemonConnection& connection, const std::string& run_dir, Json& summary,
                                      const Json& task, std::optional<int64_t> timeout_seconds,
                                      const std::string& run_id) {
  std::string id = member(task, "id").get<std::string>();
  // The run id ties the name to this run: task "a" in run "r1" gives "bench: a [r1]". If the reply
  // to the creation is lost, this name is the way to find the economy.
  std::string name = fmt::format("bench: {} [{}]", id, run_id);
  summary["creating_task"] = {
      {"task", id},
      {"correlated_name", name},
      {"start", false},
      {"outcome", "prepared; request may be sent before interruption, outcome unknown until acknowledgement"}};
  // Saved before the request is sent. If this fails, nothing has been created and there is nothing
  // to undo.
  if (auto saved = save_json_record(summary_path(run_dir), summary); !saved) return fail(saved.error());

  auto created = daemon_call(connection, "economy.create",
                             Json{{"name", name}, {"outcome", member(task, "prompt")}, {"start", false}});
  // Shared by the two cases in which an economy may exist without a known id. The summary is also
  // printed on standard error, so the name survives even if the file cannot be written.
  auto creation_unknown = [&](const std::string& error) {
    summary["status"] = "creation_outcome_unknown";
    summary["stopped_early"] = true;
    summary["error"] = error;
    bool saved = save_json_record(summary_path(run_dir), summary).has_value();
    print_error_line(Json{{"benchmark_creation_error", summary}, {"summary_saved", saved}});
  };
  // A failed call does not prove that nothing was created, since the request may have been carried
  // out before the reply was lost. The task is therefore reported as unknown and not tried again.
  if (!created) {
    summary["creating_task"]["outcome"] =
        "unknown; request may commit after transport failure, but start=false prevents model launch. Reconcile only "
        "this exact correlated name before any resumption.";
    creation_unknown(created.error().message);
    return fail("bench_creation_unknown",
                fmt::format("Creation outcome unknown for {}: {}; inspect {}/summary.json. No task launch was requested.",
                            name, created.error().message, run_dir));
  }
  const Json& economy_id = member(member(*created, "economy"), "id");
  // Without an id the economy can be neither stopped nor observed, so this is treated like a lost
  // reply. The type is tested first because reading a non-string as a string throws.
  if (!economy_id.is_string() || economy_id.get<std::string>().empty()) {
    creation_unknown("creation response returned no identity; reconcile only the saved correlated name, do not start "
                     "another task");
    return fail("bench_creation_unknown",
                fmt::format("Creation returned no identity for {}; inspect {}/summary.json. No task launch was requested.",
                            name, run_dir));
  }
  std::string economy = economy_id.get<std::string>();
  // Changes only the object in memory; it reaches the disk with the next save of the summary.
  summary["creating_task"]["economy"] = economy;
  summary["creating_task"]["outcome"] = "created_not_started";
  std::cout << fmt::format("▶ {} → economy {}\n", id, economy) << std::flush;

  std::string record_path = run_dir + "/" + id + ".json";
  // A first version of the task's record, which write_bench_summary later replaces at the same
  // path. Until then it shows which economy belongs to the task.
  Json admission = {{"task", task},
                    {"economy", economy},
                    {"status", "created_not_started"},
                    {"created_at", now_ms()},
                    {"timeout_seconds", timeout_seconds ? Json(*timeout_seconds) : Json()},
                    {"workspace", economy_dir(economy)}};
  auto written = save_json_record(record_path, admission);
  if (written) return AdmittedTask{economy, record_path};

  // An economy without a record must not go on to be used, so it is stopped by its own id. The
  // outcome of that stop goes into the summary, to standard error and into the returned error.
  auto stopped = daemon_call(connection, "economy.stop", Json{{"economy", economy}});
  Json cleanup = stopped ? Json{{"response", *stopped}} : Json{{"error", stopped.error().message}};
  summary["status"] = "admission_record_failed";
  summary["stopped_early"] = true;
  summary["error"] = written.error().message;
  summary["admission_cleanup"] = cleanup;
  bool saved = save_json_record(summary_path(run_dir), summary).has_value();
  print_error_line(Json{{"benchmark_record_error", written.error().message},
                        {"admission", admission},
                        {"cleanup", cleanup},
                        {"summary_saved", saved}});
  return fail("bench_record_failed",
              fmt::format("Could not record {} at {}: {}; scoped stop: {}", economy, record_path,
                          written.error().message, stopped ? "acknowledged" : "FAILED; inspect this exact economy"));
}

// Reports trouble inside the returned object instead of failing, so the caller can record it. The
// economy is stopped on each path, including when the prompt could not be sent.
Json observe_bench_economy(const DaemonConnection& connection, const std::string& economy, const std::string& prompt,
                           std::optional<std::chrono::seconds> deadline) {
  auto start = Clock::now();
  std::optional<Clock::time_point> until;
  if (deadline) until = start + *deadline;
  // Without a deadline this is false throughout, and the loop ends only on a settled economy or a
  // failed call.
  auto passed = [&] { return until && Clock::now() >= *until; };
  // The reply limit of a call: the time left (at least 1 µs) under a deadline, else none.
  auto limit = [&] {
    if (!until) return std::chrono::microseconds{};
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*until - Clock::now());
    // An elapsed deadline would give zero or less, and zero is the value used above for no limit,
    // so at least 1 µs is passed.
    return std::max(left, std::chrono::microseconds{1});
  };

  std::string outcome;
  Json error;
  Json last_overview;
  // A deadline of 0 s ends here, before the prompt is sent.
  if (passed()) {
    outcome = "timeout";
  } else if (auto sent = daemon_call(connection, "chat.send", Json{{"economy", economy}, {"text", prompt}}, limit());
             !sent) {
    outcome = "error";
    error = sent.error().message;
  }
  // Skipped if sending failed or the time was already up, since `outcome` is then set.
  while (outcome.empty()) {
    if (passed()) {
      outcome = "timeout";
      break;
    }
    auto overview = daemon_call(connection, "economy.get", Json{{"economy", economy}}, limit());
    if (!overview) {
      outcome = "error";
      error = overview.error().message;
      break;
    }
    // Kept before the deadline is tested again, so a timeout still reports the latest state seen.
    last_overview = *overview;
    // A reply that arrives at or after the deadline counts as a timeout, even if it shows a
    // settled economy.
    if (passed()) {
      outcome = "timeout";
      break;
    }
    // With replies at about 0, 5, 10, 15 and 20 s, the first four are fetched but not judged, so a
    // task takes at least 20 s to settle.
    if (Clock::now() - start >= kSettleAfter)
      if (auto settled = settled_outcome(last_overview)) {
        outcome = *settled;
        break;
      }
    auto pause = std::chrono::duration_cast<Clock::duration>(kPollEvery);
    // Shortens the last sleep to the time left: with 2 s remaining it sleeps 2 s and not 5. The
    // lower bound of zero covers a deadline that passed in the meantime.
    if (until) pause = std::min(pause, std::max(Clock::duration::zero(), *until - Clock::now()));
    std::this_thread::sleep_for(pause);
  }

  // The cleanup calls carry no reply limit, so the task's deadline does not cut them short.
  Json cleanup = stop_and_check(connection, economy);
  Json questions;
  auto listed = daemon_call(connection, "questions.list", Json{{"economy", economy}, {"open", false}});
  // A failed listing sets `error`, replacing an earlier one, and thereby turns the status into
  // "error" even if the economy had settled.
  if (listed) questions = *listed;
  else error = listed.error().message;

  const Json& after = member(cleanup, "overview");
  // `status` gives way to any error, while `outcome_status` keeps how the polling ended:
  // "harness_closed_goals" with a failed listing gives "error" and "harness_closed_goals". The
  // overview from after the stop is preferred, and the last polled one stands in if there is none.
  return Json{{"status", error.is_null() ? Json(outcome) : Json("error")},
              {"outcome_status", outcome},
              {"error", error},
              {"overview", after.is_object() ? after : last_overview},
              {"overview_before_stop", last_overview},
              {"questions", questions},
              {"cleanup", cleanup}};
}

// Writes the record first, so that the summary saved after it can say that the record failed. The
// second write is tried even if the first one failed.
Result<void> write_bench_summary(const std::string& run_dir, const std::string& record_path, const Json& record,
                                 Json& summary) {
  auto record_written = save_json_record(record_path, record);
  if (!record_written) {
    summary["status"] = "record_failed";
    summary["stopped_early"] = true;
    summary["record_error"] = record_written.error().message;
  }
  auto summary_written = save_json_record(summary_path(run_dir), summary);
  if (record_written && summary_written) return {};
  // At least one file is not up to date at this point, so the whole observation goes to standard
  // error, with null for the file that was written.
  print_error_line(Json{{"benchmark_record_error",
                         {{"task", record_written ? Json() : Json(record_written.error().message)},
                          {"summary", summary_written ? Json() : Json(summary_written.error().message)}}},
                        {"record_path", record_path},
                        {"summary_saved", summary_written.has_value()},
                        {"observed_result", record}});
  return fail("bench_record_failed",
              fmt::format("Could not save complete benchmark evidence at {}; observed outcome/cleanup emitted on "
                          "stderr. Suite halted.",
                          run_dir));
}

// Runs the tasks in order and stops at the first one that cannot be admitted, saved or confirmed
// as stopped. `suite` is used only for its hash; the work comes from `tasks`.
Result<void> run_task_suite(const Json& suite, const std::vector<Json>& tasks, std::optional<int64_t> timeout_seconds) {
  auto connection = connect_daemon("bench");
  if (!connection) return fail(connection.error());

  auto run_id = new_id("run");
  if (!run_id) return fail(run_id.error());
  std::string run_dir = data_dir() + "/bench/" + *run_id;
  std::error_code ec;
  std::filesystem::create_directories(run_dir, ec);
  if (ec) return fail(error_from_io(ec.value(), run_dir));

  // On Linux this path leads to the executable of the running process, so the hash identifies the
  // program that ran the suite.
  auto binary = sha256_file("/proc/self/exe");
  if (!binary) return fail(binary.error());
  // The suite is hashed as JSON text written out again, so spacing in its source does not alter
  // the value.
  Json summary = {{"run", run_dir},
                  {"version", kVersion},
                  {"hardware", machine_facts()},
                  {"results", Json::array()},
                  {"status", "running"},
                  {"planned_tasks", tasks},
                  {"normalized_suite_sha256", sha256_hex(to_json_text(suite))},
                  {"binary_sha256", *binary},
                  {"stopped_early", false},
                  {"note",
                   "Completion here is only the harness's view. Each task's check requires independent outcome "
                   "evaluation. Cleanup observations are not an exhaustive process-containment proof."}};
  // Saved before the first task, so a folder that cannot be written ends the run before any
  // economy exists.
  if (auto saved = save_json_record(summary_path(run_dir), summary); !saved) return fail(saved.error());

  std::optional<std::chrono::seconds> deadline;
  // Each task gets the full time, counted from the start of its observation. `wall_s` can exceed
  // it, as it also covers admission and cleanup.
  if (timeout_seconds) deadline = std::chrono::seconds(*timeout_seconds);
  for (const Json& task : tasks) {
    auto start = Clock::now();
    auto admitted = admit_bench_task(*connection, run_dir, summary, task, timeout_seconds, *run_id);
    if (!admitted) return fail(admitted.error());
    Json observed =
        observe_bench_economy(*connection, admitted->economy, member(task, "prompt").get<std::string>(), deadline);
    auto wall_s = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    Json record = task_record(task, admitted->economy, observed, wall_s);
    std::string status = record["status"].get<std::string>();
    std::cout << fmt::format("  {} in {}s\n", status, wall_s) << std::flush;

    const Json& cleanup = member(observed, "cleanup");
    // The cleanup flags must be true outright, so a missing one halts as well. Ending idle with
    // open goals does not halt: that is a result to be evaluated.
    bool halt = status == "error" || status == "stopped_by_user" || status == "timeout" ||
                member(cleanup, "economy_stopped") != true || member(cleanup, "reviews_quiet") != true;
    // The summary is brought up to date before it is saved below, and that step may still change
    // the status to "record_failed".
    summary["results"].push_back(record);
    summary["stopped_early"] = halt;
    summary["status"] = halt ? "stopped_early" : "running";
    if (auto saved = write_bench_summary(run_dir, admitted->record_path, record, summary); !saved)
      return fail(saved.error());
    // Comes after the save, so the files named in the message already hold this task's result.
    if (halt)
      return fail("bench_incomplete",
                  fmt::format("Benchmark halted after {} ({}); inspect {}/summary.json and cleanup before resuming. "
                              "No later task was started.",
                              admitted->economy, status, run_dir));
  }
  // Reached when no task halted the suite, and also when the list of tasks is empty. The status
  // says that evaluation is still to come, as nothing here has judged the answers.
  summary["status"] = "finished_observation_pending_evaluation";
  if (auto saved = save_json_record(summary_path(run_dir), summary); !saved) return fail(saved.error());
  std::cout << fmt::format("Results: {}\n", summary_path(run_dir)) << std::flush;
  return {};
}

}  // namespace quorvane
