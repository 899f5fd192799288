#pragma once
// `quorvane doctor`: diagnoses the installation and the model runtimes.

#include <string>

#include "util/error.h"

namespace quorvane {

Result<void> run_doctor();
// How an ordinary account gets run bounds, on a machine with the unified (v2) cgroup hierarchy or the v1 one.
std::string run_bounds_advice(bool unified);

}  // namespace quorvane
