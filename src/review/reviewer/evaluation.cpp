/*
 * Takes a batch of claimed turns to settled reviews. assess_claimed_batch loads every turn,
 * settles those without candidates at once and gathers the rest for either the local heuristic or
 * a single model call. A turn that fails to load, is left out of the answer or was part of a
 * failed call goes back to the queue, while other failures end the batch with an error. The
 * settlement calls share one `settled` counter, which becomes the result, and the model's usage is
 * recorded after the verdicts.
 */
#include "review/reviewer/evaluation.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jobs/rows/job_checks.h"
#include "review/records/review_queue.h"
#include "review/reviewer/review_cycle.h"
#include "runtime/selection.h"
#include "runtime/structured_call.h"
#include "store/store.h"
#include "util/json.h"
#include "util/lowercase.h"

namespace quorvane {
namespace {

constexpr const char* kInstructions =
    "You are Quorvane's utility evaluator. For each completed agent turn you receive the goal, the turn's final "
    "output and the use records for shared work built by other agents. For each candidate contribution answer: was "
    "it actually used, did it materially help this turn make progress, and how much (level 0 none, 1 minor, 2 "
    "material, 3 major). Cite receipt ids as evidence. Being found in search is not use. Many calls with no progress "
    "is not help. Be concise and evidence-based. Return only the JSON required by the schema.";

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; C++ makes this initialisation thread-safe.
const Json& evaluator_schema() {
  static const Json schema = [] {
    Json assessment = {
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"contribution_id", "used", "helped", "level", "reason", "evidence"}},
        {"properties",
         {{"contribution_id", {{"type", "string"}}},
          {"used", {{"type", "boolean"}}},
          {"helped", {{"type", "boolean"}}},
          {"level", {{"type", "integer"}, {"minimum", 0}, {"maximum", 3}}},
          {"reason", {{"type", "string"}}},
          {"evidence", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
    Json turn = {{"type", "object"},
                 {"additionalProperties", false},
                 {"required", {"turn_id", "assessments"}},
                 {"properties", {{"turn_id", {{"type", "string"}}}, {"assessments", {{"type", "array"}, {"items", assessment}}}}}};
    return Json{{"type", "object"},
                {"additionalProperties", false},
                {"required", {"turns"}},
                {"properties", {{"turns", {{"type", "array"}, {"items", turn}}}}}};
  }();
  return schema;
}

Result<Json> read_review_item(Store& store, const std::string& turn_id) {
  return store.read_pooled([&](Conn& c) { return load_review_turn(c, turn_id); });
}

Result<std::optional<std::string>> read_batch_job_id(Store& store, const std::string& first_turn) {
  return store.read_pooled([&](Conn& c) { return turn_job_admission(c, first_turn); });
}

// The answer's first entry for the turn, or null.
Json answer_for(const Json& answer, const Json& turn_id) {
  // The shape is checked before indexing because a const Json must not be indexed by an absent
  // key. A malformed answer thus looks like one that omits the turn.
  if (!answer.is_object() || !answer.contains("turns") || !answer["turns"].is_array()) return nullptr;
  for (const Json& entry : answer["turns"])
    if (entry.is_object() && entry.contains("turn_id") && entry["turn_id"].is_string() && entry["turn_id"] == turn_id)
      return entry;
  return nullptr;
}

}  // namespace

Result<void> record_review_batch_txn(Store& store, const SystemScope& scope, const std::vector<Json>& items,
                                     const ReviewBatchUsage& usage) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    // Checked inside the transaction, so no other write can end the scope between the check and
    // the record.
    if (auto holds = check_system_scope(scope, c); !holds) return holds;
    return record_review_batch(c, items, usage);
  });
}

// The turns must share one job, since the runtime is chosen once for all of them. Reviews settled
// before a failure are not undone here.
Result<int64_t> assess_claimed_batch(Store& store, const std::vector<std::string>& turn_ids, const SystemScope& scope,
                                     std::chrono::milliseconds model_time_limit) {
  int64_t settled = 0;
  std::vector<Json> evaluation;
  for (const std::string& turn_id : turn_ids) {
    auto item = read_review_item(store, turn_id);
    // A load failure costs only this turn its place in the batch; the batch ends only if the
    // requeue fails too.
    if (!item) {
      if (auto requeued = requeue_review_after_load_failure(store, item.error(), turn_id); !requeued)
        return fail(requeued.error());
      continue;
    }
    const Json& candidates = (*item)["candidates"];
    if (candidates.is_array() && !candidates.empty()) {
      // The move empties the item that `candidates` refers into, so the reference must not be used
      // after this line.
      evaluation.push_back(std::move(*item));
      continue;
    }
    // An empty assessment list sends the turn through the same settlement step as a judged one,
    // without asking a model.
    auto done = settle_or_requeue_review(store, turn_id, Json{{"assessments", Json::array()}},
                                         std::string(kDeterministicEvaluator), settled, scope);
    if (!done) return fail(done.error());
  }
  // Leaves before a runtime is chosen when there is nothing to judge. Past this point `turn_ids`
  // has at least one element, which front() below relies on.
  if (evaluation.empty()) return settled;

  // The first claimed turn can stand for the batch even if it was settled or requeued above,
  // because a claim never mixes jobs.
  auto job = read_batch_job_id(store, turn_ids.front());
  if (!job) return fail(job.error());
  auto choice = select_job_runtime(store, *job, "evaluator");
  if (!choice) return fail(choice.error());

  // Adapters other than these two get no model call; each turn is judged from its candidates and
  // its lower-cased final output, or empty text if that output is not a string.
  if (choice->adapter != RuntimeAdapter::codex && choice->adapter != RuntimeAdapter::claude) {
    for (const Json& item : evaluation) {
      const Json& output = item["final_output"];
      Json result = {{"turn_id", item["turn_id"]},
                     {"assessments", heuristic_assessments(item["candidates"],
                                                           output.is_string() ? unicode_lower(output.get<std::string>())
                                                                              : std::string())}};
      auto done = settle_or_requeue_review(store, item["turn_id"].get<std::string>(), result,
                                           std::string(kHeuristicEvaluator), settled, scope);
      if (!done) return fail(done.error());
    }
    return settled;
  }

  const std::string prompt = "Assess each turn independently. Turns:\n" + to_pretty_json(Json(evaluation));
  // A steady clock, so that a change of the system time during the call cannot distort the
  // duration.
  const auto started = std::chrono::steady_clock::now();
  auto call = run_structured_call(store, scope, choice->adapter, choice->model, choice->effort, kInstructions, prompt,
                                  evaluator_schema(), model_time_limit);
  // One failed call requeues all gathered turns together. The result is still a success, counting
  // the turns settled before the call.
  if (!call) {
    if (auto requeued = requeue_batch_after_evaluator_failure(store, evaluation, call.error()); !requeued)
      return fail(requeued.error());
    return settled;
  }
  // Taken before any verdict is settled, so it covers the model call alone.
  const int64_t elapsed = std::max<int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(), 0);
  const std::string adapter(runtime_adapter_name(choice->adapter));
  // Names the evaluator as adapter and model, for example "codex:default" when no model is set.
  const std::string label = fmt::format("{}:{}", adapter, choice->model.empty() ? "default" : choice->model);
  for (const Json& item : evaluation) {
    const std::string turn_id = item["turn_id"].get<std::string>();
    // Going by the batch and not by the answer means that entries for foreign turns are ignored
    // and a missing turn is requeued without harming its neighbours.
    Json entry = answer_for(call->answer, item["turn_id"]);
    if (entry.is_null()) {
      if (auto requeued = requeue_omitted_review(store, turn_id); !requeued) return fail(requeued.error());
      continue;
    }
    auto done = settle_or_requeue_review(store, turn_id, entry, label, settled, scope);
    if (!done) return fail(done.error());
  }
  const RuntimeOutcome& outcome = call->outcome;
  // Usage covers the whole gathered batch, omitted turns included, since they were part of the
  // prompt. An error here is returned although the verdicts above are already settled.
  auto recorded = record_review_batch_txn(store, scope, evaluation,
                                          ReviewBatchUsage{.adapter = adapter,
                                                           .model = choice->model,
                                                           .tokens_in = outcome.tokens_in,
                                                           .tokens_cached = outcome.tokens_cached,
                                                           .tokens_out = outcome.tokens_out,
                                                           .elapsed_ms = elapsed});
  if (!recorded) return fail(recorded.error());
  return settled;
}

}  // namespace quorvane
