#pragma once
// Confinement of a program on Linux with bubblewrap: a deny-by-default file system view in which only
// the allowed paths are bound (read-only or writable) at their own place, and a network that is the
// host's, none, or only the daemon's agent port on 127.0.0.1 through a relay. Every confined program
// runs in a process namespace of its own that ends with it and with the daemon.

#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvane {

struct SandboxMount {
  std::string path;
  bool writable = false;
};

enum class SandboxNetwork { full, none, daemon_port };

struct SandboxPolicy {
  std::vector<SandboxMount> mounts;  // bound at their own path; nested paths are laid over their parents
  std::vector<std::string> masked;   // folders hidden by an empty file system before what lies inside is bound
  SandboxNetwork network = SandboxNetwork::none;
  int port = 0;  // for daemon_port
  // Start from the host's whole file system as the user sees it, with the sandbox's own /dev and /proc
  // (in a process namespace of its own), rather than from nothing; masks and mounts are laid over it.
  bool host_view = false;
};

inline constexpr const char* kBwrapProgram = "/usr/bin/bwrap";
// Where the relay finds the daemon's end inside the sandbox.
inline constexpr const char* kRelaySocketInside = "/run/quorvane/agent.sock";

// The system folders and files every confined program may read.
std::vector<std::string> sandbox_system_read_paths();
// The daemon's end of the agent relay: <data>/run/agent-relay.sock.
std::string sandbox_relay_socket_path();

// Turns the command into a bwrap command applying the policy. The program is the first process of a
// new process namespace: when it exits, or when bwrap or the thread that started bwrap ends, every
// process left in the namespace is killed, whatever session or group it moved to. Outside the host
// view no /proc is mounted. A program that a signal n ends inside the sandbox is reported by bwrap as
// exit status 128+n rather than as a signal. When the policy allows only the daemon's port but the
// daemon's end of the relay does not exist, the program gets no network at all.
Command sandbox_command(const SandboxPolicy& policy, const Command& inner);

// The hidden relay mode: listens on 127.0.0.1:<port> inside the sandbox's network, forwards each
// connection to the Unix socket, runs the program and exits with its status (128+n for a signal n).
[[noreturn]] void run_sandbox_relay(const std::vector<std::string>& args);

}  // namespace quorvane
