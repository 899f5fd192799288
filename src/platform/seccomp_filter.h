#pragma once
// The system-call filter every sandbox runs under (bwrap --seccomp): no file it makes or changes gets a
// set-user-ID or set-group-ID bit, the calls whose arguments a filter cannot read (openat2, io_uring)
// answer ENOSYS so that programs fall back to ones it can, and a call of any other architecture
// (i386, x32) ends the process. No process may trace the processes the sandbox starts before the
// program's own (see open_sandbox_filter): stopped under a tracer that then exits, any of them would hold
// the run open with nothing left to end it. The program can still trace its own children.

#include "util/error.h"
#include "util/files.h"

namespace quorvane {

inline constexpr int kMostGuardedPids = 4;

// A read-only descriptor of the filter's BPF program, positioned at its start, close-on-exec. The
// program refuses ptrace of pids 1 to `guarded_pids` (1 to kMostGuardedPids): in the sandbox's own pid
// namespace, bwrap's init, then what it runs before the program (the relay where there is one), then
// the shell. Each program is built once per process and kept sealed in memory; each launch reads its own
// descriptor, since bwrap reads from the descriptor's offset.
Result<UniqueFd> open_sandbox_filter(int guarded_pids);

}  // namespace quorvane
