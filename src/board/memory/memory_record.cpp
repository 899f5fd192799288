/*
 * Writes one memory entry together with what makes it findable: a contribution version, a
 * full-text row, edges to areas and contributions, and an event. The kind table validates the
 * request and may dictate the status, which in turn sets the contribution's status. Validation
 * comes before the first write, and the version is recorded before the memory row because that row
 * stores its contribution id. A later failure returns at once without undoing earlier writes, so
 * callers need a transaction they can roll back.
 */
#include "board/memory/memory_record.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/versions.h"
#include "economy/records/edges.h"
#include "store/events.h"
#include "store/query.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Ties an accepted kind to the status it forces. A kind missing from the table below is refused by
// record_memory.
struct KindRule {
  std::string_view kind;
  std::string_view fixed_status;  // empty: the caller's status, else "reported"
};

// The order here is the order in which the error message for an unknown kind lists them. The array
// size is written out and must grow with a new row.
constexpr std::array<KindRule, 8> kKinds = {{
    {"working_tool", "verified_working"},
    {"knowledge", ""},
    {"failed_attempt", "failed"},
    {"untested_idea", "untested"},
    {"superseded", "superseded"},
    {"life", ""},
    {"discussion", ""},
    {"observation", "time_sensitive"},
}};

constexpr size_t kDescriptionBytes = 300;

// The result points into the static table, so it stays valid and must not be freed; null means the
// kind is unknown.
const KindRule* find_kind(std::string_view kind) {
  for (const KindRule& rule : kKinds)
    if (rule.kind == kind) return &rule;
  return nullptr;
}

std::string kind_list() {
  std::string out;
  for (const KindRule& rule : kKinds) {
    if (!out.empty()) out += ", ";
    out += rule.kind;
  }
  return out;
}

}  // namespace

// Translates an entry's status into the contribution vocabulary. Anything not named here falls to
// "draft", including "reported", "time_sensitive" and free text from a caller.
std::string_view memory_contribution_status(std::string_view entry_status) {
  if (entry_status == "verified_working") return "working";
  if (entry_status == "failed") return "broken";
  if (entry_status == "untested") return "untested";
  if (entry_status == "superseded") return "deprecated";
  return "draft";
}

// This exact layout is what record_memory hashes, so changing it would give the same title and
// body a different content hash.
std::string memory_content(std::string_view title, std::string_view body) {
  std::string content(title);
  content += '\n';
  content += body;
  return content;
}

Result<Json> record_memory(Conn& c, std::string_view economy_id, const std::optional<std::string>& agent_id,
                           const Json& params) {
  const std::string kind = param_str(params, "kind").value_or("knowledge");
  const KindRule* rule = find_kind(kind);
  if (!rule) return fail("invalid", fmt::format("kind must be one of {}", kind_list()));
  auto title = required_param(params, "title");
  if (!title) return fail(title.error());
  auto body = required_param(params, "body");
  if (!body) return fail(body.error());
  // A fixed status wins over the caller's: a "failed_attempt" sent with status "reported" is still
  // stored as "failed". For "knowledge", "life" and "discussion" the caller's text is taken
  // unchecked.
  const std::string status =
      rule->fixed_status.empty() ? param_str(params, "status").value_or("reported") : std::string(rule->fixed_status);

  const Json refs = params.is_object() && params.contains("refs") ? params["refs"] : Json::array();
  std::vector<std::string> areas = param_string_list(params, "areas");
  // Normalised once, before any use, so that the row, the search text, the edges and the event all
  // carry the same key.
  for (std::string& area : areas) area = area_key(area);

  auto workspace = query_text(c, "SELECT workspace_id FROM economies WHERE id=?1", {economy_id});
  if (!workspace) return fail(workspace.error());
  if (!*workspace) return fail(error_from_storage("Query returned no rows"));

  auto id = new_id("mem");
  if (!id) return fail(id.error());
  const int64_t now = now_ms();
  // The time of observation may be given by the caller and can differ from created_at, which is
  // always the time of this call.
  const int64_t observed_at = param_i64(params, "observed_at").value_or(now);
  const std::string content_hash = sha256_hex(memory_content(*title, *body));
  const std::string path = "memory/" + *id;
  const std::string content_ref = "memory:" + *id;
  const std::string description = truncate_with_ellipsis(*body, kDescriptionBytes);

  VersionInput version;
  version.economy_id = economy_id;
  version.kind = "memory";
  version.name = *title;
  version.path = path;
  version.content_hash = content_hash;
  version.content_ref = content_ref;
  // The version is credited to kUnresolvedAuthor when no agent is given, while the memory row and
  // the event receive the empty optional itself.
  version.agent_id = agent_id ? std::string_view(*agent_id) : kUnresolvedAuthor;
  version.description = description;
  version.status = memory_contribution_status(status);
  // Counts the bytes of the body alone, although the content hash also covers the title.
  version.size = static_cast<int64_t>(body->size());
  version.turn_id = param_str(params, "turn_id");
  auto recorded = record_contribution_version(c, version, false, std::nullopt);
  if (!recorded) return fail(recorded.error());

  const std::string refs_text = to_json_text(refs);
  const std::string areas_text = to_json_text(Json(areas));
  auto inserted = execute(c,
                          "INSERT INTO memory(id,economy_id,workspace_id,agent_id,kind,status,title,body,refs,areas,"
                          "observed_at,contribution_id,created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
                          {*id, economy_id, **workspace, agent_id, kind, status, *title, *body, refs_text, areas_text,
                           observed_at, recorded->contribution_id, now});
  if (!inserted) return fail(inserted.error());
  // The search index gets the areas as words separated by spaces, while the memory row keeps them
  // as a JSON array: "a b" against ["a","b"].
  std::string area_words;
  for (const std::string& area : areas) {
    if (!area_words.empty()) area_words += ' ';
    area_words += area;
  }
  auto indexed = execute(c, "INSERT INTO memory_fts(title,body,areas,memory_id) VALUES(?1,?2,?3,?4)",
                         {*title, *body, area_words, *id});
  if (!indexed) return fail(indexed.error());

  // Links the entry to each area, and the author too if there is one. The "explores" edges are
  // what agent_memory_profile later reads as the agent's areas.
  for (const std::string& area : areas) {
    if (auto r = upsert_edge(c, economy_id, "memory", *id, "in_area", "area", area); !r) return fail(r.error());
    if (agent_id)
      if (auto r = upsert_edge(c, economy_id, "agent", *agent_id, "explores", "area", area); !r)
        return fail(r.error());
  }
  if (refs.is_array()) {
    for (const Json& ref : refs) {
      if (!ref.is_string()) continue;
      const std::string& text = ref.get_ref<const std::string&>();
      // Only ids with the contribution prefix become "about" edges. Other references, such as the
      // agent id that a life record passes, stay in the refs column without an edge.
      if (text.size() < 4 || !text.starts_with("ctb_")) continue;
      if (auto r = upsert_edge(c, economy_id, "memory", *id, "about", "contribution", text); !r)
        return fail(r.error());
    }
  }
  // Both updates also match on the economy, so an id from another economy, or an unknown one,
  // changes nothing and raises no error. The old entry keeps its kind and text. Its contribution
  // gets a new updated_at, which moves it up in lists ordered by that column.
  if (auto replaced = param_str(params, "supersedes")) {
    auto marked = execute(c, "UPDATE memory SET superseded_by=?1, status='superseded' WHERE id=?2 AND economy_id=?3",
                          {*id, *replaced, economy_id});
    if (!marked) return fail(marked.error());
    auto deprecated = execute(c,
                              "UPDATE contributions SET status='deprecated', updated_at=?1 WHERE id IN (SELECT "
                              "contribution_id FROM memory WHERE id=?2 AND economy_id=?3)",
                              {now, *replaced, economy_id});
    if (!deprecated) return fail(deprecated.error());
  }
  auto event = emit_event(c, std::string(economy_id), "memory.recorded", agent_id, *id,
                          Json{{"kind", kind}, {"title", *title}, {"areas", areas}});
  if (!event) return fail(event.error());
  return Json{{"memory_id", *id},
              {"contribution_id", recorded->contribution_id},
              {"kind", kind},
              {"status", status},
              {"note", kMemoryRecordedNote}};
}

}  // namespace quorvane
