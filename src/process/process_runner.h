#pragma once
// The supervised runner of owned programs: input on standard input and in files, full output capture
// (up to 64 MiB a stream), an optional time limit, cancellation by the owning work, and an answer only
// once the program's process group has verifiably drained. A run ends when its leader exits: what it
// left running in its group (or, confined, in its process namespace) is killed with it. Tool programs
// and script turns run in a cgroup of their own, a child of their turn's (or job's) cgroup, which holds
// the `run_bounds` setting (processes and memory) for all of them together; a run whose fork the bound
// refuses, or whose process it kills, is stopped with "resource_limit".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "process/sandbox_policy.h"
#include "process/supervisor.h"
#include "process/launch_admission.h"

namespace quorvane {

// A declared output file the launch made empty (a bind needs one), with the folders it made for it.
struct MadeOutput {
  std::string path;
  std::vector<std::string> folders;  // top down
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

// A command ready to run. With a sandbox, the command runs inside it, the folder of its input files bound
// read-only, and its status records what confined it (confinement_record) as "sandbox_profile".
struct PreparedCommand {
  Command command;
  std::string input_folder;  // from new_input_folder_path, bound read-only into the sandbox; empty: any
  std::optional<SandboxPolicy> sandbox;
  std::vector<MadeOutput> made_outputs;
};

struct ProgramOutput {
  std::string stdout_text;  // captured bytes, invalid UTF-8 replaced
  int status_code = 0;      // exit code, or -1 when a signal ended the leader
  std::string stderr_text;
};

inline constexpr size_t kCapturedStreamLimit = size_t{64} << 20;

Result<ProgramOutput> run_tool_program(PreparedCommand prepared, std::string_view input,
                                       std::optional<std::chrono::nanoseconds> time_limit,
                                       const std::string& economy_dir, const LaunchOwner& owner,
                                       Json* status_slot = nullptr);
Result<ProgramOutput> run_system_command(Command command, std::string_view input,
                                         std::optional<std::chrono::nanoseconds> time_limit,
                                         const std::string& economy_dir, const LaunchOwner& owner,
                                         Json* status_slot = nullptr);

// Whether tool programs and script turns run bounded in cgroups of their own: always, except where a
// benchmark measures the launch without.
void set_run_cgroups_enabled(bool enabled);

}  // namespace quorvane
