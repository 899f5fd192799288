#include "update/update.h"

namespace quorvane {

Result<void> run_self_update(bool) { return fail("update", "This build does not include self-update yet; nothing was changed."); }

}  // namespace quorvane
