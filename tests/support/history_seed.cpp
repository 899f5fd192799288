/*
 * Fills a database with a finished past by running a fixed list of SQL statements instead of
 * playing turns through the program. The economy, its harness and its workers come first, through
 * the ordinary record calls, because the statements join on those agent rows. The order of the
 * list matters: turns feed versions, versions feed authors, receipts feed assessments, and
 * assessments feed ledger rows and balances. Row numbers live in the ids themselves, so later
 * statements recover them with substr and arithmetic. One contribution is then turned into a real
 * folder on disk, and the events are backdated last.
 */
#include "support/history_seed.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "store/query.h"
#include "tools/versions/snapshot_tree.h"
#include "tools/versions/version_folders.h"
#include "util/files.h"

namespace quorvane::testing {
namespace {

// The versions statement writes this same ten into its SQL: contribution k belongs to a turn from
// 10k to 10k+8, never the harness's 10k+9. Contribution 3, for example, gets turn 30 + (3/2)%9 =
// 31. Changing the constant alone would break that link, and a larger number of contributions
// could point past the last turn.
constexpr int64_t kTurnsPerContribution = 10;

// ?1 turns, ?2 economy, ?3 harness, ?4 start, ?5 workers, ?6 goals, ?7 contributions.
constexpr std::string_view kSeedSql[] = {
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?6) "
    "INSERT INTO goals(id,economy_id,title,description,created_by,created_at,updated_at) "
    "SELECT 'gl_'||printf('%03d',i), ?2, 'goal '||i, 'what the swarm works toward', 'user', ?4, ?4 FROM n",

    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1), "
    "w(id,k) AS (SELECT id, ROW_NUMBER() OVER (ORDER BY id)-1 FROM agents WHERE economy_id=?2 AND role='worker') "
    "INSERT INTO turns(id,economy_id,agent_id,role,goal_id,prompt,status,priority,queued_at,started_at,ended_at,"
    "final_output,tokens_in,tokens_out,capability) SELECT 'th_'||printf('%09d',i), ?2, "
    "CASE WHEN i%10=9 OR i=?1-1 THEN ?3 ELSE w.id END, CASE WHEN i%10=9 OR i=?1-1 THEN 'harness' ELSE 'worker' END, "
    "CASE WHEN NOT (i%10=9 OR i=?1-1) AND i%3=0 THEN 'gl_'||printf('%03d',i%?6) END, 'old work', 'completed', 0, "
    "?4+i*10, ?4+i*10+1, ?4+i*10+5, 'done', 100, 50, '' FROM n JOIN w ON w.k=i%?5",

    "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM n WHERE k+1<?7) "
    "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,description,current_version,"
    "created_at,updated_at) SELECT 'ct_'||printf('%07d',k), ?2, e.workspace_id, "
    "CASE k%4 WHEN 0 THEN 'tool' WHEN 1 THEN 'artifact' WHEN 2 THEN 'dataset' ELSE 'document' END, 'work '||k, "
    "'shared/work-'||k, 'published', 'made in an old turn', 'vr_'||printf('%07d',k), ?4+k*500, ?4+k*500 "
    "FROM n, economies e WHERE e.id=?2",

    // Each contribution is found by the text search, as publishing it leaves it.
    "INSERT INTO contrib_fts(name,description,usage,categories,contribution_id) SELECT name, description, usage, '', "
    "id FROM contributions WHERE economy_id=?2 AND id LIKE 'ct_%' ORDER BY id",

    // Contribution k is the work of a worker's turn in the k-th block of ten: the first worker's for every even k,
    // so one agent's pages fill even in a short history.
    "INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,size,turn_id,created_at) "
    "SELECT current_version, id, 1, 'h'||substr(id,4), 'object:h'||substr(id,4), 1000+substr(id,4)%97, "
    "'th_'||printf('%09d',substr(id,4)*10+CASE WHEN substr(id,4)%2=0 THEN 0 ELSE (substr(id,4)/2)%9 END), created_at FROM contributions WHERE economy_id=?2 AND id LIKE 'ct_%'",

    "INSERT INTO version_authors(version_id,agent_id,share,kind) SELECT v.id, t.agent_id, 1, 'direct' "
    "FROM versions v JOIN turns t ON t.id=v.turn_id WHERE v.id LIKE 'vr_%'",

    "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) SELECT ended_at, economy_id, 'turn.completed', "
    "agent_id, id, '{}' FROM turns WHERE id LIKE 'th_%' AND role='worker'",

    "INSERT INTO receipts(id,economy_id,agent_id,turn_id,kind,tool,contribution_id,version_id,status,started_at,"
    "ended_at,duration_ms,summary,system,goal_id) SELECT 'rc_'||substr(t.id,4), t.economy_id, t.agent_id, t.id, "
    "'invoke', x.name, x.id, x.current_version, 'success', t.started_at+1, t.started_at+2, 1, 'ran', 0, t.goal_id "
    "FROM turns t JOIN contributions x ON x.id='ct_'||printf('%07d',CASE WHEN substr(t.id,4)%6=0 THEN 0 ELSE "
    "(substr(t.id,4)*7)%?7 END) WHERE t.id LIKE 'th_%' AND t.role='worker'",

    // Every third worker turn read a piece of shared work, and every fifth the system ran a check of its own.
    "INSERT INTO receipts(id,economy_id,agent_id,turn_id,kind,tool,contribution_id,version_id,status,started_at,"
    "ended_at,duration_ms,summary,system,goal_id) SELECT 'rr_'||substr(t.id,4), t.economy_id, t.agent_id, t.id, "
    "'read', x.name, x.id, x.current_version, 'success', t.started_at+2, t.started_at+3, 1, 'read', 0, t.goal_id "
    "FROM turns t JOIN contributions x ON x.id='ct_'||printf('%07d',(substr(t.id,4)*11)%?7) "
    "WHERE t.id LIKE 'th_%' AND t.role='worker' AND substr(t.id,4)%3=0",

    "INSERT INTO receipts(id,economy_id,agent_id,turn_id,kind,tool,status,started_at,ended_at,duration_ms,summary,"
    "system) SELECT 'rs_'||substr(id,4), economy_id, agent_id, id, 'invoke', 'system.check', 'success', "
    "started_at+3, started_at+4, 1, 'checked', 1 FROM turns WHERE id LIKE 'th_%' AND role='worker' "
    "AND substr(id,4)%5=0",

    // A board thread per goal, and a message in one of them for every turn.
    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?6) "
    "INSERT INTO threads(id,economy_id,workspace_id,kind,title,created_by,created_at,updated_at,last_seq) "
    "SELECT 'bt_'||printf('%03d',i), ?2, e.workspace_id, 'discussion', 'about goal '||i, 'user', ?4, ?4, "
    "(?1-1-i)/?6+1 FROM n, economies e WHERE e.id=?2 AND i<?1",

    "INSERT INTO messages(id,thread_id,seq,economy_id,sender,turn_id,kind,body,created_at) "
    "SELECT 'bm_'||substr(id,4), 'bt_'||printf('%03d',substr(id,4)%?6), substr(id,4)/?6+1, economy_id, agent_id, "
    "id, 'finding', 'what this turn found', ended_at FROM turns WHERE id LIKE 'th_%'",

    "INSERT INTO reviews(turn_id,economy_id,status,attempts,evaluator,result,created_at,reviewed_at,policy_version) "
    "SELECT id, economy_id, 'done', 1, 'evaluator', '{}', ended_at, ended_at+2, 1 FROM turns "
    "WHERE id LIKE 'th_%' AND role='worker'",

    "INSERT INTO assessments(id,turn_id,contribution_id,version_id,used,helped,level,reason,credits,created_at) "
    "SELECT 'as_'||substr(r.turn_id,4), r.turn_id, r.contribution_id, r.version_id, 1, 1, 2, 'used the work', 0.5, "
    "r.ended_at+2 FROM receipts r WHERE r.id LIKE 'rc_%' AND substr(r.turn_id,4)%2=0",

    "INSERT INTO ledger(id,economy_id,account,kind,amount,balance_after,reason,ref_kind,ref_id,policy_version,"
    "idempotency_key,created_at) SELECT 'lg_'||substr(a.id,4), ?2, va.agent_id, 'issue_reuse', a.credits, 0, "
    "'reuse of your work', 'assessment', a.id, 1, 'reuse:'||a.id, a.created_at FROM assessments a "
    "JOIN version_authors va ON va.version_id=a.version_id AND va.kind='direct' WHERE a.id LIKE 'as_%'",

    "UPDATE balances SET balance=round(balance+(SELECT total(amount) FROM ledger l WHERE l.account=balances.account "
    "AND l.id LIKE 'lg_%'),2) WHERE economy_id=?2",

    // Each piece of work lies in one of a hundred areas and each worker explores one, so an economy has more
    // areas than a map shows and every area gathers links as the history grows.
    "INSERT INTO edges(economy_id,from_kind,from_id,rel,to_kind,to_id,weight,created_at) SELECT economy_id, "
    "'contribution', id, 'in_area', 'area', 'area '||(substr(id,4)%100), 1, created_at FROM contributions "
    "WHERE economy_id=?2 AND id LIKE 'ct_%'",

    "INSERT INTO edges(economy_id,from_kind,from_id,rel,to_kind,to_id,weight,created_at) SELECT economy_id, 'agent', "
    "id, 'explores', 'area', 'area '||(rowid%100), 1, ?4 FROM agents WHERE economy_id=?2 AND role='worker'",
};

// The highest ?N a statement names: it binds exactly that many of the shared parameters.
size_t declared_parameters(std::string_view sql) {
  // SQLite gives a statement as many slots as its highest number, even when lower ones go unused.
  // The ledger statement names only ?2, so the result is 2 and the turn count is bound to ?1
  // without being read; the reviews statement names none and gives 0.
  size_t most = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '?') continue;
    // Starts afresh at each question mark and gathers several digits, so ?12 would count as 12 and
    // not 1. A question mark inside a quoted SQL string would be counted too.
    size_t n = 0;
    while (i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) n = n * 10 + (sql[++i] - '0');
    most = std::max(most, n);
  }
  return most;
}

// Returns the ids in creation order, which need not be the order the SQL uses: the turns statement
// numbers workers by sorted id. A failure part way returns the error and leaves the agents already
// added for the caller's transaction to undo. A count of zero gives an empty list.
Result<std::vector<std::string>> spawn_workers(Conn& c, const std::string& economy, int workers) {
  std::vector<std::string> ids;
  for (int i = 0; i < workers; ++i) {
    AgentSpec spec;
    spec.name = "w" + std::to_string(i);
    auto w = spawn_agent(c, economy, spec);
    if (!w) return fail(w.error());
    ids.push_back((*w)["id"].get<std::string>());
  }
  return ids;
}

// The popular tool's version as publishing leaves it: a version folder under shared/tools holding its manifest
// and files, the rows naming that folder, and the publication event recording the folder's hash.
Result<void> place_published_tool(Conn& c, const SeededHistory& h) {
  // Must equal the name the contributions statement gives row 0, since the manifest, the row and
  // the event all carry it.
  const std::string name = "work 0";
  const std::string contribution_path = "shared/tools/work-0";
  // The v1 matches the seq of 1 in the versions row and in the event below. The rows keep this
  // relative path; only the folder on disk is joined to the economy's directory.
  const std::string content_ref = contribution_path + "/v1";
  const std::filesystem::path folder = std::filesystem::path(economy_dir(h.economy)) / content_ref;
  // The description repeats the text of the seeded row, and the doubled braces around type make
  // input_schema an object rather than a two-element array.
  const Json manifest = {{"name", name},
                         {"description", "made in an old turn"},
                         {"usage", "pass any JSON object"},
                         {"categories", Json::array()},
                         {"status", "published"},
                         {"command", "cat"},
                         {"input_schema", {{"type", "object"}}},
                         {"external_references", Json::array()}};
  // The error_code overload reports a failure as a Result instead of throwing. A folder that
  // already exists is not an error.
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return fail("io", fmt::format("{}: {}", folder.string(), made.message()));
  for (const auto& [file, text] : {std::pair<std::string, std::string>{std::string(kManifestName), manifest.dump(2)},
                                   {"README", "Copies its input to its output.\n"}})
    if (auto written = atomic_write((folder / file).string(), text); !written) return fail(written.error());
  // Hashed only after both files are written, because the publication event records this value;
  // adding or changing a file afterwards would make the event disagree with the folder.
  auto tree = hash_snapshot_tree(folder.string());
  if (!tree) return fail(tree.error());
  // Only this contribution moves under shared/tools; the others keep the shared/work-k path from
  // the seed. The row must already exist, as an update that matches nothing would leave the folder
  // without a record.
  if (auto r = execute(c, "UPDATE contributions SET path=?1 WHERE id=?2", {contribution_path, h.popular_tool});
      !r)
    return fail(r.error());
  // Replaces the object reference that the seed gave every version, so that this one names the
  // folder.
  if (auto r = execute(c, "UPDATE versions SET content_ref=?1 WHERE id=?2", {content_ref, h.popular_version}); !r)
    return fail(r.error());
  const Json published = {{"name", name},
                          {"version_id", h.popular_version},
                          {"seq", 1},
                          {"status", "published"},
                          {"created", true},
                          {"snapshot_tree_sha256", tree->sha256}};
  // The event takes its time from the version row and its agent from the version's author. The
  // left join still yields an event, with a null agent, if the version has no author; several
  // authors would yield one event each, but the seed writes just one.
  if (auto r = execute(c,
                       "INSERT INTO events(at,economy_id,kind,agent_id,subject,data) SELECT v.created_at, ?1, "
                       "'tool.published', va.agent_id, ?2, ?3 FROM versions v LEFT JOIN version_authors va ON "
                       "va.version_id=v.id WHERE v.id=?4",
                       {h.economy, h.popular_tool, published.dump(), h.popular_version});
      !r)
    return fail(r.error());
  return {};
}

}  // namespace

// Nothing is backdated here, unlike in seed_history: the events of this economy keep the times at
// which they were recorded.
Result<std::string> seed_idle_economy(Conn& c, const std::string& name, int workers) {
  auto economy = create_economy(c, name, "");
  if (!economy) return fail(economy.error());
  std::string id = (*economy)["id"].get<std::string>();
  auto spawned = spawn_workers(c, id, workers);
  if (!spawned) return fail(spawned.error());
  return id;
}

// With 1000 turns there are 100 contributions. Worker turn 12 divides by six, so it invokes
// ct_0000000; being even, it also gets an assessment, whose 0.5 credits go to that version's
// author. Turn 13 invokes (13*7)%100 = 91 and gets no assessment. The final update sets the time
// of every event in this economy to kHistoryStart, those of turns and of the publication included,
// so any new event insert belongs before it.
Result<SeededHistory> seed_history(Conn& c, int64_t turns, int workers) {
  SeededHistory out;
  auto economy = create_economy(c, "history", "");
  if (!economy) return fail(economy.error());
  out.economy = (*economy)["id"].get<std::string>();
  auto harness = agent_id_by_role(c, out.economy, "harness");
  if (!harness) return fail(harness.error());
  out.harness = *harness;
  auto conversation = ensure_harness_conversation(c, out.economy);
  if (!conversation) return fail(conversation.error());
  out.conversation = *conversation;
  auto spawned = spawn_workers(c, out.economy, workers);
  if (!spawned) return fail(spawned.error());
  out.workers = std::move(*spawned);
  // Integer division drops a partial block: 95 turns give 9 contributions. The floor of one keeps
  // the popular tool present in a history shorter than ten turns, and keeps the receipts'
  // remainder by ?7 from dividing by zero, which SQLite turns into NULL.
  const int64_t contributions = std::max<int64_t>(1, turns / kTurnsPerContribution);
  // Position decides the meaning: element 0 is ?1, and each statement gets a prefix of this list.
  // Add new values at the end, or every existing number shifts.
  SqlParams params = {turns,        out.economy,           out.harness, kHistoryStart, int64_t{workers},
                      int64_t{kHistoryGoals}, contributions};
  // The recursive series in the SQL start from a plain SELECT 0, so they would produce a row even
  // for zero turns; the check here is what keeps an empty history empty. The first failing
  // statement ends the seeding.
  if (turns > 0)
    for (std::string_view sql : kSeedSql)
      if (auto r = execute(c, sql, SqlParams(params.begin(), params.begin() + declared_parameters(sql))); !r)
        return fail(r.error());
  // The lowest id is the worker the turns statement numbers 0. Even contributions come from turns
  // 0, 20, 40 and so on, which fall to that worker when the worker count divides 20, as the
  // default does.
  auto author = query_text(c, "SELECT MIN(id) FROM agents WHERE economy_id=?1 AND role='worker'", {out.economy});
  if (!author) return fail(author.error());
  out.author = author->value_or("");
  // The padding has to match the printf('%03d') that builds the goal ids in the SQL.
  for (int i = 0; i < kHistoryGoals; ++i) out.goals.push_back(fmt::format("gl_{:03}", i));
  if (turns > 0)
    if (auto placed = place_published_tool(c, out); !placed) return fail(placed.error());
  // Adds one status message per harness turn, dated at the turn's end, all with the same
  // fingerprint.
  if (auto r = execute(c,
                       "INSERT INTO chat(id,conversation_id,role,body,data,created_at) SELECT 'ch_'||id, ?1, 'update', "
                       "'Work update', json_object('kind','runtime_status','observed_at',ended_at,'fingerprint','f'), "
                       "ended_at FROM turns WHERE id LIKE 'th_%' AND role='harness'",
                       {out.conversation});
      !r)
    return fail(r.error());
  // The workers were created before the harness's last turn, like the rest of the history.
  if (auto r = execute(c, "UPDATE events SET at=?1 WHERE economy_id=?2", {kHistoryStart, out.economy}); !r)
    return fail(r.error());
  return out;
}

}  // namespace quorvane::testing
