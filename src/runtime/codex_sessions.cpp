/*
 * Keeps at most one saved Codex session per economy and agent, and decides whether the agent's
 * next turn may resume it. A turn first hashes its scope, then claims the row, which also deletes
 * it, and after a good run saves the session back with its new cumulative totals. A run that ends
 * without saving therefore leaves nothing to resume, and the next turn starts afresh. Claiming,
 * saving and forgetting each check, inside their write transaction, that the turn is still running
 * under the launch's capability.
 */
#include "runtime/codex_sessions.h"

#include <limits>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/tables/tool_tables.h"
#include "platform/paths.h"
#include "runtime/codex_command.h"
#include "runtime/codex_events.h"
#include "runtime/codex_permissions.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

namespace {

// The turn row holds the capability as a SHA-256 hex digest, so the launch's plain value is hashed
// before the constant-time comparison. An empty value on either side is a mismatch, which keeps a
// turn without a stored capability from matching a launch without one.
bool same_capability(const TurnLaunch& launch, const std::string& stored) {
  return !launch.capability.empty() && !stored.empty() && constant_time_equal(sha256_hex(launch.capability), stored);
}

// Reads a token total, giving 0 for a column that is missing, null or not an integer.
int64_t integer_or_zero(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_number_integer()) return 0;
  // An unsigned value above the int64_t maximum, such as 2^63, would turn negative in the
  // conversion below, so it reads as 0 too.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return 0;
  return it->get<int64_t>();
}

// A null or missing column equals nothing here, not even an expected 0, unlike with
// integer_or_zero.
bool same_integer(const Json& row, const char* name, int64_t expected) {
  auto it = row.find(name);
  return it != row.end() && it->is_number_integer() && it->get<int64_t>() == expected;
}

// Compares the launch's job binding with the turn's own row. Job id, generation, context revision
// and economy must all agree, so a launch prepared for an earlier generation of the same job is
// refused.
Result<void> check_session_job_scope(Store& store, const TurnLaunch& launch) {
  auto row = store.read_pooled([&](Conn& c) {
    return query_json_first(c, "SELECT job_id,job_generation,job_context_revision,economy_id FROM turns WHERE id=?1",
                            {launch.turn_id}, kNoJsonColumns);
  });
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("turn", launch.turn_id));
  bool matches;
  if (!launch.job_binding) {
    // A launch without a binding is accepted only if the turn has no job either; otherwise a job
    // turn could run under its agent's ordinary scope.
    matches = (*row)["job_id"].is_null();
  } else {
    const TurnJobBinding& b = *launch.job_binding;
    // The is_string test refuses a turn whose job_id is null, whatever id the binding carries.
    matches = text_member(*row, "job_id") == b.job_id && (*row)["job_id"].is_string() &&
              same_integer(*row, "job_generation", b.generation) &&
              same_integer(*row, "job_context_revision", b.context_revision) &&
              text_member(*row, "economy_id") == b.economy_id;
  }
  if (!matches) return fail(invalid_error("Codex session job scope does not match its durable turn"));
  return {};
}

// Totals are counted unsigned but stored as signed 64-bit integers. A larger value is capped at
// the maximum, since wrapping would store a negative total.
int64_t clamp_total(uint64_t v) {
  return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                       : static_cast<int64_t>(v);
}

}  // namespace

Json file_fingerprint(const std::string& path) {
  Json fp{{"path", path}, {"length", nullptr}, {"modified", nullptr}};
  struct stat st{};
  // A missing file still gives a usable fingerprint, with null length and time. Creating that file
  // later changes the fingerprint, and with it any scope hash built on it.
  if (::stat(path.c_str(), &st) != 0) return fp;
  fp["length"] = static_cast<int64_t>(st.st_size);
  // Writes nanoseconds since the epoch as text. The nine-digit padding keeps times distinct: 1 s
  // 23 ns gives "1000000023" and 12 s 3 ns gives "12000000003", where both would read "123"
  // without it. At second 0 the nanoseconds stand alone, and a time before the epoch stays null.
  if (st.st_mtim.tv_sec > 0) fp["modified"] = fmt::format("{}{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  else if (st.st_mtim.tv_sec == 0) fp["modified"] = std::to_string(st.st_mtim.tv_nsec);
  return fp;
}

// Checks the launch against the database before hashing anything, so a hash is made only for a
// launch whose job, role and folder agree with the stored turn. The hash covers the whole
// document: a change of effort alone gives another hash, and claim_codex_session then answers no
// session.
Result<CodexSessionScope> codex_session_scope(Store& store, const TurnLaunch& launch, const std::string& codex_path,
                                              const std::string& credential_digest) {
  if (auto job = check_session_job_scope(store, launch); !job) return fail(job.error());
  auto turn = store.read_pooled([&](Conn& c) -> Result<Json> {
    auto row = query_json_first(c,
                                "SELECT t.economy_id,t.agent_id,t.role,a.goal_id,a.workspace FROM turns t JOIN "
                                "agents a ON a.id=t.agent_id AND a.economy_id=t.economy_id WHERE t.id=?1",
                                {launch.turn_id}, kNoJsonColumns);
    if (!row) return fail(row.error());
    // The join also requires turn and agent to share an economy, so no row can mean a missing
    // turn, a missing agent or two different economies.
    if (row->is_null()) return fail(error_from_storage("query returned no rows"));
    return row;
  });
  if (!turn) return fail(turn.error());
  const std::string economy_id = text_member(*turn, "economy_id");
  const std::string agent_id = text_member(*turn, "agent_id");
  const std::string role = text_member(*turn, "role");

  bool same_folder;
  // A turn without a job must run in its agent's workspace; a job turn must run in the folder its
  // binding names.
  if (!launch.job_binding) {
    auto workspace = canonical_path(text_member(*turn, "workspace"));
    if (!workspace) return fail(workspace.error());
    auto cwd = canonical_path(launch.cwd);
    if (!cwd) return fail(cwd.error());
    same_folder = path_equal(*workspace, *cwd);
  } else {
    auto bound = canonical_path(launch.job_binding->cwd);
    auto cwd = canonical_path(launch.cwd);
    // Two folders that both fail to resolve count as the same here, but the launch folder is
    // resolved again below and its failure ends the call there.
    same_folder = (bound && cwd) ? path_equal(*bound, *cwd) : (!bound && !cwd);
  }
  if (role != launch.role || !same_folder)
    return fail(invalid_error("Codex session scope does not match its durable agent"));

  auto database = canonical_path(store.path());
  if (!database) return fail(database.error());
  auto cwd = canonical_path(launch.cwd);
  if (!cwd) return fail(cwd.error());

  Json job;
  if (const auto& b = launch.job_binding)
    job = Json{{"id", b->job_id},
               {"generation", b->generation},
               {"context_revision", b->context_revision},
               {"cwd", b->cwd},
               {"repository", b->repository ? Json(*b->repository) : Json()}};
  Json service_tier = codex_service_tier_setting(read_setting(store, "runtime"), economy_id);
  Json user_configuration;
  // Only full-machine runs fingerprint the user's configuration and instruction files.
  // run_codex_turn starts workspace runs with `--ignore-user-config` and
  // `project_doc_max_bytes=0`, so for them this stays null and edits to those files do not end a
  // session.
  if (launch.full_machine) {
    std::string home = default_codex_home();
    user_configuration = Json{{"config", file_fingerprint(path_join(home, "config.toml"))},
                              {"instructions", file_fingerprint(path_join(home, "AGENTS.md"))},
                              {"workspace_instructions", file_fingerprint(path_join(launch.cwd, "AGENTS.md"))}};
  }
  std::string self = current_binary_path();
  // Adding, dropping or renaming a field here changes the hash for the same launch, so sessions
  // saved before such a change are no longer resumed.
  Json document{{"version", 1},
                {"database", *database},
                {"economy", economy_id},
                {"agent", agent_id},
                {"role", role},
                {"goal", (*turn)["goal_id"]},
                {"job", job},
                {"cwd", *cwd},
                {"writable", launch.roots},
                {"model", launch.model},
                {"effort", launch.effort},
                {"instructions", launch.system_prompt},
                {"tools", mcp_tools_for_role(role)},
                {"machine_full", launch.full_machine},
                {"network", launch.network},
                {"native_coverage", launch.decision_coverage},
                {"disable_hosted_search", launch.web_search_gated},
                {"decision_route", read_setting(store, "decision_route").value_or(Json())},
                {"service_tier", service_tier},
                {"auth", credential_digest},
                {"provider", file_fingerprint(codex_path)},
                {"user_configuration", user_configuration},
                {"host", self == "quorvane" ? Json() : file_fingerprint(self)}};
  // The ids come from the turn's row rather than from the launch; the claim and the save use them
  // as the key of the saved session.
  return CodexSessionScope{economy_id, agent_id, sha256_hex(to_json_text(document))};
}

Result<std::optional<ClaimedCodexSession>> claim_codex_session(Store& store, const TurnLaunch& launch,
                                                               const std::string& economy_id,
                                                               const std::string& agent_id,
                                                               const std::string& scope_hash) {
  // Reading and deleting share one write transaction, so two claims cannot both receive the same
  // session.
  return store.write_transaction([&](Conn& c) -> Result<std::optional<ClaimedCodexSession>> {
    auto turn = query_json_first(c, "SELECT status,capability FROM turns WHERE id=?1", {launch.turn_id},
                                 kNoJsonColumns);
    if (!turn) return fail(turn.error());
    if (turn->is_null()) return fail(error_from_storage("query returned no rows"));
    if (text_member(*turn, "status") != "running" || !same_capability(launch, text_member(*turn, "capability")))
      return fail("turn_cancelled", "Codex session claim requires the current active turn capability");
    // The joined status is that of the turn that saved the session, not of the turn now claiming
    // it.
    auto saved = query_json(c,
                            "SELECT s.session_id,s.scope_hash,s.input_total,s.cached_total,s.output_total,t.status "
                            "FROM codex_sessions s JOIN turns t ON t.id=s.turn_id WHERE s.economy_id=?1 AND "
                            "s.agent_id=?2",
                            {economy_id, agent_id}, kNoJsonColumns);
    if (!saved) return fail(saved.error());
    // The row goes before it is judged, so an unusable session is dropped as well. It must also go
    // before a resumed run: Codex would move the session past the stored totals, and a later turn
    // measuring from them would count the same usage twice.
    if (auto gone =
            execute(c, "DELETE FROM codex_sessions WHERE economy_id=?1 AND agent_id=?2", {economy_id, agent_id});
        !gone)
      return fail(gone.error());
    if (saved->empty()) return std::optional<ClaimedCodexSession>();
    const Json& row = saved->front();
    auto hash = row.find("scope_hash");
    std::string session_id = text_member(row, "session_id");
    // A session is saved while its turn is still running, so the turn may yet end some other way;
    // only a "completed" one is resumed. The id must be a UUID because it becomes a command-line
    // argument after `resume`.
    if (hash == row.end() || !hash->is_string() || hash->get<std::string>() != scope_hash ||
        text_member(row, "status") != "completed" || !is_uuid_text(session_id))
      return std::optional<ClaimedCodexSession>();
    return std::optional<ClaimedCodexSession>(ClaimedCodexSession{session_id, integer_or_zero(row, "input_total"),
                                                                  integer_or_zero(row, "cached_total"),
                                                                  integer_or_zero(row, "output_total")});
  });
}

Result<void> save_codex_session(Store& store, const TurnLaunch& launch, const CodexSessionScope& scope,
                                const SessionTotals& totals, const std::string& session_id) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto row = query_json_first(c,
                                "SELECT t.status,t.capability,a.status AS agent_status FROM turns t JOIN agents a ON "
                                "a.id=t.agent_id AND a.economy_id=t.economy_id WHERE t.id=?1 AND t.economy_id=?2 AND "
                                "t.agent_id=?3",
                                {launch.turn_id, scope.economy_id, scope.agent_id}, kNoJsonColumns);
    if (!row) return fail(row.error());
    if (row->is_null()) return fail(error_from_storage("query returned no rows"));
    // Unlike the claim, a cancelled turn or retired agent is no error here: the run is already
    // over, and skipping the save only costs continuity.
    if (text_member(*row, "status") != "running" || !same_capability(launch, text_member(*row, "capability")) ||
        text_member(*row, "agent_status") == "retired")
      return {};
    // The conflict clause replaces the agent's earlier row. The new row points at the current
    // turn, whose final status the next claim will check.
    auto saved = execute(c,
                         "INSERT INTO codex_sessions(economy_id,agent_id,scope_hash,session_id,turn_id,saved_at,"
                         "input_total,cached_total,output_total) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON "
                         "CONFLICT(economy_id,agent_id) DO UPDATE SET scope_hash=excluded.scope_hash,session_id="
                         "excluded.session_id,turn_id=excluded.turn_id,saved_at=excluded.saved_at,input_total="
                         "excluded.input_total,cached_total=excluded.cached_total,output_total=excluded.output_total",
                         {scope.economy_id, scope.agent_id, scope.scope_hash, session_id, launch.turn_id, now_ms(),
                          clamp_total(totals.input), clamp_total(totals.cached), clamp_total(totals.output)});
    if (!saved) return fail(saved.error());
    return {};
  });
}

Result<void> forget_codex_session(Store& store, const TurnLaunch& launch) {
  // Most agents have no saved session: looking on a reader first spares their turns the writer.
  auto saved = store.read_pooled([&](Conn& c) {
    // Finds the agent through the turn, so a turn id that does not exist counts 0 and the call
    // succeeds without writing.
    return query_count(c,
                       "SELECT COUNT(*) FROM codex_sessions s JOIN turns t ON s.economy_id=t.economy_id AND "
                       "s.agent_id=t.agent_id WHERE t.id=?1",
                       {launch.turn_id});
  });
  if (!saved) return fail(saved.error());
  if (*saved == 0) return {};
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto turn = query_json_first(c, "SELECT economy_id,agent_id,status,capability FROM turns WHERE id=?1",
                                 {launch.turn_id}, kNoJsonColumns);
    if (!turn) return fail(turn.error());
    // The turn may have ended since the count above, so its state is checked again within the
    // transaction. A turn that no longer qualifies leaves the session in place and still succeeds.
    if (turn->is_null() || text_member(*turn, "status") != "running" ||
        !same_capability(launch, text_member(*turn, "capability")))
      return {};
    auto gone = execute(c, "DELETE FROM codex_sessions WHERE economy_id=?1 AND agent_id=?2",
                        {text_member(*turn, "economy_id"), text_member(*turn, "agent_id")});
    if (!gone) return fail(gone.error());
    return {};
  });
}

}  // namespace quorvane
