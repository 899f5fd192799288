#pragma once
// Receipts: the durable record of each use of a tool, one per request id, with daily use counts.
// Every operation runs inside the caller's write transaction.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "process/launch_admission.h"
#include "store/conn.h"

namespace quorvane {

struct NewReceipt {
  std::string request_id;
  std::string economy_id;
  std::string kind;  // invoke, native, quorvane, memory or read
  std::string tool;
  std::string args;  // stored as given when it is short JSON, else as a string or a preview
  std::optional<std::string> agent_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> contribution_id;
  std::optional<std::string> version_id;
  std::optional<std::string> retry_of;
  bool system = false;
};

struct ReceiptStart {
  std::string id;  // the new receipt; empty when one already existed
  Json existing;   // the stored row of the earlier receipt with this request id, else null
  bool opened() const { return existing.is_null(); }
};

// Opens a "running" receipt, or answers the existing one for the same request id unchanged.
Result<ReceiptStart> begin_receipt(Conn& c, const NewReceipt& receipt);
// Ends a running receipt with its counts, edge, event and follower rows; a receipt that already left
// "running" stays as it is.
Result<void> finish_receipt(Conn& c, const std::string& receipt_id, const std::string& status,
                            const std::string& summary);
// A use that is complete when recorded: the new receipt's id, or none when the request id had one.
Result<std::optional<std::string>> record_receipt(Conn& c, const NewReceipt& receipt, const std::string& status,
                                                  const std::string& summary);

// A tool run's owner check at launch: its receipt is still running.
OwnerLiveness receipt_launch_liveness(std::string receipt_id);

}  // namespace quorvane
