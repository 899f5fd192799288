#pragma once
// Self-update of the executable from the release manifest.

#include "util/error.h"

namespace quorvane {

Result<void> run_self_update(bool check_only);

}  // namespace quorvane
