#pragma once
// The daemon as an operating-system process: which program we are, whether a recorded process is a
// daemon of ours, and starting one in the background.

#include <cstdint>
#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

#include "util/error.h"

namespace quorvane {

// The path of the running executable.
Result<std::string> own_executable_path();
// True when the process is alive, belongs to our user and runs `program`: that path, the copy a
// self-update left beside it under the extension "previous", or the same bytes at another path.
bool process_runs_program(int64_t pid, const std::string& program);
// True when the process is another one than this, runs `program` (as process_runs_program says) and
// was started as `serve`: a daemon of ours, not some other process that reuses a recorded id.
bool process_is_our_daemon(int64_t pid, const std::string& program);
// Starts `program args...` leading a new process group, standard input from stdin_fd (/dev/null when it
// is negative), both output streams to log_fd, no other descriptor. Not waited for; the error is an errno.
std::expected<pid_t, int> spawn_logged_process(const std::string& program, const std::vector<std::string>& args,
                                               int log_fd, int stdin_fd);
// Starts `program serve` in its own process group with standard input from /dev/null and both output
// streams appended to log_path; answers its process id. The child is not waited for.
Result<pid_t> spawn_background_daemon(const std::string& program, const std::string& log_path);

}  // namespace quorvane
