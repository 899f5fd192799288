#pragma once
// The Linux mechanics of confinement: the bubblewrap program, and the relay that gives a program with no
// network of its own the daemon's agent port on 127.0.0.1. What a confined program may touch is a
// sandbox policy (process/sandbox_policy.h).

#include <string>
#include <vector>

#include "platform/process.h"

namespace quorvane {

inline constexpr const char* kBwrapProgram = "/usr/bin/bwrap";
// Where the relay finds the daemon's end inside the sandbox.
inline constexpr const char* kRelaySocketInside = "/run/quorvane/agent.sock";

// The hidden relay mode: listens on 127.0.0.1:<port> inside the sandbox's network, forwards each
// connection to the Unix socket, runs the program and exits with its status (128+n for a signal n).
[[noreturn]] void run_sandbox_relay(const std::vector<std::string>& args);

}  // namespace quorvane
