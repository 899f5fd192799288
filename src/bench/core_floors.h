#pragma once
// The floors beside the core benchmark's figures: the same SQL on a bare SQLite connection with the store's
// settings, and a bare sandbox start of the same script.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "util/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane {

class Store;
class StatementTrace;

// Copies the database at `from` as it stands (a consistent snapshot, WAL included) to a new file `to`.
Result<void> copy_database(const std::string& from, const std::string& to);

// Records, per operation, the statements a store's writer and its pooled readers run, as SQL with the bound
// values written in; transaction control and trigger bodies are left out.
class StatementRecorder {
 public:
  // Attaches to the store's writer and to every reader of its pool.
  static Result<std::unique_ptr<StatementRecorder>> attach(Store& store);
  ~StatementRecorder();
  StatementRecorder(const StatementRecorder&) = delete;
  StatementRecorder& operator=(const StatementRecorder&) = delete;

  // The statements run from here on belong to a new operation.
  void next_operation() { operations_.emplace_back(); }
  // The statements of each operation since the last take, in order.
  std::vector<std::vector<std::string>> take_operations() { return std::exchange(operations_, {}); }
  void record(std::string sql);

 private:
  StatementRecorder() = default;
  std::unique_ptr<StatementTrace> trace_;
  std::vector<std::vector<std::string>> operations_;
};

// A plain sqlite3 connection with the store's settings, on which recorded statements are replayed.
class BareConnection {
 public:
  static Result<std::unique_ptr<BareConnection>> open(const std::string& path, bool read_only);
  ~BareConnection();
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;

  // Recorded statements prepared on this connection, finalized when dropped.
  class Prepared {
   public:
    Prepared() = default;
    Prepared(Prepared&& o) noexcept : statements_(std::move(o.statements_)) {}
    Prepared& operator=(Prepared&& o) noexcept;
    ~Prepared();

   private:
    friend class BareConnection;
    std::vector<sqlite3_stmt*> statements_;
  };
  Result<Prepared> prepare(const std::vector<std::string>& statements);
  // Steps each statement to its end with every column read, inside BEGIN IMMEDIATE ... COMMIT when `write`
  // is set. A statement failing as it did for the operation does not stop the rest.
  Result<void> run(Prepared& prepared, bool write);
  // prepare, then run timed; milliseconds.
  Result<double> replay_ms(const std::vector<std::string>& statements, bool write);

 private:
  explicit BareConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

// A script whose final output is the wall-clock time, in nanoseconds, at which it started.
inline constexpr const char* kStartStampScript = R"(echo "{\"final\":\"$(date +%s%N)\"}")";
// The start a stamp script answered (its final output, or the JSON line it printed), in milliseconds since
// the epoch; none when the text holds no stamp.
std::optional<double> stamped_start_ms(std::string_view output);

// A script turn's command for the agent as the daemon builds it, rendered for bwrap where it is confined.
Result<Command> script_floor_command(const std::string& agent_id, const std::string& cwd,
                                     const std::string& economy_id, const std::string& script, bool full_machine,
                                     bool network);
// Milliseconds from starting `bwrap` (or, without a sandbox, the program) with the argument list a script turn
// of the agent gets to the start its stamp script records; with no agent of that name, an error.
Result<double> bare_script_start_ms(Store& store, const std::string& economy_id, const std::string& agent_name);
// `samples` bare starts run as the dispatch runs its turns: one chain per named agent, all at once, each
// chain starting its next as soon as its last has ended; milliseconds each, in the order they ended.
Result<std::vector<double>> bare_script_starts_ms(Store& store, const std::string& economy_id,
                                                  const std::vector<std::string>& agent_names, size_t samples);

}  // namespace quorvane
