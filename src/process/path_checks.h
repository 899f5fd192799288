#pragma once
// Checks of folders and job outputs that a program may touch, against where the system keeps its state.

#include <string>
#include <vector>

#include "util/error.h"

namespace quorvane {

struct OutputPathCheck {
  std::string output_path;
  std::string anchor_folder;
  std::vector<std::string> folders_to_create;  // top down, without the output itself
};

// The resolved folder when the path is (or lies in) an economy folder reached without redirection.
Result<std::string> check_economy_folder(const std::string& path);
// A job output that exists as a regular file, or a future file below an existing folder.
Result<OutputPathCheck> check_job_output_path(const std::string& path);
// check_job_output_path of the entry's `path`, which must still match its recorded `canonical_path`.
Result<OutputPathCheck> check_declared_output(const Json& entry);

}  // namespace quorvane
