/*
 * Refuses self-update with a not_configured error and changes nothing.
 */
#include "update/update.h"

namespace quorvane {

Result<void> run_self_update(bool) {
  return fail("not_configured", "`quorvane update` is not available in this build yet; nothing was changed.");
}

}  // namespace quorvane
