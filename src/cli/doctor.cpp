#include "cli/doctor.h"

namespace quorvane {

Result<void> run_doctor() { return fail("not_configured", "This build does not include the doctor yet."); }

}  // namespace quorvane
