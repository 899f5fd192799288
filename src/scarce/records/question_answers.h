#pragma once
// Recording the user's answer to a question exactly once.

#include <string>

#include "store/conn.h"

namespace quorvane {

class Store;

// One write transaction: true when this call recorded the answer, false when the question was no longer
// open; "not_found" for an unknown question. The answer reaches the asking agent's job, and the agent
// that asked a free-text question is woken with it, in the same transaction.
Result<bool> record_question_answer(Store& store, const std::string& question_id, const std::string& answer,
                                    const std::string& economy_id);

}  // namespace quorvane
