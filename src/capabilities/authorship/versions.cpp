/*
 * Records a new version of the file at a path within an economy, together with who made it and
 * what it came from. The path is matched to a contribution, the content is compared with its
 * current version, and a copy source is looked up; then the contribution, event, version, author
 * and edge rows are written in that order. Whether the version counts as a copy decides its
 * parent, its authors and its edges. All steps run on the caller's connection and the first error
 * returns at once, so the caller's transaction has to undo what was already written.
 */
#include "capabilities/authorship/versions.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "economy/records/edges.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"

namespace quorvane {

namespace {

struct CopySource {
  std::string version_id;
  std::string contribution_id;
};

// The query must select a version id and a contribution id, in that order. Only the first row is
// read, and no row gives an empty optional, not an error.
Result<std::optional<CopySource>> first_source(Conn& c, std::string_view sql, const SqlParams& params) {
  auto found = c.cached(sql);
  if (!found) return fail(found.error());
  if (auto bound = found->bind(params); !bound) return fail(bound.error());
  auto row = found->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<CopySource>{};
  return std::optional<CopySource>{CopySource{found->text(0), found->text(1)}};
}

// Direct and inherited authors of the version other than the acting agent: copiers are never carried on.
Result<void> gather_authors(Conn& c, std::string_view version_id, std::string_view agent_id,
                            std::vector<std::string>& into) {
  auto rows = query_json(c,
                         "SELECT DISTINCT agent_id FROM version_authors WHERE version_id=?1 AND "
                         "kind IN ('direct','inherited') AND agent_id<>?2",
                         {version_id, agent_id}, kNoJsonColumns);
  if (!rows) return fail(rows.error());
  // Appends without clearing, so the caller can collect from several versions into one list and
  // remove duplicates once.
  for (const auto& r : *rows)
    if (r["agent_id"].is_string()) into.push_back(r["agent_id"].get<std::string>());
  return {};
}

Result<void> add_author(Conn& c, std::string_view version_id, std::string_view agent_id, double share,
                        std::string_view kind) {
  // OR IGNORE lets a row that conflicts with an existing one drop out silently, so the author row
  // written first stands.
  auto added = execute(c, "INSERT OR IGNORE INTO version_authors(version_id,agent_id,share,kind) VALUES(?1,?2,?3,?4)",
                       {version_id, agent_id, share, kind});
  if (!added) return fail(added.error());
  return {};
}

}  // namespace

// Unless force is set, content equal to the current version's writes nothing and answers the
// existing ids with created false. A given lineage takes the place of the search for a copy source
// by content.
Result<RecordedVersion> record_contribution_version(Conn& c, const VersionInput& in, bool force,
                                                    const std::optional<VersionLineage>& lineage) {
  // One clock reading serves the new ids and every timestamp written here, so they agree.
  int64_t now = now_ms();
  auto workspace = query_text(c, "SELECT workspace_id FROM economies WHERE id=?1", {in.economy_id});
  if (!workspace) return fail(workspace.error());
  if (!*workspace) return fail(error_from_storage("Query returned no rows"));

  auto existing = query_json_first(c, "SELECT id, current_version FROM contributions WHERE economy_id=?1 AND path=?2",
                                   {in.economy_id, in.path}, kNoJsonColumns);
  if (!existing) return fail(existing.error());
  // Either may stay empty: no contribution_id means the path is new, and no previous means there
  // is no current version to compare with or inherit from.
  std::optional<std::string> contribution_id, previous;
  if (!existing->is_null()) {
    contribution_id = (*existing)["id"].get<std::string>();
    if ((*existing)["current_version"].is_string()) previous = (*existing)["current_version"].get<std::string>();
  }
  if (previous && !force) {
    auto hash = query_text(c, "SELECT content_hash FROM versions WHERE id=?1", {*previous});
    if (!hash) return fail(hash.error());
    if (*hash && **hash == in.content_hash) return RecordedVersion{*contribution_id, *previous, false};
  }

  std::optional<CopySource> copy;
  if (lineage) {
    auto source = first_source(c,
                               "SELECT v.id,v.contribution_id FROM versions v JOIN contributions x ON "
                               "x.id=v.contribution_id WHERE v.id=?1 AND x.economy_id=?2",
                               {lineage->version_id, in.economy_id});
    if (!source) return fail(source.error());
    if (!*source) return fail("lineage_not_found", "The verified source version is not in this economy");
    // A lineage that is not a copy leaves copy empty: the version counts as the agent's own work,
    // and the source's authors are inherited further down.
    if (lineage->is_copy) copy = *source;
  } else {
    // The oldest version with the same content at another path counts as the source. Leaving out
    // the file's own path matters when a file returns to earlier content: going from A to B and
    // back to A is an update, not a copy of itself.
    auto source = first_source(c,
                               "SELECT v.id, v.contribution_id FROM versions v JOIN contributions x ON "
                               "x.id=v.contribution_id WHERE v.content_hash=?1 AND x.economy_id=?2 AND x.path<>?3 "
                               "ORDER BY v.created_at LIMIT 1",
                               {in.content_hash, in.economy_id, in.path});
    if (!source) return fail(source.error());
    copy = *source;
  }

  // Must be read before contribution_id is filled in below, as the last edge and the answer depend
  // on it.
  bool created = !contribution_id;
  if (created) {
    auto id = new_id_at("ctb", now);
    if (!id) return fail(id.error());
    contribution_id = *id;
    std::optional<std::string> forked_from;
    if (copy) forked_from = copy->contribution_id;
    // Parameter 9 is used twice, so created_at and updated_at start equal. The fork and the origin
    // are fixed here: later versions do not change them, even when one is a copy.
    auto inserted = execute(c,
                            "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,description,"
                            "created_at,updated_at,forked_from,origin) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9,?10,?11)",
                            {*contribution_id, in.economy_id, **workspace, in.kind, in.name, in.path,
                             in.status, in.description, now, forked_from, copy ? "copied" : "created"});
    if (!inserted) return fail(inserted.error());
    auto indexed = execute(c,
                           "INSERT INTO contrib_fts(name,description,usage,categories,contribution_id) "
                           "VALUES(?1,?2,'','',?3)",
                           {in.name, in.description, *contribution_id});
    if (!indexed) return fail(indexed.error());
  } else {
    // For a known path only the time changes; the name, kind, status and description in the input
    // are not applied to the contribution.
    auto touched = execute(c, "UPDATE contributions SET updated_at=?1 WHERE id=?2", {now, *contribution_id});
    if (!touched) return fail(touched.error());
  }

  // Numbers start at 1 for each contribution and go on from the highest, so after versions 1 to 3
  // the next is 4.
  auto seq = query_count(c, "SELECT COALESCE(MAX(seq),0)+1 FROM versions WHERE contribution_id=?1", {*contribution_id});
  if (!seq) return fail(seq.error());
  auto version_id = new_id_at("ver", now);
  if (!version_id) return fail(version_id.error());
  // Copy wins over update: an existing file overwritten with another file's content is recorded as
  // "copy".
  std::string change_kind = copy ? "copy" : previous ? "update" : "create";

  Json data = {{"version_id", *version_id},
               {"seq", *seq},
               {"name", in.name},
               {"kind", in.kind},
               {"path", in.path},
               {"change_kind", change_kind},
               {"hash", in.content_hash},
               {"turn_id", in.turn_id ? Json(*in.turn_id) : Json(nullptr)}};
  // The event comes before the version row because that row stores the event's sequence number.
  auto event_seq = emit_event(c, std::string(in.economy_id), "contribution.version", std::string(in.agent_id),
                              *contribution_id, data);
  if (!event_seq) return fail(event_seq.error());
  // A copy's parent is the source version, even when this path had a version of its own; otherwise
  // it is the previous version, or null for the first.
  std::optional<std::string> parent_version = copy ? std::optional(copy->version_id) : previous;
  auto stored = execute(c,
                        "INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,size,change_kind,"
                        "parent_version,turn_id,event_seq,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                        {*version_id, *contribution_id, *seq, in.content_hash, in.content_ref, in.size, change_kind,
                         parent_version, in.turn_id, *event_seq, now});
  if (!stored) return fail(stored.error());
  // The next call for this path reads this as its previous version.
  auto current = execute(c, "UPDATE contributions SET current_version=?1 WHERE id=?2", {*version_id, *contribution_id});
  if (!current) return fail(current.error());

  if (copy) {
    // A copy takes over the source's author rows with their shares and kinds, and the acting agent
    // joins as a copier with share 0. Parents named in the input are not looked at on this branch.
    auto carried = execute(c,
                           "INSERT OR IGNORE INTO version_authors(version_id,agent_id,share,kind) "
                           "SELECT ?1, agent_id, share, kind FROM version_authors WHERE version_id=?2",
                           {*version_id, copy->version_id});
    if (!carried) return fail(carried.error());
    if (auto added = add_author(c, *version_id, in.agent_id, 0, "copier"); !added) return fail(added.error());
    if (auto edge = upsert_edge(c, in.economy_id, "contribution", *contribution_id, "copied_from", "contribution",
                                copy->contribution_id);
        !edge)
      return fail(edge.error());
  } else {
    // Own work gives the agent share 1. Authors of the previous version, the lineage source and
    // each parent found are then added as inherited.
    if (auto added = add_author(c, *version_id, in.agent_id, 1, "direct"); !added) return fail(added.error());
    std::vector<std::string> inherited;
    if (previous) {
      if (auto got = gather_authors(c, *previous, in.agent_id, inherited); !got) return fail(got.error());
    }
    if (lineage) {
      if (auto got = gather_authors(c, lineage->version_id, in.agent_id, inherited); !got) return fail(got.error());
    }
    for (const auto& reference : in.parents) {
      // A reference may be a version id or a contribution id; the second stands for that
      // contribution's current version.
      auto parent = first_source(c,
                                 "SELECT v.id,x.id FROM contributions x JOIN versions v ON v.contribution_id=x.id "
                                 "WHERE x.economy_id=?2 AND (v.id=?1 OR (x.id=?1 AND v.id=x.current_version))",
                                 {reference, in.economy_id});
      if (!parent) return fail(parent.error());
      // A reference that matches nothing in this economy is passed over and does not fail the
      // recording.
      if (!*parent) continue;
      if (auto got = gather_authors(c, (*parent)->version_id, in.agent_id, inherited); !got) return fail(got.error());
      if (auto edge = upsert_edge(c, in.economy_id, "contribution", *contribution_id, "derived_from", "contribution",
                                  (*parent)->contribution_id);
          !edge)
        return fail(edge.error());
      // Derivation is kept at two levels: the edge above joins the contributions, and this one the
      // exact versions.
      if (auto edge =
              upsert_edge(c, in.economy_id, "version", *version_id, "derived_from", "version", (*parent)->version_id);
          !edge)
        return fail(edge.error());
    }
    // unique removes only neighbouring duplicates, so the sort has to come first: b, a, b becomes
    // a, b, b and then a, b.
    std::sort(inherited.begin(), inherited.end());
    inherited.erase(std::unique(inherited.begin(), inherited.end()), inherited.end());
    for (const auto& author : inherited) {
      // The placeholder for an unresolved author is not handed on as an inherited author, and
      // below it gets no agent edge either.
      if (author == kUnresolvedAuthor) continue;
      if (auto added = add_author(c, *version_id, author, 1, "inherited"); !added) return fail(added.error());
    }
  }

  if (in.agent_id != kUnresolvedAuthor) {
    if (auto edge = upsert_edge(c, in.economy_id, "agent", in.agent_id, created ? "built" : "changed", "contribution",
                                *contribution_id);
        !edge)
      return fail(edge.error());
  }
  return RecordedVersion{*contribution_id, *version_id, created};
}

Result<RecordedVersion> record_published_version(Conn& c, const VersionInput& input,
                                                 const std::optional<VersionLineage>& lineage) {
  // Passing true for force skips the comparison with the current content, so publishing identical
  // content again still makes a new version.
  return record_contribution_version(c, input, true, lineage);
}

}  // namespace quorvane
