#pragma once
// The index of tool program process groups by the work that owns them, so cancellations and the
// daemon's shutdown can find and kill them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/process.h"
#include "platform/wake_event.h"
#include "util/error.h"

namespace quorvane {

struct ToolProcessEntry {
  explicit ToolProcessEntry(pid_t group) : pgid(group) {}
  std::atomic<pid_t> pgid;  // 0 while a reserved entry's program has not started; set once, under the registry lock
  std::atomic<bool> cancelled{false};
  std::mutex errors_mu;
  std::vector<std::string> errors;  // behind errors_mu; distinct texts
  WakeEvent wake;  // told of each cancel and each new error, so the run's supervisor acts at once
};

size_t running_tool_process_count(const std::string& owner_key);
// Marks every entry of the key cancelled, SIGKILLs their groups and waits up to 2 s for them to
// deregister; answers how many were registered.
size_t stop_tool_processes(const std::string& owner_key);
// Daemon shutdown: refuses every later launch, then stops every key.
void stop_all_tool_processes();
void unregister_tool_process(const std::string& owner_key, pid_t pgid);
// Called after each unregistration (the group's drain is verified, its leader not yet reaped) with the owner's
// key and the group id; none by default.
void set_tool_unregister_observer(std::function<void(const std::string& owner_key, pid_t pgid)> observer);
void add_entry_error(ToolProcessEntry& entry, const std::string& text);
std::vector<std::string> entry_errors(ToolProcessEntry& entry);

// Under the registry lock: refuses with "Quorvane is shutting down" once stopping, else runs the spawn
// and registers the new group under the key. The spawn's error is answered unchanged.
Result<std::pair<Child, std::shared_ptr<ToolProcessEntry>>> register_tool_spawn(
    const std::string& owner_key, const std::function<Result<Child>()>& spawn);
// An entry under the key before its program starts (refused once stopping): a stop of the key from now on
// marks it cancelled, and start_reserved_tool_process kills what it then starts. Counts as running.
Result<std::shared_ptr<ToolProcessEntry>> reserve_tool_process(const std::string& owner_key);
// Runs the spawn outside the registry lock and gives the reserved entry its group, which is killed at once
// when a stop came first; a failed spawn's entry is removed and its error answered unchanged.
Result<Child> start_reserved_tool_process(const std::string& owner_key, const std::shared_ptr<ToolProcessEntry>& entry,
                                          const std::function<Result<Child>()>& spawn);
// Removes a reserved entry whose program never started.
void release_reserved_tool_process(const std::string& owner_key, const std::shared_ptr<ToolProcessEntry>& entry);

}  // namespace quorvane
