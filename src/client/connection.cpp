/*
 * Answers each connection request with the daemon_unreachable error, whatever origin is given.
 */
#include "client/connection.h"

namespace quorvane {

Result<DaemonConnection> connect_daemon(const std::string&) {
  return fail("daemon_unreachable", "No Quorvane daemon can be reached: this build does not include the daemon yet.");
}

}  // namespace quorvane
