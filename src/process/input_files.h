#pragma once
// The private files that carry a program's input (and a job's context-files list) beside its standard
// input, and the legacy environment variables that the spawn may drop when the arguments are too long.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace quorvane {

// One run's input folder; removed on destruction while its removal is still pending.
struct ToolInputFiles {
  std::string folder;
  std::string args_file;
  std::vector<std::pair<std::string, size_t>> legacy_candidates;  // (variable, byte size)
  std::optional<Json> context_files;                              // the context-files descriptor
  bool removal_pending = false;
  // The run folder and the input folder, opened without following links: every file is made and
  // removed through them, never through a path.
  UniqueFd run_fd;
  UniqueFd folder_fd;

  ToolInputFiles() = default;
  ToolInputFiles(ToolInputFiles&& o) noexcept;
  ToolInputFiles& operator=(ToolInputFiles&& o) noexcept;
  ToolInputFiles(const ToolInputFiles&) = delete;
  ToolInputFiles& operator=(const ToolInputFiles&) = delete;
  ~ToolInputFiles();
};

// A path for a run's input folder: a new name in the private run folder, not yet created.
Result<std::string> new_input_folder_path();
// Writes args.json (and context-files.json) in a fresh 0700 folder of the private run folder (the given
// one, from new_input_folder_path, or a new one), and points QUORVANE_ARGS_FILE (and
// QUORVANE_CONTEXT_FILES_FILE) at them.
Result<ToolInputFiles> write_input_files(Command& command, std::string_view input, const std::string& folder = {});
bool env_args_match_input(const Command& command, std::string_view input);
std::optional<std::string> find_context_files_env(const Command& command);
// Removes both files and the folder; answers {"status","file_error","context_file_error","directory_error"}.
Json cleanup_input_files(ToolInputFiles& files);

// A new folder (never an existing one) of mode 0700 inside base, named by a new id with the prefix.
Result<std::string> create_fresh_private_folder(const std::string& base, std::string_view prefix);
// Creates the file exclusively (never an existing one) with mode 0600 and writes every byte.
Result<void> write_private_file(const std::string& path, std::string_view bytes);
// unlink or rmdir; a missing path is no error. Answers null or the error text "{} (os error {})".
Json remove_path_quietly(const std::string& path, bool directory);

}  // namespace quorvane
