#pragma once
// The versioned policy of each economy: rates, rewards, prices and limits as one JSON document.

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "store/conn.h"

namespace quorvane {

struct LoadedPolicy {
  int64_t version = 1;
  Json body;
};

Json default_policy_body();
// Writes version 1 with the default document unless the economy already has one.
Result<void> ensure_default_policy(Conn& c, std::string_view economy_id);
// The newest version; an economy without a stored policy reads as the default at version 1.
// A stored body that is not JSON fails with "json"; a failed query with "storage".
Result<LoadedPolicy> load_policy(Conn& c, std::string_view economy_id);
// A stored policy body parsed, as parse_json would; the last text parsed on the calling thread is kept, so the
// same policy read again and again (every posting and every call that prices something) parses once.
Result<Json> parse_policy_body(std::string_view text);
// Merges the patch into the current document, stores it as the next version, makes it the
// economy's current one and emits "policy.updated". Returns the new version.
Result<int64_t> update_policy(Conn& c, std::string_view economy_id, const Json& patch, std::string_view note,
                              std::string_view subject);
// Objects merge member by member, recursively; any other patch (null and arrays included) replaces.
void merge_json(Json& target, const Json& patch);
// The number at the path of nested members, or the fallback when a step is missing or not a number.
double policy_number(const Json& document, std::initializer_list<std::string_view> path, double fallback);

}  // namespace quorvane
