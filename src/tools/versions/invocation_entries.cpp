/*
 * Turns a tool's name, id or path ending into one exact version record and hands it to
 * run_tool_invocation. resolve_pinned_version does the choosing: an explicit version first, then
 * the versions bound to the calling turn's job, then the tool's current version. The two entry
 * points fetch the job binding and resolve on a pooled connection before any run starts.
 * invoke_tool keeps the caller's pin, while invoke_tool_with_capability_refs builds one from the
 * job.
 */
#include <fmt/format.h>

#include "jobs/records/turn_jobs.h"
#include "store/query.h"
#include "store/store.h"
#include "tools/versions/invocation.h"
#include "tools/versions/version_folders.h"
#include "util/json.h"

namespace quorvane {
namespace {

// Both tables have an id, so the version's is renamed to pinned_version_id and id stays the
// contribution's. The content columns come from the joined version, which need not be the current
// one.
constexpr std::string_view kVersionByIdSql =
    "SELECT x.*,v.id AS pinned_version_id,v.seq,v.content_ref,v.content_hash FROM contributions x "
    "JOIN versions v ON v.contribution_id=x.id ";

// The version query with its WHERE clause.
std::string version_by_id_sql(std::string_view where) {
  std::string sql(kVersionByIdSql);
  sql += where;
  return sql;
}

// Records from find_tool_by_name carry no pinned_version_id and fall back to current_version.
std::string settled_version(const Json& record) {
  if (auto pinned = member_text(record, "pinned_version_id")) return *pinned;
  return member_text(record, "current_version").value_or("");
}

bool non_empty_text(const Json& object, std::string_view name) {
  auto text = member_text(object, name);
  return text && !text->empty();
}

Result<std::optional<Json>> turn_binding(Store& store, const InvocationRequest& request) {
  if (!request.turn_id) return std::optional<Json>{};
  return read_turn_job_binding_view(store, *request.turn_id);
}

}  // namespace

// All refs are validated before any is looked up, so one incomplete ref fails the call even if it
// concerns another tool. A binding without a capability_refs array gives an empty list, not an
// error.
Result<std::vector<Json>> bound_capability_refs(Conn& c, const Json& binding, const std::string& tool) {
  std::vector<Json> rows;
  auto refs = binding.is_object() ? binding.find("capability_refs") : binding.end();
  if (!binding.is_object() || refs == binding.end() || !refs->is_array()) return rows;
  for (const Json& ref : *refs) {
    if (!ref.is_object() || !non_empty_text(ref, "tool_id") || !non_empty_text(ref, "version_id") ||
        !non_empty_text(ref, "economy_id"))
      return fail("invalid", "Bound capability needs exact economy_id/tool_id/version_id");
  }
  const std::string slug = slugify_name(tool);
  for (const Json& ref : *refs) {
    std::string tool_id = ref["tool_id"], version_id = ref["version_id"];
    auto name = member_text(ref, "name");
    // The name a ref gives the tool also counts as a match, even if the contribution is called
    // something else. An empty name is sent as NULL, which equals nothing in SQL.
    SqlParam name_param = name && !name->empty() ? SqlParam(*name) : SqlParam(nullptr);
    auto row = query_json_first(
        c,
        version_by_id_sql("WHERE x.id=?1 AND v.id=?2 AND x.economy_id=?3 AND (x.id=?4 OR x.name=?4 OR x.path LIKE "
                          "'%/'||?5 OR ?6=?4)"),
        {tool_id, version_id, ref["economy_id"].get<std::string>(), tool, slug, name_param});
    if (!row) return fail(row.error());
    if (row->is_null()) continue;
    // Repeated refs to the same tool and version are kept once, so a caller that finds two rows
    // knows they are really different.
    bool seen = std::ranges::any_of(rows, [&](const Json& r) {
      return member_text(r, "id") == tool_id && member_text(r, "pinned_version_id") == version_id;
    });
    if (!seen) rows.push_back(std::move(*row));
  }
  return rows;
}

// The economies go in as one JSON array, so the SQL stays the same for any number of them; an
// empty list matches nothing. Among several matches, tools and services come before other kinds,
// then the latest update wins.
Result<Json> find_tool_by_name(Conn& c, const std::vector<std::string>& visible_economies, const std::string& tool) {
  auto row = query_json_first(
      c,
      "SELECT x.*, v.content_ref, v.seq FROM contributions x JOIN versions v ON v.id=x.current_version "
      "WHERE x.economy_id IN (SELECT value FROM json_each(?3)) AND (x.id=?1 OR x.name=?1 OR x.path LIKE '%/' || ?2) "
      "ORDER BY x.kind IN ('tool','service') DESC, x.updated_at DESC LIMIT 1",
      {tool, slugify_name(tool), to_json_text(Json(visible_economies))});
  if (!row) return fail(row.error());
  if (row->is_null())
    return fail("not_found",
                fmt::format("No tool named {} in this economy. Search with quorvane_tools_search, or build it.", tool));
  return *row;
}

Result<Json> resolve_pinned_version(Conn& c, const std::vector<std::string>& visible_economies,
                                    const std::string& tool, const std::optional<std::string>& version_id,
                                    const std::optional<Json>& binding) {
  Json record;
  if (version_id) {
    auto row = query_json_first(c,
                                version_by_id_sql("WHERE v.id=?2 AND (x.id=?1 OR x.name=?1 OR x.path LIKE '%/'||?3) "
                                                  "AND x.kind IN ('tool','service')"),
                                {tool, *version_id, slugify_name(tool)});
    if (!row) return fail(row.error());
    if (row->is_null()) return fail("not_found", fmt::format("tool version {} does not exist", *version_id));
    record = std::move(*row);
  } else if (binding) {
    auto bound = bound_capability_refs(c, *binding, tool);
    if (!bound) return fail(bound.error());
    // Refs to v1 and v2 of the same tool end here, because picking one would be a guess.
    if (bound->size() > 1)
      return fail("ambiguous_capability_version",
                  "This job names multiple versions of that tool. Supply an exact version_id from the bound refs.");
    if (bound->size() == 1) record = std::move(bound->front());
  }
  // Reached without a version id when there is no binding or none of its refs match the tool.
  if (record.is_null()) {
    auto found = find_tool_by_name(c, visible_economies, tool);
    if (!found) return fail(found.error());
    record = std::move(*found);
  }
  // The queries by version id and by bound ref do not filter on the visible economies, so their
  // records are held to that list here.
  if (!visible_economies.empty()) {
    auto economy = member_text(record, "economy_id");
    if (!economy || std::ranges::find(visible_economies, *economy) == visible_economies.end())
      return fail("forbidden", "Pinned version is outside the caller's explicitly connected shared economies");
  }
  std::string settled = settled_version(record);
  // Looks the refs up again by the contribution's id, so the wording of the request does not
  // matter. With refs to v1 and v2, asking for v3 is a conflict; a job with no ref to this tool
  // puts no limit on its version.
  if (binding) {
    auto allowed = bound_capability_refs(c, *binding, member_text(record, "id").value_or(""));
    if (!allowed) return fail(allowed.error());
    bool listed = std::ranges::any_of(*allowed, [&](const Json& r) {
      return member_text(r, "pinned_version_id") == settled;
    });
    if (!allowed->empty() && !listed)
      return fail("capability_version_conflict",
                  "The requested version conflicts with this job's exact capability refs. Supply a bound version or "
                  "revise the job context explicitly.");
  }
  record["pinned_version_id"] = settled;
  return record;
}

Result<Json> invoke_tool(Store& store, InvocationRequest request, InvocationPin pin) {
  // A binding supplied by the caller is kept; the turn's job is read only when there is none.
  if (!pin.binding) {
    auto view = turn_binding(store, request);
    if (!view) return fail(view.error());
    pin.binding = std::move(*view);
  }
  auto record = store.read_pooled([&](Conn& c) {
    return resolve_pinned_version(c, request.visible_economies, request.tool, pin.version_id, pin.binding);
  });
  if (!record) return fail(record.error());
  return run_tool_invocation(store, std::move(request), *record, pin);
}

Result<Json> invoke_tool_with_capability_refs(Store& store, InvocationRequest request) {
  auto view = turn_binding(store, request);
  if (!view) return fail(view.error());
  // Without a job the pin stays empty, so the run uses the current version and makes no snapshot
  // comparison.
  if (!*view) {
    auto record = store.read_pooled([&](Conn& c) {
      return resolve_pinned_version(c, request.visible_economies, request.tool, std::nullopt, std::nullopt);
    });
    if (!record) return fail(record.error());
    return run_tool_invocation(store, std::move(request), *record, InvocationPin{});
  }
  const Json& binding = **view;
  auto record = store.read_pooled([&](Conn& c) {
    return resolve_pinned_version(c, request.visible_economies, request.tool, std::nullopt, binding);
  });
  if (!record) return fail(record.error());
  auto job_id = member_text(binding, "job_id");
  if (!job_id || job_id->empty()) return fail("invalid", "Job invocation ID missing");
  auto generation = binding.find("generation");
  // An unsigned value above INT64_MAX is refused because converting it to int64_t would change the
  // number.
  if (generation == binding.end() || !generation->is_number_integer() ||
      (generation->is_number_unsigned() && generation->get<uint64_t>() > uint64_t(INT64_MAX)))
    return fail("invalid", "Job invocation generation missing");
  // Naming the version and the job together makes the run compare the snapshot hash and bind its
  // receipt to this exact job generation.
  InvocationPin pin;
  pin.version_id = settled_version(*record);
  pin.job = std::pair{*job_id, generation->get<int64_t>()};
  pin.binding = binding;
  return run_tool_invocation(store, std::move(request), *record, pin);
}

}  // namespace quorvane
