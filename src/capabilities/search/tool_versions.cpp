/*
 * Reads the stored record of one tool version and extracts required text members from JSON
 * parameters. load_tool_version does its work in a single pooled query; required_run_ids builds on
 * required_str, which can also be used alone.
 */
#include "capabilities/search/tool_versions.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/store.h"

namespace quorvane {

Result<Json> load_tool_version(Store& store, const std::string& tool_id, const std::optional<std::string>& version_id) {
  // A missing version_id binds null, so COALESCE falls back to the current version. The join ties
  // the version to its tool, so another tool's version id finds no row.
  auto row = store.read_pooled([&](Conn& c) {
    return query_json_first(
        c,
        "SELECT c.id AS tool_id, c.economy_id, c.name, c.kind, c.description, c.path, c.status AS claimed_status, "
        "c.current_version AS current_version_id, v.id AS version_id, v.seq AS version, v.content_hash, "
        "v.content_ref, v.change_kind, v.parent_version, v.turn_id, v.created_at, "
        "(SELECT json_extract(e.data,'$.snapshot_tree_sha256') FROM events e WHERE e.kind='tool.published' "
        "AND e.subject=c.id AND json_extract(e.data,'$.version_id')=v.id ORDER BY e.seq DESC LIMIT 1) "
        "AS recorded_snapshot_tree_sha256 "
        "FROM contributions c JOIN versions v ON v.contribution_id=c.id "
        "WHERE c.id=?1 AND v.id=COALESCE(?2, c.current_version) AND c.kind IN ('tool','service') LIMIT 1",
        {tool_id, version_id}, kNoJsonColumns);
  });
  if (!row) return fail(row.error());
  // The message names the version id if one was given, otherwise the tool id.
  if (row->is_null()) return fail("not_found", fmt::format("tool version {} does not exist", version_id.value_or(tool_id)));
  return row;
}

// A value that is not an object fails like a missing key, so callers need not check the type
// first.
Result<std::string> required_str(const Json& value, std::string_view key) {
  if (value.is_object()) {
    if (auto it = value.find(key); it != value.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return fail(invalid_error(fmt::format("{} is required", key)));
}

Result<ExactRunIds> required_run_ids(const Json& params) {
  ExactRunIds ids;
  // The slots point into `ids`, so the loop fills it directly. It stops at the first bad member,
  // and the error names that one only.
  const std::pair<const char*, std::string*> slots[] = {
      {"tool_id", &ids.tool_id}, {"version_id", &ids.version_id}, {"request_id", &ids.request_id}};
  for (auto [name, slot] : slots) {
    auto text = required_str(params, name);
    if (!text) return fail(text.error());
    *slot = std::move(*text);
  }
  return ids;
}

}  // namespace quorvane
