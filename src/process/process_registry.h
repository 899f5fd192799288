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
#include "util/error.h"

namespace quorvane {

struct ToolProcessEntry {
  explicit ToolProcessEntry(pid_t group) : pgid(group) {}
  const pid_t pgid;
  std::atomic<bool> cancelled{false};
  std::mutex errors_mu;
  std::vector<std::string> errors;  // behind errors_mu; distinct texts
};

size_t running_tool_process_count(const std::string& owner_key);
// Marks every entry of the key cancelled, SIGKILLs their groups and waits up to 2 s for them to
// deregister; answers how many were registered.
size_t stop_tool_processes(const std::string& owner_key);
// Daemon shutdown: refuses every later launch, then stops every key.
void stop_all_tool_processes();
void unregister_tool_process(const std::string& owner_key, pid_t pgid);
void add_entry_error(ToolProcessEntry& entry, const std::string& text);
std::vector<std::string> entry_errors(ToolProcessEntry& entry);

// Under the registry lock: refuses with "Quorvane is shutting down" once stopping, else runs the spawn
// and registers the new group under the key. The spawn's error is answered unchanged.
Result<std::pair<Child, std::shared_ptr<ToolProcessEntry>>> register_tool_spawn(
    const std::string& owner_key, const std::function<Result<Child>()>& spawn);

}  // namespace quorvane
