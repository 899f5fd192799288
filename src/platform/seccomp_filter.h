#pragma once
// The system-call filter every sandbox runs under (bwrap --seccomp): no file it makes or changes gets a
// set-user-ID or set-group-ID bit, the calls whose arguments a filter cannot read (openat2, io_uring)
// answer ENOSYS so that programs fall back to ones it can, and a call of any other architecture
// (i386, x32) ends the process.

#include "util/error.h"
#include "util/files.h"

namespace quorvane {

// A read-only descriptor of the filter's BPF program, positioned at its start, close-on-exec. The
// program is built once per process and kept sealed in memory; each launch reads its own descriptor,
// since bwrap reads from the descriptor's offset.
Result<UniqueFd> open_sandbox_filter();

}  // namespace quorvane
