#pragma once
// The bounds the daemon keeps on connections and event streams, members of the `limits` setting, held
// where the listeners' event loops read them without touching the store.

#include <atomic>
#include <cstddef>
#include <string_view>

#include "util/json.h"

namespace quorvane {

class Store;

// Members of the `limits` setting, as refusals name them.
inline constexpr std::string_view kIncompleteHeadsSetting = "limits.incomplete_heads";
inline constexpr std::string_view kAgentConnectionsSetting = "limits.agent_connections_per_turn";
inline constexpr std::string_view kEventStreamsSetting = "limits.event_streams";

struct ServerLimits {
  // Connections of each listener whose request head has not yet shown the owner or a running turn.
  std::atomic<size_t> incomplete_heads;
  // Connections one running turn holds open on one listener.
  std::atomic<size_t> agent_connections_per_turn;
  // Event streams open at once.
  std::atomic<size_t> event_streams;

  // The defaults of the `limits` setting.
  ServerLimits();
  // Each bound from the setting's value: a positive integer member replaces the default, anything else
  // (absent, null, zero, text) gives the default.
  void load(const Json& limits);
};

// Reads the `limits` setting into the bounds; a failed read keeps them as they are.
void refresh_server_limits(Store& store, ServerLimits& limits);

}  // namespace quorvane
