/*
 * Turns a turn's receipts into evidence of which contributions it used and whose work they were.
 * Each used version is traced through its copies to the original, receipts are grouped by the
 * original's contribution, and authors outside the consumer's agent family are counted as
 * rewardable. A candidate view then cuts a record down to what can be shown without its authors,
 * and the successful receipt ids are read from that view. A lineage that cannot be verified fails
 * the whole evidence query rather than being left out.
 */
#include "review/records/evidence.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "util/json.h"

namespace quorvane {
namespace {

// The version a receipt names, resolved to the version it was copied from in the end.
struct OriginalVersion {
  std::string version_id;
  std::string contribution_id;
  // Kept as Json because the column may be null; the comparison with the consuming turn tests for
  // a string first.
  Json turn_id;
  std::string name, kind, status;
};

// A missing version becomes an error here, so callers can read the fields without testing for
// null.
Result<Json> version_row(Conn& c, const std::string& version_id) {
  auto row = query_json_first(c,
                              "SELECT v.contribution_id,v.change_kind,v.parent_version,v.turn_id,v.content_hash,"
                              "c.economy_id,c.name,c.kind,c.status FROM versions v "
                              "JOIN contributions c ON c.id=v.contribution_id WHERE v.id=?1",
                              {version_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail("not_found", fmt::format("version {} does not exist", version_id));
  return row;
}

using AuthorKey = std::tuple<std::string, std::string, double>;

// Leaves out copier rows so that a copy can name who copied it and still match its source. The
// full ordering makes two lists comparable with ==, shares included.
Result<std::vector<AuthorKey>> source_authors(Conn& c, const std::string& version_id) {
  auto rows = query_json(c,
                         "SELECT agent_id,kind,share FROM version_authors WHERE version_id=?1 AND kind<>'copier' "
                         "ORDER BY agent_id,kind,share",
                         {version_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  std::vector<AuthorKey> out;
  for (const Json& r : *rows)
    out.emplace_back(text_member(r, "agent_id"), text_member(r, "kind"), r.value("share", 0.0));
  return out;
}

// A copy whose contents differ from its source counts only with a recorded delivery or a verified
// unchanged publication.
Result<bool> copy_change_recorded(Conn& c, const std::string& version_id, const Json& copy, const std::string& parent) {
  const std::string economy = text_member(copy, "economy_id");
  const std::string contribution = text_member(copy, "contribution_id");
  const std::string hash = text_member(copy, "content_hash");
  // The event has to name both this copy and its direct parent, so a delivery made from another
  // version does not count.
  auto delivered = query_count(c,
                               "SELECT EXISTS(SELECT 1 FROM events WHERE economy_id=?1 AND kind='artifact.delivered' "
                               "AND subject=?2 AND json_extract(data,'$.version_id')=?3 "
                               "AND json_extract(data,'$.source_version')=?4)",
                               {economy, contribution, version_id, parent});
  if (!delivered) return fail(delivered.error());
  // The copy's hash must agree in three places: the publication's source hash, its retained
  // snapshot hash, and the snapshot hash in the parent's own publication event. The parent must
  // also belong to the same economy. A path absent from the event data extracts as NULL, which
  // fails its comparison, and a JSON true extracts as 1.
  auto published = query_count(
      c,
      "SELECT EXISTS(SELECT 1 FROM events e JOIN versions p ON p.id=?4 JOIN contributions pc ON pc.id=p.contribution_id "
      "WHERE e.economy_id=?1 AND e.kind='tool.published' AND e.subject=?2 "
      "AND json_extract(e.data,'$.version_id')=?3 "
      "AND json_extract(e.data,'$.source_provenance.source_content_hash')=?5 "
      "AND json_extract(e.data,'$.source_provenance.source_hash_kind')='quorvane_tree_sha256' "
      "AND json_extract(e.data,'$.source_provenance.retained_source_version.version_id')=?4 "
      "AND json_extract(e.data,'$.source_provenance.retained_source_version.contribution_id')=pc.id "
      "AND json_extract(e.data,'$.source_provenance.retained_source_version.economy_id')=?1 "
      "AND json_extract(e.data,'$.source_provenance.retained_source_version.snapshot_integrity')="
      "'matches recorded immutable version' "
      "AND json_extract(e.data,'$.source_provenance.retained_source_version.behavior_unchanged')=1 "
      "AND json_extract(e.data,'$.source_provenance.retained_source_version.recorded_snapshot_tree_sha256')=?5 "
      "AND pc.economy_id=?1 "
      "AND EXISTS(SELECT 1 FROM events s WHERE s.economy_id=pc.economy_id AND s.kind='tool.published' "
      "AND s.subject=pc.id AND json_extract(s.data,'$.version_id')=?4 "
      "AND json_extract(s.data,'$.snapshot_tree_sha256')=?5))",
      {economy, contribution, version_id, parent, hash});
  if (!published) return fail(published.error());
  return *delivered != 0 || *published != 0;
}

// Follows copies back to the original version; every step must keep the economy, the contents (or
// a recorded reason for new contents) and the source's authors.
Result<OriginalVersion> resolve_original(Conn& c, const std::string& start) {
  // Stops a lineage that loops, such as v1 copied from v2 and v2 from v1, which would otherwise
  // keep the loop running.
  std::set<std::string> visited;
  std::optional<std::string> previous_economy;
  std::string current = start;
  for (;;) {
    if (!visited.insert(current).second) return fail(invalid_error("Copy lineage contains a cycle in utility evidence"));
    auto row = version_row(c, current);
    if (!row) return fail(row.error());
    const std::string economy = text_member(*row, "economy_id");
    if (previous_economy && *previous_economy != economy)
      return fail(invalid_error("Copy lineage crosses economy boundaries"));
    previous_economy = economy;
    // The walk ends at the first version that is not a copy. If v3 copies v2 and v2 copies v1, the
    // result describes v1; a start that is no copy returns itself without any parent checks.
    if (text_member(*row, "change_kind") != "copy")
      return OriginalVersion{current,          text_member(*row, "contribution_id"), (*row)["turn_id"],
                             text_member(*row, "name"), text_member(*row, "kind"),       text_member(*row, "status")};
    const Json& parent_value = (*row)["parent_version"];
    if (!parent_value.is_string()) return fail(invalid_error("Copy lineage is missing its original version"));
    const std::string parent = parent_value.get<std::string>();
    // Compares with the direct parent only. Since each step is checked in turn, a change anywhere
    // along the chain needs its own record.
    auto same =
        query_i64(c, "SELECT content_hash=?2 FROM versions WHERE id=?1", {parent, text_member(*row, "content_hash")});
    if (!same) return fail(same.error());
    if (!*same) return fail(error_from_storage(fmt::format("version {} has no row", parent)));
    if (**same == 0) {
      auto recorded = copy_change_recorded(c, current, *row, parent);
      if (!recorded) return fail(recorded.error());
      if (!*recorded)
        return fail(invalid_error(
            "Copy lineage with different content has no recorded artifact extraction or verified unchanged "
            "publication source"));
    }
    // Both lists must match at each step, so the starting copy carries the same source authors as
    // the original that is returned.
    auto mine = source_authors(c, current);
    if (!mine) return fail(mine.error());
    auto theirs = source_authors(c, parent);
    if (!theirs) return fail(theirs.error());
    if (*mine != *theirs) return fail(invalid_error("Copy lineage does not retain its source authors"));
    current = parent;
  }
}

// What the turn did with one original version; authors are loaded once and receipts pile up.
struct VersionUse {
  Json authors = Json::array();
  Json receipts = Json::array();
};

// One original contribution. The sets drop repeated names and kinds, and the ordered maps and sets
// give the output a stable order.
struct Group {
  std::string name, kind, status;
  Json receipt_ids = Json::array();
  int64_t successes = 0, failures = 0;
  std::set<std::string> kinds, aliases;
  std::map<std::string, VersionUse> versions;
};

Json sorted_texts(const std::set<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

}  // namespace

Result<std::vector<std::string>> agent_family(Conn& c, std::string_view agent_id) {
  auto rows = query_json(c, kAgentFamilySql, {agent_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  std::vector<std::string> family;
  for (const Json& r : *rows) family.push_back(text_member(r, "id"));
  return family;
}

// Works in two passes: the first sorts receipts into groups, the second turns each group into a
// record and counts its rewardable authors. A turn without qualifying receipts gives an empty
// list.
Result<std::vector<Json>> turn_utility_evidence(Conn& c, std::string_view turn_id) {
  auto consumer = query_text(c, "SELECT agent_id FROM turns WHERE id=?1", {turn_id});
  if (!consumer) return fail(consumer.error());
  if (!*consumer) return fail(error_from_storage(fmt::format("turn {} has no row", turn_id)));
  auto family = agent_family(c, **consumer);
  if (!family) return fail(family.error());
  auto receipts = query_json(c,
                             "SELECT r.id,r.version_id,r.status,r.kind,c.name FROM receipts r "
                             "JOIN contributions c ON c.id=r.contribution_id JOIN versions v ON v.id=r.version_id "
                             "WHERE r.turn_id=?1 AND r.system=0 AND r.tool<>'artifact_deliver' "
                             "ORDER BY r.started_at,r.id",
                             {turn_id}, kNoJsonColumns);
  if (!receipts) return fail(receipts.error());

  // Remembers lineages by received version, so repeated receipts for one version walk its copies
  // once.
  std::map<std::string, OriginalVersion> resolved;
  std::map<std::string, Group> groups;
  for (const Json& receipt : *receipts) {
    const std::string version_id = text_member(receipt, "version_id");
    auto known = resolved.find(version_id);
    if (known == resolved.end()) {
      auto original = resolve_original(c, version_id);
      if (!original) return fail(original.error());
      known = resolved.emplace(version_id, std::move(*original)).first;
    }
    const OriginalVersion& original = known->second;
    // Work that began in this same turn is no evidence of reuse, even when it was used through a
    // copy.
    if (original.turn_id.is_string() && original.turn_id.get<std::string>() == turn_id) continue;
    // Keyed by the original's contribution, so receipts for a copy and for its source land in one
    // group.
    auto [it, created] = groups.try_emplace(original.contribution_id);
    Group& group = it->second;
    if (created) {
      group.name = original.name;
      group.kind = original.kind;
      group.status = original.status;
    }
    const std::string status = text_member(receipt, "status");
    group.receipt_ids.push_back(text_member(receipt, "id"));
    // Any other status still counts as a use. Three receipts of which one succeeded, one failed
    // and one has another status give uses 3, successes 1 and failures 1.
    if (status == "success") ++group.successes;
    if (status == "failure") ++group.failures;
    auto [use, first_use] = group.versions.try_emplace(original.version_id);
    if (first_use) {
      // The left join keeps authors that have no agent row; their role is null, so they are listed
      // but not counted as rewardable.
      auto authors = query_json(c,
                                "SELECT va.agent_id,va.kind,a.role FROM version_authors va "
                                "LEFT JOIN agents a ON a.id=va.agent_id "
                                "WHERE va.version_id=?1 AND va.kind IN ('direct','inherited') ORDER BY va.rowid",
                                {original.version_id}, kNoJsonColumns);
      if (!authors) return fail(authors.error());
      for (Json& a : *authors) use->second.authors.push_back(std::move(a));
    }
    // Filed under the original version, while source_version_id keeps the version the receipt
    // really named.
    use->second.receipts.push_back(
        Json{{"id", receipt["id"]}, {"status", receipt["status"]}, {"source_version_id", receipt["version_id"]}});
    group.kinds.insert(text_member(receipt, "kind"));
    // Names come from the contribution on the receipt, so a renamed copy shows up as an alias of
    // the original.
    group.aliases.insert(text_member(receipt, "name"));
  }

  std::vector<Json> out;
  for (auto& [contribution_id, group] : groups) {
    Json authors = Json::array();
    Json authorship = Json::array();
    Json version_ids = Json::array();
    // Counts author rows per version, not distinct agents: a worker who wrote two of the used
    // versions adds 2. The candidate view only asks whether the number is above zero.
    int64_t rewardable = 0;
    for (auto& [version_id, use] : group.versions) {
      version_ids.push_back(version_id);
      for (const Json& a : use.authors) {
        authors.push_back(a);
        const Json& agent = a["agent_id"];
        // Excluding the family keeps agents from earning by using their own work. The unresolved
        // marker names nobody who could be paid.
        if (a["role"] == "worker" && agent.is_string() && agent != "unresolved" &&
            std::ranges::find(*family, agent.get<std::string>()) == family->end())
          ++rewardable;
      }
      // The lists are moved out here, so the loop above has to copy the authors first.
      authorship.push_back(
          Json{{"version_id", version_id}, {"authors", std::move(use.authors)}, {"receipts", std::move(use.receipts)}});
    }
    // A single version_id is given only when one original version was used; otherwise it is null
    // and version_ids has them all. Braced initializers run left to right, so uses reads the size
    // of receipt_ids before that array is moved away.
    Json record = {{"contribution_id", contribution_id},
                   {"version_id", group.versions.size() == 1 ? Json(group.versions.begin()->first) : Json(nullptr)},
                   {"version_ids", std::move(version_ids)},
                   {"name", group.name},
                   {"kind", group.kind},
                   {"status", group.status},
                   {"aliases", sorted_texts(group.aliases)},
                   {"uses", group.receipt_ids.size()},
                   {"successes", group.successes},
                   {"failures", group.failures},
                   {"use_kinds", sorted_texts(group.kinds)},
                   {"receipt_ids", std::move(group.receipt_ids)},
                   {"authors", std::move(authors)},
                   {"version_authorship", std::move(authorship)},
                   {"rewardable_authors", rewardable}};
    out.push_back(std::move(record));
  }
  return out;
}

// Returns null when there is nobody to reward, which also covers a record without a valid count.
// Authors and their number are left out of the view.
Json candidate_view(const Json& evidence) {
  const Json* rewardable = evidence.contains("rewardable_authors") ? &evidence["rewardable_authors"] : nullptr;
  if (!rewardable || !rewardable->is_number_integer() || rewardable->get<int64_t>() <= 0) return nullptr;
  Json view = Json::object();
  for (const char* name : {"contribution_id", "name", "kind", "status", "uses", "successes", "failures", "use_kinds",
                           "receipt_ids", "aliases"})
    view[name] = evidence.contains(name) ? evidence[name] : Json(nullptr);
  Json versions = Json::array();
  // Each version keeps only its id and receipts, so the authors stored beside them do not slip
  // through.
  if (evidence.contains("version_authorship") && evidence["version_authorship"].is_array())
    for (const Json& v : evidence["version_authorship"])
      versions.push_back(Json{{"version_id", v.value("version_id", Json())}, {"receipts", v.value("receipts", Json())}});
  view["versions"] = std::move(versions);
  return view;
}

// Reads the versions member that the candidate view builds, not the raw evidence record. A null
// candidate gives an empty array, because find on a value that is not an object returns end.
Json successful_receipt_ids(const Json& candidate) {
  Json ids = Json::array();
  auto versions = candidate.find("versions");
  if (versions == candidate.end() || !versions->is_array()) return ids;
  for (const Json& v : *versions) {
    auto receipts = v.find("receipts");
    if (receipts == v.end() || !receipts->is_array()) continue;
    for (const Json& r : *receipts)
      if (r.is_object() && r.value("status", Json()) == "success") ids.push_back(r.value("id", Json()));
  }
  return ids;
}

}  // namespace quorvane
