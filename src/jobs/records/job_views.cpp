/*
 * Gathers rows about a job from many tables and folds them into single JSON documents, with
 * job_usage and evidence_rows shared between them. The handlers check their parameters first, then
 * run their queries inside one read snapshot, so the parts of an answer describe the same moment.
 * list_jobs calls job_view for each row of a page, and wait_job calls read_job_view repeatedly,
 * sleeping on the store's event sequence between readings. build_job_result instead works on a
 * connection and job row handed to it, so that a job's final document can be composed before its
 * row is updated.
 */
#include "jobs/records/job_views.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "jobs/context/job_context.h"
#include "jobs/rows/job_checks.h"
#include "store/query.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr std::array<std::string_view, 1> kDataColumn = {"data"};
constexpr std::array<std::string_view, 1> kContextColumn = {"context"};
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// A present member that is a JSON integer within [low, high]; none when absent; false-like otherwise.
std::optional<std::optional<int64_t>> integer_member(const Json& params, std::string_view name, int64_t low,
                                                     int64_t high) {
  // The two layers of optional carry different answers: an empty outer one means the member is
  // there but unacceptable, an empty inner one means it is absent and the caller's default
  // applies. Parameters that are not an object count as absent, while an explicit JSON null is
  // refused.
  if (!params.is_object()) return std::optional<int64_t>{};
  auto it = params.find(name);
  if (it == params.end()) return std::optional<int64_t>{};
  // This branch must come first, because the library's is_number_integer is true for unsigned
  // values as well. Comparing before the cast matters: 9223372036854775808 is above kMaxI64 and is
  // refused here, where a cast would have turned it negative. The comparison needs high to be
  // nonnegative.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(high) || static_cast<int64_t>(v) < low) return std::nullopt;
    return std::optional<int64_t>{static_cast<int64_t>(v)};
  }
  if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < low || v > high) return std::nullopt;
    return std::optional<int64_t>{v};
  }
  return std::nullopt;
}

// Ordering by rowid after created_at gives rows of the same timestamp a fixed order, so repeated
// readings list them alike.
Result<Json> evidence_rows(Conn& c, std::string_view job_id) {
  auto rows = query_json(c, "SELECT * FROM job_execution_evidence WHERE job_id=?1 ORDER BY created_at,rowid",
                         {job_id}, kDataColumn);
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

std::string kind_of(const Json& row) {
  // A missing or non-text kind becomes an empty string, which job_usage treats like a kind other
  // than "tool".
  auto it = row.find("kind");
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The repository filter of a listing: `repository` when text, else `project` when text, resolved.
Result<std::optional<std::string>> repository_filter(const Json& params) {
  std::optional<std::string> given = member_text(params, "repository");
  if (!given) given = member_text(params, "project");
  // The empty inner value is bound as SQL NULL by list_jobs and switches the filter off. A path
  // that cannot be resolved is different: it fails the whole listing rather than matching no jobs.
  if (!given) return std::optional<std::string>{};
  auto canonical = canonical_existing_path(*given);
  if (!canonical) return fail(canonical.error());
  return std::optional<std::string>{std::move(*canonical)};
}

}  // namespace

Result<Json> job_usage(Conn& c, std::string_view job_id, std::string_view kind) {
  // An aggregate without GROUP BY yields one row even when the job has no turns. SUM is NULL in
  // that case, so COALESCE turns the token totals into 0.
  auto recorded = query_json_first(c,
                                   "SELECT COUNT(*) AS turns,COALESCE(SUM(tokens_in),0) AS input,"
                                   "COALESCE(SUM(tokens_cached),0) AS cached,COALESCE(SUM(tokens_out),0) AS output "
                                   "FROM turns WHERE job_id=?1",
                                   {job_id}, kNoJsonColumns);
  if (!recorded) return fail(recorded.error());
  // These evaluator turns are also part of the totals above, which do not filter by role. Adding
  // their tokens to the recorded ones would count them twice.
  auto administration =
      query_json(c, "SELECT id,economy_id,model,tokens_in,tokens_cached,tokens_out,prompt FROM turns "
                    "WHERE role='evaluator' AND job_id=?1",
                 {job_id}, kNoJsonColumns);
  if (!administration) return fail(administration.error());
  // A null stands for an unknown amount and differs from 0: a tool job reports 0 new model turns,
  // other kinds report null, and the cost is null for all of them.
  return Json{{"recorded_job_turns", std::move(*recorded)},
              {"administration", std::move(*administration)},
              {"new_quorvane_model_turns", kind == "tool" ? Json(0) : Json(nullptr)},
              {"allocation", "Only directly associated turns are exact. Shared or unrecorded administration is not imputed."},
              {"usd", nullptr}};
}

Result<Json> job_view(Conn& c, std::string_view job_id, SystemWorkCount count_system_work) {
  auto row = query_json_first(c, "SELECT * FROM jobs WHERE id=?1", {job_id}, kJobJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("job", job_id));
  auto usage = job_usage(c, job_id, kind_of(*row));
  if (!usage) return fail(usage.error());
  // Questions carry no job id of their own here, so they are reached through the agents of the
  // job. Those no longer open are left out.
  auto questions = query_json(c,
                              "SELECT q.* FROM questions q JOIN agents a ON a.id=q.agent_id WHERE a.job_id=?1 "
                              "AND q.state='open' ORDER BY q.created_at",
                              {job_id});
  if (!questions) return fail(questions.error());
  // The newest events come first and the list is cut at 20. With events at revisions 1 to 57, the
  // view carries 57 down to 38.
  auto progress = query_json(c,
                             "SELECT e.revision,e.kind,e.data,e.created_at FROM job_events e WHERE e.job_id=?1 "
                             "ORDER BY revision DESC LIMIT 20",
                             {job_id}, kDataColumn);
  if (!progress) return fail(progress.error());
  // The stored binding is copied and then extended, with a non-object replaced by an empty object
  // so that members can be set. The row's own columns win over members of the same name inside the
  // stored binding.
  Json binding = (*row)["binding"].is_object() ? (*row)["binding"] : Json::object();
  for (std::string_view name : {"coordinator_id", "goal_id", "conversation_id"})
    binding[std::string(name)] = member_or_null(*row, name);
  // This number comes from the callback and not from the database, so it is not tied to the
  // snapshot the other values are read from. Without a callback it is 0.
  size_t system_work = count_system_work ? count_system_work(std::string(job_id)) : 0;
  auto reviews = query_json(c,
                            "SELECT r.turn_id,r.status,r.error FROM reviews r JOIN turns t ON t.id=r.turn_id "
                            "WHERE t.job_id=?1",
                            {job_id}, kNoJsonColumns);
  if (!reviews) return fail(reviews.error());
  // Reading through a const reference means that operator[] cannot add a missing key and requires
  // it to exist. The SELECT * above supplies the columns, so dropping one from the table means
  // dropping it here too.
  const Json& r = *row;
  return Json{{"id", r["id"]},
              {"job_id", r["id"]},
              {"kind", r["kind"]},
              {"state", r["state"]},
              {"revision", r["revision"]},
              {"generation", r["generation"]},
              {"objective", r["objective"]},
              {"binding", std::move(binding)},
              {"context_revision", r["context_revision"]},
              {"acknowledged_context_revision", r["acknowledged_context_revision"]},
              {"context", r["context"]},
              {"validated_context", r["validated_context"]},
              {"progress", std::move(*progress)},
              {"questions", std::move(*questions)},
              {"active_system_models", system_work},
              {"administration", std::move(*reviews)},
              {"result", r["result"]},
              {"claimed_result", r["claimed_result"]},
              {"error", r["error"]},
              {"usage", std::move(*usage)},
              {"timing",
               {{"created_at", r["created_at"]},
                {"started_at", r["started_at"]},
                {"ended_at", r["ended_at"]},
                {"updated_at", r["updated_at"]}}},
              {"independent_acceptance", "unknown"}};
}

// The job argument may lack members, which then appear as null, but its id is required. The row is
// taken as passed and not read again, so changes made to it since loading do not show, whereas the
// related tables are queried afresh.
Result<Json> build_job_result(Conn& c, const Json& job, const Json& claimed, const Json& observed) {
  auto id = required_param(job, "id");
  if (!id) return fail(id.error());
  auto turns = query_json(c,
                          "SELECT id,agent_id,role,status,runtime,model,queued_at,started_at,ended_at,tokens_in,"
                          "tokens_cached,tokens_out,job_context_revision,job_ack_context_revision,error FROM turns "
                          "WHERE job_id=?1 ORDER BY queued_at,id",
                          {*id}, kNoJsonColumns);
  if (!turns) return fail(turns.error());
  auto history = query_json(c, "SELECT revision,context,created_at FROM job_contexts WHERE job_id=?1 ORDER BY revision",
                            {*id}, kContextColumn);
  if (!history) return fail(history.error());
  // A receipt can belong to the job directly through job_receipts or through one of its turns.
  // Joining the two tests with OR inside one SELECT lists a receipt once even when both hold.
  auto receipts = query_json(c,
                             "SELECT * FROM receipts WHERE id IN (SELECT receipt_id FROM job_receipts WHERE job_id=?1) "
                             "OR turn_id IN (SELECT id FROM turns WHERE job_id=?1) ORDER BY started_at,id",
                             {*id});
  if (!receipts) return fail(receipts.error());
  auto scarce = query_json(c,
                           "SELECT * FROM scarce_actions WHERE agent_id IN (SELECT id FROM agents WHERE job_id=?1) "
                           "ORDER BY created_at",
                           {*id});
  if (!scarce) return fail(scarce.error());
  // External operations are tied to the job by two steps, from the operation to its scarce action
  // and from there to the agent.
  auto operations = query_json(c,
                               "SELECT * FROM external_ops WHERE scarce_id IN (SELECT s.id FROM scarce_actions s "
                               "JOIN agents a ON a.id=s.agent_id WHERE a.job_id=?1)",
                               {*id});
  if (!operations) return fail(operations.error());
  auto evidence = evidence_rows(c, *id);
  if (!evidence) return fail(evidence.error());
  auto usage = job_usage(c, *id, kind_of(job));
  if (!usage) return fail(usage.error());
  int64_t now = now_ms();
  Json created = member_or_null(job, "created_at");
  // Elapsed time runs from creation, so it includes time spent queued. A job created at 1000,
  // started at 3000 and finished at 4500 reports 3500. The present time serves as the end because
  // the document is built before the row receives its ended_at.
  Json elapsed = created.is_number_integer() ? Json(now - created.get<int64_t>()) : Json(nullptr);
  return Json{{"job_id", *id},
              {"kind", member_or_null(job, "kind")},
              {"objective", member_or_null(job, "objective")},
              {"binding", member_or_null(job, "binding")},
              {"context_revision", member_or_null(job, "context_revision")},
              {"inputs", member_or_null(job, "validated_context")},
              {"context_history", std::move(*history)},
              {"claimed", claimed},
              {"observed", observed},
              {"turns", std::move(*turns)},
              {"receipts", std::move(*receipts)},
              {"scarce_actions", std::move(*scarce)},
              {"external_operations", std::move(*operations)},
              {"execution_evidence", std::move(*evidence)},
              {"tool_refs", member_or_null(job, "prepared")},
              {"usage", std::move(*usage)},
              {"timing",
               {{"created_at", created},
                {"started_at", member_or_null(job, "started_at")},
                {"ended_at", now},
                {"elapsed_ms", elapsed}}},
              {"independent_acceptance", "unknown"},
              {"side_effects", "No rollback or automatic replay of already committed or externally uncertain effects is implied."}};
}

Result<Json> read_job_view(Store& store, const Json& params, SystemWorkCount count_system_work) {
  auto job_id = required_param(params, "job_id");
  if (!job_id) return fail(job_id.error());
  // The view takes several queries, and the snapshot keeps them consistent, for instance the
  // revision with the progress events listed beside it.
  return store.read_snapshot([&](Conn& c) { return job_view(c, *job_id, count_system_work); });
}

Result<Json> read_job_results(Store& store, const Json& params) {
  auto job_id = required_param(params, "job_id");
  if (!job_id) return fail(job_id.error());
  return store.read_snapshot([&](Conn& c) -> Result<Json> {
    auto job = load_job(c, *job_id);
    if (!job) return fail(job.error());
    // A job without a result yields null here, and that null is hashed like any other value. The
    // presence of result_sha256 therefore does not show that a result exists. The hash covers the
    // to_json_text form of the value, so a caller comparing it must serialize the same way.
    Json result = member_or_null(*job, "result");
    auto evidence = evidence_rows(c, *job_id);
    if (!evidence) return fail(evidence.error());
    auto usage = job_usage(c, *job_id, kind_of(*job));
    if (!usage) return fail(usage.error());
    return Json{{"job_id", (*job)["id"]},
                {"state", (*job)["state"]},
                {"revision", (*job)["revision"]},
                {"result", result},
                {"result_sha256", sha256_hex(to_json_text(result))},
                {"partial_claim", member_or_null(*job, "claimed_result")},
                {"execution_evidence", std::move(*evidence)},
                {"usage", std::move(*usage)},
                {"independent_acceptance", "unknown"}};
  });
}

Result<Json> list_jobs(Store& store, const Json& params, SystemWorkCount count_system_work) {
  auto after = integer_member(params, "after", 0, kMaxI64);
  if (!after) return fail("invalid", "after must be a nonnegative row cursor");
  // The upper bound is one below the largest integer because the query asks for page + 1 rows,
  // which must not overflow. The lower bound of 1 guarantees that a page with more to follow has a
  // last row to take the cursor from.
  auto limit = integer_member(params, "limit", 1, kMaxI64 - 1);
  if (!limit) return fail("invalid", "limit must be a positive supported integer");
  auto repository = repository_filter(params);
  if (!repository) return fail(repository.error());
  std::optional<std::string> state = member_text(params, "state");
  std::string query = member_text(params, "query").value_or("");
  std::string pattern = "%" + query + "%";
  int64_t page = limit->value_or(50);
  return store.read_snapshot([&](Conn& c) -> Result<Json> {
    // Unset filters are bound as NULL, 0 or an empty string, and each condition is then true for
    // every row. Paging goes by rowid and not by offset, so jobs added between two calls do not
    // shift later pages. With limit 2 and rowids 9, 7, 4, 2 the first call returns 9 and 7, and
    // after=7 continues with 4 and 2.
    auto rows = query_json(c,
                           "SELECT rowid,id FROM jobs WHERE (?1=0 OR rowid<?1) AND (?2 IS NULL OR "
                           "json_extract(binding,'$.repository')=?2) AND (?3 IS NULL OR state=?3) AND "
                           "(?4='' OR objective LIKE ?5 OR id LIKE ?5) ORDER BY rowid DESC LIMIT ?6",
                           {after->value_or(0), *repository, state, query, pattern, page + 1}, kNoJsonColumns);
    if (!rows) return fail(rows.error());
    // The query fetched one row beyond the page, whose presence alone tells that more follow. It
    // must be removed before the views are built and before the cursor is taken.
    bool has_more = static_cast<int64_t>(rows->size()) > page;
    if (has_more) rows->pop_back();
    Json jobs = Json::array();
    for (const Json& row : *rows) {
      // Each view runs on the listing's own snapshot, so a row just listed is still found. One
      // failing view fails the whole page.
      auto view = job_view(c, row["id"].get<std::string>(), count_system_work);
      if (!view) return fail(view.error());
      jobs.push_back(std::move(*view));
    }
    // This is the last row kept, not the extra one removed above; using the removed row would skip
    // it on the next call.
    Json next_after = has_more ? rows->back()["rowid"] : Json(nullptr);
    return Json{{"jobs", std::move(jobs)}, {"has_more", has_more}, {"next_after", std::move(next_after)}};
  });
}

Result<Json> wait_job(Store& store, const Json& params, SystemWorkCount count_system_work) {
  using Clock = std::chrono::steady_clock;
  auto job_id = required_param(params, "job_id");
  if (!job_id) return fail(job_id.error());
  // Without a given revision the default of -1 lies below any nonnegative revision, so the first
  // reading already counts as changed and the call answers at once.
  int64_t after_revision = param_i64(params, "after_revision").value_or(-1);
  auto window = integer_member(params, "wait_ms", 0, kMaxI64);
  if (!window) return fail("invalid", "wait_ms must be a nonnegative supported integer");
  int64_t wait_ms = window->value_or(30000);
  auto start = Clock::now();
  // The deadline must be a reading the clock can hold.
  int64_t headroom_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start).count();
  // Adding a longer window to the start time would overflow the clock's representation. This has
  // to be checked before the deadline is computed.
  if (wait_ms >= headroom_ms) return fail("invalid", "observation window exceeds platform clock range");
  auto deadline = start + std::chrono::milliseconds(wait_ms);
  Json lookup = {{"job_id", *job_id}};
  for (;;) {
    // The sequence must be read before the view. An event arriving between the two is then newer
    // than seq and ends the wait below; in the opposite order it would be missed until another
    // event or the timeout.
    int64_t seq = store.latest_event_seq();
    auto view = read_job_view(store, lookup, count_system_work);
    if (!view) return fail(view.error());
    Json& revision = (*view)["revision"];
    int64_t current = revision.is_number_integer() ? revision.get<int64_t>() : 0;
    bool changed = after_revision < current;
    auto now = Clock::now();
    // The view is read before the time is tested, so a window of 0 still gives one full answer. A
    // change seen after the deadline is reported as changed, not expired.
    if (changed || now >= deadline) {
      (*view)["observation"] = {{"changed", changed}, {"expired", !changed}, {"wait_ms", wait_ms}};
      return view;
    }
    // One wait is bounded so that the condition variable's own deadline arithmetic cannot overflow.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // The remaining time was rounded up, because a fraction of a millisecond cut to 0 would make
    // the loop spin until the deadline. The sequence is not specific to this job, so waking may
    // find nothing new, and the loop then reads and waits again. A window of three hours is
    // covered by successive waits of at most one hour.
    store.wait_for_event_seq(seq, std::min(left, std::chrono::milliseconds(std::chrono::hours(1))));
  }
}

}  // namespace quorvane
