#pragma once
// The daemon role: `quorvane serve`.

#include "util/error.h"

namespace quorvane {

Result<void> serve_daemon(bool exit_on_stdin_close);

}  // namespace quorvane
