#pragma once
// The sandbox a native CLI lays over the model's own commands in a workspace-mode turn, as one value
// built from the launch; the Codex permission table and Claude's sandbox settings render it.

#include <optional>
#include <string>
#include <vector>

#include "runtime/launch.h"

namespace quorvane {

struct NativeInnerPolicy {
  std::string data;      // hidden, but for what the grants open again
  std::string economy;   // readable
  std::string cwd;       // writable, or readable only for a system turn
  bool cwd_writable = true;
  // Entries inside the data folder hidden by name: private state, other economies, other jobs.
  std::vector<std::string> hidden;
  // Readable: the job's folder and its context files, in the order of the binding.
  std::vector<std::string> readable;
  // Writable: the roots, then the job's working folder, artifacts and declared outputs in the order of
  // the binding.
  std::vector<std::string> writable;
  // Inside the economy no turn writes the shared folder but through a writable root.
  std::string write_denied;
  // The job's repository and the turn's images (as given): each CLI reaches them its own way.
  std::optional<std::string> repository;
  std::vector<std::string> images;
  bool network = true;
};

// Resolves the launch's folders (links followed as far as the paths exist) and refuses a launch that would expose the
// data folder itself or a job's workspace; each CLI checks the economy folders with its own messages
// first.
Result<NativeInnerPolicy> native_inner_policy(const TurnLaunch& launch);

}  // namespace quorvane
