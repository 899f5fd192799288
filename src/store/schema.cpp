/*
 * Holds the SQL that takes a SQLite database from empty to the current schema, one numbered step
 * at a time, and runs the steps a database still lacks. The schema_version table is the shared
 * state: apply_migrations reads its highest number, fetches each later step through migration_sql,
 * and records the new number in the same transaction as the step. Many steps from 10 on also keep
 * totals: they create a table, fill it from the rows already there, and add triggers that follow
 * later inserts, updates and deletes, so code that writes the source rows must not adjust those
 * totals itself.
 */
#include "store/schema.h"

#include <fmt/format.h>
#include <string>

#include "store/conn.h"
#include "store/store.h"

namespace quorvane {

namespace {

// The only step written with IF NOT EXISTS, so it also passes over tables that are already there.
// No foreign keys are declared: ids are plain text, and deleting a row leaves whatever points at
// it. A UNIQUE request_id that may be NULL allows many rows without one but refuses a repeated
// value, while ledger.idempotency_key must be given. AUTOINCREMENT keeps an event's seq from being
// reused after a delete, which matters because inbox is keyed by it. The fts5 tables stem words,
// so running finds run, and no trigger in these steps fills them: a writer must keep them in step
// itself.
constexpr std::string_view kMigration1 = R"SQL(
CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events(seq INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER NOT NULL, economy_id TEXT, kind TEXT NOT NULL, agent_id TEXT, subject TEXT, data TEXT NOT NULL DEFAULT '{}');
CREATE INDEX IF NOT EXISTS events_economy ON events(economy_id, seq);
CREATE INDEX IF NOT EXISTS events_agent ON events(agent_id, seq);

CREATE TABLE IF NOT EXISTS workspaces(id TEXT PRIMARY KEY, name TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS workspace_shares(from_ws TEXT NOT NULL, to_ws TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(from_ws, to_ws));
CREATE TABLE IF NOT EXISTS economies(id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, name TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', outcome TEXT NOT NULL DEFAULT '', policy_version INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS policies(economy_id TEXT NOT NULL, version INTEGER NOT NULL, body TEXT NOT NULL, note TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, PRIMARY KEY(economy_id, version));

CREATE TABLE IF NOT EXISTS agents(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, name TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'worker', status TEXT NOT NULL DEFAULT 'idle', wait_reason TEXT NOT NULL DEFAULT '', area TEXT NOT NULL DEFAULT '', direction TEXT NOT NULL DEFAULT '', goal_id TEXT, parent_id TEXT, runtime TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', effort TEXT NOT NULL DEFAULT '', script TEXT NOT NULL DEFAULT '', workspace TEXT NOT NULL, created_at INTEGER NOT NULL, retired_at INTEGER, life_record TEXT, wants_turn INTEGER NOT NULL DEFAULT 0, next_prompt TEXT NOT NULL DEFAULT '', active_ms INTEGER NOT NULL DEFAULT 0, turns INTEGER NOT NULL DEFAULT 0, created_reason TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS agents_economy ON agents(economy_id, status);
CREATE TABLE IF NOT EXISTS goals(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, parent_id TEXT, title TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL DEFAULT 'task', status TEXT NOT NULL DEFAULT 'open', reward REAL NOT NULL DEFAULT 0, created_by TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, closed_at INTEGER, evidence TEXT NOT NULL DEFAULT '', revision INTEGER NOT NULL DEFAULT 1, areas TEXT NOT NULL DEFAULT '[]');
CREATE INDEX IF NOT EXISTS goals_economy ON goals(economy_id, status);
CREATE TABLE IF NOT EXISTS goal_history(goal_id TEXT NOT NULL, revision INTEGER NOT NULL, title TEXT NOT NULL, description TEXT NOT NULL, status TEXT NOT NULL, changed_by TEXT NOT NULL, at INTEGER NOT NULL, PRIMARY KEY(goal_id, revision));
CREATE TABLE IF NOT EXISTS edges(economy_id TEXT NOT NULL, from_kind TEXT NOT NULL, from_id TEXT NOT NULL, rel TEXT NOT NULL, to_kind TEXT NOT NULL, to_id TEXT NOT NULL, weight REAL NOT NULL DEFAULT 1, created_at INTEGER NOT NULL, PRIMARY KEY(from_id, rel, to_id));
CREATE INDEX IF NOT EXISTS edges_economy ON edges(economy_id);

CREATE TABLE IF NOT EXISTS conversations(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, agent_id TEXT, title TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, origin TEXT NOT NULL DEFAULT 'app');
CREATE TABLE IF NOT EXISTS chat(id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, role TEXT NOT NULL, body TEXT NOT NULL, data TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, request_id TEXT UNIQUE);
CREATE INDEX IF NOT EXISTS chat_conv ON chat(conversation_id, created_at);
CREATE TABLE IF NOT EXISTS checklist(id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL, text TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'open', source TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS questions(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, conversation_id TEXT, agent_id TEXT, kind TEXT NOT NULL, text TEXT NOT NULL, options TEXT NOT NULL DEFAULT '[]', state TEXT NOT NULL DEFAULT 'open', answer TEXT, ref TEXT, created_at INTEGER NOT NULL, answered_at INTEGER);
CREATE TABLE IF NOT EXISTS attachments(id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, name TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, path TEXT NOT NULL, created_at INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS turns(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, agent_id TEXT NOT NULL, role TEXT NOT NULL, goal_id TEXT, conversation_id TEXT, prompt TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'queued', priority INTEGER NOT NULL DEFAULT 0, queued_at INTEGER NOT NULL, started_at INTEGER, ended_at INTEGER, final_output TEXT, error TEXT, runtime TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', tokens_in INTEGER NOT NULL DEFAULT 0, tokens_cached INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL DEFAULT 0, lease_pid INTEGER, lease_at INTEGER, capability TEXT NOT NULL, request_id TEXT UNIQUE, progress TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS turns_status ON turns(status, priority, queued_at);
CREATE INDEX IF NOT EXISTS turns_agent ON turns(agent_id, queued_at);

CREATE TABLE IF NOT EXISTS ledger(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, account TEXT NOT NULL, kind TEXT NOT NULL, amount REAL NOT NULL, balance_after REAL NOT NULL, reason TEXT NOT NULL, ref_kind TEXT, ref_id TEXT, policy_version INTEGER, idempotency_key TEXT UNIQUE NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS ledger_account ON ledger(account, created_at);
CREATE INDEX IF NOT EXISTS ledger_economy ON ledger(economy_id, created_at);
CREATE TABLE IF NOT EXISTS balances(account TEXT PRIMARY KEY, economy_id TEXT NOT NULL, balance REAL NOT NULL DEFAULT 0, reserved REAL NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS loans(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, agent_id TEXT NOT NULL, principal REAL NOT NULL, outstanding REAL NOT NULL, repay_share REAL NOT NULL, purpose TEXT NOT NULL, status TEXT NOT NULL, decided_by TEXT NOT NULL, created_at INTEGER NOT NULL, request_id TEXT UNIQUE);

CREATE TABLE IF NOT EXISTS contributions(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, workspace_id TEXT NOT NULL, kind TEXT NOT NULL, name TEXT NOT NULL, path TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'draft', description TEXT NOT NULL DEFAULT '', usage TEXT NOT NULL DEFAULT '', categories TEXT NOT NULL DEFAULT '[]', category_version INTEGER NOT NULL DEFAULT 1, origin TEXT NOT NULL DEFAULT 'created', source_ref TEXT NOT NULL DEFAULT '', current_version TEXT, forked_from TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, private_request INTEGER NOT NULL DEFAULT 0);
CREATE UNIQUE INDEX IF NOT EXISTS contributions_path ON contributions(economy_id, path);
CREATE INDEX IF NOT EXISTS contributions_kind ON contributions(economy_id, kind, status);
CREATE TABLE IF NOT EXISTS versions(id TEXT PRIMARY KEY, contribution_id TEXT NOT NULL, seq INTEGER NOT NULL, content_hash TEXT NOT NULL, content_ref TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, change_kind TEXT NOT NULL DEFAULT 'create', parent_version TEXT, turn_id TEXT, event_seq INTEGER, created_at INTEGER NOT NULL, UNIQUE(contribution_id, seq));
CREATE INDEX IF NOT EXISTS versions_hash ON versions(content_hash);
CREATE TABLE IF NOT EXISTS version_authors(version_id TEXT NOT NULL, agent_id TEXT NOT NULL, share REAL NOT NULL, kind TEXT NOT NULL, PRIMARY KEY(version_id, agent_id, kind));
CREATE INDEX IF NOT EXISTS authors_agent ON version_authors(agent_id);
CREATE TABLE IF NOT EXISTS checkpoints(agent_id TEXT NOT NULL, rel_path TEXT NOT NULL, hash TEXT NOT NULL, mtime INTEGER NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(agent_id, rel_path));
CREATE VIRTUAL TABLE IF NOT EXISTS contrib_fts USING fts5(name, description, usage, categories, contribution_id UNINDEXED, tokenize='porter unicode61');

CREATE TABLE IF NOT EXISTS receipts(id TEXT PRIMARY KEY, request_id TEXT UNIQUE, economy_id TEXT NOT NULL, agent_id TEXT, turn_id TEXT, kind TEXT NOT NULL, tool TEXT NOT NULL, contribution_id TEXT, version_id TEXT, status TEXT NOT NULL, started_at INTEGER NOT NULL, ended_at INTEGER, duration_ms INTEGER, summary TEXT NOT NULL DEFAULT '', system INTEGER NOT NULL DEFAULT 0, retry_of TEXT, goal_id TEXT, args TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS receipts_turn ON receipts(turn_id);
CREATE INDEX IF NOT EXISTS receipts_contrib ON receipts(contribution_id, started_at);
CREATE INDEX IF NOT EXISTS receipts_economy ON receipts(economy_id, started_at);
CREATE INDEX IF NOT EXISTS receipts_agent ON receipts(agent_id, started_at);
CREATE TABLE IF NOT EXISTS tool_daily(contribution_id TEXT NOT NULL, day INTEGER NOT NULL, system INTEGER NOT NULL, uses INTEGER NOT NULL DEFAULT 0, successes INTEGER NOT NULL DEFAULT 0, failures INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(contribution_id, day, system));

CREATE TABLE IF NOT EXISTS reviews(turn_id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'pending', attempts INTEGER NOT NULL DEFAULT 0, evaluator TEXT NOT NULL DEFAULT '', result TEXT, error TEXT, created_at INTEGER NOT NULL, reviewed_at INTEGER, policy_version INTEGER, next_attempt_at INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS reviews_status ON reviews(status, next_attempt_at);
CREATE TABLE IF NOT EXISTS assessments(id TEXT PRIMARY KEY, turn_id TEXT NOT NULL, contribution_id TEXT NOT NULL, version_id TEXT, used INTEGER NOT NULL, helped INTEGER NOT NULL, level INTEGER NOT NULL, reason TEXT NOT NULL, evidence TEXT NOT NULL DEFAULT '[]', credits REAL NOT NULL DEFAULT 0, superseded_by TEXT, created_at INTEGER NOT NULL, UNIQUE(turn_id, contribution_id));
CREATE TABLE IF NOT EXISTS reports(id TEXT PRIMARY KEY, submission_id TEXT UNIQUE NOT NULL, economy_id TEXT NOT NULL, reporter TEXT NOT NULL, target TEXT NOT NULL, turn_ref TEXT, description TEXT NOT NULL, evidence TEXT NOT NULL DEFAULT '[]', goal_revision INTEGER, fee REAL NOT NULL, fee_entry TEXT NOT NULL, policy_version INTEGER NOT NULL, state TEXT NOT NULL DEFAULT 'pending', incident_id TEXT, reason TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, reviewed_at INTEGER);
CREATE TABLE IF NOT EXISTS incidents(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, target TEXT NOT NULL, summary TEXT NOT NULL, state TEXT NOT NULL, reward REAL NOT NULL DEFAULT 0, settled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);

CREATE TABLE IF NOT EXISTS threads(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, workspace_id TEXT NOT NULL, kind TEXT NOT NULL, title TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'open', goal_id TEXT, areas TEXT NOT NULL DEFAULT '[]', created_by TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, last_seq INTEGER NOT NULL DEFAULT 0, resolution TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS threads_economy ON threads(economy_id, updated_at);
CREATE TABLE IF NOT EXISTS messages(id TEXT PRIMARY KEY, request_id TEXT UNIQUE, thread_id TEXT NOT NULL, seq INTEGER NOT NULL, economy_id TEXT NOT NULL, sender TEXT NOT NULL, turn_id TEXT, parent_id TEXT, kind TEXT NOT NULL, body TEXT NOT NULL, refs TEXT NOT NULL DEFAULT '[]', areas TEXT NOT NULL DEFAULT '[]', recipients TEXT NOT NULL DEFAULT '[]', goal_id TEXT, event_seq INTEGER, created_at INTEGER NOT NULL, UNIQUE(thread_id, seq));
CREATE INDEX IF NOT EXISTS messages_economy ON messages(economy_id, event_seq);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(body, title, message_id UNINDEXED, tokenize='porter unicode61');
CREATE TABLE IF NOT EXISTS follows(agent_id TEXT NOT NULL, target_kind TEXT NOT NULL, target TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(agent_id, target_kind, target));
CREATE TABLE IF NOT EXISTS inbox(agent_id TEXT NOT NULL, event_seq INTEGER NOT NULL, message_id TEXT, kind TEXT NOT NULL, reason TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'available', delivered_at INTEGER, handled_at INTEGER, PRIMARY KEY(agent_id, event_seq));
CREATE TABLE IF NOT EXISTS request_updates(id TEXT PRIMARY KEY, request_id TEXT UNIQUE, thread_id TEXT NOT NULL, agent_id TEXT NOT NULL, action TEXT NOT NULL, ref TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS memory(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, workspace_id TEXT NOT NULL, agent_id TEXT, kind TEXT NOT NULL, status TEXT NOT NULL, title TEXT NOT NULL, body TEXT NOT NULL, refs TEXT NOT NULL DEFAULT '[]', areas TEXT NOT NULL DEFAULT '[]', observed_at INTEGER NOT NULL, superseded_by TEXT, contribution_id TEXT, created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS memory_economy ON memory(economy_id, kind);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_fts USING fts5(title, body, areas, memory_id UNINDEXED, tokenize='porter unicode61');

CREATE TABLE IF NOT EXISTS scarce_actions(id TEXT PRIMARY KEY, request_id TEXT UNIQUE NOT NULL, economy_id TEXT NOT NULL, agent_id TEXT NOT NULL, turn_id TEXT, action TEXT NOT NULL, args TEXT NOT NULL, frozen_hash TEXT NOT NULL, state TEXT NOT NULL, usd REAL NOT NULL DEFAULT 0, charge REAL NOT NULL DEFAULT 0, authority_id TEXT, result TEXT NOT NULL DEFAULT '', question_id TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS authorities(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, action TEXT NOT NULL, description TEXT NOT NULL, per_action_usd REAL NOT NULL DEFAULT 0, total_usd REAL NOT NULL DEFAULT 0, spent_usd REAL NOT NULL DEFAULT 0, reserved_usd REAL NOT NULL DEFAULT 0, once INTEGER NOT NULL DEFAULT 0, revoked INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS decisions(id TEXT PRIMARY KEY, economy_id TEXT NOT NULL, agent_id TEXT, turn_id TEXT, tool TEXT NOT NULL, action_hash TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, verdict TEXT NOT NULL, route TEXT NOT NULL, packet_ms REAL NOT NULL, provider_ms REAL NOT NULL, reviewer_ms REAL NOT NULL DEFAULT 0, total_ms REAL NOT NULL, detail TEXT NOT NULL DEFAULT '', policy_version INTEGER NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS external_ops(id TEXT PRIMARY KEY, scarce_id TEXT NOT NULL, attempt INTEGER NOT NULL, state TEXT NOT NULL, provider_ref TEXT, detail TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
)SQL";

// Both columns can be NULL and nothing fills them in, so authorities and assessments stored before
// this step read NULL and a reader must accept that. SQLite has no IF NOT EXISTS for ADD COLUMN:
// running this text twice fails on a duplicate column name. This step and the later ones therefore
// depend on apply_migrations running each number once, and on the version row being committed
// together with the change.
constexpr std::string_view kMigration2 = R"SQL(
ALTER TABLE authorities ADD COLUMN action_id TEXT;
ALTER TABLE assessments ADD COLUMN root_id TEXT;
)SQL";

// SQLite refuses to add a NOT NULL column without a non-NULL default to a table that holds rows,
// so both columns carry one, and incidents stored earlier all read the same fingerprint and
// revision 0. The index comes last because it names a column added just above. It is not unique,
// so it speeds up finding a matching incident but does not stop a second one with the same
// economy, target and fingerprint; a writer that wants one row per fingerprint must look first. A
// lookup needs economy_id and target as well, since fingerprint is the last key.
constexpr std::string_view kMigration3 = R"SQL(
ALTER TABLE incidents ADD COLUMN fingerprint TEXT NOT NULL DEFAULT '';
ALTER TABLE incidents ADD COLUMN revision INTEGER NOT NULL DEFAULT 0;
CREATE INDEX incidents_fingerprint ON incidents(economy_id, target, fingerprint);
)SQL";

// Neither column has a default, so NULL means that nothing was recorded for the assessment, which
// is not the same as a scale of 0; arithmetic on a NULL scale gives NULL, not 0. reward_weights is
// text and its name is not in kJsonColumns, so query_json hands it back as a string unless the
// caller passes a column list that names it.
constexpr std::string_view kMigration4 = R"SQL(
ALTER TABLE assessments ADD COLUMN reward_weights TEXT;
ALTER TABLE assessments ADD COLUMN reward_scale REAL;
)SQL";

// Receipts stored before this step keep NULL in all three columns, because nothing is computed for
// them here. NULL must be read as not recorded: a filter such as args_truncated=0 leaves those
// receipts out, since comparing NULL with 0 is not true in SQL, and a sum of args_bytes skips
// them. A query that wants the old rows too has to test for NULL or use COALESCE.
constexpr std::string_view kMigration5 = R"SQL(
ALTER TABLE receipts ADD COLUMN args_sha256 TEXT;
ALTER TABLE receipts ADD COLUMN args_bytes INTEGER;
ALTER TABLE receipts ADD COLUMN args_truncated INTEGER;
)SQL";

// The key is economy and agent, so an agent has at most one saved session in an economy, and
// saving another must replace the row or the insert fails. scope_hash and session_id are outside
// the key: a session with a different scope takes the place of the old one and is not stored
// beside it. The three totals have no default, so a save must supply them all. On turns,
// codex_session_id stays NULL for older rows while codex_session_reused reads 0, so those turns
// count as not reused without any special case.
constexpr std::string_view kMigration6 = R"SQL(
CREATE TABLE codex_sessions(economy_id TEXT NOT NULL, agent_id TEXT NOT NULL, scope_hash TEXT NOT NULL, session_id TEXT NOT NULL, turn_id TEXT NOT NULL, saved_at INTEGER NOT NULL, input_total INTEGER NOT NULL, cached_total INTEGER NOT NULL, output_total INTEGER NOT NULL, PRIMARY KEY(economy_id, agent_id));
ALTER TABLE turns ADD COLUMN codex_session_id TEXT;
ALTER TABLE turns ADD COLUMN codex_session_reused INTEGER NOT NULL DEFAULT 0;
)SQL";

// One result per receipt, because receipt_id is the primary key. The text sits in its own table,
// so reading pages of receipts does not load it. No foreign key ties the two, so deleting a
// receipt leaves its result behind unless the same code deletes both. There is no index on
// created_at, so removing results by age walks the whole table. The result column is named in
// kJsonColumns, so query_json parses it by default.
constexpr std::string_view kMigration7 = R"SQL(
CREATE TABLE tool_results(receipt_id TEXT PRIMARY KEY, result TEXT NOT NULL, created_at INTEGER NOT NULL);
)SQL";

// The keys carry the rules. A jobs.request_id can be stored once, with request_hash beside it to
// compare a repeat against; in job_requests the same id may recur under another job or kind.
// project_bindings is one to one, since project_key and repository are each unique. job_events
// allows one event per job revision, so the revision must move before another is written, and a
// receipt belongs to at most one job. A new job starts at context_revision 1 with 0 acknowledged,
// so its first context counts as unacknowledged. The job_id columns added to older tables stay
// NULL for work outside any job, which later partial indexes test for.
constexpr std::string_view kMigration8 = R"SQL(
CREATE TABLE jobs(id TEXT PRIMARY KEY, kind TEXT NOT NULL, request_id TEXT NOT NULL UNIQUE, request_hash TEXT NOT NULL, objective TEXT NOT NULL DEFAULT '', economy_id TEXT NOT NULL, project_key TEXT, parent_job_id TEXT, state TEXT NOT NULL DEFAULT 'queued', revision INTEGER NOT NULL DEFAULT 1, generation INTEGER NOT NULL DEFAULT 1, context_revision INTEGER NOT NULL DEFAULT 1, acknowledged_context_revision INTEGER NOT NULL DEFAULT 0, binding TEXT NOT NULL, context TEXT NOT NULL, validated_context TEXT, prepared TEXT, args TEXT, coordinator_id TEXT, goal_id TEXT, conversation_id TEXT, claimed_result TEXT, result TEXT, error TEXT, lease_pid INTEGER, observed_event_seq INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, started_at INTEGER, ended_at INTEGER, updated_at INTEGER NOT NULL);
CREATE INDEX jobs_state ON jobs(state, created_at);
CREATE INDEX jobs_economy ON jobs(economy_id, created_at);
CREATE TABLE project_bindings(project_key TEXT PRIMARY KEY, repository TEXT NOT NULL UNIQUE, economy_id TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE job_contexts(job_id TEXT NOT NULL, revision INTEGER NOT NULL, request_id TEXT NOT NULL, request_hash TEXT NOT NULL, context TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(job_id, revision), UNIQUE(job_id, request_id));
CREATE TABLE job_requests(job_id TEXT NOT NULL, kind TEXT NOT NULL, request_id TEXT NOT NULL, request_hash TEXT NOT NULL, response TEXT NOT NULL, PRIMARY KEY(job_id, kind, request_id));
CREATE TABLE job_events(job_id TEXT NOT NULL, revision INTEGER NOT NULL, kind TEXT NOT NULL, data TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY(job_id, revision));
CREATE TABLE job_receipts(receipt_id TEXT PRIMARY KEY, job_id TEXT NOT NULL, generation INTEGER NOT NULL, bound_at INTEGER NOT NULL);
CREATE INDEX job_receipts_job ON job_receipts(job_id);
CREATE TABLE job_execution_evidence(id TEXT PRIMARY KEY, job_id TEXT NOT NULL, turn_id TEXT NOT NULL, receipt_id TEXT, kind TEXT NOT NULL, data TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE INDEX job_evidence_job ON job_execution_evidence(job_id, created_at);
ALTER TABLE agents ADD COLUMN job_id TEXT;
ALTER TABLE turns ADD COLUMN job_id TEXT;
ALTER TABLE turns ADD COLUMN job_generation INTEGER;
ALTER TABLE turns ADD COLUMN job_context_revision INTEGER;
ALTER TABLE turns ADD COLUMN job_ack_context_revision INTEGER;
ALTER TABLE goals ADD COLUMN job_id TEXT;
ALTER TABLE conversations ADD COLUMN job_id TEXT;
CREATE INDEX agents_job ON agents(job_id);
CREATE INDEX turns_job ON turns(job_id, status);
CREATE INDEX goals_job ON goals(job_id, status);
)SQL";

// request_id is unique and required, so repeating a request cannot add a second invocation, and
// request_hash is kept to tell a true repeat from a different request under the same id.
// receipt_id is unique but may be NULL: SQLite lets any number of rows hold NULL there, so
// invocations can wait without a receipt, yet no two can share one. state has no default and must
// be named on insert. The three indexes each put state second, which serves questions such as
// which invocations of one job, turn or economy are in a given state.
constexpr std::string_view kMigration9 = R"SQL(
CREATE TABLE legacy_invocations(id TEXT PRIMARY KEY, request_id TEXT NOT NULL UNIQUE, request_hash TEXT NOT NULL, payload TEXT NOT NULL, economy_id TEXT NOT NULL, agent_id TEXT, turn_id TEXT, role TEXT NOT NULL, tool_id TEXT NOT NULL, version_id TEXT NOT NULL, scope TEXT NOT NULL, shared_economies TEXT NOT NULL, binding TEXT, job_id TEXT, job_generation INTEGER, state TEXT NOT NULL, receipt_id TEXT UNIQUE, result TEXT, error TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, ended_at INTEGER);
CREATE INDEX legacy_invocations_job ON legacy_invocations(job_id, state);
CREATE INDEX legacy_invocations_turn ON legacy_invocations(turn_id, state);
CREATE INDEX legacy_invocations_economy ON legacy_invocations(economy_id, state);
)SQL";

// Running totals and indexes that keep the scheduler tick and a posting cheap however long the history.
// Agent names get a lookup index only: existing economies may already hold repeated names.
constexpr std::string_view kMigration10 = R"SQL(
CREATE TABLE model_token_usage(id INTEGER PRIMARY KEY CHECK(id=1), tokens REAL NOT NULL);
INSERT INTO model_token_usage(id,tokens) SELECT 1, total(tokens_in)+total(tokens_out) FROM turns;
CREATE TRIGGER turns_tokens_added AFTER INSERT ON turns WHEN NEW.tokens_in<>0 OR NEW.tokens_out<>0 BEGIN
  UPDATE model_token_usage SET tokens=tokens+NEW.tokens_in+NEW.tokens_out WHERE id=1;
END;
CREATE TRIGGER turns_tokens_changed AFTER UPDATE OF tokens_in,tokens_out ON turns BEGIN
  UPDATE model_token_usage SET tokens=tokens+(NEW.tokens_in+NEW.tokens_out)-(OLD.tokens_in+OLD.tokens_out) WHERE id=1;
END;
CREATE TRIGGER turns_tokens_removed AFTER DELETE ON turns BEGIN
  UPDATE model_token_usage SET tokens=tokens-(OLD.tokens_in+OLD.tokens_out) WHERE id=1;
END;
CREATE TABLE issuance_totals(economy_id TEXT PRIMARY KEY, issued REAL NOT NULL DEFAULT 0, corrections REAL NOT NULL DEFAULT 0);
INSERT INTO issuance_totals(economy_id,issued,corrections) SELECT economy_id,
  round(total(CASE WHEN kind LIKE 'issue_%' THEN amount END),2), round(total(CASE WHEN kind='correction' THEN amount END),2)
  FROM ledger GROUP BY economy_id;
CREATE TRIGGER ledger_issuance_posted AFTER INSERT ON ledger WHEN NEW.kind LIKE 'issue_%' OR NEW.kind='correction' BEGIN
  INSERT OR IGNORE INTO issuance_totals(economy_id) VALUES(NEW.economy_id);
  UPDATE issuance_totals SET issued=round(issued+CASE WHEN NEW.kind LIKE 'issue_%' THEN NEW.amount ELSE 0 END,2),
    corrections=round(corrections+CASE WHEN NEW.kind='correction' THEN NEW.amount ELSE 0 END,2)
    WHERE economy_id=NEW.economy_id;
END;
CREATE INDEX turns_agent_status ON turns(agent_id, status);
CREATE INDEX turns_unbound_started ON turns(economy_id, role, started_at) WHERE job_id IS NULL;
CREATE INDEX turns_unbound_ended ON turns(economy_id, role, ended_at) WHERE job_id IS NULL;
CREATE INDEX turns_unbound_activity ON turns(economy_id, role, COALESCE(ended_at,started_at,queued_at)) WHERE job_id IS NULL;
CREATE INDEX events_economy_at ON events(economy_id, at);
CREATE INDEX messages_kind ON messages(economy_id, kind, created_at);
CREATE INDEX chat_status_updates ON chat(conversation_id, created_at) WHERE json_valid(data) AND json_extract(data,'$.kind')='runtime_status';
CREATE INDEX chat_last_update ON chat(conversation_id, MAX(created_at, CASE WHEN json_valid(data) AND json_type(data,'$.observed_at') IN ('integer','real') THEN CAST(json_extract(data,'$.observed_at') AS INTEGER) ELSE 0 END)) WHERE role IN ('assistant','update','error','question');
CREATE INDEX agents_name ON agents(economy_id, name);
)SQL";

// Board fan-out and activity notices look follows up by their target; thread reads list their updates.
constexpr std::string_view kMigration11 = R"SQL(
CREATE INDEX follows_target ON follows(target_kind, target);
CREATE INDEX request_updates_thread ON request_updates(thread_id, created_at);
)SQL";

// The report stage picks the oldest pending reports after every commit; settlements and report lists
// sum what an incident or an assessment paid.
constexpr std::string_view kMigration12 = R"SQL(
CREATE INDEX reports_pending ON reports(created_at) WHERE state='pending';
CREATE INDEX reports_incident ON reports(incident_id, state);
CREATE INDEX ledger_ref ON ledger(ref_kind, ref_id);
)SQL";

// Acceptance evidence and a job's public-execution check look events up by their subject and kind.
constexpr std::string_view kMigration13 = R"SQL(
CREATE INDEX events_subject ON events(subject, kind, seq);
)SQL";

// The rankings' reward evidence reads a tool's assessments, and the turns of its receipts in a window
// from the index alone.
constexpr std::string_view kMigration14 = R"SQL(
CREATE INDEX assessments_contribution ON assessments(contribution_id);
DROP INDEX receipts_contrib;
CREATE INDEX receipts_contrib ON receipts(contribution_id, started_at, turn_id);
)SQL";

// A checkpoint keeps the identity of the file it recorded (device, inode, size, modification and change
// times in nanoseconds), so a file that still has it is not read again; rows without one are hashed.
constexpr std::string_view kMigration15 = R"SQL(
ALTER TABLE checkpoints ADD COLUMN dev INTEGER;
ALTER TABLE checkpoints ADD COLUMN ino INTEGER;
ALTER TABLE checkpoints ADD COLUMN mtime_ns INTEGER;
ALTER TABLE checkpoints ADD COLUMN ctime_ns INTEGER;
)SQL";

// A sender's turn wakes each agent at most once, so the wakes it made are kept; an agent's open
// questions are counted before another is asked.
constexpr std::string_view kMigration16 = R"SQL(
CREATE TABLE turn_wakes(turn_id TEXT NOT NULL, agent_id TEXT NOT NULL, PRIMARY KEY(turn_id, agent_id)) WITHOUT ROWID;
CREATE INDEX questions_open_agent ON questions(agent_id, kind) WHERE state='open';
)SQL";

// The bytes an economy's agents keep, as each scan measures them (an agent's workspace, its artifact
// folder, the rest of the shared artifacts) or as publication adds them (tools).
constexpr std::string_view kMigration17 = R"SQL(
CREATE TABLE kept_bytes(economy_id TEXT NOT NULL, place TEXT NOT NULL, owner TEXT NOT NULL, bytes INTEGER NOT NULL, PRIMARY KEY(economy_id, place, owner)) WITHOUT ROWID;
)SQL";

// What an agent wrote in a question to the user is kept apart from the question's own text.
constexpr std::string_view kMigration18 = R"SQL(
ALTER TABLE questions ADD COLUMN agent_words TEXT;
)SQL";

// The reviewer walks an agent's family by parent, and every tick of the scheduler looks for the agents that
// want a turn: both by index, not by a scan of every agent.
constexpr std::string_view kMigration19 = R"SQL(
CREATE INDEX agents_parent ON agents(parent_id);
CREATE INDEX agents_wanting ON agents(wants_turn, status);
)SQL";

// Counts and totals that grow with the history, kept by trigger so a read costs the page it returns: ledger
// totals by kind (per economy and per account), each economy's model tokens and contributions, review
// counts by status, each contribution's uses and standing credits, each agent's direct versions and the
// contributions they belong to (dated as the contribution is), each goal's completed turns, and the distinct objects an economy's versions keep with their bytes. Changes and
// removals are followed too, by subtracting or recounting. A page of turns is read by economy newest first,
// an agent's finished turns and ledger entries by index in the order they are listed.
constexpr std::string_view kMigration20 = R"SQL(
CREATE TABLE ledger_kind_totals(economy_id TEXT NOT NULL, kind TEXT NOT NULL, total REAL NOT NULL, entries INTEGER NOT NULL, PRIMARY KEY(economy_id, kind)) WITHOUT ROWID;
CREATE TABLE account_kind_totals(account TEXT NOT NULL, kind TEXT NOT NULL, total REAL NOT NULL, entries INTEGER NOT NULL, PRIMARY KEY(account, kind)) WITHOUT ROWID;
INSERT INTO ledger_kind_totals SELECT economy_id, kind, SUM(amount), COUNT(*) FROM (SELECT * FROM ledger ORDER BY rowid) GROUP BY economy_id, kind;
INSERT INTO account_kind_totals SELECT account, kind, SUM(amount), COUNT(*) FROM (SELECT * FROM ledger ORDER BY rowid) GROUP BY account, kind;
CREATE TRIGGER ledger_totals_posted AFTER INSERT ON ledger BEGIN
  INSERT INTO ledger_kind_totals VALUES(NEW.economy_id, NEW.kind, NEW.amount, 1)
    ON CONFLICT(economy_id, kind) DO UPDATE SET total=total+excluded.total, entries=entries+1;
  INSERT INTO account_kind_totals VALUES(NEW.account, NEW.kind, NEW.amount, 1)
    ON CONFLICT(account, kind) DO UPDATE SET total=total+excluded.total, entries=entries+1;
END;
CREATE TRIGGER ledger_totals_removed AFTER DELETE ON ledger BEGIN
  UPDATE ledger_kind_totals SET total=total-OLD.amount, entries=entries-1 WHERE economy_id=OLD.economy_id AND kind=OLD.kind;
  UPDATE account_kind_totals SET total=total-OLD.amount, entries=entries-1 WHERE account=OLD.account AND kind=OLD.kind;
END;
CREATE TRIGGER ledger_totals_changed AFTER UPDATE OF economy_id, account, kind, amount ON ledger BEGIN
  UPDATE ledger_kind_totals SET total=total-OLD.amount, entries=entries-1 WHERE economy_id=OLD.economy_id AND kind=OLD.kind;
  UPDATE account_kind_totals SET total=total-OLD.amount, entries=entries-1 WHERE account=OLD.account AND kind=OLD.kind;
  INSERT INTO ledger_kind_totals VALUES(NEW.economy_id, NEW.kind, NEW.amount, 1)
    ON CONFLICT(economy_id, kind) DO UPDATE SET total=total+excluded.total, entries=entries+1;
  INSERT INTO account_kind_totals VALUES(NEW.account, NEW.kind, NEW.amount, 1)
    ON CONFLICT(account, kind) DO UPDATE SET total=total+excluded.total, entries=entries+1;
END;

CREATE TABLE economy_totals(economy_id TEXT PRIMARY KEY, tokens_in INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL DEFAULT 0, contributions INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
INSERT INTO economy_totals(economy_id) SELECT economy_id FROM turns UNION SELECT economy_id FROM contributions;
UPDATE economy_totals SET
  tokens_in=(SELECT total(tokens_in) FROM turns t WHERE t.economy_id=economy_totals.economy_id),
  tokens_out=(SELECT total(tokens_out) FROM turns t WHERE t.economy_id=economy_totals.economy_id),
  contributions=(SELECT COUNT(*) FROM contributions x WHERE x.economy_id=economy_totals.economy_id);
CREATE TRIGGER turns_economy_tokens_added AFTER INSERT ON turns WHEN NEW.tokens_in<>0 OR NEW.tokens_out<>0 BEGIN
  INSERT INTO economy_totals(economy_id, tokens_in, tokens_out) VALUES(NEW.economy_id, NEW.tokens_in, NEW.tokens_out)
    ON CONFLICT(economy_id) DO UPDATE SET tokens_in=tokens_in+excluded.tokens_in, tokens_out=tokens_out+excluded.tokens_out;
END;
CREATE TRIGGER turns_economy_tokens_changed AFTER UPDATE OF economy_id, tokens_in, tokens_out ON turns BEGIN
  UPDATE economy_totals SET tokens_in=tokens_in-OLD.tokens_in, tokens_out=tokens_out-OLD.tokens_out WHERE economy_id=OLD.economy_id;
  INSERT INTO economy_totals(economy_id, tokens_in, tokens_out) VALUES(NEW.economy_id, NEW.tokens_in, NEW.tokens_out)
    ON CONFLICT(economy_id) DO UPDATE SET tokens_in=tokens_in+excluded.tokens_in, tokens_out=tokens_out+excluded.tokens_out;
END;
CREATE TRIGGER turns_economy_tokens_removed AFTER DELETE ON turns BEGIN
  UPDATE economy_totals SET tokens_in=tokens_in-OLD.tokens_in, tokens_out=tokens_out-OLD.tokens_out WHERE economy_id=OLD.economy_id;
END;

CREATE TABLE review_counts(economy_id TEXT NOT NULL, status TEXT NOT NULL, n INTEGER NOT NULL, PRIMARY KEY(economy_id, status)) WITHOUT ROWID;
INSERT INTO review_counts SELECT economy_id, status, COUNT(*) FROM reviews GROUP BY economy_id, status;
CREATE TRIGGER reviews_counted AFTER INSERT ON reviews BEGIN
  INSERT INTO review_counts VALUES(NEW.economy_id, NEW.status, 1) ON CONFLICT(economy_id, status) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER reviews_recounted AFTER UPDATE OF economy_id, status ON reviews
WHEN OLD.economy_id IS NOT NEW.economy_id OR OLD.status IS NOT NEW.status BEGIN
  UPDATE review_counts SET n=n-1 WHERE economy_id=OLD.economy_id AND status=OLD.status;
  INSERT INTO review_counts VALUES(NEW.economy_id, NEW.status, 1) ON CONFLICT(economy_id, status) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER reviews_uncounted AFTER DELETE ON reviews BEGIN
  UPDATE review_counts SET n=n-1 WHERE economy_id=OLD.economy_id AND status=OLD.status;
END;

CREATE TABLE contribution_usage(contribution_id TEXT PRIMARY KEY, uses INTEGER NOT NULL DEFAULT 0, credits REAL NOT NULL DEFAULT 0, credited INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
INSERT INTO contribution_usage(contribution_id) SELECT contribution_id FROM receipts WHERE contribution_id IS NOT NULL AND system=0 AND kind='invoke'
  UNION SELECT contribution_id FROM assessments WHERE superseded_by IS NULL;
UPDATE contribution_usage SET
  uses=(SELECT COUNT(*) FROM receipts r WHERE r.contribution_id=contribution_usage.contribution_id AND r.system=0 AND r.kind='invoke'),
  credits=(SELECT total(credits) FROM (SELECT credits FROM assessments a WHERE a.contribution_id=contribution_usage.contribution_id AND a.superseded_by IS NULL ORDER BY a.rowid)),
  credited=(SELECT COUNT(*) FROM assessments a WHERE a.contribution_id=contribution_usage.contribution_id AND a.superseded_by IS NULL);
CREATE TRIGGER receipts_use_counted AFTER INSERT ON receipts WHEN NEW.contribution_id IS NOT NULL AND NEW.system=0 AND NEW.kind='invoke' BEGIN
  INSERT INTO contribution_usage(contribution_id, uses) VALUES(NEW.contribution_id, 1) ON CONFLICT(contribution_id) DO UPDATE SET uses=uses+1;
END;
CREATE TRIGGER receipts_use_recounted AFTER UPDATE OF contribution_id, system, kind ON receipts BEGIN
  UPDATE contribution_usage SET uses=uses-1 WHERE contribution_id=OLD.contribution_id AND OLD.system=0 AND OLD.kind='invoke';
  INSERT INTO contribution_usage(contribution_id, uses) SELECT NEW.contribution_id, 1 WHERE NEW.contribution_id IS NOT NULL AND NEW.system=0 AND NEW.kind='invoke'
    ON CONFLICT(contribution_id) DO UPDATE SET uses=uses+1;
END;
CREATE TRIGGER receipts_use_uncounted AFTER DELETE ON receipts WHEN OLD.system=0 AND OLD.kind='invoke' BEGIN
  UPDATE contribution_usage SET uses=uses-1 WHERE contribution_id=OLD.contribution_id;
END;
CREATE TRIGGER assessments_credited AFTER INSERT ON assessments WHEN NEW.superseded_by IS NULL BEGIN
  INSERT INTO contribution_usage(contribution_id, credits, credited) VALUES(NEW.contribution_id, NEW.credits, 1)
    ON CONFLICT(contribution_id) DO UPDATE SET credits=credits+excluded.credits, credited=credited+1;
END;
CREATE TRIGGER assessments_recredited AFTER UPDATE OF contribution_id, credits, superseded_by ON assessments BEGIN
  UPDATE contribution_usage SET credits=credits-OLD.credits, credited=credited-1 WHERE contribution_id=OLD.contribution_id AND OLD.superseded_by IS NULL;
  INSERT INTO contribution_usage(contribution_id, credits, credited) SELECT NEW.contribution_id, NEW.credits, 1 WHERE NEW.superseded_by IS NULL
    ON CONFLICT(contribution_id) DO UPDATE SET credits=credits+excluded.credits, credited=credited+1;
END;
CREATE TRIGGER assessments_uncredited AFTER DELETE ON assessments WHEN OLD.superseded_by IS NULL BEGIN
  UPDATE contribution_usage SET credits=credits-OLD.credits, credited=credited-1 WHERE contribution_id=OLD.contribution_id;
END;

CREATE TABLE agent_authored(agent_id TEXT PRIMARY KEY, versions INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO agent_authored SELECT agent_id, COUNT(*) FROM version_authors WHERE kind='direct' GROUP BY agent_id;
CREATE TRIGGER version_authors_counted AFTER INSERT ON version_authors WHEN NEW.kind='direct' BEGIN
  INSERT INTO agent_authored VALUES(NEW.agent_id, 1) ON CONFLICT(agent_id) DO UPDATE SET versions=versions+1;
END;
CREATE TRIGGER version_authors_recounted AFTER UPDATE OF agent_id, kind ON version_authors BEGIN
  UPDATE agent_authored SET versions=versions-1 WHERE agent_id=OLD.agent_id AND OLD.kind='direct';
  INSERT INTO agent_authored SELECT NEW.agent_id, 1 WHERE NEW.kind='direct' ON CONFLICT(agent_id) DO UPDATE SET versions=versions+1;
END;
CREATE TRIGGER version_authors_uncounted AFTER DELETE ON version_authors WHEN OLD.kind='direct' BEGIN
  UPDATE agent_authored SET versions=versions-1 WHERE agent_id=OLD.agent_id;
END;

CREATE TABLE agent_works(agent_id TEXT NOT NULL, contribution_id TEXT NOT NULL, versions INTEGER NOT NULL, updated_at INTEGER NOT NULL, PRIMARY KEY(agent_id, contribution_id)) WITHOUT ROWID;
CREATE INDEX agent_works_recent ON agent_works(agent_id, updated_at);
CREATE INDEX agent_works_contribution ON agent_works(contribution_id);
INSERT INTO agent_works SELECT va.agent_id, v.contribution_id, COUNT(*), COALESCE(x.updated_at, 0) FROM version_authors va
  JOIN versions v ON v.id=va.version_id LEFT JOIN contributions x ON x.id=v.contribution_id WHERE va.kind='direct' GROUP BY va.agent_id, v.contribution_id;
CREATE TRIGGER version_authors_work_added AFTER INSERT ON version_authors WHEN NEW.kind='direct' BEGIN
  INSERT INTO agent_works SELECT NEW.agent_id, v.contribution_id, 1, COALESCE((SELECT updated_at FROM contributions WHERE id=v.contribution_id), 0)
    FROM versions v WHERE v.id=NEW.version_id ON CONFLICT(agent_id, contribution_id) DO UPDATE SET versions=versions+1;
END;
CREATE TRIGGER version_authors_work_changed AFTER UPDATE OF version_id, agent_id, kind ON version_authors BEGIN
  UPDATE agent_works SET versions=versions-1 WHERE OLD.kind='direct' AND agent_id=OLD.agent_id
    AND contribution_id=(SELECT contribution_id FROM versions WHERE id=OLD.version_id);
  DELETE FROM agent_works WHERE agent_id=OLD.agent_id AND contribution_id=(SELECT contribution_id FROM versions WHERE id=OLD.version_id) AND versions<=0;
  INSERT INTO agent_works SELECT NEW.agent_id, v.contribution_id, 1, COALESCE((SELECT updated_at FROM contributions WHERE id=v.contribution_id), 0)
    FROM versions v WHERE v.id=NEW.version_id AND NEW.kind='direct' ON CONFLICT(agent_id, contribution_id) DO UPDATE SET versions=versions+1;
END;
CREATE TRIGGER version_authors_work_removed AFTER DELETE ON version_authors WHEN OLD.kind='direct' BEGIN
  UPDATE agent_works SET versions=versions-1 WHERE agent_id=OLD.agent_id AND contribution_id=(SELECT contribution_id FROM versions WHERE id=OLD.version_id);
  DELETE FROM agent_works WHERE agent_id=OLD.agent_id AND contribution_id=(SELECT contribution_id FROM versions WHERE id=OLD.version_id) AND versions<=0;
END;
CREATE TRIGGER versions_work_moved AFTER UPDATE OF contribution_id ON versions WHEN OLD.contribution_id IS NOT NEW.contribution_id BEGIN
  UPDATE agent_works SET versions=versions-1 WHERE contribution_id=OLD.contribution_id
    AND agent_id IN (SELECT agent_id FROM version_authors WHERE version_id=NEW.id AND kind='direct');
  DELETE FROM agent_works WHERE contribution_id=OLD.contribution_id AND versions<=0;
  INSERT INTO agent_works SELECT agent_id, NEW.contribution_id, 1, COALESCE((SELECT updated_at FROM contributions WHERE id=NEW.contribution_id), 0)
    FROM version_authors WHERE version_id=NEW.id AND kind='direct' ON CONFLICT(agent_id, contribution_id) DO UPDATE SET versions=versions+1;
END;
CREATE TRIGGER versions_work_removed AFTER DELETE ON versions BEGIN
  UPDATE agent_works SET versions=versions-1 WHERE contribution_id=OLD.contribution_id
    AND agent_id IN (SELECT agent_id FROM version_authors WHERE version_id=OLD.id AND kind='direct');
  DELETE FROM agent_works WHERE contribution_id=OLD.contribution_id AND versions<=0;
END;
CREATE TRIGGER contributions_work_dated AFTER UPDATE OF updated_at ON contributions BEGIN
  UPDATE agent_works SET updated_at=NEW.updated_at WHERE contribution_id=NEW.id;
END;

CREATE TABLE goal_turns(goal_id TEXT PRIMARY KEY, completed INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO goal_turns SELECT goal_id, COUNT(*) FROM turns WHERE goal_id IS NOT NULL AND status='completed' GROUP BY goal_id;
CREATE TRIGGER turns_goal_counted AFTER INSERT ON turns WHEN NEW.goal_id IS NOT NULL AND NEW.status='completed' BEGIN
  INSERT INTO goal_turns VALUES(NEW.goal_id, 1) ON CONFLICT(goal_id) DO UPDATE SET completed=completed+1;
END;
CREATE TRIGGER turns_goal_recounted AFTER UPDATE OF goal_id, status ON turns
WHEN (OLD.status='completed' AND OLD.goal_id IS NOT NULL) OR (NEW.status='completed' AND NEW.goal_id IS NOT NULL) BEGIN
  UPDATE goal_turns SET completed=completed-1 WHERE goal_id=OLD.goal_id AND OLD.status='completed';
  INSERT INTO goal_turns SELECT NEW.goal_id, 1 WHERE NEW.goal_id IS NOT NULL AND NEW.status='completed'
    ON CONFLICT(goal_id) DO UPDATE SET completed=completed+1;
END;
CREATE TRIGGER turns_goal_uncounted AFTER DELETE ON turns WHEN OLD.goal_id IS NOT NULL AND OLD.status='completed' BEGIN
  UPDATE goal_turns SET completed=completed-1 WHERE goal_id=OLD.goal_id;
END;

CREATE TABLE kept_objects(economy_id TEXT NOT NULL, content_hash TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY(economy_id, content_hash)) WITHOUT ROWID;
INSERT INTO kept_objects SELECT x.economy_id, v.content_hash, MAX(v.size) FROM versions v JOIN contributions x ON x.id=v.contribution_id
  WHERE v.content_ref='object:' || v.content_hash GROUP BY x.economy_id, v.content_hash;
INSERT INTO kept_bytes(economy_id, place, owner, bytes) SELECT economy_id, 'objects', '', SUM(size) FROM kept_objects GROUP BY economy_id;
CREATE TRIGGER versions_object_kept AFTER INSERT ON versions WHEN NEW.content_ref='object:' || NEW.content_hash BEGIN
  INSERT INTO kept_bytes(economy_id, place, owner, bytes)
    SELECT x.economy_id, 'objects', '', max(NEW.size - COALESCE(o.size, 0), 0) FROM contributions x
    LEFT JOIN kept_objects o ON o.economy_id=x.economy_id AND o.content_hash=NEW.content_hash WHERE x.id=NEW.contribution_id
    ON CONFLICT(economy_id, place, owner) DO UPDATE SET bytes=bytes+excluded.bytes;
  INSERT INTO kept_objects SELECT x.economy_id, NEW.content_hash, NEW.size FROM contributions x WHERE x.id=NEW.contribution_id
    ON CONFLICT(economy_id, content_hash) DO UPDATE SET size=max(size, excluded.size);
END;
CREATE TRIGGER versions_object_recounted AFTER UPDATE OF contribution_id, content_hash, content_ref, size ON versions BEGIN
  UPDATE kept_bytes SET bytes=bytes-COALESCE((SELECT o.size FROM kept_objects o JOIN contributions x ON o.economy_id=x.economy_id
    WHERE x.id=OLD.contribution_id AND o.content_hash=OLD.content_hash), 0)
    WHERE place='objects' AND owner='' AND economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id);
  DELETE FROM kept_objects WHERE content_hash=OLD.content_hash AND economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id);
  INSERT INTO kept_objects SELECT x.economy_id, OLD.content_hash, MAX(v.size) FROM versions v JOIN contributions x ON x.id=v.contribution_id
    WHERE v.content_hash=OLD.content_hash AND v.content_ref='object:' || OLD.content_hash
    AND x.economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id) GROUP BY x.economy_id;
  UPDATE kept_bytes SET bytes=bytes+COALESCE((SELECT o.size FROM kept_objects o JOIN contributions x ON o.economy_id=x.economy_id
    WHERE x.id=OLD.contribution_id AND o.content_hash=OLD.content_hash), 0)
    WHERE place='objects' AND owner='' AND economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id);
  INSERT INTO kept_bytes(economy_id, place, owner, bytes)
    SELECT x.economy_id, 'objects', '', max(NEW.size - COALESCE(o.size, 0), 0) FROM contributions x
    LEFT JOIN kept_objects o ON o.economy_id=x.economy_id AND o.content_hash=NEW.content_hash
    WHERE x.id=NEW.contribution_id AND NEW.content_ref='object:' || NEW.content_hash
    ON CONFLICT(economy_id, place, owner) DO UPDATE SET bytes=bytes+excluded.bytes;
  INSERT INTO kept_objects SELECT x.economy_id, NEW.content_hash, NEW.size FROM contributions x
    WHERE x.id=NEW.contribution_id AND NEW.content_ref='object:' || NEW.content_hash
    ON CONFLICT(economy_id, content_hash) DO UPDATE SET size=max(size, excluded.size);
END;
CREATE TRIGGER versions_object_released AFTER DELETE ON versions WHEN OLD.content_ref='object:' || OLD.content_hash BEGIN
  UPDATE kept_bytes SET bytes=bytes-COALESCE((SELECT o.size FROM kept_objects o JOIN contributions x ON o.economy_id=x.economy_id
    WHERE x.id=OLD.contribution_id AND o.content_hash=OLD.content_hash), 0)
    WHERE place='objects' AND owner='' AND economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id);
  DELETE FROM kept_objects WHERE content_hash=OLD.content_hash AND economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id);
  INSERT INTO kept_objects SELECT x.economy_id, OLD.content_hash, MAX(v.size) FROM versions v JOIN contributions x ON x.id=v.contribution_id
    WHERE v.content_hash=OLD.content_hash AND v.content_ref='object:' || OLD.content_hash
    AND x.economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id) GROUP BY x.economy_id;
  UPDATE kept_bytes SET bytes=bytes+COALESCE((SELECT o.size FROM kept_objects o JOIN contributions x ON o.economy_id=x.economy_id
    WHERE x.id=OLD.contribution_id AND o.content_hash=OLD.content_hash), 0)
    WHERE place='objects' AND owner='' AND economy_id=(SELECT economy_id FROM contributions WHERE id=OLD.contribution_id);
END;

CREATE TRIGGER contributions_counted AFTER INSERT ON contributions BEGIN
  UPDATE agent_works SET updated_at=NEW.updated_at WHERE contribution_id=NEW.id;
  INSERT INTO economy_totals(economy_id, contributions) VALUES(NEW.economy_id, 1)
    ON CONFLICT(economy_id) DO UPDATE SET contributions=contributions+1;
  UPDATE kept_bytes SET bytes=bytes-(SELECT total(size) FROM kept_objects WHERE economy_id=NEW.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id)) WHERE economy_id=NEW.economy_id AND place='objects' AND owner='';
  DELETE FROM kept_objects WHERE economy_id=NEW.economy_id AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id);
  INSERT INTO kept_objects SELECT NEW.economy_id, v.content_hash, MAX(v.size) FROM versions v JOIN contributions x ON x.id=v.contribution_id
    WHERE x.economy_id=NEW.economy_id AND v.content_ref='object:' || v.content_hash
    AND v.content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id) GROUP BY v.content_hash;
  INSERT INTO kept_bytes(economy_id, place, owner, bytes) SELECT NEW.economy_id, 'objects', '', total(size) FROM kept_objects WHERE economy_id=NEW.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id)
    ON CONFLICT(economy_id, place, owner) DO UPDATE SET bytes=bytes+excluded.bytes;
END;
CREATE TRIGGER contributions_moved AFTER UPDATE OF economy_id ON contributions BEGIN
  UPDATE economy_totals SET contributions=contributions-1 WHERE economy_id=OLD.economy_id;
  INSERT INTO economy_totals(economy_id, contributions) VALUES(NEW.economy_id, 1)
    ON CONFLICT(economy_id) DO UPDATE SET contributions=contributions+1;
  UPDATE kept_bytes SET bytes=bytes-(SELECT total(size) FROM kept_objects WHERE economy_id=OLD.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id)) WHERE economy_id=OLD.economy_id AND place='objects' AND owner='';
  DELETE FROM kept_objects WHERE economy_id=OLD.economy_id AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id);
  INSERT INTO kept_objects SELECT OLD.economy_id, v.content_hash, MAX(v.size) FROM versions v JOIN contributions x ON x.id=v.contribution_id
    WHERE x.economy_id=OLD.economy_id AND v.content_ref='object:' || v.content_hash
    AND v.content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id) GROUP BY v.content_hash;
  INSERT INTO kept_bytes(economy_id, place, owner, bytes) SELECT OLD.economy_id, 'objects', '', total(size) FROM kept_objects WHERE economy_id=OLD.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id)
    ON CONFLICT(economy_id, place, owner) DO UPDATE SET bytes=bytes+excluded.bytes;
  UPDATE kept_bytes SET bytes=bytes-(SELECT total(size) FROM kept_objects WHERE economy_id=NEW.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id)) WHERE economy_id=NEW.economy_id AND place='objects' AND owner='';
  DELETE FROM kept_objects WHERE economy_id=NEW.economy_id AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id);
  INSERT INTO kept_objects SELECT NEW.economy_id, v.content_hash, MAX(v.size) FROM versions v JOIN contributions x ON x.id=v.contribution_id
    WHERE x.economy_id=NEW.economy_id AND v.content_ref='object:' || v.content_hash
    AND v.content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id) GROUP BY v.content_hash;
  INSERT INTO kept_bytes(economy_id, place, owner, bytes) SELECT NEW.economy_id, 'objects', '', total(size) FROM kept_objects WHERE economy_id=NEW.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=NEW.id)
    ON CONFLICT(economy_id, place, owner) DO UPDATE SET bytes=bytes+excluded.bytes;
END;
CREATE TRIGGER contributions_uncounted AFTER DELETE ON contributions BEGIN
  UPDATE economy_totals SET contributions=contributions-1 WHERE economy_id=OLD.economy_id;
  UPDATE kept_bytes SET bytes=bytes-(SELECT total(size) FROM kept_objects WHERE economy_id=OLD.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id)) WHERE economy_id=OLD.economy_id AND place='objects' AND owner='';
  DELETE FROM kept_objects WHERE economy_id=OLD.economy_id AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id);
  INSERT INTO kept_objects SELECT OLD.economy_id, v.content_hash, MAX(v.size) FROM versions v JOIN contributions x ON x.id=v.contribution_id
    WHERE x.economy_id=OLD.economy_id AND v.content_ref='object:' || v.content_hash
    AND v.content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id) GROUP BY v.content_hash;
  INSERT INTO kept_bytes(economy_id, place, owner, bytes) SELECT OLD.economy_id, 'objects', '', total(size) FROM kept_objects WHERE economy_id=OLD.economy_id
    AND content_hash IN (SELECT content_hash FROM versions WHERE contribution_id=OLD.id)
    ON CONFLICT(economy_id, place, owner) DO UPDATE SET bytes=bytes+excluded.bytes;
END;

CREATE INDEX receipts_activity ON receipts(economy_id, id) WHERE system=0;
CREATE INDEX receipts_running ON receipts(economy_id) WHERE status='running';
CREATE INDEX turns_listed ON turns(economy_id, queued_at) WHERE role<>'evaluator';
CREATE INDEX turns_agent_ended ON turns(agent_id, status, ended_at);
DROP INDEX turns_agent_status;
CREATE INDEX questions_open_economy ON questions(economy_id, created_at) WHERE state='open';
CREATE INDEX agents_goal ON agents(goal_id);
CREATE INDEX contributions_listed ON contributions(economy_id, kind IN ('tool','service'), updated_at);
CREATE INDEX memory_agent ON memory(agent_id, kind, created_at);
DROP INDEX ledger_account;
CREATE INDEX ledger_account ON ledger(account, created_at, id);
CREATE INDEX loans_agent ON loans(agent_id, created_at);
CREATE INDEX conversations_harness ON conversations(economy_id, updated_at) WHERE agent_id IS NULL;
)SQL";

// A tick reads an active economy's agents that want a turn, an economy's harness and its queued turns by index,
// so an idle swarm or a paused economy's queue is not walked; the wait reasons that differ from what the
// scheduler writes are found by value; each economy's live workers are counted as they come and go.
constexpr std::string_view kMigration21 = R"SQL(
CREATE INDEX agents_economy_wanting ON agents(economy_id, wants_turn, status);
CREATE INDEX agents_harness ON agents(economy_id) WHERE role='harness';
CREATE INDEX turns_queued ON turns(economy_id, priority, queued_at) WHERE status='queued';
DROP INDEX agents_economy;
CREATE INDEX agents_economy ON agents(economy_id, status, wait_reason);
CREATE TABLE live_workers(economy_id TEXT PRIMARY KEY, live INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
INSERT INTO live_workers(economy_id, live)
  SELECT economy_id, COUNT(*) FROM agents WHERE status<>'retired' AND role='worker' GROUP BY economy_id;
CREATE TRIGGER agents_live_added AFTER INSERT ON agents WHEN NEW.status<>'retired' AND NEW.role='worker' BEGIN
  INSERT OR IGNORE INTO live_workers(economy_id) VALUES(NEW.economy_id);
  UPDATE live_workers SET live=live+1 WHERE economy_id=NEW.economy_id;
END;
CREATE TRIGGER agents_live_changed AFTER UPDATE OF status, role, economy_id ON agents
  WHEN (OLD.status<>'retired' AND OLD.role='worker') IS NOT (NEW.status<>'retired' AND NEW.role='worker')
    OR OLD.economy_id IS NOT NEW.economy_id BEGIN
  UPDATE live_workers SET live=live-1 WHERE economy_id=OLD.economy_id AND OLD.status<>'retired' AND OLD.role='worker';
  INSERT OR IGNORE INTO live_workers(economy_id) SELECT NEW.economy_id WHERE NEW.status<>'retired' AND NEW.role='worker';
  UPDATE live_workers SET live=live+1 WHERE economy_id=NEW.economy_id AND NEW.status<>'retired' AND NEW.role='worker';
END;
CREATE TRIGGER agents_live_removed AFTER DELETE ON agents WHEN OLD.status<>'retired' AND OLD.role='worker' BEGIN
  UPDATE live_workers SET live=live-1 WHERE economy_id=OLD.economy_id;
END;
)SQL";

// A check-in reads how many of an economy's workers are running or waiting, and whether any of them changed,
// from one kept row, and lists the first few of them by index, so its work does not grow with the swarm.
// A worker is active while it runs, is queued or wants a turn; the revision moves on every write that
// changes an active worker's status, wish for a turn or goal, or the set of active workers.
constexpr std::string_view kMigration22 = R"SQL(
CREATE TABLE active_workers(economy_id TEXT PRIMARY KEY, active INTEGER NOT NULL DEFAULT 0,
  running INTEGER NOT NULL DEFAULT 0, revision INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
INSERT INTO active_workers(economy_id, active, running)
  SELECT economy_id, COUNT(*), SUM(status='running') FROM agents WHERE role='worker' AND job_id IS NULL
    AND status<>'retired' AND (wants_turn=1 OR status IN ('running','queued')) GROUP BY economy_id;
CREATE INDEX agents_active_workers ON agents(economy_id, id) WHERE role='worker' AND job_id IS NULL
  AND status<>'retired' AND (wants_turn=1 OR status IN ('running','queued'));
CREATE TRIGGER agents_active_added AFTER INSERT ON agents WHEN NEW.role='worker' AND NEW.job_id IS NULL
  AND NEW.status<>'retired' AND (NEW.wants_turn=1 OR NEW.status IN ('running','queued')) BEGIN
  INSERT INTO active_workers(economy_id, active, running, revision) VALUES(NEW.economy_id, 1, NEW.status='running', 1)
    ON CONFLICT(economy_id) DO UPDATE SET active=active+1, running=running+excluded.running, revision=revision+1;
END;
CREATE TRIGGER agents_active_changed AFTER UPDATE OF status, wants_turn, goal_id, role, job_id, economy_id ON agents
  WHEN ((OLD.role='worker' AND OLD.job_id IS NULL AND OLD.status<>'retired'
        AND (OLD.wants_turn=1 OR OLD.status IN ('running','queued')))
     OR (NEW.role='worker' AND NEW.job_id IS NULL AND NEW.status<>'retired'
        AND (NEW.wants_turn=1 OR NEW.status IN ('running','queued'))))
    AND (OLD.status IS NOT NEW.status OR OLD.wants_turn IS NOT NEW.wants_turn OR OLD.goal_id IS NOT NEW.goal_id
      OR OLD.role IS NOT NEW.role OR OLD.job_id IS NOT NEW.job_id OR OLD.economy_id IS NOT NEW.economy_id) BEGIN
  UPDATE active_workers SET
    active=active-(OLD.role='worker' AND OLD.job_id IS NULL AND OLD.status<>'retired'
      AND (OLD.wants_turn=1 OR OLD.status IN ('running','queued'))),
    running=running-(OLD.role='worker' AND OLD.job_id IS NULL AND OLD.status='running'),
    revision=revision+1
    WHERE economy_id=OLD.economy_id;
  INSERT INTO active_workers(economy_id, active, running, revision) VALUES(NEW.economy_id,
    NEW.role='worker' AND NEW.job_id IS NULL AND NEW.status<>'retired'
      AND (NEW.wants_turn=1 OR NEW.status IN ('running','queued')),
    NEW.role='worker' AND NEW.job_id IS NULL AND NEW.status='running', 1)
    ON CONFLICT(economy_id) DO UPDATE SET active=active+excluded.active, running=running+excluded.running,
      revision=revision+1;
END;
CREATE TRIGGER agents_active_removed AFTER DELETE ON agents WHEN OLD.role='worker' AND OLD.job_id IS NULL
  AND OLD.status<>'retired' AND (OLD.wants_turn=1 OR OLD.status IN ('running','queued')) BEGIN
  UPDATE active_workers SET active=active-1, running=running-(OLD.status='running'), revision=revision+1
    WHERE economy_id=OLD.economy_id;
END;
CREATE TRIGGER goals_active_retitled AFTER UPDATE OF title ON goals WHEN OLD.title IS NOT NEW.title BEGIN
  UPDATE active_workers SET revision=revision+1 WHERE economy_id IN (SELECT economy_id FROM agents
    WHERE goal_id=NEW.id AND role='worker' AND job_id IS NULL AND status<>'retired'
      AND (wants_turn=1 OR status IN ('running','queued')));
END;
)SQL";

// An action whose outcome is unknown waits on the user: the economy's overview lists them from this index.
constexpr std::string_view kMigration23 = R"SQL(
CREATE INDEX scarce_actions_unknown ON scarce_actions(economy_id, updated_at) WHERE state='unknown';
)SQL";

// The page and the agents read an economy's agents a page at a time, each listing walked on an index in its
// own order, and its newest reviews by index. What reads would otherwise count by walking rows is kept as the
// rows change: agents by role, status and wish for a turn; queued turns; each tool's receipts by others than
// the system, successful ones and distinct consumers; each version's invocations and successful ones; and
// the live assessments that found a tool helped. A version's newest receipts and reviews, and what links to a
// record, are read by index.
constexpr std::string_view kMigration24 = R"SQL(
CREATE INDEX agents_listed ON agents(economy_id, role, created_at);
CREATE INDEX agents_created ON agents(economy_id, created_at);
CREATE INDEX reviews_economy_created ON reviews(economy_id, created_at);
CREATE INDEX contributions_updated ON contributions(economy_id, updated_at);
CREATE INDEX edges_economy_created ON edges(economy_id, created_at);
CREATE TABLE agent_counts(economy_id TEXT NOT NULL, role TEXT NOT NULL, status TEXT NOT NULL, wanting INTEGER NOT NULL,
  n INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(economy_id, role, status, wanting)) WITHOUT ROWID;
INSERT INTO agent_counts(economy_id, role, status, wanting, n)
  SELECT economy_id, role, status, wants_turn<>0, COUNT(*) FROM agents GROUP BY economy_id, role, status, wants_turn<>0;
CREATE TRIGGER agents_counted AFTER INSERT ON agents BEGIN
  INSERT INTO agent_counts(economy_id, role, status, wanting, n) VALUES(NEW.economy_id, NEW.role, NEW.status, NEW.wants_turn<>0, 1)
    ON CONFLICT(economy_id, role, status, wanting) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER agents_recounted AFTER UPDATE OF economy_id, role, status, wants_turn ON agents
  WHEN OLD.economy_id IS NOT NEW.economy_id OR OLD.role IS NOT NEW.role OR OLD.status IS NOT NEW.status
    OR (OLD.wants_turn<>0) IS NOT (NEW.wants_turn<>0) BEGIN
  UPDATE agent_counts SET n=n-1 WHERE economy_id=OLD.economy_id AND role=OLD.role AND status=OLD.status AND wanting=(OLD.wants_turn<>0);
  INSERT INTO agent_counts(economy_id, role, status, wanting, n) VALUES(NEW.economy_id, NEW.role, NEW.status, NEW.wants_turn<>0, 1)
    ON CONFLICT(economy_id, role, status, wanting) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER agents_uncounted AFTER DELETE ON agents BEGIN
  UPDATE agent_counts SET n=n-1 WHERE economy_id=OLD.economy_id AND role=OLD.role AND status=OLD.status AND wanting=(OLD.wants_turn<>0);
END;
ALTER TABLE economy_totals ADD COLUMN queued INTEGER NOT NULL DEFAULT 0;
INSERT OR IGNORE INTO economy_totals(economy_id) SELECT DISTINCT economy_id FROM turns WHERE status='queued';
UPDATE economy_totals SET queued=(SELECT COUNT(*) FROM turns t WHERE t.economy_id=economy_totals.economy_id AND t.status='queued');
CREATE TRIGGER turns_queued_added AFTER INSERT ON turns WHEN NEW.status='queued' BEGIN
  INSERT INTO economy_totals(economy_id, queued) VALUES(NEW.economy_id, 1) ON CONFLICT(economy_id) DO UPDATE SET queued=queued+1;
END;
CREATE TRIGGER turns_queued_changed AFTER UPDATE OF economy_id, status ON turns
  WHEN (OLD.status='queued') IS NOT (NEW.status='queued') OR (NEW.status='queued' AND OLD.economy_id IS NOT NEW.economy_id) BEGIN
  UPDATE economy_totals SET queued=queued-1 WHERE economy_id=OLD.economy_id AND OLD.status='queued';
  INSERT INTO economy_totals(economy_id, queued) SELECT NEW.economy_id, 1 WHERE NEW.status='queued'
    ON CONFLICT(economy_id) DO UPDATE SET queued=queued+1;
END;
CREATE TRIGGER turns_queued_removed AFTER DELETE ON turns WHEN OLD.status='queued' BEGIN
  UPDATE economy_totals SET queued=queued-1 WHERE economy_id=OLD.economy_id;
END;
CREATE TABLE tool_receipts(contribution_id TEXT PRIMARY KEY, receipts INTEGER NOT NULL DEFAULT 0,
  successes INTEGER NOT NULL DEFAULT 0, consumers INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE TABLE tool_consumers(contribution_id TEXT NOT NULL, agent_id TEXT NOT NULL, receipts INTEGER NOT NULL,
  PRIMARY KEY(contribution_id, agent_id)) WITHOUT ROWID;
INSERT INTO tool_consumers SELECT contribution_id, agent_id, COUNT(*) FROM receipts
  WHERE contribution_id IS NOT NULL AND agent_id IS NOT NULL AND system=0 GROUP BY contribution_id, agent_id;
INSERT INTO tool_receipts SELECT contribution_id, COUNT(*), SUM(status='success'), COUNT(DISTINCT agent_id) FROM receipts
  WHERE contribution_id IS NOT NULL AND system=0 GROUP BY contribution_id;
CREATE TRIGGER receipts_tool_counted AFTER INSERT ON receipts WHEN NEW.contribution_id IS NOT NULL AND NEW.system=0 BEGIN
  INSERT INTO tool_receipts(contribution_id, receipts, successes, consumers) VALUES(NEW.contribution_id, 1, NEW.status='success',
    NEW.agent_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM tool_consumers WHERE contribution_id=NEW.contribution_id AND agent_id=NEW.agent_id))
    ON CONFLICT(contribution_id) DO UPDATE SET receipts=receipts+1, successes=successes+excluded.successes,
      consumers=consumers+excluded.consumers;
  INSERT INTO tool_consumers SELECT NEW.contribution_id, NEW.agent_id, 1 WHERE NEW.agent_id IS NOT NULL
    ON CONFLICT(contribution_id, agent_id) DO UPDATE SET receipts=receipts+1;
END;
CREATE TRIGGER receipts_tool_recounted AFTER UPDATE OF contribution_id, agent_id, status, system ON receipts
  WHEN OLD.contribution_id IS NOT NEW.contribution_id OR OLD.agent_id IS NOT NEW.agent_id OR OLD.system IS NOT NEW.system
    OR (OLD.status='success') IS NOT (NEW.status='success') BEGIN
  UPDATE tool_consumers SET receipts=receipts-1 WHERE contribution_id=OLD.contribution_id AND agent_id=OLD.agent_id AND OLD.system=0;
  UPDATE tool_receipts SET receipts=receipts-1, successes=successes-(OLD.status='success'),
    consumers=consumers-EXISTS(SELECT 1 FROM tool_consumers WHERE contribution_id=OLD.contribution_id AND agent_id=OLD.agent_id AND receipts=0)
    WHERE contribution_id=OLD.contribution_id AND OLD.system=0;
  DELETE FROM tool_consumers WHERE contribution_id=OLD.contribution_id AND agent_id=OLD.agent_id AND receipts=0;
  INSERT INTO tool_receipts(contribution_id, receipts, successes, consumers) SELECT NEW.contribution_id, 1, NEW.status='success',
    NEW.agent_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM tool_consumers WHERE contribution_id=NEW.contribution_id AND agent_id=NEW.agent_id)
    WHERE NEW.contribution_id IS NOT NULL AND NEW.system=0
    ON CONFLICT(contribution_id) DO UPDATE SET receipts=receipts+1, successes=successes+excluded.successes,
      consumers=consumers+excluded.consumers;
  INSERT INTO tool_consumers SELECT NEW.contribution_id, NEW.agent_id, 1
    WHERE NEW.contribution_id IS NOT NULL AND NEW.agent_id IS NOT NULL AND NEW.system=0
    ON CONFLICT(contribution_id, agent_id) DO UPDATE SET receipts=receipts+1;
END;
CREATE TRIGGER receipts_tool_uncounted AFTER DELETE ON receipts WHEN OLD.contribution_id IS NOT NULL AND OLD.system=0 BEGIN
  UPDATE tool_consumers SET receipts=receipts-1 WHERE contribution_id=OLD.contribution_id AND agent_id=OLD.agent_id;
  UPDATE tool_receipts SET receipts=receipts-1, successes=successes-(OLD.status='success'),
    consumers=consumers-EXISTS(SELECT 1 FROM tool_consumers WHERE contribution_id=OLD.contribution_id AND agent_id=OLD.agent_id AND receipts=0)
    WHERE contribution_id=OLD.contribution_id;
  DELETE FROM tool_consumers WHERE contribution_id=OLD.contribution_id AND agent_id=OLD.agent_id AND receipts=0;
END;
CREATE TABLE version_receipts(version_id TEXT NOT NULL, contribution_id TEXT NOT NULL, invokes INTEGER NOT NULL DEFAULT 0,
  successes INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(version_id, contribution_id)) WITHOUT ROWID;
INSERT INTO version_receipts SELECT version_id, contribution_id, COUNT(*), SUM(status='success') FROM receipts
  WHERE version_id IS NOT NULL AND contribution_id IS NOT NULL AND kind='invoke' GROUP BY version_id, contribution_id;
CREATE TRIGGER receipts_version_counted AFTER INSERT ON receipts
  WHEN NEW.version_id IS NOT NULL AND NEW.contribution_id IS NOT NULL AND NEW.kind='invoke' BEGIN
  INSERT INTO version_receipts VALUES(NEW.version_id, NEW.contribution_id, 1, NEW.status='success')
    ON CONFLICT(version_id, contribution_id) DO UPDATE SET invokes=invokes+1, successes=successes+excluded.successes;
END;
CREATE TRIGGER receipts_version_recounted AFTER UPDATE OF version_id, contribution_id, kind, status ON receipts
  WHEN OLD.version_id IS NOT NEW.version_id OR OLD.contribution_id IS NOT NEW.contribution_id OR OLD.kind IS NOT NEW.kind
    OR (OLD.status='success') IS NOT (NEW.status='success') BEGIN
  UPDATE version_receipts SET invokes=invokes-1, successes=successes-(OLD.status='success')
    WHERE version_id=OLD.version_id AND contribution_id=OLD.contribution_id AND OLD.kind='invoke';
  INSERT INTO version_receipts SELECT NEW.version_id, NEW.contribution_id, 1, NEW.status='success'
    WHERE NEW.version_id IS NOT NULL AND NEW.contribution_id IS NOT NULL AND NEW.kind='invoke'
    ON CONFLICT(version_id, contribution_id) DO UPDATE SET invokes=invokes+1, successes=successes+excluded.successes;
END;
CREATE TRIGGER receipts_version_uncounted AFTER DELETE ON receipts WHEN OLD.kind='invoke' BEGIN
  UPDATE version_receipts SET invokes=invokes-1, successes=successes-(OLD.status='success')
    WHERE version_id=OLD.version_id AND contribution_id=OLD.contribution_id;
END;
CREATE INDEX receipts_version_success ON receipts(contribution_id, version_id, kind, status, started_at);
CREATE INDEX receipts_version_started ON receipts(version_id, started_at);
CREATE INDEX assessments_version_live ON assessments(version_id, created_at) WHERE superseded_by IS NULL;
CREATE INDEX edges_to ON edges(to_id, rel);
ALTER TABLE contribution_usage ADD COLUMN helped INTEGER NOT NULL DEFAULT 0;
INSERT OR IGNORE INTO contribution_usage(contribution_id) SELECT contribution_id FROM assessments WHERE superseded_by IS NULL AND helped<>0;
UPDATE contribution_usage SET helped=(SELECT total(helped) FROM assessments a WHERE a.contribution_id=contribution_usage.contribution_id
  AND a.superseded_by IS NULL);
CREATE TRIGGER assessments_helped_counted AFTER INSERT ON assessments WHEN NEW.superseded_by IS NULL AND NEW.helped<>0 BEGIN
  INSERT INTO contribution_usage(contribution_id, helped) VALUES(NEW.contribution_id, NEW.helped)
    ON CONFLICT(contribution_id) DO UPDATE SET helped=helped+excluded.helped;
END;
CREATE TRIGGER assessments_helped_recounted AFTER UPDATE OF contribution_id, helped, superseded_by ON assessments BEGIN
  UPDATE contribution_usage SET helped=helped-OLD.helped WHERE contribution_id=OLD.contribution_id AND OLD.superseded_by IS NULL;
  INSERT INTO contribution_usage(contribution_id, helped) SELECT NEW.contribution_id, NEW.helped WHERE NEW.superseded_by IS NULL
    ON CONFLICT(contribution_id) DO UPDATE SET helped=helped+excluded.helped;
END;
CREATE TRIGGER assessments_helped_uncounted AFTER DELETE ON assessments WHEN OLD.superseded_by IS NULL BEGIN
  UPDATE contribution_usage SET helped=helped-OLD.helped WHERE contribution_id=OLD.contribution_id;
END;
)SQL";

// The map and the idea board read an economy's busiest areas from a kept count of the links to each, walked
// on an index in that order, and count an area's links of the last week on an index of the area's links by
// time, so neither groups every area link; the map's newest links, which leave out those to areas, have an
// index of their own. The idea board walks the open requests, the live untested ideas, the open goals by reward
// and the week's failed receipts each on an index of its own.
constexpr std::string_view kMigration25 = R"SQL(
CREATE INDEX threads_requests_open ON threads(economy_id, updated_at) WHERE kind='request' AND state IN ('open','claimed');
CREATE INDEX memory_ideas_live ON memory(economy_id, created_at) WHERE kind='untested_idea' AND superseded_by IS NULL;
CREATE INDEX goals_open_reward ON goals(economy_id, reward) WHERE status IN ('open','ongoing');
CREATE INDEX receipts_failed ON receipts(economy_id, started_at) WHERE status='failure';
CREATE TABLE area_links(economy_id TEXT NOT NULL, area TEXT NOT NULL, links INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(economy_id, area)) WITHOUT ROWID;
CREATE INDEX area_links_ranked ON area_links(economy_id, links DESC, area);
INSERT INTO area_links(economy_id, area, links)
  SELECT economy_id, to_id, COUNT(*) FROM edges WHERE to_kind='area' GROUP BY economy_id, to_id;
CREATE INDEX edges_area_linked ON edges(economy_id, to_id, created_at) WHERE to_kind='area';
CREATE INDEX edges_drawn ON edges(economy_id, created_at) WHERE to_kind<>'area';
CREATE TRIGGER edges_area_counted AFTER INSERT ON edges WHEN NEW.to_kind='area' BEGIN
  INSERT INTO area_links(economy_id, area, links) VALUES(NEW.economy_id, NEW.to_id, 1)
    ON CONFLICT(economy_id, area) DO UPDATE SET links=links+1;
END;
CREATE TRIGGER edges_area_recounted AFTER UPDATE OF economy_id, to_kind, to_id ON edges
  WHEN OLD.economy_id IS NOT NEW.economy_id OR OLD.to_kind IS NOT NEW.to_kind OR OLD.to_id IS NOT NEW.to_id BEGIN
  UPDATE area_links SET links=links-1 WHERE economy_id=OLD.economy_id AND area=OLD.to_id AND OLD.to_kind='area';
  DELETE FROM area_links WHERE economy_id=OLD.economy_id AND area=OLD.to_id AND links<=0;
  INSERT INTO area_links(economy_id, area, links) SELECT NEW.economy_id, NEW.to_id, 1 WHERE NEW.to_kind='area'
    ON CONFLICT(economy_id, area) DO UPDATE SET links=links+1;
END;
CREATE TRIGGER edges_area_uncounted AFTER DELETE ON edges WHEN OLD.to_kind='area' BEGIN
  UPDATE area_links SET links=links-1 WHERE economy_id=OLD.economy_id AND area=OLD.to_id;
  DELETE FROM area_links WHERE economy_id=OLD.economy_id AND area=OLD.to_id AND links<=0;
END;
)SQL";

// The owner's tool search pages the tools and services by id, across economies or within one, and counts
// them from a kept row per economy and kind; the shared-work search lists an economy's work of one kind
// newest first. Each walks an index in the order it answers.
constexpr std::string_view kMigration26 = R"SQL(
CREATE INDEX contributions_tool_ids ON contributions(id) WHERE kind IN ('tool','service');
CREATE INDEX contributions_economy_tool_ids ON contributions(economy_id, id) WHERE kind IN ('tool','service');
CREATE INDEX contributions_kind_updated ON contributions(economy_id, kind, updated_at);
CREATE TABLE tool_counts(economy_id TEXT NOT NULL, kind TEXT NOT NULL, n INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(economy_id, kind)) WITHOUT ROWID;
INSERT INTO tool_counts SELECT economy_id, kind, COUNT(*) FROM contributions WHERE kind IN ('tool','service')
  GROUP BY economy_id, kind;
CREATE TRIGGER contributions_tool_counted AFTER INSERT ON contributions WHEN NEW.kind IN ('tool','service') BEGIN
  INSERT INTO tool_counts(economy_id, kind, n) VALUES(NEW.economy_id, NEW.kind, 1)
    ON CONFLICT(economy_id, kind) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER contributions_tool_recounted AFTER UPDATE OF economy_id, kind ON contributions
  WHEN OLD.economy_id IS NOT NEW.economy_id OR OLD.kind IS NOT NEW.kind BEGIN
  UPDATE tool_counts SET n=n-1 WHERE economy_id=OLD.economy_id AND kind=OLD.kind;
  INSERT INTO tool_counts(economy_id, kind, n) SELECT NEW.economy_id, NEW.kind, 1 WHERE NEW.kind IN ('tool','service')
    ON CONFLICT(economy_id, kind) DO UPDATE SET n=n+1;
END;
CREATE TRIGGER contributions_tool_uncounted AFTER DELETE ON contributions WHEN OLD.kind IN ('tool','service') BEGIN
  UPDATE tool_counts SET n=n-1 WHERE economy_id=OLD.economy_id AND kind=OLD.kind;
END;
)SQL";

// Position is meaning: the entry at index i takes a database from version i to i+1, so entries are
// only ever appended. Later steps build on earlier ones: 14 drops and recreates an index from 1,
// 20 fills kept_bytes from 17 and drops an index from 10, 22 tests the job_id added by 8, and 24
// adds columns to two tables made by 20. Changing the text of an existing step reaches only
// databases that have not passed it, leaving two shapes under one version number; put a change in
// a new step. kSchemaVersion must rise with the list, which has 26 entries.
constexpr std::string_view kMigrations[] = {kMigration1,  kMigration2,  kMigration3,  kMigration4,  kMigration5,
                                            kMigration6,  kMigration7,  kMigration8,  kMigration9,  kMigration10,
                                            kMigration11, kMigration12, kMigration13, kMigration14, kMigration15,
                                            kMigration16, kMigration17, kMigration18, kMigration19, kMigration20,
                                            kMigration21, kMigration22, kMigration23, kMigration24, kMigration25,
                                            kMigration26};

}  // namespace

// Gives the SQL of the step that leads to the given version, without BEGIN, COMMIT or the version
// row, which apply_migrations adds around it. The view points at a string literal, so it stays
// valid for the life of the program and the caller owns nothing.
std::string_view migration_sql(int version) {
  // Versions count from 1, so 0 would give index -1; it and any number above kSchemaVersion yield
  // an empty view, not an error. A caller that passes an unchecked number must test for empty,
  // because running empty SQL would look like a step that succeeded.
  if (version < 1 || version > kSchemaVersion) return {};
  // Version 1 is at index 0 and version 26 at index 25. The check above compares with
  // kSchemaVersion and not with the length of the array, so the constant must not be raised before
  // the matching entry is in the list, or this would read past its end.
  return kMigrations[version - 1];
}

// Reports the highest version recorded, not the number of rows: rows 1, 2 and 3 give 3, and a lone
// row 3 gives 3 as well. The schema_version table must exist before this is called, since none of
// the steps creates it; without it the statement cannot be prepared and the error goes back to the
// caller.
Result<int64_t> query_schema_version(Conn& c) {
  // MAX over an empty table is NULL, and an aggregate without GROUP BY still returns one row, so
  // COALESCE turns a database with no recorded step into version 0, from which apply_migrations
  // starts at step 1.
  auto stmt = c.prepare("SELECT COALESCE(MAX(version),0) FROM schema_version");
  // A failure here is passed on and never read as version 0, because that would make
  // apply_migrations start again from step 1 on a database that may already hold data.
  if (!stmt) return fail(stmt.error());
  // Whatever its name says, the helper is given the version query here; the query yields a single
  // integer in a single row, and that integer is the version returned.
  return query_last_event_seq(*stmt);
}

// Brings the database up to kSchemaVersion, one transaction per step, so a failure at one step
// keeps the steps before it. From version 24 it runs 25 and then 26; if 26 fails, the database
// stays at 25 and the next call starts at 26. The connection must have no transaction open: each
// batch starts with BEGIN, which SQLite refuses inside another transaction, and the error path
// would then roll back the caller's own work. A second call after a success finds nothing to do.
Result<void> apply_migrations(Conn& c) {
  // Read once, before the loop, which then counts on from this number without looking again. The
  // steps are not written to be repeated, so no other connection should be migrating the same
  // database meanwhile.
  auto current = query_schema_version(c);
  // Without a known version no step can be chosen, so nothing is run and the database is left as
  // it was.
  if (!current) return fail(current.error());
  // Starts one past the recorded version and goes up in order, since a step may alter tables or
  // drop indexes made by the ones before it. At version 0 it runs from 1; at kSchemaVersion or
  // above the condition fails at once. The cast to int in the body loses nothing, because n is at
  // least 1 on any normal database and no larger than kSchemaVersion here.
  for (int64_t n = *current + 1; n <= kSchemaVersion; ++n) {
    // The step and its version row share one transaction, so a database never holds a change
    // without its number or a number without its change. It also keeps the fill of a totals table
    // and the creation of its triggers together: a row written by another connection between the
    // two would be missing from the total for good. The step's SQL goes in as an argument and not
    // as part of the format string, so braces inside it, such as the '{}' default of events.data,
    // are copied as they are. The empty statement left by the extra semicolon does nothing in
    // SQLite.
    std::string batch = fmt::format("BEGIN; {}; INSERT INTO schema_version(version) VALUES({}); COMMIT;",
                                    migration_sql(static_cast<int>(n)), n);
    // The batch is many statements in one string, and triggers contain semicolons of their own, so
    // it must reach SQLite whole and not be split on them. When a statement fails, the ones after
    // it do not run, so neither the version row nor COMMIT is reached. The transaction is tested
    // before the rollback because SQLite ends it by itself after some errors, such as a full disk,
    // and a ROLLBACK with none open is an error too. If COMMIT itself is what failed, the
    // transaction can still be open and is undone the same way.
    if (auto r = c.exec(batch); !r) {
      // The failed batch stopped inside its transaction; undo it so the next open retries migration n.
      if (c.in_transaction()) (void)c.exec("ROLLBACK");
      // Returns the error of the step itself; the outcome of the rollback is dropped so that it
      // cannot hide the cause. The loop ends here because running a later step over a missing one
      // could fail or, worse, record a higher number, and the highest number is all that
      // query_schema_version looks at, so the missing step would never be tried again.
      return fail(r.error());
    }
  }
  // Reached when every missing step has been committed, and also when there was none to run. That
  // includes a database whose recorded version is above kSchemaVersion: at 30 against 26 the loop
  // starts at 31 and ends at once, with the database untouched. Success therefore means at least
  // this version, not exactly this one, and a caller that must tell the two apart has to compare
  // query_schema_version with kSchemaVersion.
  return {};
}

}  // namespace quorvane
