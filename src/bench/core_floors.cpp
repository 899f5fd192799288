/*
 * Measures how fast the same work runs with the program's own layers taken away. For SQL, a trace
 * callback collects a store's statements as text, grouped by operation, and a bare connection
 * prepares them and then replays them with only the execution timed. For scripts, the agent's
 * command is rebuilt from its row and the access setting, launched directly, and timed up to the
 * stamp it prints. Recording needs a call to next_operation before the first statement that is to
 * be kept.
 */
#include "bench/core_floors.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_frame.h"
#include "economy/records/economy.h"
#include "platform/process.h"
#include "process/command_builders.h"
#include "process/sandbox_policy.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/statement_trace.h"
#include "store/store.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

// The store's connection settings (open_store and its pooled readers).
constexpr const char* kWriterPragmas[] = {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                                          "PRAGMA foreign_keys=OFF", "PRAGMA temp_store=MEMORY",
                                          "PRAGMA cache_size=-8000"};

AppError sqlite_error(sqlite3* db, std::string_view what) {
  return AppError{"storage", fmt::format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory")};
}

// Transaction control is the replay's own; a trigger body runs again with its statement.
bool recorded_kind(std::string_view sql) {
  size_t at = sql.find_first_not_of(" \t\r\n");
  // SQLite reports a trigger's invocation to the trace as an SQL comment, which is what the "--"
  // test catches.
  if (at == std::string_view::npos || sql.substr(at).starts_with("--")) return false;
  std::string head;
  // Twelve characters are enough, since the longest prefix compared, "ROLLBACK TO", has eleven;
  // upper case makes the match ignore case.
  for (char ch : sql.substr(at, 12)) head.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  // Has to come before the loop, whose "ROLLBACK" prefix would drop it too. Returning to a
  // savepoint is part of the operation's work and must be replayed, as SAVEPOINT and RELEASE are.
  if (head.starts_with("ROLLBACK TO")) return true;
  for (std::string_view control : {"BEGIN", "COMMIT", "END", "ROLLBACK"})
    if (head.starts_with(control)) return false;
  return true;
}

int on_statement(unsigned kind, void* context, void* stmt, void* text) {
  // The kind is tested first because `text` is an SQL string only for this event.
  if (kind != SQLITE_TRACE_STMT || !recorded_kind(static_cast<const char*>(text))) return 0;
  // The expanded text belongs to SQLite's allocator, so it is copied into the record and then
  // freed with sqlite3_free.
  char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!expanded) return 0;
  static_cast<StatementRecorder*>(context)->record(expanded);
  sqlite3_free(expanded);
  return 0;
}

// Steps to the end, reading every column of every row as its own type; the last step's code.
int drain(sqlite3_stmt* stmt) {
  int rc;
  // Volatile keeps the compiler from dropping the column reads, whose cost belongs in the
  // measurement.
  volatile int64_t sink = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: sink = sink + sqlite3_column_int64(stmt, i); break;
        case SQLITE_FLOAT: sink = sink + static_cast<int64_t>(sqlite3_column_double(stmt, i)); break;
        case SQLITE_TEXT:
          sink = sink + (sqlite3_column_text(stmt, i) != nullptr) + sqlite3_column_bytes(stmt, i);
          break;
        case SQLITE_BLOB: sink = sink + (sqlite3_column_blob(stmt, i) != nullptr); break;
        default: break;
      }
    }
  }
  // Lets the statement be stepped again and ends its hold on the database. The code from the last
  // step is already in `rc`, so the callers still see how the run ended.
  sqlite3_reset(stmt);
  return rc;
}

// The wall clock in milliseconds with its sub-millisecond part, as a stamp script's start is compared with.
double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Result<void> copy_database(const std::string& from, const std::string& to) {
  sqlite3* source = nullptr;
  sqlite3* target = nullptr;
  // sqlite3_close_v2 accepts null, so this works even when the target was not opened. Error texts
  // live in the handles and must be read before it runs.
  auto close_both = [&] {
    sqlite3_close_v2(source);
    sqlite3_close_v2(target);
  };
  if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    AppError e = sqlite_error(source, from);
    close_both();
    return fail(e);
  }
  if (sqlite3_open_v2(to.c_str(), &target, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    AppError e = sqlite_error(target, to);
    close_both();
    return fail(e);
  }
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  if (!backup) {
    AppError e = sqlite_error(target, to);
    close_both();
    return fail(e);
  }
  // -1 copies all pages in one step, with success reported as SQLITE_DONE. A busy or locked
  // database is not retried but ends in the error below; the backup is finished before either
  // connection closes.
  int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    AppError e{"storage", fmt::format("copying {} failed: {}", from, sqlite3_errstr(rc))};
    close_both();
    return fail(e);
  }
  close_both();
  return {};
}

Result<std::unique_ptr<StatementRecorder>> StatementRecorder::attach(Store& store) {
  // Held on the heap because the callback receives this raw address as its context, so the object
  // must not move while the trace is attached.
  std::unique_ptr<StatementRecorder> recorder(new StatementRecorder());
  auto trace = StatementTrace::attach(store, SQLITE_TRACE_STMT, on_statement, recorder.get());
  if (!trace) return fail(trace.error());
  recorder->trace_ = std::move(*trace);
  // The attaching transaction is not an operation.
  recorder->operations_.clear();
  return recorder;
}

// Defined here, where StatementTrace is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
StatementRecorder::~StatementRecorder() = default;

void StatementRecorder::record(std::string sql) {
  // Statements that run before the first next_operation belong to no operation and are dropped.
  // The same holds after take_operations, which leaves the list empty.
  if (operations_.empty()) return;
  operations_.back().push_back(std::move(sql));
}

Result<std::unique_ptr<BareConnection>> BareConnection::open(const std::string& path, bool read_only) {
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    AppError e = sqlite_error(db, path);
    // A failed open can still leave a handle that has to be closed.
    sqlite3_close_v2(db);
    return fail(e);
  }
  // From here the object owns the handle, so each failing return below closes it and finalizes
  // what was prepared.
  std::unique_ptr<BareConnection> conn(new BareConnection(db));
  sqlite3_busy_timeout(db, read_only ? 5000 : 10000);
  if (read_only) {
    if (sqlite3_exec(db, "PRAGMA query_only=ON", nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(sqlite_error(db, path));
    return conn;
  }
  for (const char* pragma : kWriterPragmas)
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlite_error(db, pragma));
  // Prepared once here so that parsing them is not part of a timed run. On a read-only connection
  // begin_ stays null, which is how run() recognises one.
  if (sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &conn->begin_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "COMMIT", -1, &conn->commit_, nullptr) != SQLITE_OK)
    return fail(sqlite_error(db, path));
  return conn;
}

// Finalizing null does nothing, so a read-only or half-opened connection needs no special case. If
// a Prepared outlives the connection, sqlite3_close_v2 puts off the real close until its
// statements are finalized.
BareConnection::~BareConnection() {
  sqlite3_finalize(begin_);
  sqlite3_finalize(commit_);
  sqlite3_close_v2(db_);
}

BareConnection::Prepared& BareConnection::Prepared::operator=(Prepared&& o) noexcept {
  // Without this check a self-assignment would finalize the very statements it is about to keep.
  if (this != &o) {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    statements_ = std::move(o.statements_);
  }
  return *this;
}

BareConnection::Prepared::~Prepared() {
  for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
}

Result<BareConnection::Prepared> BareConnection::prepare(const std::vector<std::string>& statements) {
  Prepared prepared;
  for (const std::string& sql : statements) {
    sqlite3_stmt* stmt = nullptr;
    // On failure the statements prepared so far are finalized by the destructor of `prepared`.
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      return fail(sqlite_error(db_, "preparing a recorded statement"));
    // Text holding only blanks or a comment prepares successfully but yields no statement.
    if (stmt) prepared.statements_.push_back(stmt);
  }
  return prepared;
}

Result<void> BareConnection::run(Prepared& prepared, bool write) {
  if (write && !begin_) return fail("invalid", "a read-only connection cannot replay a write");
  if (write && drain(begin_) != SQLITE_DONE) return fail(sqlite_error(db_, "BEGIN IMMEDIATE"));
  for (sqlite3_stmt* stmt : prepared.statements_) drain(stmt);
  if (write && drain(commit_) != SQLITE_DONE) {
    // The message is read before ROLLBACK, which would replace it; the rollback then leaves the
    // connection ready for another BEGIN.
    AppError e = sqlite_error(db_, "COMMIT");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(e);
  }
  return {};
}

Result<double> BareConnection::replay_ms(const std::vector<std::string>& statements, bool write) {
  auto prepared = prepare(statements);
  if (!prepared) return fail(prepared.error());
  // The clock starts after preparation, so parsing and planning are left out, while BEGIN and
  // COMMIT count for a write.
  auto start = Clock::now();
  if (auto r = run(*prepared, write); !r) return fail(r.error());
  return elapsed_ms(start);
}

Result<Command> script_floor_command(const std::string& agent_id, const std::string& cwd,
                                     const std::string& economy_id, const std::string& script, bool full_machine,
                                     bool network) {
  // As a script turn builds it: the workspace and the agent's own folders writable.
  std::string economy_folder = economy_dir(economy_id);
  std::vector<std::string> writable = {cwd, economy_folder + "/shared/artifacts/" + agent_id,
                                       economy_folder + "/agents/" + agent_id};
  auto prepared = build_shared_code_command(script, cwd, economy_folder, writable, full_machine, network, std::nullopt);
  if (!prepared) return fail(prepared.error());
  Command& inner = prepared->command;
  command_set_env(inner, "QUORVANE_TURN", "floor");
  command_set_env(inner, "QUORVANE_CAPABILITY", "");
  command_set_env(inner, "QUORVANE_HOME", data_dir());
  command_set_env(inner, "QUORVANE_BIN", current_binary_path());
  command_set_env(inner, "QUORVANE_ECONOMY_DIR", economy_folder);
  if (!prepared->sandbox) return inner;
  return sandbox_command(*prepared->sandbox, inner);
}

Result<double> bare_script_start_ms(Store& store, const std::string& economy_id, const std::string& agent_name) {
  auto agent = store.read_pooled([&](Conn& c) {
    return query_json_first(c, "SELECT id,workspace,script FROM agents WHERE economy_id=?1 AND name=?2",
                            {economy_id, agent_name}, kNoJsonColumns);
  });
  if (!agent) return fail(agent.error());
  if (!agent->is_object()) return fail(not_found_error("agent", agent_name));
  std::string id = member_text(*agent, "id").value_or("");
  std::string cwd = member_text(*agent, "workspace").value_or(".");
  std::string script = member_text(*agent, "script").value_or("");
  Json access = read_setting(store, "access").value_or(Json::object());
  bool full_machine = member_text(access, "machine").value_or("") == "full";
  auto network_member = access.is_object() ? access.find("network") : access.end();
  // The network is on unless the setting holds a boolean false: a missing member or
  // {"network":"no"} both leave it on.
  bool network = !access.is_object() || network_member == access.end() || !network_member->is_boolean() ||
                 network_member->get<bool>();

  auto command = script_floor_command(id, cwd, economy_id, script, full_machine, network);
  if (!command) return fail(command.error());

  // Read after the command is built, so that work is not counted. It is the wall clock because the
  // stamp script takes its time from `date`, which a monotonic clock cannot be compared with.
  double launched_ms = wall_ms();
  auto ran = run_captured(std::move(*command), "run");
  if (!ran) return fail(ran.error());
  if (ran->status.status_code() != 0)
    return fail("bench_floor", fmt::format("the bare start of {}'s script exited with {}: {}", agent_name,
                                           ran->status.status_code(), ran->err));
  auto started = stamped_start_ms(ran->out);
  if (!started) return fail("bench_floor", fmt::format("{}'s script recorded no start: {}", agent_name, ran->out));
  return *started - launched_ms;
}

Result<std::vector<double>> bare_script_starts_ms(Store& store, const std::string& economy_id,
                                                  const std::vector<std::string>& agent_names, size_t samples) {
  std::mutex mu;
  std::vector<double> starts;
  std::optional<AppError> failure;
  size_t claimed = 0;
  // Chains share the counter, results and first failure under `mu`. A sample is claimed before it
  // runs, so no more than `samples` start: with 3 samples and 2 agents each chain takes one, and
  // the first to finish takes the third. After a failure no new run is claimed, but those under
  // way finish.
  auto chain = [&](const std::string& agent_name) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (failure || claimed >= samples) return;
        ++claimed;
      }
      // Runs without the lock; holding it would make the chains take turns instead of overlapping.
      auto started = bare_script_start_ms(store, economy_id, agent_name);
      std::lock_guard lock(mu);
      if (!started) {
        if (!failure) failure = started.error();
        return;
      }
      starts.push_back(*started);
    }
  };
  {
    // Leaving this block joins the threads, which is why `failure` and `starts` can be read below
    // without the lock.
    std::vector<std::jthread> chains;
    for (const std::string& name : agent_names) chains.emplace_back(chain, name);
  }
  if (failure) return fail(*failure);
  return starts;
}

std::optional<double> stamped_start_ms(std::string_view output) {
  std::string text(trim_unicode_space(output));
  // A bare number is valid JSON but not an object, so its text is kept as it is.
  // {"final":"1700000000123456789"} gives about 1700000000123.457 ms; an object without a text
  // "final" gives none.
  if (auto line = parse_json(text); line && line->is_object())
    text = member_text(*line, "final").value_or("");
  auto ns = parse_i64_text(text);
  if (!ns || *ns <= 0) return std::nullopt;
  return static_cast<double>(*ns) / 1e6;
}

}  // namespace quorvane
