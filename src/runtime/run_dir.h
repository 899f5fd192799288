#pragma once
// The data folder's private `run` folder for per-run files.

#include <string>

namespace quorvane {

// <data>/run, created with its parents and set to mode 0700; failures of both are ignored.
std::string private_run_dir();

}  // namespace quorvane
