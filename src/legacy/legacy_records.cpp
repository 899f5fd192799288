/*
 * Turns the text rows of one 0.9 database into the records of a new, paused economy.
 * import_legacy_records drives the work on the caller's connection: agents come first, because
 * they fill the map from 0.9 ids to new ids through which goals, artifacts and services find their
 * author. Shared work goes through record_legacy_work, which writes a file in the economy's folder
 * and then a row that points at it. The summary is stored last under the marker key, and a later
 * call that finds that key answers from it instead of importing again. Database writes roll back
 * with the caller's transaction, while the files lie outside it.
 */
#include "legacy/legacy_records.h"

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/memory/memory_record.h"
#include "capabilities/authorship/objects.h"
#include "capabilities/authorship/versions.h"
#include "economy/ledger/ledger.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "economy/records/goals.h"
#include "legacy/legacy_db.h"
#include "store/query.h"
#include "store/settings.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/text.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// How much of a 0.9 id an error message repeats.
constexpr size_t kMaxNamedIdBytes = 200;

// A short row reads as if its absent columns were empty. The empty string is static, so the
// returned reference stays valid there too; otherwise it lives as long as the row, which the views
// and references taken from it below rely on.
const std::string& cell(const LegacyRow& row, size_t i) {
  static const std::string empty;
  return i < row.size() ? row[i] : empty;
}

// The 0.9 name, else its id; a name the new economy already holds takes " (0.9 <id>)" and, should that
// be taken too, a counter, so that no name refuses the import.
Result<std::string> free_agent_name(Conn& c, std::string_view economy_id, const std::string& name,
                                    const std::string& legacy_id) {
  std::string base = name.empty() ? legacy_id : name;
  std::string candidate = base;
  // For the name "Mill" and id a1 the loop tries "Mill", then at n=1 picks "Mill (0.9 a1)", and at
  // n=2 "Mill (0.9 a1 #2)". Each candidate is tested on the same transaction, so agents spawned
  // earlier in this import count as taken.
  for (int n = 1;; ++n) {
    auto taken = query_count(c, "SELECT EXISTS(SELECT 1 FROM agents WHERE economy_id=?1 AND name=?2)",
                             {economy_id, candidate});
    if (!taken) return fail(taken.error());
    if (*taken == 0) return candidate;
    candidate = n == 1 ? fmt::format("{} (0.9 {})", base, legacy_id) : fmt::format("{} (0.9 {} #{})", base, legacy_id, n);
  }
}

// Empty for an id that no imported agent has; each caller then picks its own fallback, "legacy"
// for the creator of a goal and kUnresolvedAuthor for shared work.
std::optional<std::string> mapped(const std::map<std::string, std::string>& agents, const std::string& legacy_id) {
  auto it = agents.find(legacy_id);
  if (it == agents.end()) return std::nullopt;
  return it->second;
}

// One imported file of shared work: written at its path in the economy's folder, then recorded as a version.
struct LegacyWork {
  std::string_view kind;
  std::string name;
  std::string path;  // relative to the economy's folder
  // A reference, not a copy, since contents can be large: the row it came from must outlive this
  // struct.
  const std::string& content;
  std::string author;
  std::string_view description;
  std::string_view status;
  bool snapshot = false;  // the content goes into the object store; otherwise it is referred to by hash
};

// The file is written first because the snapshot is taken from its path. The hash comes from the
// content at hand, not from the digest column of the 0.9 row, so that the recorded version
// describes what was written.
Result<void> record_legacy_work(Conn& c, const std::string& economy_id, const LegacyWork& work) {
  const fs::path file = fs::path(economy_dir(economy_id)) / work.path;
  if (auto r = atomic_write(file.string(), work.content); !r) return fail(r.error());
  const std::string hash = sha256_hex(work.content);
  // Work that is not snapshotted keeps this reference, which identifies the content without
  // storing a second copy of it.
  std::string ref = "hash:" + hash;
  if (work.snapshot) {
    auto stored = snapshot_object(file.string(), hash, work.content.size());
    if (!stored) return fail(stored.error());
    ref = *stored;
  }
  auto version = record_contribution_version(c,
                                             VersionInput{.economy_id = economy_id,
                                                          .kind = work.kind,
                                                          .name = work.name,
                                                          .path = work.path,
                                                          .content_hash = hash,
                                                          .content_ref = ref,
                                                          .agent_id = work.author,
                                                          .description = work.description,
                                                          .status = work.status,
                                                          .parents = {},
                                                          .size = static_cast<int64_t>(work.content.size()),
                                                          .turn_id = std::nullopt},
                                             false, std::nullopt);
  if (!version) return fail(version.error());
  return {};
}

}  // namespace

Json legacy_already_imported(const Json& marker, std::string_view source, std::string_view history_archive) {
  // The marker is const, and operator[] on a const Json requires the key to exist, so both tests
  // must come before the access. A marker of another shape answers a null economy.
  Json economy = marker.is_object() && marker.contains("economy") ? marker["economy"] : Json(nullptr);
  return Json{{"already_imported", true},
              {"economy", economy},
              {"history_archive", history_archive},
              {"source", source}};
}

double parse_legacy_balance(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so "+12.5" has to lose its sign to
  // read as 12.5.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be consumed: "12abc" stops after 12 and gives 0, as do an empty text and
  // an out-of-range one such as "1e999". "inf" and "nan" do parse, so callers must test for a
  // finite value.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

Result<void> check_unique_legacy_agents(const std::vector<LegacyRow>& agents) {
  // Holds views into the rows, which stay unchanged while it is in use. Rows without an id all
  // read as the empty id, so two of them count as a repeat.
  std::set<std::string_view> seen;
  for (const LegacyRow& row : agents) {
    const std::string& id = cell(row, 0);
    if (!seen.insert(id).second)
      return fail("legacy_import",
                  fmt::format("the 0.9 agents table holds the id {} more than once; the import cannot tell its agents "
                              "apart",
                              truncate_with_ellipsis(id, kMaxNamedIdBytes)));
  }
  return {};
}

// A state that is not listed, an empty one included, becomes an open goal. Failed tasks have no
// status of their own here and join the cancelled ones.
std::string_view legacy_goal_status(std::string_view state) {
  if (state == "done" || state == "completed") return "done";
  if (state == "failed" || state == "cancelled") return "cancelled";
  return "open";
}

Result<Json> import_legacy_records(Conn& c, const LegacyImportInput& input) {
  // Read on the transaction that will also store the marker, so one stored after run_import looked
  // still prevents a second economy.
  if (auto marker = get_setting(c, input.marker_key))
    return legacy_already_imported(*marker, input.source, input.history_archive);
  const LegacyRows& rows = input.rows;
  if (auto unique = check_unique_legacy_agents(rows.agents); !unique) return fail(unique.error());

  auto economy = create_economy(c, "Imported from Quorvane 0.9", "History imported read-only from " + input.source);
  if (!economy) return fail(economy.error());
  const std::string economy_id = (*economy)["id"].get<std::string>();
  // Done in the transaction that creates the economy, so other connections do not see it before it
  // is paused.
  if (auto r = execute(c, "UPDATE economies SET status='paused' WHERE id=?1", {economy_id}); !r) return fail(r.error());

  std::map<std::string, std::string> agent_map;
  // Sums the balances actually posted, for the note and the summary.
  double carried = 0;
  for (const LegacyRow& row : rows.agents) {
    const std::string& legacy_id = cell(row, 0);
    auto name = free_agent_name(c, economy_id, cell(row, 1), legacy_id);
    if (!name) return fail(name.error());
    // The endowment is 0 because the old balance is posted separately below, with its own reason
    // and key. The 0.9 status survives only as text in the direction, since every imported agent
    // ends up retired.
    auto agent = spawn_agent(c, economy_id,
                             AgentSpec{.name = *name,
                                       .role = "worker",
                                       .direction = "0.9 status: " + cell(row, 3),
                                       .created_reason = fmt::format("imported from Quorvane 0.9 ({})", legacy_id),
                                       .endowment = 0.0});
    if (!agent) return fail(agent.error());
    const std::string agent_id = (*agent)["id"].get<std::string>();

    // An unreadable balance arrives here as 0 and is skipped like a true zero; the finite test
    // below keeps "inf" and "nan" out of the ledger.
    double balance = parse_legacy_balance(cell(row, 2));
    // A balance that rounds to no cent posts nothing, like an endowment of 0.
    if (std::isfinite(balance) && round_to_cent(balance) != 0) {
      // The sign picks the kind: 12.5 is posted as an issue_grant and -3 as a correction with the
      // amount -3. The key joins the marker key and the 0.9 id, so two agents sharing an id would
      // share one entry; the uniqueness check at the start rules that out.
      auto posted = post_ledger_entry(c, {.economy_id = economy_id,
                                          .account = agent_id,
                                          .kind = balance > 0 ? "issue_grant" : "correction",
                                          .amount = balance,
                                          .reason = "Balance carried over from Quorvane 0.9 (legacy units)",
                                          .ref_kind = "legacy_agent",
                                          .ref_id = legacy_id,
                                          .idempotency_key = input.marker_key + ":" + legacy_id});
      if (!posted) return fail(posted.error());
      // A replayed entry moved nothing now, so it must not add to the total.
      if (!posted->replayed) carried += balance;
    }
    // Old text may hold invalid UTF-8, on which dump would throw by default; the replace handler
    // substitutes those bytes instead. The metadata is kept as a plain string and not parsed.
    std::string life = Json{{"created_at", cell(row, 4)}, {"imported_from", legacy_id}, {"metadata", cell(row, 5)}}
                           .dump(-1, ' ', false, Json::error_handler_t::replace);
    // retired_at is the time of the import; the 0.9 creation time is kept in the life record.
    if (auto r = execute(c, "UPDATE agents SET status='retired', retired_at=?1, life_record=?2 WHERE id=?3",
                         {now_ms(), life, agent_id});
        !r)
      return fail(r.error());
    agent_map[legacy_id] = agent_id;
  }

  for (const LegacyRow& row : rows.tasks) {
    // The reward is 0, so an imported task promises no payment. A sponsor outside the agent map
    // becomes "legacy".
    auto goal = create_goal(c, economy_id,
                            NewGoal{.title = cell(row, 2),
                                    .description = fmt::format("Imported 0.9 task {} ({})", cell(row, 0), cell(row, 3)),
                                    .kind = "task",
                                    .reward = 0.0,
                                    .created_by = mapped(agent_map, cell(row, 1)).value_or("legacy")});
    if (!goal) return fail(goal.error());
    // The status is set in a second step because NewGoal is filled without one; a task in state
    // "completed" ends as "done" here.
    if (auto r = execute(c, "UPDATE goals SET status=?1 WHERE id=?2",
                         {legacy_goal_status(cell(row, 4)), (*goal)["id"].get<std::string>()});
        !r)
      return fail(r.error());
  }

  const fs::path legacy_folder = fs::path(economy_dir(economy_id)) / "shared/legacy";
  std::error_code ec;
  // A folder that already exists is not an error for this call.
  fs::create_directories(legacy_folder, ec);
  if (ec) return fail(error_from_io(ec.value(), legacy_folder.string()));

  for (const LegacyRow& row : rows.artifacts) {
    bool json = cell(row, 2) == "json";
    // The id is hashed for the file name because it is free text: one such as "a/b" would
    // otherwise name a subfolder. The readable id stays in the name field. Any kind other than
    // "json" is stored as a text document.
    LegacyWork work{.kind = json ? "dataset" : "document",
                    .name = "0.9 artifact " + cell(row, 0),
                    .path = fmt::format("shared/legacy/{}.{}", sha256_hex(cell(row, 0)), json ? "json" : "txt"),
                    .content = cell(row, 3),
                    .author = mapped(agent_map, cell(row, 1)).value_or(std::string(kUnresolvedAuthor)),
                    .description = "Imported from Quorvane 0.9",
                    .status = "working",
                    .snapshot = true};
    if (auto r = record_legacy_work(c, economy_id, work); !r) return fail(r.error());
  }
  for (const LegacyRow& row : rows.services) {
    // The "service-" prefix keeps a service apart from a JSON artifact with the same id, whose
    // hash and extension would be equal. The manifest is recorded as untested and only referred to
    // by hash.
    LegacyWork work{.kind = "service",
                    .name = fmt::format("0.9 {} service {}", cell(row, 2), cell(row, 0)),
                    .path = fmt::format("shared/legacy/service-{}.json", sha256_hex(cell(row, 0))),
                    .content = cell(row, 3),
                    .author = mapped(agent_map, cell(row, 1)).value_or(std::string(kUnresolvedAuthor)),
                    .description = "Imported 0.9 service manifest (not executable in v1 until republished)",
                    .status = "untested",
                    .snapshot = false};
    if (auto r = record_legacy_work(c, economy_id, work); !r) return fail(r.error());
  }

  // Messages and sensitive artifacts appear only as counts, because their contents are not among
  // the rows handed in.
  std::string body = fmt::format(
      "Imported {} agents (retired, balances carried as grants totalling {}), {} tasks as goals, {} artifacts and {} "
      "services. A complete private SQLite history snapshot preserves the original records, including {} messages "
      "and {} sensitive artifacts, and is browsable by the owner with quorvane legacy-history. Historical services "
      "are not executable until republished. The original database is unchanged.",
      rows.agents.size(), shortest_decimal(carried), rows.tasks.size(), rows.artifacts.size(), rows.services.size(),
      rows.messages, rows.sensitive_artifacts);
  auto memory = record_memory(c, economy_id, std::nullopt,
                              Json{{"kind", "knowledge"},
                                   {"title", "Imported Quorvane 0.9 economy"},
                                   {"areas", Json::array({"legacy"})},
                                   {"body", body}});
  if (!memory) return fail(memory.error());

  // Finite balances can still add up to infinity, which JSON cannot express, so the total is then
  // null.
  Json summary = {{"economy", economy_id},
                  {"source", input.source},
                  {"agents", rows.agents.size()},
                  {"balances_carried", std::isfinite(carried) ? Json(carried) : Json(nullptr)},
                  {"goals", rows.tasks.size()},
                  {"artifacts", rows.artifacts.size()},
                  {"services", rows.services.size()},
                  {"history_archive", input.history_archive},
                  {"archive_only", {{"messages", rows.messages}, {"sensitive_artifacts", rows.sensitive_artifacts}}},
                  {"note", kLegacyImportNote}};
  // Written last and on the same transaction, so the marker is committed only together with the
  // complete import. Its "economy" field is what legacy_already_imported answers later.
  if (auto r = set_setting(c, input.marker_key, summary); !r) return fail(r.error());
  return summary;
}

}  // namespace quorvane
