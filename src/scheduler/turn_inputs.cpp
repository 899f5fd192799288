#include "scheduler/turn_inputs.h"

#include <nlohmann/json.hpp>

namespace quorvane {

static std::string turn_task_text(const Json& turn) {
  auto prompt = turn.find("prompt");
  return prompt != turn.end() && prompt->is_string() ? prompt->get<std::string>() : std::string();
}

Result<std::string> build_worker_prompt(Conn&, const Json& turn, const Json&) { return turn_task_text(turn); }
Result<std::string> build_harness_prompt(Conn&, const Json& turn) { return turn_task_text(turn); }

// Reports are dropped until turn progress is recorded.
ProgressSink make_progress_sink(std::shared_ptr<Store>, TurnProgressScope) {
  return [](const std::string&, const std::string&, Json) {};
}

// No summary can be posted until turn progress is recorded.
Result<bool> summary_already_posted(Conn&, const std::string&, const std::string&) { return false; }

}  // namespace quorvane
