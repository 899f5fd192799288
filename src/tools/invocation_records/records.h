#pragma once
// The durable invocation record: its readers, the answer every caller gets about it, the receipt checks
// that tie a tool invocation's admission to it, and the set of invocations whose worker runs here.

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "process/system_scope.h"
#include "store/conn.h"

namespace quorvane {

class Store;

inline constexpr std::array<std::string_view, 5> kLegacyInvocationJsonColumns = {"payload", "scope",
                                                                                 "shared_economies", "binding",
                                                                                 "result"};

// The row with its JSON columns parsed; "not_found" when there is none.
Result<Json> load_legacy_invocation(Conn& c, const std::string& id);
// The row's stored scope; "json" when it does not fit.
Result<SystemScope> legacy_invocation_scope(const Json& row);
// What a caller learns about the invocation: its stored result, or its state and input.
Json legacy_invocation_response(const Json& row);
// The answer of the row with the given `id`, re-read on a pooled connection.
Result<Json> read_legacy_invocation_answer(Store& store, const Json& row);

// Inside the caller's write transaction: false when no durable invocation carries the request id; true
// when one matches exactly, is preparing and its scope holds; else the refusal.
Result<bool> verify_legacy_invocation_receipt(Conn& c, const std::string& request_id, const std::string& economy_id,
                                              const std::optional<std::string>& agent_id,
                                              const std::optional<std::string>& turn_id, const std::string& tool_id,
                                              const std::string& version_id, const std::string& args_text);
// Inside the caller's write transaction: a preparing invocation gets its receipt and runs.
Result<void> bind_legacy_invocation_receipt(Conn& c, const std::string& receipt_id, const std::string& request_id);

// Invocation ids whose worker thread runs in this process; never persisted.
class LegacyInFlightSet {
 public:
  static LegacyInFlightSet& instance();
  void insert(const std::string& id);
  void erase(const std::string& id);
  bool contains(const std::string& id);

 private:
  std::mutex mu_;
  std::set<std::string, std::less<>> ids_;
};

}  // namespace quorvane
