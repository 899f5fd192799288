#pragma once
// Opening the web workspace in the user's browser: the stand-in for macOS's `open`, which is
// `xdg-open` from PATH handed a private forwarding page, so that the address's single-use code never
// appears in any process's arguments, where another process could spend it first.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// Writes a new 0600 page in the data folder's run folder that forwards to `address`, after removing
// pages older than a minute, and returns its path.
Result<std::string> write_open_page(std::string_view address);
// Removes the forwarding pages last changed at least `age` ago (all of them with zero).
void remove_open_pages(std::chrono::seconds age);
// Opens the workspace address (which carries a single-use code): with DISPLAY or WAYLAND_DISPLAY set the
// opener starts in its own session and is not waited for, otherwise it is waited for (a text browser holds
// the terminal); whether it could start and how it ended are the caller's to ignore.
Result<void> open_workspace(std::string_view address);

}  // namespace quorvane
