#include "server/daemon.h"

namespace quorvane {

Result<void> serve_daemon(bool) { return fail("not_configured", "This build does not include the daemon yet."); }

}  // namespace quorvane
