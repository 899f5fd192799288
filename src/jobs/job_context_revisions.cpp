#include "jobs/job_context_revisions.h"

namespace quorvane {

// Context revisions are not part of this build yet: an answer is recorded and wakes its agent, but the
// job's context stays as it was.
Result<void> add_question_answer_to_job(Conn&, std::string_view, std::string_view, std::string_view) { return {}; }

}  // namespace quorvane
