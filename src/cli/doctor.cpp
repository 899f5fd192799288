/*
 * Answers the doctor command with a fixed `not_configured` error.
 */
#include "cli/doctor.h"

namespace quorvane {

Result<void> run_doctor() { return fail("not_configured", "`quorvane doctor` is not available in this build yet."); }

}  // namespace quorvane
