#pragma once
// The records a job's cancellation changes inside the caller's write transaction: the job's move to
// cancelling at a new generation, and the cascade onto its agents' scarce actions, reports and questions.

#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// The job becomes cancelling at generation + 1 with the reason as its error; its agents stop wanting turns.
Result<void> mark_job_cancelling(Conn& c, std::string_view job_id, std::string_view reason);
// Cancels what the job's agents left waiting. Answers the owner keys of executor process groups that
// the caller stops once its transaction has committed.
Result<std::vector<std::string>> cascade_job_cancel(Conn& c, std::string_view job_id);

}  // namespace quorvane
