#pragma once
// The bounds the daemon keeps on connections and event streams, members of the `limits` setting, held
// where the listeners' event loops read them without touching the store.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

#include "server/http_connection.h"
#include "util/json.h"

namespace quorvane {

class Store;

// Members of the `limits` setting, as refusals name them.
inline constexpr std::string_view kIncompleteHeadsSetting = "limits.incomplete_heads";
inline constexpr std::string_view kAgentConnectionsSetting = "limits.agent_connections_per_turn";
inline constexpr std::string_view kEventStreamsSetting = "limits.event_streams";
inline constexpr std::string_view kAgentRpcValuesSetting = "limits.agent_rpc_values";
inline constexpr std::string_view kAgentParseBytesSetting = "limits.agent_parse_bytes";

struct ServerLimits {
  // Connections of each listener whose request head has not yet shown the owner or a running turn.
  std::atomic<size_t> incomplete_heads;
  // Connections one running turn holds open on one listener.
  std::atomic<size_t> agent_connections_per_turn;
  // Event streams open at once.
  std::atomic<size_t> event_streams;
  // JSON values (member names included) one agent /rpc body may hold.
  std::atomic<size_t> agent_rpc_values;
  // Bytes that agents' /rpc bodies being read and parsed, with what their values become, hold at once
  // across the daemon.
  std::atomic<size_t> agent_parse_bytes;

  // The defaults of the `limits` setting.
  ServerLimits();
  // Each bound from the setting's value: a positive integer member replaces the default, anything else
  // (absent, null, zero, text) gives the default.
  void load(const Json& limits);
};

// About the bytes one parsed JSON value takes beside its text, as a request's share of the parse budget
// counts it.
inline constexpr size_t kParsedValueBytes = 96;

// What the listeners share about agents' load: each caller's open connections, counted once across every
// listener, and the daemon-wide budget of bytes that agents' /rpc bodies being read and parsed hold.
struct AgentLoad {
  std::shared_ptr<HttpCallerCounts> connections;
  std::shared_ptr<ByteBudget> parsing;
};
// Fresh counts and a budget whose capacity follows limits.agent_parse_bytes.
AgentLoad make_agent_load(std::shared_ptr<const ServerLimits> limits);

// Reads the `limits` setting into the bounds; a failed read keeps them as they are.
void refresh_server_limits(Store& store, ServerLimits& limits);

}  // namespace quorvane
