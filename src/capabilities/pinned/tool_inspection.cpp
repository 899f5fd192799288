/*
 * Gathers what is stored and what is on disk about one tool version into a single JSON answer.
 * inspect_tool settles on a version row, reads its pinned folder, and adds the history, schema
 * compilation results, dependency evidence, acceptances and the recommended version. The database
 * parts come from separate pooled reads, so a write between two of them may show only in the later
 * one. A part that cannot be loaded ends the call with its error, while a schema that does not
 * compile is reported inside the answer.
 */
#include "capabilities/pinned/tool_inspection.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/detail.h"
#include "capabilities/pinned/pinned_manifest.h"
#include "capabilities/search/capability_search.h"
#include "capabilities/search/tool_versions.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/contracts/schema_engine.h"
#include "tools/contracts/tool_contracts.h"

namespace quorvane {

namespace {

constexpr std::string_view kArgsColumn[] = {"args"};
constexpr std::string_view kEvidenceColumn[] = {"evidence"};
constexpr std::string_view kDataColumn[] = {"data"};
// A version's newest receipts and live reviews shown as its evidence; its counts of all are kept beside it.
constexpr int64_t kEvidenceRows = 50;

// {"status":"supported"}, the compile error as error_json renders it, or {"status":"unknown"} without a schema.
Json schema_compilation(const Json& manifest, const char* member) {
  auto it = manifest.find(member);
  if (it == manifest.end() || it->is_null()) return Json{{"status", "unknown"}};
  auto compiled = compile_contract_schema(*it);
  // A schema that does not compile is a finding about the tool, so its error becomes the value and
  // the inspection goes on.
  if (!compiled) return error_json(compiled.error());
  return Json{{"status", "supported"}};
}

}  // namespace

// The member names returned here go straight into inspect_tool's answer. `versions` lists the
// whole tool, while authors, receipts and reviews belong to version_id alone.
Result<Json> load_version_history(Store& store, const std::string& version_id, const std::string& tool_id) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto authors = list_version_authors(c, version_id);
    if (!authors) return fail(authors.error());
    // SUM over no rows is null, so COALESCE gives a version without receipts 0 in both counts.
    // Each sum has its own subquery, so two version_receipts rows with 3 and 4 invokes add up to 7
    // without repeating the version's row.
    auto versions = query_json(
        c,
        "SELECT v.id AS version_id, v.seq AS version, v.content_hash, v.content_ref, v.change_kind, "
        "v.parent_version, v.created_at, (SELECT COALESCE(SUM(k.invokes),0) FROM version_receipts k WHERE "
        "k.version_id=v.id) AS actual_uses, (SELECT COALESCE(SUM(k.successes),0) FROM version_receipts k WHERE "
        "k.version_id=v.id) AS successful_executions FROM versions v WHERE "
        "v.contribution_id=?1 ORDER BY v.seq DESC",
        {tool_id}, kNoJsonColumns);
    if (!versions) return fail(versions.error());
    // INDEXED BY makes SQLite reject the statement when the named index is gone or cannot serve
    // it, so a change to that index must be matched here. The rowid settles the order of receipts
    // that started at the same time.
    auto receipts = query_json(c,
                               "SELECT id AS receipt_id, request_id, status, started_at, ended_at, duration_ms, "
                               "summary, args, version_id, args_sha256, args_bytes FROM receipts INDEXED BY "
                               "receipts_version_started WHERE version_id=?1 ORDER BY started_at DESC, rowid DESC "
                               "LIMIT ?2",
                               {version_id, kEvidenceRows}, kArgsColumn);
    if (!receipts) return fail(receipts.error());
    // Superseded reviews are dropped before the limit applies, so they take no places among the 50
    // rows.
    auto reviews = query_json(c,
                              "SELECT id, turn_id, version_id, used, helped, level, reason, evidence, credits, "
                              "created_at FROM assessments INDEXED BY assessments_version_live WHERE version_id=?1 "
                              "AND superseded_by IS NULL ORDER BY created_at DESC, rowid DESC LIMIT ?2",
                              {version_id, kEvidenceRows}, kEvidenceColumn);
    if (!reviews) return fail(reviews.error());
    // Both ids are tested at both ends of an edge, so the rows show what this work came from as
    // well as what came from it. Edges of the tool's other versions appear only if they also touch
    // one of these two ids.
    auto lineage = query_json(c,
                              "SELECT from_kind, from_id, rel, to_kind, to_id FROM edges WHERE (from_id IN (?1,?2) "
                              "OR to_id IN (?1,?2)) AND rel IN ('derived_from','copied_from')",
                              {tool_id, version_id}, kNoJsonColumns);
    if (!lineage) return fail(lineage.error());
    // Without a matching event this is null, and the history still succeeds.
    auto publication = query_json_first(c,
                                        "SELECT seq, at, data FROM events WHERE subject=?1 AND kind='tool.published' "
                                        "AND json_extract(data,'$.version_id')=?2 ORDER BY seq DESC LIMIT 1",
                                        {tool_id, version_id}, kDataColumn);
    if (!publication) return fail(publication.error());
    return Json{{"authors", std::move(*authors)},          {"versions", std::move(*versions)},
                {"execution_evidence", std::move(*receipts)}, {"review_evidence", std::move(*reviews)},
                {"lineage", std::move(*lineage)},          {"publication", std::move(*publication)}};
  });
}

// Lists evidence recorded with `accepted` false as well, since the query does not look at that
// member. Unlike receipts and reviews, the rows have no limit.
Result<Json> list_version_acceptances(Store& store, const std::string& tool_id, const std::string& version_id) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto rows = query_json(c,
                           "SELECT seq, at, data FROM events WHERE subject=?1 AND kind='capability.acceptance' AND "
                           "json_extract(data,'$.version_id')=?2 ORDER BY seq DESC",
                           {tool_id, version_id}, kDataColumn);
    if (!rows) return fail(rows.error());
    return Json(std::move(*rows));
  });
}

Result<Json> load_recommended_version(Store& store, const std::string& tool_id) {
  return store.read_pooled([&](Conn& c) { return latest_accepted_version(c, tool_id); });
}

Result<Json> inspect_tool(Store& store, const Json& params) {
  auto tool_id = required_str(params, "tool_id");
  if (!tool_id) return fail(tool_id.error());
  std::optional<std::string> version_id;
  // A version_id that is missing, empty or not a string is no error here; the choice is then left
  // to load_tool_version.
  if (auto it = params.find("version_id"); it != params.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    version_id = it->get<std::string>();

  auto row = load_tool_version(store, *tool_id, version_id);
  if (!row) return fail(row.error());
  auto pinned = load_pinned_manifest(store, *row);
  if (!pinned) return fail(pinned.error());
  // Taken from the loaded row, because the caller may have named no version; the history,
  // version_ref and acceptances below all use this id.
  auto inspected = required_str(*row, "version_id");
  if (!inspected) return fail(inspected.error());
  auto history = load_version_history(store, *inspected, *tool_id);
  if (!history) return fail(history.error());

  // The contract summary, schema results and dependency evidence must be worked out before the
  // manifest is moved into the answer further down.
  Json contract = contract_summary(pinned->manifest);
  for (const char* member : {"input_schema", "output_schema"})
    contract[fmt::format("{}_compilation", member)] = schema_compilation(pinned->manifest, member);

  const Json& source = pinned->identity["source_path"];
  auto economy_id = required_str(*row, "economy_id");
  if (!economy_id) return fail(economy_id.error());
  auto dependencies = pinned_dependency_evidence(store, pinned->manifest,
                                                 source.is_string() ? source.get<std::string>() : "", *economy_id);
  if (!dependencies) return fail(dependencies.error());
  // Lockfile items are copied out, so they appear here and again in dependency_evidence; a result
  // that is not an array leaves this list empty.
  Json lockfiles = Json::array();
  if (dependencies->is_array()) {
    for (const Json& item : *dependencies)
      if (item.is_object() && item.value("kind", "") == "lockfiles") lockfiles.push_back(item);
  }

  // The history is the base that the other members are added to, so a new member there must not
  // share a name with one assigned below, which would overwrite it.
  Json answer = std::move(*history);
  answer["version_ref"] = {{"economy_id", row->value("economy_id", Json())}, {"tool_id", *tool_id}, {"version_id", *inspected}};
  answer["manifest"] = std::move(pinned->manifest);
  answer["contract"] = std::move(contract);
  answer["identity"] = std::move(pinned->identity);
  answer["lockfile_evidence"] = std::move(lockfiles);
  answer["dependency_evidence"] = std::move(*dependencies);
  answer["evidence_note"] = kInspectionEvidenceNote;
  auto acceptances = list_version_acceptances(store, *tool_id, *inspected);
  if (!acceptances) return fail(acceptances.error());
  answer["acceptance_evidence"] = std::move(*acceptances);
  // Looked up by tool alone, so it can name a version other than the inspected one.
  auto recommended = load_recommended_version(store, *tool_id);
  if (!recommended) return fail(recommended.error());
  answer["recommended_tested_version"] = std::move(*recommended);
  return answer;
}

}  // namespace quorvane
