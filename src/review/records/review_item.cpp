/*
 * Prepares a turn for judgement, judges it without a model, and accounts for a model's batch.
 * load_review_turn joins the turn with its goal and turns its utility evidence into candidates;
 * heuristic_assessments takes such candidates and credits those that were both used successfully
 * and mentioned in the output. record_review_batch stands apart: it writes a finished evaluator
 * turn carrying the batch's time and tokens. The first two write nothing, so a turn can be loaded
 * and judged again without effect on stored data.
 */
#include "review/records/review_item.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "review/records/evidence.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/lowercase.h"

namespace quorvane {
namespace {

std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// A plain substring test, so "plan" also counts as mentioned inside "planner". An empty name is
// refused because it would be found in any output.
bool occurs_in(const Json& name, std::string_view lowered_output) {
  if (!name.is_string()) return false;
  const std::string lowered = unicode_lower(name.get<std::string>());
  return !lowered.empty() && lowered_output.find(lowered) != std::string_view::npos;
}

}  // namespace

Result<Json> load_review_turn(Conn& c, std::string_view turn_id) {
  // The left join keeps turns without a goal; their goal is null and their goal description an
  // empty text. The final output is passed on as stored, so it can be null as well.
  auto row = query_json_first(c,
                              "SELECT t.id,t.agent_id,t.goal_id,t.prompt,t.final_output,t.status,g.title AS goal,"
                              "g.description AS goal_description FROM turns t LEFT JOIN goals g ON g.id=t.goal_id "
                              "WHERE t.id=?1",
                              {turn_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail("not_found", fmt::format("turn {} does not exist", turn_id));
  auto evidence = turn_utility_evidence(c, turn_id);
  if (!evidence) return fail(evidence.error());
  Json candidates = Json::array();
  // A null view means that nobody could be rewarded for the contribution, so there is nothing to
  // judge and the record is dropped.
  for (const Json& record : *evidence)
    if (Json view = candidate_view(record); !view.is_null()) candidates.push_back(std::move(view));
  return Json{{"turn_id", turn_id},
              {"goal", (*row)["goal"]},
              {"goal_description", text_or_empty((*row)["goal_description"])},
              {"task", text_or_empty((*row)["prompt"])},
              {"final_output", (*row)["final_output"]},
              {"candidates", std::move(candidates)}};
}

// Each candidate must be a JSON object, since value() throws on anything else. Three successful
// uses of "Diff Tool" and an output containing "diff tool" give helped with level 2; the same uses
// without a mention give level 0. With no successful use the result is level 0 too, even when the
// name occurs.
Json heuristic_assessments(const Json& candidates, std::string_view lowered_output) {
  Json out = Json::array();
  if (!candidates.is_array()) return out;
  for (const Json& candidate : candidates) {
    const Json successes = candidate.value("successes", Json());
    const bool succeeded = successes.is_number_integer() && successes.get<int64_t>() > 0;
    bool mentioned = occurs_in(candidate.value("name", Json()), lowered_output);
    const Json aliases = candidate.value("aliases", Json());
    if (!mentioned && aliases.is_array())
      for (const Json& alias : aliases)
        if (occurs_in(alias, lowered_output)) {
          mentioned = true;
          break;
        }
    const bool helped = succeeded && mentioned;
    const char* reason = !succeeded  ? "Only failed uses were recorded."
                         : mentioned ? "Used successfully and referenced in the turn result."
                                     : "Used successfully; contribution to the result not evident.";
    const bool has_versions = candidate.contains("versions") && candidate["versions"].is_array();
    // "used" is true throughout because candidates are built from recorded uses. The evidence
    // lists the successful receipts whether or not the candidate helped, and stays empty when
    // there are no versions to read them from.
    out.push_back(Json{{"contribution_id", candidate.value("contribution_id", Json())},
                       {"used", true},
                       {"helped", helped},
                       {"level", helped ? 2 : 0},
                       {"reason", reason},
                       {"evidence", has_versions ? successful_receipt_ids(candidate) : Json::array()}});
  }
  return out;
}

Result<void> record_review_batch(Conn& c, const std::vector<Json>& items, const ReviewBatchUsage& usage) {
  std::string first_turn;
  // The first item supplies both the economy and the job. For the job that is enough, as
  // claim_due_reviews puts turns of a single job into a batch.
  if (!items.empty() && items[0].is_object()) first_turn = text_or_empty(items[0].value("turn_id", Json()));
  auto economy = query_text(c, "SELECT economy_id FROM turns WHERE id=?1", {first_turn});
  if (!economy) return fail(economy.error());
  if (!*economy) return fail(error_from_storage(fmt::format("turn {} has no row", first_turn)));
  auto evaluator = query_text(c, "SELECT id FROM agents WHERE economy_id=?1 AND role='evaluator'", {**economy});
  if (!evaluator) return fail(evaluator.error());
  // Success without a record: turns belong to an agent, and without an evaluator there is none to
  // book the usage on.
  if (!*evaluator) return {};
  auto id = new_id("turn");
  if (!id) return fail(id.error());
  const int64_t now = now_ms();
  // ?5 fills both queued_at and ended_at, while the start is counted back from it: with now at
  // 100000 and 2500 ms elapsed, started_at is 97500. No review is enqueued for this turn.
  auto inserted = execute(c,
                          "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,started_at,ended_at,"
                          "final_output,runtime,model,tokens_in,tokens_cached,tokens_out,capability) "
                          "VALUES(?1,?2,?3,'evaluator',?4,'completed',?5,?6,?5,?7,?8,?9,?10,?11,?12,'')",
                          {*id, **economy, **evaluator, fmt::format("review batch of {} turn(s)", items.size()), now,
                           now - usage.elapsed_ms, fmt::format("assessed {}", items.size()), usage.adapter,
                           usage.model, usage.tokens_in, usage.tokens_cached, usage.tokens_out});
  if (!inserted) return fail(inserted.error());
  // Books the batch under the job of the turns it assessed. If the first turn has no job, the
  // copied value is null and the batch has none either.
  auto job = execute(c, "UPDATE turns SET job_id=(SELECT job_id FROM turns WHERE id=?1) WHERE id=?2", {first_turn, *id});
  if (!job) return fail(job.error());
  auto event = emit_event(c, **economy, "review.batch", **evaluator, *id,
                          Json{{"turns", items.size()},
                               {"ms", usage.elapsed_ms},
                               {"tokens_in", usage.tokens_in},
                               {"tokens_out", usage.tokens_out},
                               {"note", "Administrative turn: accounted, never itself reviewed."}});
  if (!event) return fail(event.error());
  return {};
}

}  // namespace quorvane
