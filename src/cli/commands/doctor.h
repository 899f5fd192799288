#pragma once
// `quorvane doctor`: diagnoses the installation and the model runtimes.

#include "util/error.h"

namespace quorvane {

Result<void> run_doctor();

}  // namespace quorvane
