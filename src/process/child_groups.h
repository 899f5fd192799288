#pragma once
// While a process group the daemon started for its work runs, run/children/ holds its record (leader pid,
// group and start time), so that a daemon killed before it could stop its children lets the next one end
// them before any work resumes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sys/types.h>

namespace quorvane {

// What /proc tells of a live process: its process group, real user and start time in clock ticks since boot.
struct ProcessFacts {
  pid_t pgid = 0;
  uid_t uid = 0;
  uint64_t start_time = 0;
  bool zombie = false;
};
std::optional<ProcessFacts> read_process_facts(pid_t pid);
// The same from /proc/<pid>/stat alone, without the user (left 0): none once the process has gone.
std::optional<ProcessFacts> read_process_stat(pid_t pid);

// Records a child that leads its own group; failures only cost the restart its chance to end the group.
void record_child_group(pid_t pid);
// Drops the record of a child that is being unregistered.
void forget_child_group(pid_t pid);
// Start-up, under the data folder's lock: SIGKILLs, in every recorded group, each process of this user (or,
// as root, of the data folder's host id) that started no earlier than the recorded leader, until none is left, then removes the records and
// what the CLIs left in their working folders (sweep_placeholder_records). Answers how many processes
// were signalled.
size_t end_recorded_child_groups();

}  // namespace quorvane
