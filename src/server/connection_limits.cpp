#include "server/connection_limits.h"

#include <limits>

#include "store/settings.h"
#include "store/store.h"

namespace quorvane {

namespace {

const Json& default_limits() {
  static const Json limits = [] {
    for (auto& [key, value] : default_settings()) {
      if (key == "limits") return value;
    }
    return Json::object();
  }();
  return limits;
}

size_t bound_of(const Json& limits, const char* member) {
  for (const Json* source : {&limits, &default_limits()}) {
    if (!source->is_object()) continue;
    auto it = source->find(member);
    if (it == source->end() || !it->is_number_integer()) continue;
    if (it->is_number_unsigned()) {
      if (uint64_t n = it->get<uint64_t>(); n > 0) return static_cast<size_t>(n);
    } else if (int64_t n = it->get<int64_t>(); n > 0) {
      return static_cast<size_t>(n);
    }
  }
  return std::numeric_limits<size_t>::max();
}

}  // namespace

ServerLimits::ServerLimits() { load(Json::object()); }

void ServerLimits::load(const Json& limits) {
  incomplete_heads.store(bound_of(limits, "incomplete_heads"));
  agent_connections_per_turn.store(bound_of(limits, "agent_connections_per_turn"));
  event_streams.store(bound_of(limits, "event_streams"));
  agent_rpc_values.store(bound_of(limits, "agent_rpc_values"));
  agent_parse_bytes.store(bound_of(limits, "agent_parse_bytes"));
}

AgentLoad make_agent_load(std::shared_ptr<const ServerLimits> limits) {
  return {std::make_shared<HttpCallerCounts>(),
          std::make_shared<ByteBudget>([limits] { return limits->agent_parse_bytes.load(); })};
}

void refresh_server_limits(Store& store, ServerLimits& limits) {
  auto value = store.read_pooled([](Conn& c) -> Result<std::optional<Json>> { return get_setting(c, "limits"); });
  if (!value) return;
  limits.load(value->value_or(Json::object()));
}

}  // namespace quorvane
