/*
 * Tracks running children by key and controls their start, stop and end. Admission checks the
 * store and spawns inside one write transaction, and a child whose commit fails is killed again.
 * Spawning, registering and signalling happen under the running lock, and an owner unregisters its
 * child before reaping it, so a signal sent under that lock cannot hit a reused id. Work scopes
 * kept beside the children let callers pick keys by turn, job or economy and then stop them. The
 * remaining helpers serve a child's standard streams and sort error texts.
 */
#include "process/child_registry.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <map>
#include <thread>
#include <unistd.h>

#include "jobs/rows/job_checks.h"
#include "process/child_groups.h"
#include "process/supervisor.h"
#include "store/store.h"
#include "util/hash.h"

namespace quorvane {

namespace {

struct RunningChild {
  pid_t pgid = -1;
  bool stop_recorded = false;  // kill_child reached it: a cancel, an economy stop or the daemon's stop
};

// The maps share their keys but not their locks. Where two are held, running_mu is taken first and
// then work_mu or monitors_mu; the reverse order could deadlock with a spawn.
struct ChildRegistry {
  std::mutex running_mu;
  std::map<std::string, RunningChild> running;
  std::atomic<bool> shutting_down{false};
  std::mutex work_mu;
  std::map<std::string, SystemScope> work;
  std::mutex monitors_mu;
  std::map<std::string, std::shared_ptr<CommandMonitor>> monitors;
};

ChildRegistry& registry() {
  // Never deleted, so threads still running while the process exits do not find the registry
  // destroyed.
  static ChildRegistry* r = new ChildRegistry();
  return *r;
}

constexpr auto kTermGrace = std::chrono::milliseconds(75);
constexpr auto kProgramPoll = std::chrono::milliseconds(10);
constexpr auto kMonitorWaitLimit = std::chrono::seconds(5);
constexpr auto kAbandonWaitLimit = std::chrono::seconds(5);

AppError not_running_error() { return {"turn_cancelled", "The originating turn/job is no longer running."}; }

}  // namespace

Result<Child> spawn_registered_with(const std::string& key, const std::optional<SystemScope>& scope,
                                    std::shared_ptr<CommandMonitor> monitor,
                                    const std::function<Result<Child>()>& spawn) {
  ChildRegistry& r = registry();
  // Held from the shutdown check until the child is registered: close_child_registry either lists
  // this child or makes the spawn fail, and kill_child cannot miss one that is half registered.
  std::lock_guard running_lock(r.running_mu);
  if (r.shutting_down.load(std::memory_order_acquire)) return fail("turn_cancelled", "Quorvane is shutting down");
  auto child = spawn();
  if (!child) return fail(child.error());
  record_child_group(child->pid);
  // The pid doubles as the group id, so the spawn must make the child its own group leader. An
  // entry already under the key is replaced, so a key must not be reused while its child runs.
  r.running[key] = RunningChild{child->pid, false};
  if (scope) {
    std::lock_guard work_lock(r.work_mu);
    r.work[key] = *scope;
  }
  if (monitor) {
    std::lock_guard monitors_lock(r.monitors_mu);
    r.monitors[key] = std::move(monitor);
  }
  return child;
}

Result<Child> spawn_registered_child(const Command& command, const std::string& key,
                                     const std::optional<SystemScope>& scope) {
  // Without a monitor, kill_child takes the gradual SIGTERM path for this child.
  return spawn_registered_with(key, scope, nullptr, [&]() -> Result<Child> {
    auto child = spawn_process(command);
    if (!child) return fail(error_from_io(child.error()));
    return std::move(*child);
  });
}

// A child whose admission could not be committed: killed, waited for (bounded), unregistered and reaped,
// so no orphan keeps running on a capability the caller was told never started.
static void abandon_registered_child(const std::string& key, pid_t pid) {
  signal_group(pid, SIGKILL);
  auto deadline = std::chrono::steady_clock::now() + kAbandonWaitLimit;
  for (;;) {
    // A failed wait ends the loop just as an ended child does, so the key is not left behind for a
    // child that can no longer be waited for.
    auto ended = wait_child_nowait(pid, false);
    if (!ended || *ended) break;
    if (std::chrono::steady_clock::now() >= deadline) return;  // stays registered: later stops still reach it
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  unregister_child(key);
  reap_child(pid);
}

template <class Step>
static Result<Child> admit_with(Store& store, const std::string& key, Step&& step) {
  // Kept outside the transaction because the commit can fail after the step has started the
  // process. It is empty when the step itself refused, and then there is nothing to undo.
  std::optional<Child> started;
  auto committed = store.write_transaction([&](Conn& c) -> Result<bool> {
    auto child = step(c);
    if (!child) return fail(child.error());
    started = std::move(*child);
    return true;
  });
  if (!committed) {
    if (started) abandon_registered_child(key, started->pid);
    return fail(committed.error());
  }
  return std::move(*started);
}

Result<Child> admit_turn_child(Store& store, const std::string& turn_id, std::string_view capability,
                               const Command& command) {
  return admit_with(store, turn_id, [&](Conn& c) -> Result<Child> {
    auto stmt = c.cached("SELECT status='running',capability FROM turns WHERE id=?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind({turn_id}); !b) return fail(b.error());
    auto has = stmt->step();
    if (!has) return fail(has.error());
    if (!*has) return fail(error_from_storage("turn " + turn_id + " has no row"));
    bool running = stmt->i64(0) != 0;
    std::string stored = stmt->text(1);
    stmt->reset();
    // The row holds a SHA-256 digest, so the presented capability is hashed before comparing. An
    // empty value on either side is refused, with the same error as a turn that has stopped.
    if (!running || stored.empty() || capability.empty() ||
        !constant_time_equal(sha256_hex(capability), stored))
      return fail(not_running_error());
    auto live = check_turn_job_generation(c, turn_id);
    if (!live) return fail(live.error());
    if (!*live) return fail(not_running_error());
    if (auto acked = ack_turn_job_context(c, turn_id); !acked) return fail(acked.error());
    // Spawning comes last, so a refused check or a failed acknowledgement starts no process. No
    // scope is given: the turn's own child does not count as system work.
    return spawn_registered_child(command, turn_id, std::nullopt);
  });
}

Result<Child> admit_system_child(Store& store, const SystemScope& scope, const Command& command,
                                 const std::string& key) {
  return admit_with(store, key, [&](Conn& c) -> Result<Child> {
    if (auto ok = check_system_scope(scope, c); !ok) return fail(ok.error());
    return spawn_registered_child(command, key, scope);
  });
}

Result<void> ack_job_context_txn(Store& store, const std::string& turn_id) {
  // A turn's job is fixed before it runs, so a reader can tell that a turn bound to none has nothing to
  // acknowledge, and such a turn never waits for the writer here.
  auto job = store.read_pooled([&](Conn& c) { return turn_job_admission(c, turn_id); });
  if (!job) return fail(job.error());
  if (!*job) return {};
  return store.write_transaction([&](Conn& c) -> Result<void> { return ack_turn_job_context(c, turn_id); });
}

// Blocks the caller, who must not hold the running lock. For a sandboxed program that ignores
// SIGTERM, the group gets SIGTERM after about 3000 ms and SIGKILL about 75 ms later; the wait ends
// early if the owner unregisters the program in that first period.
bool kill_child(const std::string& key) {
  ChildRegistry& r = registry();
  std::shared_ptr<CommandMonitor> monitor;
  std::optional<pid_t> pgid;
  bool program_first = false;
  {
    std::lock_guard running_lock(r.running_mu);
    if (auto it = r.running.find(key); it != r.running.end()) {
      pgid = it->second.pgid;
      // Set before any signal goes out, so an owner that sees its child end from the signal
      // already finds the stop on record.
      it->second.stop_recorded = true;
    }
    {
      std::lock_guard monitors_lock(r.monitors_mu);
      if (auto it = r.monitors.find(key); it != r.monitors.end()) monitor = it->second;
    }
    // Signals go out while the entry is held: its owner unregisters before reaping, so the id is live.
    if (monitor && pgid) {
      // Stored before the wake-up, so a supervisor roused by it sees the cancel.
      monitor->cancelled.store(true, std::memory_order_release);
      monitor->wake.notify();
      signal_group(*pgid, SIGKILL);
    } else if (pgid) {
      // The program inside a sandbox hears the stop first; the sandbox ending would kill it unwarned.
      program_first = signal_sandboxed_programs(*pgid, SIGTERM) > 0;
      if (!program_first) {
        signal_group(*pgid, SIGTERM);
        ::kill(*pgid, SIGTERM);
      }
    }
  }
  if (monitor) {
    std::unique_lock lock(monitor->mu);
    // The shared pointer keeps the monitor alive if it is released meanwhile. The answer is true
    // even when the five seconds run out.
    monitor->done_cv.wait_for(lock, kMonitorWaitLimit, [&] { return monitor->done; });
    return true;
  }
  if (!pgid) return false;
  // Needs the running lock. Comparing the group as well keeps a later child under the same key
  // from being signalled in place of this one.
  auto still_registered = [&] {
    auto it = r.running.find(key);
    return it != r.running.end() && it->second.pgid == *pgid;
  };
  if (program_first) {
    auto deadline = std::chrono::steady_clock::now() + kProgramGrace;
    for (;;) {
      {
        std::lock_guard running_lock(r.running_mu);
        if (!still_registered()) return true;
        if (std::chrono::steady_clock::now() >= deadline) {
          signal_group(*pgid, SIGTERM);
          ::kill(*pgid, SIGTERM);
          break;
        }
      }
      std::this_thread::sleep_for(kProgramPoll);
    }
  }
  std::this_thread::sleep_for(kTermGrace);
  std::lock_guard running_lock(r.running_mu);
  if (still_registered()) signal_group(*pgid, SIGKILL);
  return true;
}

bool has_runtime_child(const std::string& key) {
  ChildRegistry& r = registry();
  std::lock_guard lock(r.running_mu);
  return r.running.contains(key);
}

bool child_stop_recorded(const std::string& key) {
  ChildRegistry& r = registry();
  std::lock_guard lock(r.running_mu);
  auto it = r.running.find(key);
  return it != r.running.end() && it->second.stop_recorded;
}

static std::mutex unregister_observer_mu;
static std::function<void(const std::string&, pid_t)> unregister_observer;

void set_unregister_observer(std::function<void(const std::string& key, pid_t pgid)> observer) {
  std::lock_guard lock(unregister_observer_mu);
  unregister_observer = std::move(observer);
}

void unregister_child(const std::string& key) {
  ChildRegistry& r = registry();
  pid_t pgid = -1;
  {
    std::lock_guard lock(r.running_mu);
    if (auto it = r.running.find(key); it != r.running.end()) {
      pgid = it->second.pgid;
      // The child is not reaped yet, so its pid cannot belong to a newer child whose record would
      // be dropped here.
      forget_child_group(pgid);
      r.running.erase(it);
    }
  }
  {
    std::lock_guard lock(r.work_mu);
    r.work.erase(key);
  }
  std::lock_guard lock(unregister_observer_mu);
  // Runs under the observer's lock, so an observer that unregisters a child or replaces itself
  // would deadlock. The running and work locks are already released.
  if (unregister_observer && pgid > 0) unregister_observer(key, pgid);
}

std::expected<ExitStatus, int> wait_and_unregister_child(const std::string& key, pid_t pid) {
  // The ended child stays a zombie through the unregistering, which keeps its id from being
  // reused. If the wait fails, the key is still removed but nothing is reaped.
  auto ended = wait_child_nowait(pid, true);
  unregister_child(key);
  if (!ended) return std::unexpected(ended.error());
  return reap_child(pid);
}

void release_command_monitor(const std::string& key, const std::shared_ptr<CommandMonitor>& monitor) {
  ChildRegistry& r = registry();
  {
    std::lock_guard lock(r.monitors_mu);
    // Comparing pointers leaves alone a newer command's monitor under the same key.
    if (auto it = r.monitors.find(key); it != r.monitors.end() && it->second == monitor) r.monitors.erase(it);
  }
  if (!monitor) return;
  {
    std::lock_guard lock(monitor->mu);
    monitor->done = true;
  }
  monitor->done_cv.notify_all();
}

// The predicate runs under the work lock and must not call back into these queries. The keys are
// copies, and one may be unregistered before the caller uses it; kill_child then finds no child.
template <class Pred>
static std::vector<std::string> work_keys_where(Pred&& pred) {
  ChildRegistry& r = registry();
  std::lock_guard lock(r.work_mu);
  std::vector<std::string> keys;
  for (const auto& [key, scope] : r.work)
    if (pred(scope)) keys.push_back(key);
  return keys;
}

static bool lists_turn(const SystemScope& s, const std::string& turn_id) {
  for (const auto& t : s.turns)
    if (t.turn_id == turn_id) return true;
  return false;
}

size_t count_turn_system_work(const std::string& turn_id) {
  return work_keys_where([&](const SystemScope& s) { return lists_turn(s, turn_id); }).size();
}

std::vector<std::string> job_system_work_keys(const std::string& job_id) {
  return work_keys_where([&](const SystemScope& s) {
    for (const auto& j : s.jobs)
      if (j.job_id == job_id) return true;
    return false;
  });
}

size_t count_job_system_work(const std::string& job_id) { return job_system_work_keys(job_id).size(); }

// The bound is exclusive: with bound 8 a turn recorded at sequence 7 matches and one at 8 does
// not.
std::vector<std::string> system_work_keys_for_turn(const std::string& turn_id, int64_t bound) {
  return work_keys_where([&](const SystemScope& s) {
    for (const auto& t : s.turns)
      if (t.turn_id == turn_id && t.seq < bound) return true;
    return false;
  });
}

std::vector<std::string> system_work_keys_for_economy(const std::string& economy_id, int64_t bound) {
  return work_keys_where([&](const SystemScope& s) {
    for (const auto& e : s.economies)
      if (e.economy_id == economy_id && e.seq < bound) return true;
    return false;
  });
}

std::vector<std::string> system_work_keys_requiring_turn(const std::string& turn_id) {
  return work_keys_where([&](const SystemScope& s) { return s.requires_running && lists_turn(s, turn_id); });
}

std::vector<std::string> close_child_registry() {
  ChildRegistry& r = registry();
  std::lock_guard lock(r.running_mu);
  // The flag is never cleared. The keys are returned rather than killed here because kill_child
  // takes this same lock.
  r.shutting_down.store(true, std::memory_order_release);
  std::vector<std::string> keys;
  for (const auto& [key, child] : r.running) keys.push_back(key);
  return keys;
}

bool child_registry_shutting_down() {
  ChildRegistry& r = registry();
  std::lock_guard lock(r.running_mu);
  return r.shutting_down.load(std::memory_order_acquire);
}

void write_child_stdin(std::string text, UniqueFd stdin_fd) {
  size_t off = 0;
  while (off < text.size()) {
    size_t piece = std::min<size_t>(text.size() - off, static_cast<size_t>(INT_MAX));
    ssize_t w = ::write(stdin_fd.get(), text.data() + off, piece);
    if (w < 0 && errno == EINTR) continue;
    // A write error is not reported: the rest of the text is dropped and the descriptor closed,
    // which the child sees as end of input once no other write end is open.
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  stdin_fd.reset();
  std::string().swap(text);
}

StderrCapture capture_child_stderr(UniqueFd stderr_fd) {
  StderrCapture out;
  char buf[8192];
  for (;;) {
    // Reads until end of file, which on a pipe comes only when every holder of the write end has
    // closed it, including processes the child started. Bytes read before an error are kept.
    ssize_t n = ::read(stderr_fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.read_error = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  stderr_fd.reset();
  return out;
}

// Matches fragments anywhere in the text, ignoring ASCII case: "Rate Limit reached" counts through
// "rate limit".
bool is_transient_runtime_error(std::string_view text) {
  std::string lower(text);
  for (char& ch : lower)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  static constexpr std::array<std::string_view, 10> kFragments = {
      "timeout", "timed out", "rate limit", "429", "503", "502", "overloaded", "connection", "stream disconnected",
      "temporarily"};
  for (auto f : kFragments)
    if (lower.find(f) != std::string::npos) return true;
  return false;
}

// Stops run one after another, so their waits add up: three children with neither a monitor nor a
// sandboxed program take at least 225 ms.
size_t kill_children(const std::vector<std::string>& keys) {
  size_t killed = 0;
  for (const auto& key : keys)
    if (kill_child(key)) ++killed;
  return killed;
}

// The keys are gathered first and the work lock released before the first kill, since an owner
// needs that lock to unregister. Work registered after the gathering is not stopped by this call.
size_t kill_turn_system_work(const std::string& turn_id, int64_t bound) {
  return kill_children(system_work_keys_for_turn(turn_id, bound));
}

size_t kill_economy_system_work(const std::string& economy_id, int64_t bound) {
  return kill_children(system_work_keys_for_economy(economy_id, bound));
}

size_t kill_system_work_requiring_turn(const std::string& turn_id) {
  return kill_children(system_work_keys_requiring_turn(turn_id));
}

}  // namespace quorvane
