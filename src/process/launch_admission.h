#pragma once
// The last-moment admission of an owned program: one write transaction asks its owner whether the work is
// still live, spawns it and registers its process group where cancellation and shutdown will find it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "process/system_scope.h"

namespace quorvane {

class Conn;
class Store;

// Whether the work that owns a launch is still live, asked by the admission on its own connection inside its
// transaction, with the input the program will be given. The owner's code supplies it; an error refuses the
// launch before anything starts (cancelled_before_launch() for work that has ended).
using OwnerLiveness = std::function<Result<void>(Conn& c, std::string_view executor_input)>;

// "turn_cancelled": the work that owned a launch ended before it started.
AppError cancelled_before_launch();
// An owner check's common step: the query reads the owner's row by id (?1) and its first column says whether
// the owner is live. Fails with cancelled_before_launch() when it is not, and as the store fails when the row
// is missing.
Result<void> require_live_row(Conn& c, std::string_view sql, const std::string& id);

struct LaunchOwner {
  enum class Kind { none, turn, receipt, scarce_action, reconciliation, system_command };
  Kind kind = Kind::none;
  Store* store = nullptr;
  std::string id;  // turn id, receipt id or scarce action id
  std::optional<SystemScope> scope;  // re-checked before `live`
  std::string reconcile_key;
  OwnerLiveness live;  // none for none and system_command

  static LaunchOwner none() { return {}; }
  static LaunchOwner turn(Store& s, std::string turn_id, OwnerLiveness live);
  static LaunchOwner receipt(Store& s, std::string receipt_id, SystemScope scope, OwnerLiveness live);
  static LaunchOwner scarce_action(Store& s, std::string action_id, SystemScope scope, OwnerLiveness live);
  static LaunchOwner reconciliation(Store& s, std::string action_id, SystemScope scope, std::string owner_key,
                                    OwnerLiveness live);
  static LaunchOwner system_command(Store& s, SystemScope scope);
  // The ToolProcessRegistry key for the four registered kinds.
  std::optional<std::string> owner_key() const;
};

using LegacyCandidates = std::vector<std::pair<std::string, size_t>>;

struct AdmissionRequest {
  const LaunchOwner& owner;
  std::string_view executor_input;
  Command& command;
  int& spawn_attempts;
  const LegacyCandidates& candidates;
  std::shared_ptr<ToolProcessEntry>& entry_slot;
};

// A started program. commit_error is set when the transaction failed to commit after the spawn: the
// program runs registered but unrecorded, and the caller must stop it and report an uncertain outcome.
struct AdmittedChild {
  Child child;
  std::optional<AppError> commit_error;
};

struct AdmittedCommand {
  Child child;
  std::string key;
  std::shared_ptr<CommandMonitor> monitor;
  std::optional<AppError> commit_error;
};

Result<AdmittedChild> check_tool_launch_txn(Store& store, AdmissionRequest& request);
Result<AdmittedChild> check_system_command_launch_txn(Store& store, AdmissionRequest& request);
Result<AdmittedCommand> admit_system_command_txn(Store& store, const SystemScope& scope, Command& command,
                                                 int& spawn_attempts, const LegacyCandidates& candidates);
// Spawns; on E2BIG drops the largest legacy variable still set (the later one on a tie) and retries.
std::expected<Child, int> spawn_with_env_fallback(Command& command, int& attempts, const LegacyCandidates& candidates);

struct DrainErrorRecord {
  std::optional<std::string> owner_key;
  pid_t pid = 0;
  std::string error;
  std::string args_file;
  Json sandbox_profile;  // null when the run has no profile
};
Result<void> record_process_drain_error_txn(Store& store, const DrainErrorRecord& record);

// The error a caller gets when a started program's launch could not be committed.
AppError uncertain_launch_error(const AppError& commit_error);

}  // namespace quorvane
