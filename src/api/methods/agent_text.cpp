#include "api/methods/agent_text.h"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/settings.h"

namespace quorvane {

size_t json_text_bytes(const Json& value) {
  size_t bytes = 0;
  std::vector<const Json*> pending = {&value};
  while (!pending.empty()) {
    const Json* v = pending.back();
    pending.pop_back();
    if (v->is_object()) {
      bytes += 2 + v->size();  // braces and separators
      for (auto it = v->begin(); it != v->end(); ++it) {
        bytes += it.key().size() + 2;
        pending.push_back(&it.value());
      }
    } else if (v->is_array()) {
      bytes += 2 + v->size();
      for (const Json& element : *v) pending.push_back(&element);
    } else if (v->is_string()) {
      bytes += v->get_ref<const std::string&>().size() + 2;
    } else {
      bytes += v->dump().size();
    }
  }
  return bytes;
}

Result<void> check_agent_text(Store& store, const RequestContext& ctx, const Json& params, std::string_view what) {
  if (!ctx.agent()) return {};
  const size_t bytes = json_text_bytes(params);
  const int64_t bound = read_limit_setting(store, kAgentTextBytes);
  if (bytes <= static_cast<size_t>(bound)) return {};
  return fail("limit_reached",
              fmt::format("{} carries {} bytes of text; an agent may write at most {} bytes at once {}", what, bytes,
                          bound, limit_setting_note(kAgentTextBytes)));
}

}  // namespace quorvane
