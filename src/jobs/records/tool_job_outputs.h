#pragma once
// The declared outputs of a tool job as they lie on disk right after its run.

#include <utility>

#include "util/error.h"

namespace quorvane {

// The observed outputs (`ObservedOutput` records) and the refused ones (`OutputFailure` records) of the
// job's declared "output" files, in order; each refusal ends only its own entry.
std::pair<Json, Json> validate_declared_outputs(const Json& job, const Json& run_result);

}  // namespace quorvane
