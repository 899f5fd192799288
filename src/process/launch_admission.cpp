/*
 * Starts owned programs after asking whether their owner is still live, and registers them so that
 * they can be found and stopped. Turns take a path of their own: reserve an entry, check in a read
 * snapshot, then spawn. Other owners are checked, spawned and registered inside one write
 * transaction, and system commands do the same under a fresh key. Since a program can be running
 * when its commit fails, the results carry the child together with a commit_error. The spawns
 * share a helper that sheds legacy variables when the arguments are too long.
 */
#include "process/launch_admission.h"

#include <cerrno>

#include "store/events.h"
#include "store/store.h"
#include "util/ids.h"

namespace quorvane {

LaunchOwner LaunchOwner::turn(Store& s, std::string turn_id, OwnerLiveness live) {
  LaunchOwner o;
  o.kind = Kind::turn;
  o.store = &s;
  o.id = std::move(turn_id);
  o.live = std::move(live);
  return o;
}

LaunchOwner LaunchOwner::receipt(Store& s, std::string receipt_id, SystemScope scope, OwnerLiveness live) {
  LaunchOwner o;
  o.kind = Kind::receipt;
  o.store = &s;
  o.id = std::move(receipt_id);
  o.scope = std::move(scope);
  o.live = std::move(live);
  return o;
}

LaunchOwner LaunchOwner::scarce_action(Store& s, std::string action_id, SystemScope scope, OwnerLiveness live) {
  LaunchOwner o;
  o.kind = Kind::scarce_action;
  o.store = &s;
  o.id = std::move(action_id);
  o.scope = std::move(scope);
  o.live = std::move(live);
  return o;
}

LaunchOwner LaunchOwner::reconciliation(Store& s, std::string action_id, SystemScope scope, std::string owner_key,
                                        OwnerLiveness live) {
  LaunchOwner o;
  o.kind = Kind::reconciliation;
  o.store = &s;
  o.id = std::move(action_id);
  o.scope = std::move(scope);
  o.reconcile_key = std::move(owner_key);
  o.live = std::move(live);
  return o;
}

// Sets no live check, so check_owner_live refuses an owner made here; admit_system_command_txn
// takes a bare scope instead.
LaunchOwner LaunchOwner::system_command(Store& s, SystemScope scope) {
  LaunchOwner o;
  o.kind = Kind::system_command;
  o.store = &s;
  o.scope = std::move(scope);
  return o;
}

// A reconciliation registers under its own key rather than the action id it also carries; the
// other registered kinds use their id.
std::optional<std::string> LaunchOwner::owner_key() const {
  switch (kind) {
    case Kind::turn:
    case Kind::receipt:
    case Kind::scarce_action: return id;
    case Kind::reconciliation: return reconcile_key;
    default: return std::nullopt;
  }
}

AppError cancelled_before_launch() {
  return {"turn_cancelled", "The originating turn or invocation was cancelled before launch"};
}

Result<void> require_live_row(Conn& c, std::string_view sql, const std::string& id) {
  auto stmt = c.cached(sql);
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({id}); !b) return fail(b.error());
  auto has = stmt->step();
  if (!has) return fail(has.error());
  if (!*has) return fail(error_from_storage("no row for " + id));
  // Zero in the first column means the work has ended. A missing row is a storage error instead,
  // so the two cases stay apart for the caller.
  if (stmt->i64(0) == 0) return fail(cancelled_before_launch());
  return {};
}

AppError uncertain_launch_error(const AppError& commit_error) {
  return {"invocation_uncertain",
          "The program started but its launch could not be recorded (" + commit_error.text() +
              "); it was stopped, so whether it acted is uncertain."};
}

// Counts each try in attempts, the failed ones included. Suppose two candidates of 900 bytes are
// both set and every spawn answers E2BIG: the second is dropped, then the first, and the third try
// returns E2BIG with attempts raised by 3. The command keeps the removals, so the caller sees the
// environment that was really used.
std::expected<Child, int> spawn_with_env_fallback(Command& command, int& attempts, const LegacyCandidates& candidates) {
  for (;;) {
    ++attempts;
    auto child = spawn_process(command);
    if (child || child.error() != E2BIG) return child;
    size_t first = candidates.size();
    for (size_t i = 0; i < candidates.size(); ++i)
      if (command_env_value(command, candidates[i].first)) {
        first = i;
        break;
      }
    // No candidate is still set, so a retry would send the same arguments; E2BIG goes back to the
    // caller.
    if (first == candidates.size()) return child;
    size_t pick = first;
    for (size_t i = first + 1; i < candidates.size(); ++i)
      if (command_env_value(command, candidates[i].first) && candidates[i].second >= candidates[pick].second) pick = i;
    command_remove_env(command, candidates[pick].first);
  }
}

// The owner's scope, when it has one, then its own liveness check; an owner without a check never launches here.
static Result<void> check_owner_live(Conn& c, const AdmissionRequest& request) {
  const LaunchOwner& owner = request.owner;
  if (!owner.live) return fail(cancelled_before_launch());
  if (owner.scope) {
    // A scope that no longer holds is reported with its own error, before the owner's check is
    // asked.
    if (auto ok = check_system_scope(*owner.scope, c); !ok) return fail(ok.error());
  }
  return owner.live(c, request.executor_input);
}

// A turn's checks only read, in one read transaction. The entry is reserved before they read, so a stop
// committed after their snapshot finds it; the program then starts with no store lock held and is killed at
// once if a stop came.
static Result<AdmittedChild> launch_turn_program(Store& store, AdmissionRequest& request) {
  const std::string& key = request.owner.id;
  auto entry = reserve_tool_process(key);
  if (!entry) return fail(entry.error());
  auto live = store.read_snapshot([&](Conn& c) { return check_owner_live(c, request); });
  if (!live) {
    // Nothing will start under this entry, so the reservation is given back; otherwise the key
    // would keep an entry without a program.
    release_reserved_tool_process(key, *entry);
    return fail(live.error());
  }
  auto child = start_reserved_tool_process(key, *entry, [&]() -> Result<Child> {
    auto spawned = spawn_with_env_fallback(request.command, request.spawn_attempts, request.candidates);
    if (!spawned) return fail("tool_failed", "could not start tool: " + os_error_text(spawned.error()));
    return std::move(*spawned);
  });
  if (!child) return fail(child.error());
  request.entry_slot = std::move(*entry);
  // This path writes nothing to the store, so there is no commit that could fail after the spawn.
  return AdmittedChild{std::move(*child), std::nullopt};
}

Result<AdmittedChild> check_tool_launch_txn(Store& store, AdmissionRequest& request) {
  if (request.owner.kind == LaunchOwner::Kind::turn) return launch_turn_program(store, request);
  // Kept outside the transaction's lambda so that the running child outlives a failed commit.
  std::optional<Child> started;
  // Empty for the kinds none and system_command. Their factories set no live check, so
  // check_owner_live refuses them before the key is read below.
  auto key = request.owner.owner_key();
  auto committed = store.write_transaction([&](Conn& c) -> Result<bool> {
    if (auto live = check_owner_live(c, request); !live) return fail(live.error());
    auto registered = register_tool_spawn(*key, [&]() -> Result<Child> {
      auto child = spawn_with_env_fallback(request.command, request.spawn_attempts, request.candidates);
      if (!child) return fail("tool_failed", "could not start tool: " + os_error_text(child.error()));
      return std::move(*child);
    });
    if (!registered) return fail(registered.error());
    started = std::move(registered->first);
    request.entry_slot = std::move(registered->second);
    return true;
  });
  // Without a child the failure came before or during the spawn and is a plain refusal. With one,
  // the lambda had finished and the commit failed, so the child goes back with commit_error for
  // the caller to stop.
  if (!committed && !started) return fail(committed.error());
  AdmittedChild admitted{std::move(*started), std::nullopt};
  if (!committed) admitted.commit_error = committed.error();
  return admitted;
}

Result<AdmittedChild> check_system_command_launch_txn(Store& store, AdmissionRequest& request) {
  return check_tool_launch_txn(store, request);
}

// Each command gets a new key, as no turn or receipt stands behind it, and the scope is the one
// condition checked. The caller receives the key and the monitor that was registered with the
// child. A spawn failure keeps its I/O error here instead of becoming "tool_failed".
Result<AdmittedCommand> admit_system_command_txn(Store& store, const SystemScope& scope, Command& command,
                                                 int& spawn_attempts, const LegacyCandidates& candidates) {
  std::optional<AdmittedCommand> started;
  auto committed = store.write_transaction([&](Conn& c) -> Result<bool> {
    if (auto ok = check_system_scope(scope, c); !ok) return fail(ok.error());
    auto key = new_id("sys-command");
    if (!key) return fail(key.error());
    auto monitor = std::make_shared<CommandMonitor>();
    auto child = spawn_registered_with(*key, scope, monitor, [&]() -> Result<Child> {
      auto spawned = spawn_with_env_fallback(command, spawn_attempts, candidates);
      if (!spawned) return fail(error_from_io(spawned.error()));
      return std::move(*spawned);
    });
    if (!child) return fail(child.error());
    started = AdmittedCommand{std::move(*child), *key, std::move(monitor), std::nullopt};
    return true;
  });
  if (!committed && !started) return fail(committed.error());
  if (!committed) started->commit_error = committed.error();
  return std::move(*started);
}

Result<void> record_process_drain_error_txn(Store& store, const DrainErrorRecord& record) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    // The two flags are constants and not measured here, so this is meant for a process group that
    // has not drained and is still owned.
    Json data{{"pid", record.pid},
              {"error", record.error},
              {"group_drained", false},
              {"ownership_retained", true},
              {"args_file", record.args_file},
              {"sandbox_profile", record.sandbox_profile}};
    auto seq = emit_event(c, std::nullopt, "tool.process_drain_error", std::nullopt, record.owner_key, data);
    if (!seq) return fail(seq.error());
    return {};
  });
}

}  // namespace quorvane
