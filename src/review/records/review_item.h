#pragma once
// What an evaluator sees of a claimed turn, the heuristic judgement used when no model runtime is
// connected, and the record of a model batch as an administrative evaluator turn.

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

inline constexpr std::string_view kDeterministicEvaluator = "deterministic: no shared work from other agents used";
inline constexpr std::string_view kHeuristicEvaluator = "heuristic (no model runtime connected)";

// {"turn_id", "goal", "goal_description", "task", "final_output", "candidates"}; "not_found" for a
// turn without a row.
Result<Json> load_review_turn(Conn& c, std::string_view turn_id);
// One assessment per candidate, in order; `lowered_output` is the turn's output already lower-cased.
Json heuristic_assessments(const Json& candidates, std::string_view lowered_output);

struct ReviewBatchUsage {
  std::string_view adapter;
  std::string_view model;
  int64_t tokens_in = 0, tokens_cached = 0, tokens_out = 0;
  int64_t elapsed_ms = 0;
};
// Inside the caller's write transaction: a completed turn of the economy's evaluator agent and the
// "review.batch" event; nothing when the economy has no evaluator agent.
Result<void> record_review_batch(Conn& c, const std::vector<Json>& items, const ReviewBatchUsage& usage);

}  // namespace quorvane
