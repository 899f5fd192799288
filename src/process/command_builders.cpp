/*
 * Turns a tool's or job's command text into a prepared `/bin/sh -c` launch with a sandbox policy
 * and runs it. A launch first gets its private run folder, then goes to the job builder when it
 * carries a job binding and to the shared-code builder otherwise. Full-machine requests leave
 * either builder early with a private-state policy, while workspace requests collect grants,
 * generate a profile and receive a cleared environment. Output files made only as mount targets
 * travel with the prepared command, so they can be taken back after the run, before the run folder
 * itself is removed.
 */
#include "process/command_builders.h"

#include "economy/records/economy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/paths.h"
#include "process/input_files.h"
#include "process/native_paths.h"
#include "process/path_checks.h"
#include "util/daemon_record.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// A limit in whole seconds as the runner's nanoseconds; one beyond what nanoseconds can hold is no limit
// rather than an overflowed, possibly negative one.
std::optional<std::chrono::nanoseconds> time_limit_of(int64_t seconds) {
  // Whole seconds that fit into the signed 64-bit nanosecond count, which comes to 9223372036.
  // That value still converts exactly, while 9223372037 yields nullopt and so runs without a
  // limit.
  constexpr int64_t kLongest = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (seconds > kLongest) return std::nullopt;
  return std::chrono::seconds(seconds);
}

AppError full_machine_offline_error() {
  return invalid_error(
      "Full-machine mode uses normal account network access. Select workspace mode to disable tool networking.");
}

std::string economy_dir_of(const std::string& economy_id) { return economy_dir(economy_id); }

Result<std::string> running_executable() { return canonical_path(current_binary_path()); }

// Full-machine mode: the host as the user sees it, with the network, but in a process namespace of its
// own, without the data folder's private entries or the other economies. An execution folder in another
// economy (a connected economy's published version) is seen read-only.
Result<SandboxPolicy> full_machine_sandbox(bool network, const std::string& economy_folder,
                                           const std::string& execution_folder) {
  // Full-machine mode cannot be combined with disabled networking, so the request is refused here
  // rather than run with a network the caller asked to have off.
  if (!network) return fail(full_machine_offline_error());
  if (::access(kBwrapProgram, X_OK) != 0)
    return fail("runtime_isolation_unavailable",
                std::string("Full-machine programs run only inside the sandbox that hides Quorvane's private state, "
                            "and ") +
                    kBwrapProgram + " is not available");
  std::vector<std::string> readable;
  auto economy = canonical_path(economy_folder);
  auto exec = canonical_path(execution_folder);
  // The execution folder needs its own read entry only when it lies outside the economy. If either
  // path cannot be resolved the entry is simply left out; no error is raised at this point.
  if (economy && exec && !path_within(*exec, *economy)) readable.push_back(*exec);
  auto policy = private_state_sandbox_policy(economy_folder, {}, readable);
  // An error from the policy call passes through unchanged, so the policy may be touched only
  // after this test.
  if (policy) policy->namespaces.nested_user = false;
  return policy;
}

// The whole text travels as one argument after `-c`, so the shell does all the parsing and nothing
// is quoted or split here. Clearing the environment is left to confined_shell.
Command plain_shell(const std::string& command_text, const std::string& cwd) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", command_text};
  c.cwd = cwd;
  return c;
}

// A workspace-mode shell: cleared environment with the fixed PATH and LANG.
Command confined_shell(const std::string& command_text, const std::string& cwd) {
  Command c = plain_shell(command_text, cwd);
  c.clear_env = true;
  command_set_env(c, "PATH", std::string(kConfinedShellPath));
  command_set_env(c, "LANG", "en_US.UTF-8");
  return c;
}

// Git in the sandbox trusts the repositories at its bound places, whose owner it may see as another id.
void trust_git_places(Command& c, const std::vector<std::string>& places) {
  // Git reads these settings as numbered pairs starting at 0, and the count must match the pairs
  // that follow. Equal paths are dropped first, so a working folder that is also the workspace
  // gives GIT_CONFIG_COUNT=1 with only KEY_0 and VALUE_0.
  std::vector<std::string> distinct;
  for (const auto& place : places)
    if (std::none_of(distinct.begin(), distinct.end(), [&](const std::string& d) { return path_equal(d, place); }))
      distinct.push_back(place);
  command_set_env(c, "GIT_CONFIG_COUNT", std::to_string(distinct.size()));
  for (size_t i = 0; i < distinct.size(); ++i) {
    command_set_env(c, fmt::format("GIT_CONFIG_KEY_{}", i), "safe.directory");
    command_set_env(c, fmt::format("GIT_CONFIG_VALUE_{}", i), distinct[i]);
  }
}

// Drops as many leading components as `base` has, without checking that they match, so callers
// must establish path_within first. For example, `/d/economies/e1/shared/tools/t` against
// `/d/economies` gives `e1/shared/tools/t`, and two equal paths give an empty string.
std::string relative_to(const std::string& path, const std::string& base) {
  auto p = path_components(path);
  auto b = path_components(base);
  std::string rest;
  for (size_t i = b.size(); i < p.size(); ++i) rest = rest.empty() ? p[i] : rest + "/" + p[i];
  return rest;
}

// A declared output that does not exist yet and lies in no writable mount: its folders and an empty file
// are made now, because a bind mount needs something to bind. Answers what this call made.
Result<MadeOutput> materialize_output(const OutputPathCheck& out) {
  MadeOutput made;
  made.path = out.output_path;
  for (const auto& folder : out.folders_to_create) {
    // mkdir makes one level at a time, so the list has to run from the outermost folder inwards. A
    // folder that already exists is accepted but not recorded, which keeps the later cleanup away
    // from folders this launch did not make.
    if (::mkdir(folder.c_str(), 0700) == 0) made.folders.push_back(folder);
    else if (errno != EEXIST) return fail(error_from_io(errno, folder));
  }
  // O_EXCL is what tells a file made here from one that appeared in the meantime. O_NOFOLLOW
  // refuses a link as the last path component.
  int fd = ::open(out.output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool created = fd >= 0;
  // Something already at the place is only opened for writing, to learn that it can be. `created`
  // stays false, so it is not later taken for ours.
  if (!created && errno == EEXIST) fd = ::open(out.output_path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(error_from_io(errno, out.output_path));
  struct stat st{};
  // The identity is read through the open descriptor, so it belongs to the file just opened even
  // if the name is pointed elsewhere afterwards.
  bool seen = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (created && seen) {
    made.device = st.st_dev;
    made.inode = st.st_ino;
    made.modified = st.st_mtim;
  } else {
    // An empty path tells remove_untouched_outputs to leave the file alone. The folders made above
    // stay listed and are still removed if empty.
    made.path.clear();
  }
  return made;
}

}  // namespace

// Undoes materialize_output after a run or a failed build. Failures are ignored, since whatever
// cannot be removed is left where it is.
void remove_untouched_outputs(const std::vector<MadeOutput>& made) {
  for (const MadeOutput& m : made) {
    struct stat st{};
    // Device, inode, size and modification time must all still match what was recorded. A file
    // replaced under the same name has another inode, and an empty file whose time has moved
    // counts as the program's own result, so both stay. lstat looks at a link itself, which then
    // fails the regular-file test.
    if (!m.path.empty() && ::lstat(m.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == m.device &&
        st.st_ino == m.inode && st.st_size == 0 && st.st_mtim.tv_sec == m.modified.tv_sec &&
        st.st_mtim.tv_nsec == m.modified.tv_nsec)
      ::unlink(m.path.c_str());
    // Goes backwards so that inner folders leave first: with `a` and `a/b` recorded, `a/b` is
    // removed and then `a`. rmdir refuses a folder that holds anything, which protects results
    // written beside the declared output.
    for (auto folder = m.folders.rbegin(); folder != m.folders.rend(); ++folder) ::rmdir(folder->c_str());
  }
}

// At least four components are required, so `e1/shared/tools/t1` and anything below it match while
// the bare `e1/shared/tools` does not. An absolute path is refused because its first component is
// `/`.
bool is_shared_tool_folder(std::string_view relative_path) {
  auto parts = path_components(relative_path);
  return parts.size() >= 4 && parts[0] != "/" && parts[1] == "shared" && parts[2] == "tools";
}

// A plain string entry is not an object and therefore counts as an input. The type is tested
// before the value is read, because get would throw on a role that is not a string.
bool is_output_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  auto it = entry.find("role");
  return it != entry.end() && it->is_string() && it->get<std::string>() == "output";
}

// Gives nullopt for anything but a non-negative JSON integer: a missing port, `"80"`, 80.5 and -1
// all mean that no port is known.
std::optional<int64_t> daemon_record_port(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("port");
  if (it == record.end() || !it->is_number_integer()) return std::nullopt;
  int64_t port = it->get<int64_t>();
  if (port < 0) return std::nullopt;
  return port;
}

// The hash and the length are taken from the text in memory, not read back from disk, so they
// describe what was meant to be written. Each call uses a fresh folder, so concurrent launches do
// not share a profile file.
Result<SandboxProfileFile> write_sandbox_profile(std::string_view profile_text) {
  auto base = canonical_path(private_run_dir());
  if (!base) return fail(base.error());
  auto folder = create_fresh_private_folder(*base, "sandbox-profile");
  if (!folder) return fail(folder.error());
  SandboxProfileFile file;
  file.folder = *folder;
  file.removal_pending = true;
  file.path = path_join(file.folder, "profile.sb");
  file.sha256 = sha256_hex(profile_text);
  file.bytes = profile_text.size();
  if (auto written = write_private_file(file.path, profile_text); !written) return fail(written.error());
  return file;
}

// Checks the binding and its outputs first, in both modes, then builds the policy and profile, and
// only near the end creates missing output files. Keeping that order means a refused entry leaves
// no stray output behind.
Result<PreparedCommand> build_job_command(const std::string& command_text, const std::string& execution_folder,
                                          const Json& binding, bool full_machine, bool network) {
  // A missing member, one of another type and an empty string are all treated alike, as absent.
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!binding.is_object()) return std::nullopt;
    auto it = binding.find(name);
    if (it == binding.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto cwd_text = text_member("cwd");
  // A binding that is not an object also ends here, so the code below may search it directly.
  if (!cwd_text) return fail(invalid_error("Job cwd is missing"));
  auto cwd = canonical_path(*cwd_text);
  if (!cwd) return fail(cwd.error());
  auto workspace_text = text_member("artifact_workspace");
  if (!workspace_text) return fail(invalid_error("Job artifact workspace is missing"));
  auto workspace = canonical_path(*workspace_text);
  if (!workspace) return fail(workspace.error());
  auto economy_id = text_member("economy_id");
  if (!economy_id) return fail(invalid_error("Job economy binding is missing"));
  auto economy = check_economy_folder(economy_dir_of(*economy_id));
  if (!economy) return fail(economy.error());
  auto exec = canonical_path(execution_folder);
  if (!exec) return fail(exec.error());

  Json files = Json::array();
  if (auto it = binding.find("files"); it != binding.end() && it->is_array()) files = *it;
  // Bad output declarations are refused before the mode is considered, so full-machine jobs are
  // held to them too, although they get no per-file grants.
  for (const auto& entry : files)
    if (is_output_entry(entry))
      if (auto checked = check_declared_output(entry); !checked) return fail(checked.error());

  // Shared by both modes, so a tool finds the same variables either way. The file list is passed
  // on exactly as the binding holds it, as JSON text, or as `null` when absent.
  auto finish_env = [&](Command& c) {
    command_set_env(c, "QUORVANE_PROJECT_CWD", *cwd);
    command_set_env(c, "QUORVANE_ARTIFACT_WORKSPACE", *workspace);
    auto f = binding.find("files");
    command_set_env(c, "QUORVANE_CONTEXT_FILES", f == binding.end() ? std::string("null") : to_json_text(*f));
    if (auto repo = text_member("repository")) command_set_env(c, "QUORVANE_REPOSITORY", *repo);
  };

  if (full_machine) {
    auto policy = full_machine_sandbox(network, *economy, *exec);
    if (!policy) return fail(policy.error());
    // Full-machine runs carry no profile file, no input folder and no made outputs, so there is
    // nothing for the output cleanup to do.
    PreparedCommand prepared{plain_shell(command_text, *exec), std::nullopt, "", std::move(*policy), {}};
    finish_env(prepared.command);
    return prepared;
  }

  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  const std::string& q_economy = *economy;
  // path_within has to come first, because relative_to does not verify the prefix it strips.
  bool exec_is_tool_folder =
      path_within(*exec, path_join(*data, "economies")) && is_shared_tool_folder(relative_to(*exec, path_join(*data, "economies")));
  std::string writable_cwd = *cwd;
  // A job whose working folder is the tool's own folder must not gain write access to the tool's
  // code, so the workspace takes over the writable grant. QUORVANE_PROJECT_CWD still names the
  // real working folder.
  if (path_equal(*cwd, *exec) && path_within(*exec, path_join(q_economy, "shared/tools"))) writable_cwd = *workspace;
  std::vector<OutputPathCheck> pending_outputs;

  SandboxPolicy policy;
  policy.launch = SandboxLaunch::job;
  policy.system_reads = true;
  policy.namespaces.nested_user = false;
  // In each grant the second value allows writing and the third marks a folder. Only the working
  // folder, or its substitute, and the workspace are writable.
  policy.grants = {{*exe, false, false, {}}, {q_economy, false, true, {}}, {*exec, false, true, {}},
                   {writable_cwd, true, true, {}}, {*workspace, true, true, {}}};
  // These places may lie inside the data folder, which is masked as a whole below, so they are
  // listed to remain readable there.
  std::vector<SandboxGrant> read_exceptions = {{q_economy, false, true, {}}, {*workspace, false, true, {}}};
  if (exec_is_tool_folder) read_exceptions.push_back({*exec, false, true, {}});

  std::string jobs_folder = path_join(*data, "jobs");
  for (const auto& entry : files) {
    std::optional<std::string> path;
    if (entry.is_string()) path = entry.get<std::string>();
    else if (entry.is_object())
      if (auto it = entry.find("path"); it != entry.end() && it->is_string()) path = it->get<std::string>();
    // An entry without a usable path is skipped rather than refused.
    if (!path) continue;
    if (is_output_entry(entry)) {
      auto out = check_declared_output(entry);
      if (!out) return fail(out.error());
      // Both the path as declared and the path it resolves to are tested, so neither spelling can
      // lead into the private service files.
      if (is_private_state_path(*path, *data) || is_private_state_path(out->output_path, *data))
        return fail("forbidden", "Quorvane private service files are not job outputs");
      policy.file_grants.push_back({out->output_path, true, false, out->folders_to_create});
      policy.protected_anchors.push_back(out->anchor_folder);
      // Only noted for now; the file is made once every entry has been accepted and the profile
      // written.
      pending_outputs.push_back(*out);
      continue;
    }
    auto canonical = canonical_path(*path);
    if (!canonical) return fail(canonical.error());
    // An input keeps the place its first observation found; a link put there since is not followed.
    if (auto kept = member_text(entry, "canonical_path"); kept && !path_equal(*kept, *canonical))
      return fail("context_identity", "A declared input no longer matches its retained canonical path");
    // Inputs are granted for reading only, as a folder or a single file depending on what is there
    // now.
    bool folder = is_folder(*canonical);
    policy.file_grants.push_back({*canonical, false, folder, {}});
    // An artifact of a job lies under the masked data folder, so its grant alone would not be
    // enough. The exception covers just that one regular file, not the folder around it.
    if (!folder && is_regular_file(*canonical) && path_within(*canonical, jobs_folder) &&
        is_artifacts_subpath(relative_to(*canonical, jobs_folder)))
      read_exceptions.push_back({*canonical, false, false, {}});
  }
  policy.masked.push_back(*data);
  policy.hidden_readable = std::move(read_exceptions);
  policy.hidden_writable = {q_economy, *workspace};
  policy.write_protected = {*data, q_economy, *exec, *cwd, *workspace};
  policy.network = network ? SandboxNetwork::full : SandboxNetwork::none;

  auto profile = sandbox_profile_text(policy);
  if (!profile) return fail(profile.error());
  auto profile_file = write_sandbox_profile(*profile);
  if (!profile_file) return fail(profile_file.error());

  auto input_folder = new_input_folder_path();
  if (!input_folder) return fail(input_folder.error());
  // A bind mount needs something to bind: a declared output outside the writable folders is made now.
  std::vector<MadeOutput> made_outputs;
  for (const auto& out : pending_outputs) {
    // Tested against the folder actually granted for writing. If the workspace replaced the
    // working folder above, an output in that working folder is outside it and still needs its own
    // file to bind.
    bool in_writable = path_within(out.output_path, writable_cwd) || path_within(out.output_path, *workspace);
    if (in_writable) continue;
    // An existing regular file can be bound as it is, and nothing is recorded for it, so the
    // cleanup cannot touch it.
    if (!out.folders_to_create.empty() || !is_regular_file(out.output_path)) {
      auto made = materialize_output(out);
      if (!made) {
        // A failure here ends the launch before any run, so the files made for earlier outputs are
        // taken back at once.
        remove_untouched_outputs(made_outputs);
        return fail(made.error());
      }
      made_outputs.push_back(std::move(*made));
    }
  }
  // Our executable and the input folder may lie in the private run folder: they are bound after the filter.
  policy.mounts.push_back({*exe, false});
  policy.mounts.push_back({*input_folder, false});

  Command inner = confined_shell(command_text, *exec);
  // The cleared environment has neither variable, and both must name a place the sandbox lets the
  // job write to.
  command_set_env(inner, "HOME", *workspace);
  command_set_env(inner, "TMPDIR", *workspace);
  trust_git_places(inner, {writable_cwd, *workspace});
  finish_env(inner);
  return PreparedCommand{std::move(inner), std::move(*profile_file), std::move(*input_folder), std::move(policy),
                         std::move(made_outputs)};
}

// Shared code may write only to folders within the consuming economy, plus the launch's private
// run folder. Every workspace-mode folder is checked before the policy is put together.
Result<PreparedCommand> build_shared_code_command(const std::string& command_text,
                                                  const std::string& execution_folder,
                                                  const std::string& economy_folder,
                                                  const std::vector<std::string>& writable_folders,
                                                  bool full_machine, bool network,
                                                  const std::optional<std::string>& private_run_folder) {
  // Full-machine mode uses neither the writable folders nor the private run folder, so neither is
  // validated on this path.
  if (full_machine) {
    auto policy = full_machine_sandbox(network, economy_folder, execution_folder);
    if (!policy) return fail(policy.error());
    return PreparedCommand{plain_shell(command_text, execution_folder), std::nullopt, "", std::move(*policy), {}};
  }
  auto economy = check_economy_folder(economy_folder);
  if (!economy) return fail(economy.error());
  auto exec = check_economy_folder(execution_folder);
  if (!exec) return fail(exec.error());
  auto exe = running_executable();
  if (!exe) return fail(exe.error());
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  std::optional<std::string> run_folder;
  if (private_run_folder) {
    auto canonical = canonical_path(*private_run_folder);
    if (!canonical) return fail(canonical.error());
    run_folder = *canonical;
  }
  std::vector<std::string> accepted;
  for (const auto& folder : writable_folders) {
    auto resolved = resolve_native_path(folder, 0);
    if (!resolved) return fail(resolved.error());
    // The run folder is the one accepted place that need not lie in the economy. It is recognised
    // by its resolved path, so another spelling of it also matches.
    if (run_folder && path_equal(*resolved, *run_folder)) {
      accepted.push_back(*resolved);
      continue;
    }
    auto checked = check_economy_folder(folder);
    if (!checked) return fail(checked.error());
    // Must precede create_directories; otherwise a folder outside the economy would be created
    // before being refused.
    if (!path_within(*checked, *economy)) return fail(invalid_error("Shared writable folder is outside the consumer economy"));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(error_from_io(ec.value(), folder));
    auto made = canonical_path(folder);
    if (!made) return fail(made.error());
    // The folder is resolved again now that it exists. If a link was put in its path between the
    // check and the creation, the two results differ and the launch stops instead of granting the
    // new place.
    if (!path_equal(*made, *checked)) return fail(invalid_error("Shared writable folder changed during launch"));
    accepted.push_back(*checked);
  }

  SandboxPolicy policy;
  policy.launch = SandboxLaunch::shared_code;
  policy.system_reads = true;
  policy.namespaces.nested_user = false;
  policy.grants = {{*economy, false, true, {}}, {*exec, false, true, {}}, {*exe, false, false, {}}};
  for (const auto& w : accepted) policy.grants.push_back({w, true, true, {}});
  policy.masked.push_back(*data);
  policy.write_protected = {*data, *economy, *exec};
  policy.write_protected.insert(policy.write_protected.end(), accepted.begin(), accepted.end());
  // Without general network access shared code may still reach the daemon, provided its record
  // holds a usable port; with no such record it gets no network at all. Jobs differ: they get none
  // whenever networking is off.
  if (network) {
    policy.network = SandboxNetwork::full;
  } else if (auto record = read_daemon_record(); record && daemon_record_port(*record)) {
    policy.network = SandboxNetwork::daemon_port;
    policy.port = *daemon_record_port(*record);
  } else {
    policy.network = SandboxNetwork::none;
  }
  auto profile = sandbox_profile_text(policy);
  if (!profile) return fail(profile.error());
  auto profile_file = write_sandbox_profile(*profile);
  if (!profile_file) return fail(profile_file.error());
  auto input_folder = new_input_folder_path();
  if (!input_folder) return fail(input_folder.error());
  policy.mounts.push_back({*input_folder, false});

  Command inner = confined_shell(command_text, execution_folder);
  trust_git_places(inner, accepted);
  // The first writable folder becomes home and temporary folder, so the order of the caller's list
  // matters. With an empty list neither variable is set.
  if (!writable_folders.empty()) {
    command_set_env(inner, "HOME", writable_folders.front());
    command_set_env(inner, "TMPDIR", writable_folders.front());
  }
  return PreparedCommand{std::move(inner), std::move(*profile_file), std::move(*input_folder), std::move(policy), {}};
}

namespace {

Result<ProgramOutput> launch_in_run_folder(InvocationLaunch& launch) {
  // Absent or mistyped settings fall back to workspace mode with the network on. Only the exact
  // string `full` selects full-machine mode.
  bool full_machine = false, network = true;
  if (launch.access.is_object()) {
    auto machine = launch.access.find("machine");
    full_machine = machine != launch.access.end() && machine->is_string() && machine->get<std::string>() == "full";
    auto net = launch.access.find("network");
    if (net != launch.access.end() && net->is_boolean()) network = net->get<bool>();
  }
  std::string economy_folder = economy_dir_of(launch.economy_id);
  auto prepared = launch.job_binding
                      ? build_job_command(launch.command_text, launch.execution_folder, *launch.job_binding,
                                          full_machine, network)
                      : build_shared_code_command(launch.command_text, launch.execution_folder, economy_folder,
                                                  launch.writable_folders, full_machine, network, launch.run_folder);
  if (!prepared) return fail(prepared.error());
  // The arguments reach the program twice: in this variable and as the input given to
  // run_tool_program.
  command_set_env(prepared->command, "QUORVANE_ARGS", launch.args_json);
  std::optional<std::chrono::nanoseconds> limit;
  if (launch.timeout_seconds) limit = time_limit_of(*launch.timeout_seconds);
  // Copied because the prepared command is moved into the run below, while the cleanup afterwards
  // still needs the list.
  std::vector<MadeOutput> made = prepared->made_outputs;
  auto ran = run_tool_program(std::move(*prepared), launch.args_json, limit, economy_folder,
                              LaunchOwner::receipt(*launch.store, launch.receipt_id, launch.scope, launch.live),
                              launch.status_slot);
  // The run's processes are gone: an output the program never wrote is not left behind as an empty file.
  remove_untouched_outputs(made);
  // The cleanup has already happened whether the run succeeded or failed, and its outcome does not
  // alter the result.
  return ran;
}

}  // namespace

Result<ProgramOutput> launch_tool_program(InvocationLaunch& launch) {
  // The folder must exist before the launch, since build_shared_code_command resolves its path. If
  // it cannot be created, nothing is run and nothing is removed.
  if (auto made = create_private_dir(launch.run_folder); !made) return fail(made.error());
  auto ran = launch_in_run_folder(launch);
  // Nothing of the run is left that could still use its private folder: it goes with all it holds, links
  // removed, never followed.
  std::error_code ignored;
  // Reached on failed builds as well as finished runs. The error code overload keeps a failed
  // removal from throwing, so the run's own result is still returned.
  std::filesystem::remove_all(launch.run_folder, ignored);
  return ran;
}

Result<ProgramOutput> run_script_program(PreparedCommand command, std::string_view input, bool has_timeout,
                                         int64_t timeout_seconds, const std::string& economy_folder, Store* store,
                                         const std::string& turn_id, OwnerLiveness live, Json* status_slot) {
  std::optional<std::chrono::nanoseconds> limit;
  // `timeout_seconds` counts only when `has_timeout` is set; otherwise its value is ignored and
  // the run has no limit.
  if (has_timeout) limit = time_limit_of(timeout_seconds);
  // Without a store there is no turn to own the run, and the `live` check is not used.
  LaunchOwner owner = store ? LaunchOwner::turn(*store, turn_id, std::move(live)) : LaunchOwner::none();
  return run_tool_program(std::move(command), input, limit, economy_folder, owner, status_slot);
}

}  // namespace quorvane
