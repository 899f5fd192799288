#pragma once
// The process-wide registry of runtime and system children, the one guarded way to start them
// (launch admission inside a write transaction) and the one way to stop them (kill_child).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/wake_event.h"
#include "process/system_scope.h"

namespace quorvane {

class Store;

// Shared between the registry and the supervisor of one system command.
struct CommandMonitor {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;  // behind mu: the command's group drained and was deregistered
  std::atomic<bool> cancelled{false};
  WakeEvent wake;  // told of the cancel
};

// Starts the command (its own process group) and registers key -> group, and key -> scope when given,
// all under the running-children lock. "turn_cancelled" once the registry is shutting down; "io" when
// the process cannot be started.
Result<Child> spawn_registered_child(const Command& command, const std::string& key,
                                     const std::optional<SystemScope>& scope);
// The same registration with a caller-made spawn and an optional command monitor; the spawn runs under
// the running-children lock and its error is answered unchanged.
Result<Child> spawn_registered_with(const std::string& key, const std::optional<SystemScope>& scope,
                                    std::shared_ptr<CommandMonitor> monitor,
                                    const std::function<Result<Child>()>& spawn);

// Starts a turn's runtime child inside one write transaction that re-checks the turn (running, and the
// presented capability matching the stored digest), its job generation and acknowledges its job context.
// The key is the turn id.
Result<Child> admit_turn_child(Store& store, const std::string& turn_id, std::string_view capability,
                               const Command& command);
// Starts a system child inside one write transaction that re-checks its scope.
Result<Child> admit_system_child(Store& store, const SystemScope& scope, const Command& command,
                                 const std::string& key);
Result<void> ack_job_context_txn(Store& store, const std::string& turn_id);

// Stops the child registered under key: SIGTERM to the group and the leader, then after 75 ms SIGKILL to
// the group if the same child is still registered; a sandbox's program gets SIGTERM first and up to
// kProgramGrace to end before that; a monitored command gets SIGKILL and is waited for
// (at most a few seconds). False when nothing is registered under the key. Never removes the key.
bool kill_child(const std::string& key);
inline constexpr std::chrono::milliseconds kProgramGrace{3000};
bool has_runtime_child(const std::string& key);
// Whether kill_child has been called for the child registered under key (false once unregistered).
bool child_stop_recorded(const std::string& key);
void unregister_child(const std::string& key);
// Called after each unregistration with the key and the group id it held (tests watch the order of
// unregistering and reaping through it); none by default.
void set_unregister_observer(std::function<void(const std::string& key, pid_t pgid)> observer);
// The owner's end of a registered child: waits for it to end without reaping, unregisters the key,
// then reaps, so a signal sent through the registry can never reach a reused process id.
std::expected<ExitStatus, int> wait_and_unregister_child(const std::string& key, pid_t pid);
// Removes a system command's monitor and marks it done, waking kill_child.
void release_command_monitor(const std::string& key, const std::shared_ptr<CommandMonitor>& monitor);

size_t count_turn_system_work(const std::string& turn_id);
size_t count_job_system_work(const std::string& job_id);
// Every piece of system work whose scope lists the job, at whatever generation; the caller kills them
// after this returns (the registry's lock is released by then).
std::vector<std::string> job_system_work_keys(const std::string& job_id);
std::vector<std::string> system_work_keys_for_turn(const std::string& turn_id, int64_t bound);
std::vector<std::string> system_work_keys_for_economy(const std::string& economy_id, int64_t bound);
std::vector<std::string> system_work_keys_requiring_turn(const std::string& turn_id);

// kill_child for each key; answers how many found a registered child.
size_t kill_children(const std::vector<std::string>& keys);
// Stops the system work naming the turn (or the economy) with a recorded event sequence below the bound;
// answers how many found a registered child.
size_t kill_turn_system_work(const std::string& turn_id, int64_t bound);
size_t kill_economy_system_work(const std::string& economy_id, int64_t bound);
// Stops the system work that needs the turn to be running, for a turn that has ended; answers how many
// found a registered child.
size_t kill_system_work_requiring_turn(const std::string& turn_id);

// The daemon's stop: refuses every later admission and answers the keys registered at that moment.
std::vector<std::string> close_child_registry();
bool child_registry_shutting_down();

// Thread bodies for a child's standard streams.
void write_child_stdin(std::string text, UniqueFd stdin_fd);
struct StderrCapture {
  std::string bytes;
  std::optional<std::string> read_error;
};
StderrCapture capture_child_stderr(UniqueFd stderr_fd);

bool is_transient_runtime_error(std::string_view text);

}  // namespace quorvane
