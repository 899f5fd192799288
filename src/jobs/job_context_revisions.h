#pragma once
// Context revisions of a job: additions from the user and from answered questions.

#include <string_view>

#include "db/conn.h"

namespace quorvane {

// Inside the caller's write transaction: adds the user's answer to a job agent's question as a context
// revision of that job ("question-answer:<question id>"). An error fails the caller's transaction.
Result<void> add_question_answer_to_job(Conn& c, std::string_view job_id, std::string_view question_id,
                                        std::string_view answer);

}  // namespace quorvane
