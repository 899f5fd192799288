#pragma once
// The user's answers to questions: recorded once, and for an authority question turned into a one-time
// authority, a standing authority or a refusal of the waiting action, which is then driven on.

#include <string>

#include "util/error.h"

namespace quorvane {

class Store;

Result<Json> answer_question(Store& store, const std::string& question_id, const std::string& answer,
                             const Json& params);

}  // namespace quorvane
