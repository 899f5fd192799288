#pragma once
// What a confined program may touch, as one value, and its renderings: the bubblewrap command that applies
// it and the canonical text a launch records of it. A builder per kind of launch fills the value; each rule
// is stated once here and reaches both renderings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/sandbox.h"
#include "util/json.h"

namespace quorvane {

struct SandboxMount {
  std::string path;
  bool writable = false;
};

enum class SandboxNetwork { full, none, daemon_port };

// A path the program may read, or read and write: a folder with all it holds, or one file.
struct SandboxGrant {
  std::string path;
  bool writable = false;
  bool subtree = true;
  std::vector<std::string> creatable;  // folders a declared output may create on its way
};

// A device node the program may use; its own permission bits decide who writes it.
struct SandboxDevice {
  std::string path;
};

struct SandboxNamespaces {
  bool pid = true;
  bool ipc = true;
  bool uts = true;
  bool cgroup = true;  // where the kernel offers one
  // The program may make user namespaces of its own: a native CLI's own sandbox needs them.
  bool nested_user = true;
};

// The kind of launch the value was built for.
enum class SandboxLaunch { native_outer, shared_code, job };

std::vector<SandboxDevice> confined_device_nodes();

// The PATH of a confined shell, whichever sandbox confines it.
inline constexpr std::string_view kConfinedShellPath = "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";

// The names of the data folder's entries that hold the owner's private state, whether they exist or not.
bool is_private_data_entry(std::string_view name);
const std::vector<std::string_view>& private_data_entries();


struct SandboxPolicy {
  SandboxLaunch launch = SandboxLaunch::native_outer;
  // The system folders and files every confined program reads.
  bool system_reads = false;
  // Readable and writable paths in the order the profile states them.
  std::vector<SandboxGrant> grants;
  // A job's context files and declared outputs, in the order of its binding.
  std::vector<SandboxGrant> file_grants;
  // Paths bound as they are: after the hidden folders have filtered the grants. Nested paths are laid
  // over their parents.
  std::vector<SandboxMount> mounts;
  // Folders hidden by an empty file system before what lies inside is bound.
  std::vector<std::string> masked;
  // Inside a hidden folder only these stay readable (none: the grants themselves), and only
  // `hidden_writable` stays writable.
  std::optional<std::vector<SandboxGrant>> hidden_readable;
  std::vector<std::string> hidden_writable;
  // Paths whose entries, and whose ancestors' entries, may not be created or removed.
  std::vector<std::string> write_protected;
  std::vector<std::string> protected_anchors;
  std::vector<SandboxDevice> devices = confined_device_nodes();
  SandboxNamespaces namespaces;
  SandboxNetwork network = SandboxNetwork::none;
  int64_t port = 0;  // for daemon_port
  // Start from the host's whole file system as the user sees it, with the sandbox's own /dev and /proc
  // (in a process namespace of its own), rather than from nothing; masks and mounts are laid over it.
  bool host_view = false;
  // With the host's view: false lays the host read-only under the mounts, with a private /tmp and /var/tmp.
  bool host_writable = true;
};

// The outer sandbox of a native runtime turn or a full-machine program: the host's view with the data
// folder hidden but for the folder of own_economy (writable; none: no economy), the folder of the job whose
// artifact folder is own_job_artifacts (read-only but for that artifact folder, writable), `daemon.json`
// and our executable (read-only), the given entries of the `run` folder, each as it asks, and the given
// files the run reads (read-only, never private state). Links are never bound. With writable places
// (workspace mode) the host and those folders are read-only but for those places, the run's entries and
// a private /tmp and /var/tmp, and every home (the daemon's HOME, /root, /home) is hidden; a place is
// bound only where the view shows it, or lies in a hidden home.
Result<SandboxPolicy> private_state_sandbox_policy(const std::optional<std::string>& own_economy,
                                                   const std::optional<std::string>& own_job_artifacts,
                                                   const std::vector<SandboxMount>& own_run_entries,
                                                   const std::vector<std::string>& readable_files = {},
                                                   const std::optional<std::vector<std::string>>& writable_places = {});

// The system folders and files every confined program may read.
std::vector<std::string> sandbox_system_read_paths();
// The daemon's end of the agent relay: <data>/run/agent-relay.sock.
std::string sandbox_relay_socket_path();

// Every path bwrap binds for the policy, before nesting is resolved.
std::vector<SandboxMount> sandbox_bound_paths(const SandboxPolicy& policy);

// Turns the command into a bwrap command applying the policy. The program is the first process of a
// new process namespace: when it exits, or when bwrap or the thread that started bwrap ends, every
// process left in the namespace is killed, whatever session or group it moved to. Outside the host
// view no /proc is mounted. A program that a signal n ends inside the sandbox is reported by bwrap as
// exit status 128+n rather than as a signal. When the policy allows only the daemon's port but the
// daemon's end of the relay does not exist, the program gets no network at all. The program holds no
// capability (sandbox_privilege) and runs under the system-call filter (platform/seccomp_filter.h),
// which the command passes to bwrap as its one extra descriptor: spawn it once. No view shows the
// cgroup file system, or lets the kernel's settings under /sys and /proc/sys be written; every view but
// the writable host's hides the host's sockets under /run, /var/run and /tmp, but for the relay's end
// and the resolver's file. As root, every view but the writable host's runs its program as the data
// folder's unprivileged host id, each source it binds but the system folders lent to the id
// (Command::host_drop), a host's folder the id cannot search hidden where a mount lies beneath it; where
// that id can make no user namespace, or a source cannot be lent, the launch is refused with
// "runtime_isolation_unavailable". In the host's view a program installed under a hidden folder, and the
// interpreter its launcher names, stay reachable read-only. Every view but the writable host's reaches no
// abstract Unix socket made outside it, where the kernel can scope them (Command::scope_abstract_sockets).
Result<Command> sandbox_command(const SandboxPolicy& policy, const Command& inner);

// Whether every path whose entries the policy fixes resolves; the launch is refused when one does not.
Result<void> check_write_protection(const SandboxPolicy& policy);

// What a command sandbox_command made gives bwrap, as one canonical text: an option a line with its
// operands, up to the program. A bind is written by where it shows (its source may be staged for the
// launch), the filter's descriptor as "<fd>", and every path in the private run folder (a launch's own
// input and run folders) as "<run>", so one program under one confinement always reads the same.
std::string confinement_text(const Command& confined);

// The record a launch keeps of what confined it: {"transport": "bwrap", "text": confinement_text, "sha256":
// its hash, "seccomp_sha256": the hash of the system-call filter's program bwrap is passed, "landlock_sha256":
// the hash of the Landlock rules the launch applies (null: none)}.
Result<Json> confinement_record(const Command& confined);

}  // namespace quorvane
