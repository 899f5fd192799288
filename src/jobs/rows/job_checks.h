#pragma once
// The checks that keep job-bound turns and system work on a live job generation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;

// The JSON columns of a job row, and of the rows of its events and evidence.
extern const std::array<std::string_view, 8> kJobJsonColumns;

// The job row with its JSON columns parsed; "not_found" when missing.
Result<Json> load_job(Conn& c, std::string_view job_id);
// The job row with its JSON columns parsed; "not_found" when missing, "job_cancelled" when the job is
// no longer live or is at another generation than the one expected.
Result<Json> load_live_job(Conn& c, std::string_view job_id, std::optional<int64_t> expected_generation);
// False for an unknown turn; true for a turn without a job; otherwise whether the turn's generation is
// the job's and the job is running or waiting.
Result<bool> check_turn_job_generation(Conn& c, const std::string& turn_id);
// The turn's job id, or none; "storage" when the turn row is missing.
Result<std::optional<std::string>> turn_job_admission(Conn& c, const std::string& turn_id);
// Marks a job-bound turn's launched context revision as acknowledged (and on the job, for its
// coordinator); nothing for other turns.
Result<void> ack_turn_job_context(Conn& c, const std::string& turn_id);

}  // namespace quorvane
