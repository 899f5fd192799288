#pragma once
// The Linux mechanics of confinement: the bubblewrap program, and the relay that gives a program with no
// network of its own the daemon's agent port on 127.0.0.1. What a confined program may touch is a
// sandbox policy (process/sandbox_policy.h).

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvane {

inline constexpr const char* kBwrapProgram = "/usr/bin/bwrap";
// Where the relay finds the daemon's end inside the sandbox.
inline constexpr const char* kRelaySocketInside = "/run/quorvane/agent.sock";

// The id a root daemon's confined programs have inside a user namespace of their own: it stands for the
// host id (host_id_launches), or for root without capabilities over the host.
inline constexpr int kSandboxUid = 1000;

// How a bwrap launch keeps its program without privilege. As another user bwrap's own user namespace
// does already; as root, a user namespace with the unprivileged id, or where none can be made, an empty
// capability set, under which nothing that needs a user namespace of its own can start.
enum class SandboxPrivilege { user, user_namespace, no_capabilities };
SandboxPrivilege sandbox_privilege();
// The bwrap arguments that apply it.
std::vector<std::string> sandbox_privilege_args();
// The bwrap arguments that keep the program from making user namespaces of its own; none where bwrap
// can make no user namespace, and then neither can the program.
std::vector<std::string> sandbox_no_nesting_args();
// Stands in for the host's answer to whether bwrap can make a user namespace (none: ask the host, once),
// as root and as the host id alike.
void set_user_namespace_probe_for_testing(std::optional<bool> available);

// Whether a confined program without the host's view runs as the data folder's unprivileged host id
// (platform/host_id.h) rather than as root without capabilities: whenever the daemon runs as root,
// except where a benchmark measures the launch without.
bool host_id_launches();
void set_host_id_launches_enabled(bool enabled);
// Whether bwrap, started as the host id, can make its user namespace; asked once.
bool host_id_user_namespaces();

// The hidden relay mode: listens on 127.0.0.1:<port> inside the sandbox's network, forwards each
// connection to the Unix socket, runs the program and exits with its status (128+n for a signal n).
[[noreturn]] void run_sandbox_relay(const std::vector<std::string>& args);

}  // namespace quorvane
