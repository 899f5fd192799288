#pragma once
// Delivering one file of a published artifact to shared/artifacts/<name> as a copy that keeps its authors.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

class Conn;

struct DeliveryCaller {
  std::string economy_id;
  std::string agent_id;
  std::string turn_id;
};

// Inside the caller's write transaction. Once the destination may change, `pending` holds the journal
// entry, which the caller settles with recover_pending_delivery after COMMIT or ROLLBACK.
// A request id delivered before answers {"duplicate_delivery": true, "receipt": ...}.
Result<Json> deliver_artifact(Conn& c, const DeliveryCaller& caller, const Json& params,
                              std::optional<std::string>& pending);

// Copies the opened source's bytes and permission bits to the new temporary path, then renames it onto
// the destination.
Result<void> copy_then_rename(int source_fd, const std::string& temporary, const std::string& destination);

}  // namespace quorvane
