#pragma once
// What the deciders are shown of one frozen tool call, the two hashes taken from it, and the cache of
// recent "execute" decisions keyed by the second.

#include <cstdint>
#include <optional>
#include <string>

#include "process/system_scope.h"
#include "util/error.h"

namespace quorvane {

class Store;

struct FrozenInvocation {
  std::string economy_id;
  std::string agent_id;
  std::optional<std::string> turn_id;
  std::string tool;
  Json args;
  Json cost_context;
  const SystemScope* scope = nullptr;  // the owning work's, when the caller has one
};

struct DecisionPacket {
  Json packet;
  int64_t policy_version = 1;
};

// SHA-256 of the tool name, a line feed and the compact arguments.
std::string decision_action_hash(const std::string& tool, const Json& args);
// SHA-256 of {"decision_route": route, "packet": packet} in compact canonical text.
std::string decision_key(const Json& route, const Json& packet);
// The packet on one pooled reader; an unknown economy or a failed query is "storage".
Result<DecisionPacket> build_decision_packet(Store& store, const FrozenInvocation& call,
                                             const std::string& action_hash);
// The newest "execute" decision of the key and policy version in the last ten minutes. A failed query
// reuses nothing; only a missing read connection is an error.
Result<std::optional<std::string>> find_cached_decision(Store& store, const std::string& key, int64_t policy_version);

}  // namespace quorvane
