#pragma once
// Reader of the agent listener's discovery record, `daemon.json` in the data folder.

#include <optional>

#include "util/error.h"

namespace quorvane {

// The parsed content of daemon.json (any JSON value), or none when it is missing, unreadable or not JSON.
// The data folder is resolved afresh on each call.
std::optional<Json> read_daemon_record();

}  // namespace quorvane
