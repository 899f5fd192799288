#pragma once
// Bounds on a whole run (how many processes it holds and how much memory) through a cgroup: v2 where the
// daemon can create children with the pids and memory controllers, else the v1 pids and memory
// hierarchies. A run's program joins its cgroup before it starts (Command::cgroup_join), the daemon reads
// the cgroup's events to learn that a bound was hit, and the cgroup is removed once the run is over.
// Each data folder keeps its runs' cgroups under a parent of its own, so a start-up sweeps only its own.
// Runs of one group (an agent, a job) share the bounds: the group's cgroup holds them, and each run is a
// child of it with its own members and events, so the group never holds a process itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/files.h"

namespace quorvane {

struct RunBounds {
  int64_t processes = 1024;
  int64_t memory_bytes = int64_t{8} << 30;
};

// What runs can be bounded with: version "v2" or "v1", or empty with the reason there is none.
struct CgroupSupport {
  std::string version;
  std::string reason;
};

// Decided once per process. On v2 this moves the process into a leaf child of its cgroup and enables the
// pids and memory controllers there, since controllers cannot be enabled under a cgroup holding processes.
const CgroupSupport& run_cgroup_support();
// The same answer as far as it can be known without moving or changing anything (for `doctor`).
CgroupSupport probe_run_cgroup_support();
// The folders that hold this data folder's run cgroups (one per hierarchy); none without support.
std::vector<std::string> run_cgroup_parents();

// The same folders found as probe_run_cgroup_support() finds its answer, moving and changing nothing, whether
// or not they exist yet: what a test's data folder must not leave behind.
std::vector<std::string> probe_run_cgroup_parents();
// Ends what is left in the cgroup and every cgroup below it, then removes them all; true when all are gone.
bool remove_run_cgroup_tree(const std::string& dir);

enum class BoundHit { none, processes, memory };

struct RunGroup;

class RunCgroup {
 public:
  // A fresh cgroup with both bounds written; fails with the reason when none can be made. With a group
  // name (letters, digits, '-' and '_'), a fresh child of that group's cgroup, which holds the bounds
  // for all its runs together: made with them by its first run (each later one writes them again, as
  // they stand), removed after its last.
  static Result<RunCgroup> create(const RunBounds& bounds, const std::string& group = {});

  RunCgroup() = default;
  RunCgroup(RunCgroup&& o) noexcept;
  RunCgroup& operator=(RunCgroup&& o) noexcept;
  RunCgroup(const RunCgroup&) = delete;
  RunCgroup& operator=(const RunCgroup&) = delete;
  ~RunCgroup() { remove(); }

  const std::string& version() const { return version_; }
  // The group the run shares its bounds with; empty when the bounds are its own.
  const std::string& group() const;
  // The cgroup.procs files a program writes its pid into before it starts.
  std::vector<std::string> join_files() const;
  // The cgroup.procs file that lists the run's processes (on v1, the pids cgroup's).
  std::string members_file() const;
  // The bound the run has hit, as the cgroup's event counters tell (the processes bound first); in a
  // group, a fork of this run refused by the group's bound, or the group's bound met since the run began.
  // The counter files are opened once, when the cgroup is made, and read in place.
  BoundHit hit() const;
  // The open counter files whose change the kernel announces with POLLPRI (v2); a wake from one is
  // answered by hit(), which also re-arms it. Empty on v1, whose counters give no notice: read them on
  // an interval.
  std::vector<int> event_fds() const;
  // Kills what is left inside, then removes the cgroup; false when it is still there (a later start-up
  // sweep removes it).
  bool remove();

 private:
  std::string version_;
  std::vector<std::string> dirs_;  // v2: one; v1: the pids cgroup, then the memory cgroup
  std::shared_ptr<RunGroup> group_;
  int64_t group_hits_at_start_ = 0;
  UniqueFd pids_events_;        // the run's pids.events
  UniqueFd group_pids_events_;  // v2 in a group: the group's pids.events
  UniqueFd memory_events_;      // v2: memory.events; v1: memory.oom_control
};

// How often this process has opened and read the counter files of its runs' cgroups.
struct BoundFileUse {
  uint64_t opens = 0;
  uint64_t reads = 0;
};
BoundFileUse bound_file_use();

// Start-up, under the data folder's lock: kills what runs of an earlier daemon left in their cgroups and
// removes those cgroups.
void sweep_run_cgroups();
// The daemon's stop, once its children are told to end: the same sweep, then the data folder's parents
// themselves; a parent something still holds stays for the next start-up.
void remove_run_cgroup_parents();

}  // namespace quorvane
