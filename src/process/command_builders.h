#pragma once
// The command of a tool version (`/bin/sh -c <text>` in its execution folder) and how much of the
// machine it may touch: full-machine mode runs it with the host's view and the user's environment but
// in a process namespace of its own and without the data folder's private entries; workspace mode
// confines it with a generated sandbox profile, a cleared environment and, unless allowed, no network.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/process_runner.h"
#include "process/sandbox_policy.h"
#include "process/system_scope.h"

namespace quorvane {

class Store;

// One invocation as the tool invocation hands it over.
struct InvocationLaunch {
  std::string run_folder;
  std::optional<Json> job_binding;
  std::string command_text;
  std::string execution_folder;
  Json access;  // the `access` setting: `machine` ("full" or not) and `network` (boolean, true when absent)
  std::string receipt_id;
  std::string economy_id;
  std::vector<std::string> writable_folders;
  std::string args_json;
  std::optional<int64_t> timeout_seconds;
  Store* store = nullptr;
  SystemScope scope;
  OwnerLiveness live;  // the receipt's check, run by the admission
  Json* status_slot = nullptr;
};

Result<ProgramOutput> launch_tool_program(InvocationLaunch& launch);
// Removes each output file the launch made that is still empty, at the same inode and modification
// time, then the folders made for it that are empty.
void remove_untouched_outputs(const std::vector<MadeOutput>& made);
Result<PreparedCommand> build_job_command(const std::string& command_text, const std::string& execution_folder,
                                          const Json& binding, bool full_machine, bool network);
Result<PreparedCommand> build_shared_code_command(const std::string& command_text,
                                                  const std::string& execution_folder,
                                                  const std::string& economy_folder,
                                                  const std::vector<std::string>& writable_folders,
                                                  bool full_machine, bool network,
                                                  const std::optional<std::string>& private_run_folder);
// Writes the profile text into a fresh private folder under the run folder.
Result<SandboxProfileFile> write_sandbox_profile(std::string_view profile_text);
// The script adapter's agent command, owned by the turn when a store is given and admitted while `live`
// answers.
Result<ProgramOutput> run_script_program(PreparedCommand command, std::string_view input, bool has_timeout,
                                         int64_t timeout_seconds, const std::string& economy_folder, Store* store,
                                         const std::string& turn_id, OwnerLiveness live,
                                         Json* status_slot = nullptr);

// A path relative to the data folder's `economies` folder inside an economy's shared/tools folder.
bool is_shared_tool_folder(std::string_view relative_path);
bool is_output_entry(const Json& entry);
std::optional<int64_t> daemon_record_port(const Json& record);

}  // namespace quorvane
