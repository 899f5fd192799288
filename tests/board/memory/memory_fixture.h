#pragma once
// The API fixture with helpers to record memory entries and read what they left behind.

#include <string>

#include "support/api_fixture.h"

namespace quorvane::testing {

class MemoryFixture : public ApiFixture {
 protected:
  // Agents record through their tool, the owner through the method.
  Json record(const RequestContext& ctx, Json params) {
    return call_ok(ctx, ctx.is_owner() ? "memory.record" : "quorvane_memory_record", params);
  }
  Json search(const RequestContext& ctx, Json params) {
    return call_ok(ctx, ctx.is_owner() ? "memory.search" : "quorvane_memory_search", params);
  }
  Json memory_row(const Json& recorded) {
    Json found = rows("SELECT * FROM memory WHERE id=?1", {recorded["memory_id"].get<std::string>()});
    return found.empty() ? Json() : found[0];
  }
  Json contribution_row(const Json& recorded) {
    Json found = rows("SELECT * FROM contributions WHERE id=?1", {recorded["contribution_id"].get<std::string>()});
    return found.empty() ? Json() : found[0];
  }
  // The ids of the search's memories, in reply order.
  static Json ids_of(const Json& reply) {
    Json out = Json::array();
    for (const Json& entry : reply["memories"]) out.push_back(entry["id"]);
    return out;
  }
};

}  // namespace quorvane::testing
