#pragma once
// One run of an exact published tool version for one request id: checks without side effects, one
// receipt, the program, its output against the contract, and the stored result.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/system_scope.h"
#include "store/conn.h"
#include "tools/versions/receipts.h"

namespace quorvane {

class Store;

struct InvocationRequest {
  std::string economy_id;
  std::vector<std::string> visible_economies;
  std::string tool;
  std::string request_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> retry_of;
  Json args = Json::object();
  std::optional<uint64_t> timeout_s;
  SystemScope scope;
  bool system = false;
};

struct InvocationPin {
  std::optional<std::string> version_id;
  std::optional<std::pair<std::string, int64_t>> job;
  std::optional<std::string> admitted_snapshot_sha256;
  std::optional<Json> binding;
};

inline constexpr std::string_view kDuplicateDeliveryNote = "This request id was already executed; it is counted once.";

// The stored result, the duplicate answer or the not-executable answer; refusals before admission
// leave nothing behind.
Result<Json> run_tool_invocation(Store& store, InvocationRequest request, const Json& tool, const InvocationPin& pin);

// One write transaction: the receipt of an earlier delivery, or a newly opened receipt.
Result<ReceiptStart> admit_tool_invocation_txn(Conn& c, const InvocationRequest& request, const std::string& tool_id,
                                               const std::string& version_id, const std::string& args_text,
                                               const Json& tool, const InvocationPin& pin);
Result<void> fail_not_executable_txn(Store& store, const std::string& receipt_id);
// Finishes the receipt and stores the completed result in one write transaction.
Result<void> store_tool_result_txn(Store& store, const std::string& receipt_id, const std::string& status,
                                   const std::string& summary, Json& result, const InvocationPin& pin);
// The snapshot tree hash recorded when the version was published, if any.
Result<std::optional<std::string>> published_snapshot_hash(Conn& c, const std::string& tool_id,
                                                           const std::string& version_id);
Result<std::optional<std::string>> read_published_snapshot_hash(Store& store, const std::string& tool_id,
                                                                const std::string& version_id);

// Resolves the named version (`pin.version_id`) and runs it.
Result<Json> invoke_tool(Store& store, InvocationRequest request, InvocationPin pin);
// Resolves the version the calling turn's job allows, else the tool's current version, and runs it.
Result<Json> invoke_tool_with_capability_refs(Store& store, InvocationRequest request);

// Read-only resolution of a tool text (and optional version) to an exact record with
// `pinned_version_id`.
Result<Json> resolve_pinned_version(Conn& c, const std::vector<std::string>& visible_economies,
                                    const std::string& tool, const std::optional<std::string>& version_id,
                                    const std::optional<Json>& binding);
Result<std::vector<Json>> bound_capability_refs(Conn& c, const Json& binding, const std::string& tool);
Result<Json> find_tool_by_name(Conn& c, const std::vector<std::string>& visible_economies, const std::string& tool);

}  // namespace quorvane
