#pragma once
// How a client process reaches the daemon: discovery, health checks, start on demand and replacement.

#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

struct AgentCredentials {
  std::string turn;
  std::string capability;
};

// A plain value copied into every thread that calls the daemon.
struct DaemonConnection {
  std::string token;                     // the owner token; empty for agent-scoped connections
  std::string origin;                    // sent as X-Quorvane-Origin ("cli", "plugin", "mcp", "bench")
  std::optional<AgentCredentials> agent;  // present only for agent-scoped connections
  uint16_t port = 0;                      // on 127.0.0.1
};


// Agent-scoped inside a turn (QUORVANE_TURN and QUORVANE_CAPABILITY both non-empty), otherwise the
// owner, starting or replacing the daemon as needed.
Result<DaemonConnection> connect_daemon(const std::string& origin);
// Agent-scoped through daemon.json after a health check; never starts, stops or replaces a daemon.
Result<DaemonConnection> connect_scoped_daemon(const std::string& turn, const std::string& capability);
// The owner connection to a daemon child the caller started itself, identified by its process id.
Result<DaemonConnection> connect_owned_daemon(int64_t pid);

// The owner side of connect_daemon with the program that is started and trusted: the owner token is
// sent only to a daemon whose recorded process is alive, ours and runs `program`, and whose /health
// answers with that process id and protocol.
Result<DaemonConnection> connect_owner_daemon(const std::string& origin, const std::string& program);
// Steps before a start: a usable daemon's connection, or none once no usable daemon answers (a
// mismatched one having been stopped).
Result<std::optional<DaemonConnection>> find_owner_daemon(const std::string& origin, const std::string& program);
// Starts `program serve` in the background and waits up to 10 s for it to answer.
Result<DaemonConnection> start_owner_daemon(const std::string& origin, const std::string& program);

// GET /health with a 2 s read limit: the parsed body of a 200 reply, else nothing.
std::optional<Json> fetch_health(uint16_t port);
bool daemon_record_valid(const Json& record, const Json& health);
bool owner_agent_records_agree(const Json& owner, const Json& agent, const Json& health);

}  // namespace quorvane
