#pragma once
// Context revisions of a job: additions from the user and from answered questions.

#include <string>
#include <string_view>

#include "jobs/records/job_views.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// Inside the caller's write transaction: one addition ({job_id, request_id, text, instructions, files})
// becomes the job's next context revision, idempotent by request id; wakes the coordinator.
Result<void> apply_job_context(Conn& c, const Json& addition);
// `jobs.context`: apply_job_context in its own write transaction, then the job's view.
Result<Json> add_job_context(Store& store, const Json& params, SystemWorkCount count_system_work);
// Inside the caller's write transaction: adds the user's answer to a job agent's question as a context
// revision of that job ("question-answer:<question id>"). An error fails the caller's transaction.
Result<void> add_question_answer_to_job(Conn& c, std::string_view job_id, std::string_view question_id,
                                        std::string_view answer);
// The path by which context file entries are matched under the working folder: absolute, with links
// resolved when it exists.
std::string context_file_identity(std::string_view cwd, const Json& entry);

}  // namespace quorvane
