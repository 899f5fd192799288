#pragma once
// RPC calls and uploads over the daemon's HTTP endpoints.

#include <chrono>
#include <string>
#include <string_view>

#include "cli/client/connection.h"
#include "util/error.h"

namespace quorvane {

// POSTs {"method","params"} to /rpc with the connection's credentials and returns the reply's
// `result` (null when absent). An `error` member fails with its code when the client knows the
// code, else "error". read_timeout zero waits as long as the daemon takes.
Result<Json> daemon_call(const DaemonConnection& connection, std::string_view method, const Json& params,
                         std::chrono::microseconds read_timeout = {});

// Sends a local file to /upload as the owner and returns the attachment record.
Result<Json> upload_attachment(const DaemonConnection& connection, const std::string& path);

// The upload name of a path: its last normal component, or "file" when there is none.
std::string upload_name(std::string_view path);
// Every byte other than an ASCII letter, digit, "-", "." or "_" as "%XX".
std::string percent_encode_name(std::string_view name);

}  // namespace quorvane
