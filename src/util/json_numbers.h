#pragma once
// Numbers as JSON values: a value that is not finite has no JSON form and becomes null.

#include "util/json.h"

namespace quorvane {

Json finite_or_null(double value);

}  // namespace quorvane
