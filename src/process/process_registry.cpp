/*
 * Keeps a process-wide table from an owner's key to the process groups running for it, so that
 * work can be stopped by key. A launch either spawns and registers in one step under the registry
 * lock, or reserves an entry first and fills in its group after spawning. A stop marks entries
 * cancelled, wakes their supervisors and kills the groups, then waits for the supervisors to
 * unregister them. The registry lock orders stops against launches, so a program started around a
 * stop is either refused, killed by the stop or killed by its starter.
 */
#include "process/process_registry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <thread>

#include "process/child_groups.h"

namespace quorvane {

namespace {
// `mu` guards the map and its lists. A key whose last entry goes is erased with it.
struct ToolProcessRegistry {
  std::mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<ToolProcessEntry>>> entries;
  std::atomic<bool> shutting_down{false};
};

ToolProcessRegistry& tool_registry() {
  // Allocated once and never destroyed, so threads still running while the process exits can go on
  // using it.
  static ToolProcessRegistry* r = new ToolProcessRegistry();
  return *r;
}
}  // namespace

size_t running_tool_process_count(const std::string& owner_key) {
  auto& r = tool_registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(owner_key);
  return it == r.entries.end() ? 0 : it->second.size();
}

void add_entry_error(ToolProcessEntry& entry, const std::string& text) {
  // A stop calls this while holding the registry lock, so the order is registry lock, then
  // `errors_mu`; taking them the other way round could deadlock.
  std::lock_guard lock(entry.errors_mu);
  if (std::find(entry.errors.begin(), entry.errors.end(), text) == entry.errors.end()) entry.errors.push_back(text);
  entry.wake.notify();
}

std::vector<std::string> entry_errors(ToolProcessEntry& entry) {
  std::lock_guard lock(entry.errors_mu);
  return entry.errors;
}

size_t stop_tool_processes(const std::string& owner_key) {
  auto& r = tool_registry();
  size_t count = 0;
  {
    std::lock_guard lock(r.mu);
    auto it = r.entries.find(owner_key);
    if (it == r.entries.end()) return 0;
    for (auto& entry : it->second) {
      entry->cancelled.store(true, std::memory_order_release);
      entry->wake.notify();
      // A reserved entry's program is killed by its starter, which reads the mark under this lock.
      pid_t pgid = entry->pgid.load();
      // Group 0 means that no program has started yet, so there is nothing to signal.
      if (pgid == 0) continue;
      int err = signal_group(pgid, SIGKILL);
      // ESRCH means the group is already gone, which is what a stop wants, so it is not recorded.
      if (err && err != ESRCH) add_entry_error(*entry, "SIGKILL failed: " + os_error_text(err));
    }
    count = it->second.size();
  }
  // The wait runs without the registry lock because unregistering needs it. When the deadline
  // passes, the answer is still the number found at the start, not the number that ended.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (running_tool_process_count(owner_key) > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return count;
}

void stop_all_tool_processes() {
  auto& r = tool_registry();
  std::vector<std::string> keys;
  {
    std::lock_guard lock(r.mu);
    // Set under the lock that launches take: an earlier launch is already among the keys copied
    // here, and a later one is refused. The keys are copied because each stop takes the same lock
    // again.
    r.shutting_down.store(true, std::memory_order_release);
    for (const auto& [key, list] : r.entries) keys.push_back(key);
  }
  for (const auto& key : keys) stop_tool_processes(key);
}

static std::mutex unregister_observer_mu;
static std::function<void(const std::string&, pid_t)> unregister_observer;

void set_tool_unregister_observer(std::function<void(const std::string& owner_key, pid_t pgid)> observer) {
  std::lock_guard lock(unregister_observer_mu);
  unregister_observer = std::move(observer);
}

void unregister_tool_process(const std::string& owner_key, pid_t pgid) {
  auto& r = tool_registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.entries.find(owner_key);
    if (it == r.entries.end()) return;
    // The group record is forgotten only when an entry was really removed. An unknown key returns
    // before this and does not reach the observer.
    auto erased = std::erase_if(it->second, [&](const auto& e) { return e->pgid.load() == pgid; });
    if (erased) forget_child_group(pgid);
    if (it->second.empty()) r.entries.erase(it);
  }
  // The observer runs outside the registry lock but under its own, so it may query the registry
  // but must not replace itself from inside the call.
  std::lock_guard lock(unregister_observer_mu);
  if (unregister_observer) unregister_observer(owner_key, pgid);
}

Result<std::pair<Child, std::shared_ptr<ToolProcessEntry>>> register_tool_spawn(
    const std::string& owner_key, const std::function<Result<Child>()>& spawn) {
  auto& r = tool_registry();
  // Held across the spawn, so a stop cannot run between the start of the program and its
  // registration. The callback must not call back into the registry, or it would deadlock.
  std::lock_guard lock(r.mu);
  if (r.shutting_down.load(std::memory_order_acquire)) return fail("turn_cancelled", "Quorvane is shutting down");
  auto child = spawn();
  if (!child) return fail(child.error());
  record_child_group(child->pid);
  auto entry = std::make_shared<ToolProcessEntry>(child->pid);
  r.entries[owner_key].push_back(entry);
  return std::pair{std::move(*child), std::move(entry)};
}

Result<std::shared_ptr<ToolProcessEntry>> reserve_tool_process(const std::string& owner_key) {
  auto& r = tool_registry();
  std::lock_guard lock(r.mu);
  if (r.shutting_down.load(std::memory_order_acquire)) return fail("turn_cancelled", "Quorvane is shutting down");
  auto entry = std::make_shared<ToolProcessEntry>(0);
  r.entries[owner_key].push_back(entry);
  return entry;
}

void release_reserved_tool_process(const std::string& owner_key, const std::shared_ptr<ToolProcessEntry>& entry) {
  auto& r = tool_registry();
  std::lock_guard lock(r.mu);
  auto it = r.entries.find(owner_key);
  if (it == r.entries.end()) return;
  // Matched by pointer, since reserved entries all share group 0.
  std::erase(it->second, entry);
  if (it->second.empty()) r.entries.erase(it);
}

Result<Child> start_reserved_tool_process(const std::string& owner_key, const std::shared_ptr<ToolProcessEntry>& entry,
                                          const std::function<Result<Child>()>& spawn) {
  auto child = spawn();
  if (!child) {
    release_reserved_tool_process(owner_key, entry);
    return fail(child.error());
  }
  auto& r = tool_registry();
  std::lock_guard lock(r.mu);
  record_child_group(child->pid);
  entry->pgid.store(child->pid);
  // A stop that held the lock earlier saw group 0 and could only leave the mark, so the kill falls
  // to this thread; a stop that comes later finds the stored group and kills it itself.
  if (entry->cancelled.load(std::memory_order_acquire)) {
    int err = signal_group(child->pid, SIGKILL);
    if (err && err != ESRCH) add_entry_error(*entry, "SIGKILL failed: " + os_error_text(err));
  }
  return std::move(*child);
}

}  // namespace quorvane
