/*
 * Ties a receipt to one generation of one job and tells receipts on record from mere claims.
 * bind_receipt_to_job is the gate: it checks that the generation is live, that the receipt fits a
 * tool or agent job, and that no other generation holds it, before it inserts the row and appends
 * an event. find_receipt_binding and receipt_from_inflight_invocation supply two of those answers.
 * annotate_check_receipts reads the same `job_receipts` rows, or the receipt's turn, to judge
 * claimed checks.
 */
#include "jobs/records/job_receipts.h"

#include <nlohmann/json.hpp>

#include "jobs/records/turn_jobs.h"
#include "jobs/rows/job_checks.h"
#include "jobs/rows/jobs.h"
#include "store/query.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {
namespace {

// A tool job's receipt must be its exact pinned run: economy, tool, version and arguments.
bool is_pinned_run(const Json& job, const Json& receipt) {
  const Json& prepared = member_or_null(job, "prepared");
  Json args = member_or_null(job, "args");
  const Json& args_sha256 = receipt["args_sha256"];
  // The hash is taken over the compact JSON text, so the receipt's hash must come from the same
  // serialisation; a job without `args` hashes the text null.
  return receipt["economy_id"] == job["economy_id"] && receipt["contribution_id"] == member_or_null(prepared, "tool_id") &&
         receipt["version_id"] == member_or_null(prepared, "version_id") && args_sha256.is_string() &&
         args_sha256.get<std::string>() == sha256_hex(to_json_text(args));
}

}  // namespace

Result<std::optional<std::pair<std::string, int64_t>>> find_receipt_binding(Conn& c, const std::string& receipt_id) {
  auto row = query_json_first(c, "SELECT job_id,generation FROM job_receipts WHERE receipt_id=?1", {receipt_id},
                              kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return std::optional<std::pair<std::string, int64_t>>{};
  return std::optional{std::pair{(*row)["job_id"].get<std::string>(), (*row)["generation"].get<int64_t>()}};
}

Result<bool> receipt_from_inflight_invocation(Conn& c, const std::string& receipt_id, const std::string& job_id,
                                              int64_t generation) {
  // Receipt and invocation meet through a shared request id. Job and generation must both match,
  // so an invocation from generation 2 does not vouch for generation 3.
  auto found = query_count(c,
                           "SELECT EXISTS(SELECT 1 FROM legacy_invocations a JOIN receipts r ON "
                           "r.request_id=a.request_id WHERE r.id=?1 AND a.job_id=?2 AND a.job_generation=?3 AND "
                           "a.state IN ('preparing','running'))",
                           {receipt_id, job_id, generation});
  if (!found) return fail(found.error());
  return *found != 0;
}

Result<void> bind_receipt_to_job(Conn& c, const std::string& job_id, int64_t generation, const std::string& receipt_id) {
  auto job = load_job(c, job_id);
  if (!job) return fail(job.error());
  auto inflight = receipt_from_inflight_invocation(c, receipt_id, job_id, generation);
  if (!inflight) return fail(inflight.error());
  const Json& job_generation = (*job)["generation"];
  std::string state = member_text(*job, "state").value_or("");
  // While finalizing, a job takes only a receipt from a call still in flight. The generation must
  // match in every state: a running job at generation 4 refuses a bind for generation 3.
  bool admits = state == "running" || state == "waiting" || (state == "finalizing" && *inflight);
  if (!job_generation.is_number_integer() || job_generation.get<int64_t>() != generation || !admits)
    return fail("job_cancelled", "The exact job generation is no longer live.");

  auto receipt = query_json_first(c, "SELECT economy_id,contribution_id,version_id,args_sha256,turn_id FROM receipts WHERE id=?1",
                                  {receipt_id}, kNoJsonColumns);
  if (!receipt) return fail(receipt.error());
  if (receipt->is_null()) return fail(not_found_error("receipt", receipt_id));
  if ((*job)["kind"] == "tool" && !is_pinned_run(*job, *receipt))
    return fail("job_binding_conflict",
                "Receipt identity does not match this job's exact pinned capability and arguments.");
  if ((*job)["kind"] == "agent") {
    auto turn = member_text(*receipt, "turn_id");
    std::optional<std::string> turn_job;
    if (turn) {
      auto admitted = turn_job_admission(c, *turn);
      if (!admitted) return fail(admitted.error());
      turn_job = *admitted;
    }
    // An empty optional differs from every string, so a receipt without a turn, or whose turn has
    // no job, is refused here too.
    if (turn_job != job_id)
      return fail("job_binding_conflict", "Agent receipt does not belong to this exact job turn.");
  }

  auto bound = find_receipt_binding(c, receipt_id);
  if (!bound) return fail(bound.error());
  if (*bound) {
    // Binding the same pair again succeeds without a second row or event, but only once the checks
    // above have passed again, so a repeat on a dead generation fails.
    if ((*bound)->first == job_id && (*bound)->second == generation) return {};
    return fail("job_binding_conflict", "Receipt already belongs to another job generation.");
  }
  if (auto r = execute(c, "INSERT INTO job_receipts(receipt_id,job_id,generation,bound_at) VALUES(?1,?2,?3,?4)",
                       {receipt_id, job_id, generation, now_ms()});
      !r)
    return fail(r.error());
  auto event = append_job_event(c, job_id, "receipt_admitted", Json{{"receipt_id", receipt_id}});
  if (!event) return fail(event.error());
  return {};
}

Json annotate_check_receipts(Conn& c, const std::string& job_id, const Json& checks) {
  Json annotated = Json::array();
  for (const Json& check : checks) {
    Json receipt;
    if (auto named = member_text(check, "receipt_id")) {
      // The receipt must be bound to this job or come from one of its turns; naming another job's
      // receipt finds nothing and leaves the claim unverified. A failed query ends the same way.
      auto found = query_json_first(c,
                                    "SELECT r.* FROM receipts r WHERE r.id=?2 AND (r.id IN(SELECT receipt_id FROM "
                                    "job_receipts WHERE job_id=?1) OR r.turn_id IN(SELECT id FROM turns WHERE job_id=?1))",
                                    {job_id, *named});
      if (found) receipt = std::move(*found);
    }
    // A check that is neither an object nor null is kept as its claim under `claimed`.
    Json entry = check.is_object() ? check : check.is_null() ? Json::object() : Json{{"claimed", check}};
    // Set after the copy, so values a check brings under `basis` or `observed_receipt` are
    // replaced. `basis` comes first because the next line moves `receipt` away.
    entry["basis"] = receipt.is_null() ? "model_claim_unverified" : "recorded_receipt";
    entry["observed_receipt"] = std::move(receipt);
    annotated.push_back(std::move(entry));
  }
  return annotated;
}

}  // namespace quorvane
