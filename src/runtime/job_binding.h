#pragma once
// The job identity, fence and files that a job-bound turn is launched with.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

struct TurnJobBinding {
  std::string job_id;
  std::string economy_id;
  std::string economy_root;
  std::string artifact_workspace;
  std::string cwd;
  std::vector<Json> files;  // context file objects: `role` ("output" marks a declared output), `path`, `canonical_path`
  std::optional<std::string> repository;
  int64_t generation = 0;
  int64_t context_revision = 0;
};

// The JSON form recorded with the turn's prompt record and handed to job runs; fails with "path
// contains invalid UTF-8 characters" when a path is not valid UTF-8.
Result<Json> serialize_turn_job_binding(const TurnJobBinding& binding);

}  // namespace quorvane
