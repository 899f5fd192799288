#pragma once
// The one place that starts child processes: posix_spawn of a command as the leader of a new process
// group (or the same work done by hand where the child must join cgroups before its exec), with
// close-on-exec pipes for its standard streams and no other descriptor of ours but the one a command
// passes on purpose, plus the wait and group-signal helpers. Spawn only from a thread that waits for
// its child: a parent-death signal (and bwrap's --die-with-parent) fires when the spawning thread ends.

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "util/error.h"
#include "util/files.h"

namespace quorvane {

enum class StdioMode { inherit, null, pipe };

// A root child's change to an unprivileged host id before its exec. With sources, the child first
// makes a mount namespace of its own, mounts an empty file system on `staging_root` and lends each
// source there at its `staged` path through an idmapped clone (root's files show as the id's, and what
// the id makes lands as root's); a source that does not exist is left out. Then it takes the id as uid
// and gid, with no supplementary group. A source that cannot be cloned or idmapped fails the spawn.
struct HostIdDrop {
  struct Source {
    std::string path;
    std::string staged;
    bool idmap = true;  // false: a plain clone of a place already lent to the id (platform/host_lend.h)
  };
  uid_t id = 0;
  int userns_fd = -1;  // the idmap user namespace, kept open by its owner (platform/host_id.h)
  std::string staging_root;
  std::vector<Source> sources;
  std::vector<std::shared_ptr<void>> leases;  // the lends of plain clones, taken back with the last copy
};

// A program with its arguments, working folder, environment changes and standard-stream setup.
struct Command {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::string> cwd;
  bool clear_env = false;  // start from an empty environment rather than the daemon's
  // Each entry sets a variable (a value) or removes an inherited one (none).
  std::map<std::string, std::optional<std::string>> env;
  StdioMode stdin_mode = StdioMode::inherit;
  StdioMode stdout_mode = StdioMode::inherit;
  StdioMode stderr_mode = StdioMode::inherit;
  bool own_group = true;  // lead a new process group (false only for helpers inside a sandbox)
  // Killed when the daemon ends: the parent-death signal is set before the program runs, through the
  // hidden exec mode (posix_spawn cannot), or by the child itself where it joins cgroups.
  bool parent_death_signal = false;
  // cgroup.procs files the child joins between its fork and its exec, so that the program never runs
  // outside them; a file that cannot be joined fails the spawn with its errno.
  std::vector<std::string> cgroup_join;
  // The one descriptor of ours the child gets beyond its standard streams, as kPassedFd (none: no other).
  std::shared_ptr<const UniqueFd> passed_fd;
  // A root launch that runs its program as an unprivileged host id (none: the daemon's own).
  std::shared_ptr<const HostIdDrop> host_drop;
  // The program and all it starts reach no abstract Unix socket made outside them, where the kernel's
  // Landlock scopes them (abstract_socket_scope_available); elsewhere nothing changes.
  bool scope_abstract_sockets = false;
};

// The Landlock ABI version this kernel gives, 0 for none; asked once.
int landlock_abi_version();
// Whether Landlock can keep a program from the abstract Unix sockets made outside it (ABI 6, Linux 6.12).
bool abstract_socket_scope_available();
// The bytes of the Landlock ruleset attribute a scoped command's child gives the kernel.
std::string abstract_socket_scope_ruleset();

// The number a command's passed descriptor has in the child.
inline constexpr int kPassedFd = 3;

void command_set_env(Command& c, const std::string& name, std::string value);
void command_remove_env(Command& c, const std::string& name);
// The value the command itself sets, or none (not set by the command, or set to be removed).
std::optional<std::string> command_env_value(const Command& c, const std::string& name);
// The full environment the child would get, as NAME=value texts.
std::vector<std::string> command_environment(const Command& c);

// A started child; it leads its own process group, so its pid is also the group id.
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_fd;   // the write end, when stdin_mode is pipe
  UniqueFd stdout_fd;  // the read end, when stdout_mode is pipe
  UniqueFd stderr_fd;  // the read end, when stderr_mode is pipe
};

// Starts the command in a new process group. The error is the errno of the failure (E2BIG included).
std::expected<Child, int> spawn_process(const Command& c);

// The hidden exec mode: args are the expected parent's pid, "--", the program's absolute path and its
// arguments. Sets SIGKILL as the parent-death signal, gives up when the parent is already gone, execs.
[[noreturn]] void run_parent_death_exec(const std::vector<std::string>& args);
inline constexpr const char* kParentDeathExecMode = "__exec-with-parent";

struct ExitStatus {
  bool exited = false;  // true: code holds the exit code; false: signal holds the terminating signal
  int code = 0;
  int signal = 0;
  int status_code() const { return exited ? code : -1; }
};

// Whether the child has ended, leaving it unreaped (its pid stays reserved). With block set, waits.
// The error is the errno of waitid.
std::expected<std::optional<ExitStatus>, int> wait_child_nowait(pid_t pid, bool block);
// Reaps an ended child (blocks until it ends). The error is the errno of waitid.
std::expected<ExitStatus, int> reap_child(pid_t pid);
// Reaps the child when it has ended; none while it still runs or when it cannot be waited for.
std::optional<ExitStatus> reap_child_if_ended(pid_t pid);
// kill(2) on the whole group; answers 0 or the errno.
int signal_group(pid_t pgid, int sig);

// Text of an errno as "{description} (os error {n})".
std::string os_error_text(int err);

// Runs a command to completion with its output captured (no time limit); for short helper programs
// that end on their own within moments.
struct CapturedRun {
  ExitStatus status;
  std::string out;
  std::string err;
};
Result<CapturedRun> run_captured(Command c, std::string_view input = {});

}  // namespace quorvane
