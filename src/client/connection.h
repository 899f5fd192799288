#pragma once
// How a client process reaches the daemon.

#include <optional>
#include <string>

#include "util/error.h"

namespace quorvane {

struct DaemonConnection {
  std::string token;
  std::string origin;
  std::optional<std::string> turn;
  std::optional<std::string> capability;
  int port = 0;
};

// Finds, starts or upgrades the daemon and returns how to call it.
Result<DaemonConnection> connect_daemon(const std::string& origin);

}  // namespace quorvane
