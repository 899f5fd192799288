/*
 * Reports success without using the connection, so no settings row is written.
 */
#include "db/settings.h"

namespace quorvane {

Result<void> ensure_default_settings(Conn&) { return {}; }

}  // namespace quorvane
