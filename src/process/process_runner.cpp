/*
 * Runs one program from prepared command to final report: it writes the input files, applies the
 * sandbox and resource bounds, launches through the path the owner's kind calls for, and
 * supervises the process group until it has drained. Launch problems are gathered and handled in
 * one place, where the input files are cleaned up and the status is filled in. During supervision,
 * each pass picks up recorded errors, bound hits and cancellations. At the end the order matters:
 * report, release registrations, reap the leader, then remove the cgroup. Tool programs and system
 * commands share this path and differ by one flag.
 */
#include "process/process_runner.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <poll.h>

#include <fmt/format.h>

#include "platform/cgroup.h"
#include "process/input_files.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/hash.h"
#include "util/text.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

std::atomic<bool> run_cgroups_enabled{true};

// Without a counter to read on a timer, a run's passes come from what it does: its output, its end, a
// cancel (through the entry's wake-up), or on v2 a bound's notice; this slice is only a backstop.
constexpr auto kIdleSlice = std::chrono::seconds(60);
// v1 bound counters give no notice, so they are read on an interval that starts short (a fork bomb
// meets its bound at once) and backs off to its longest.
constexpr auto kFirstBoundRead = std::chrono::milliseconds(5);
constexpr auto kLongestBoundRead = std::chrono::milliseconds(250);
constexpr auto kProbeInterval = std::chrono::milliseconds(50);
constexpr std::string_view kLifetime = "Until the owned process group, leader and inherited pipes drain";

// `still_set` is read after the launch attempts. A variable that was configured but is no longer
// set was dropped by the fallback, so it is reported as removed; one that was never configured is
// neither retained nor removed.
Json legacy_environment(std::string_view variable, bool configured, bool eligible, bool still_set) {
  return Json{{"variable", variable},
              {"configured", configured},
              {"eligible_for_file_fallback", eligible},
              {"retained", configured && still_set},
              {"removed_after_spawn_e2big", configured && !still_set}};
}

bool is_candidate(const ToolInputFiles& files, std::string_view variable) {
  return std::any_of(files.legacy_candidates.begin(), files.legacy_candidates.end(),
                     [&](const auto& c) { return c.first == variable; });
}

// Whole seconds print without a fraction: 30 s gives `30`, while 1500 ms gives `1.5`.
std::string seconds_text(std::chrono::nanoseconds limit) {
  if (limit.count() % 1'000'000'000 == 0) return std::to_string(limit.count() / 1'000'000'000);
  return fmt::format("{}", static_cast<double>(limit.count()) / 1e9);
}

// The per-run state shared by the supervision loop, the stop path and the report.
struct Run {
  // Holds the owner by reference, so the owner must outlive the run.
  explicit Run(const LaunchOwner& o) : owner(o) {}
  const LaunchOwner& owner;
  bool system_form = false;
  std::optional<std::string> owner_key;
  pid_t pgid = -1;
  std::string args_file;
  Json sandbox_profile;
  std::shared_ptr<ToolProcessEntry> entry;
  std::vector<std::string> process_errors;

  void record_error(const std::string& text) {
    // Each text is handled once. This also ends the loop through the entry: adding an error there
    // wakes the supervisor, whose next pass reads the same text back and stops here.
    if (std::find(process_errors.begin(), process_errors.end(), text) != process_errors.end()) return;
    process_errors.push_back(text);
    if (entry) add_entry_error(*entry, text);
    std::fprintf(stderr, "Owned process group %d: %s; ownership and transport retained until verified drain\n",
                 static_cast<int>(pgid), text.c_str());
    std::fflush(stderr);
    if (owner.kind == LaunchOwner::Kind::none || !owner.store) return;
    DrainErrorRecord record{registered_key(), pgid, text, args_file, sandbox_profile};
    // A failed save goes to standard error only; recording it as another process error would lead
    // straight back to this save.
    if (auto saved = record_process_drain_error_txn(*owner.store, record); !saved) {
      std::fprintf(stderr, "Could not persist process-drain error: %s\n", saved.error().text().c_str());
      std::fflush(stderr);
    }
  }
  std::optional<std::string> registered_key() const { return entry ? owner_key : std::nullopt; }
  // Brings in errors that others left on the entry, such as a stop whose SIGKILL failed, so they
  // reach the log, the store and the final status.
  void pick_up_entry_errors() {
    if (!entry) return;
    for (const auto& text : entry_errors(*entry)) record_error(text);
  }
};

// Ties a system command's registration to its supervision. Only a run that has set `drained`
// releases the child and its monitor; leaving in any other way keeps both registered, since the
// group may still be alive. Copying is disabled so that the release happens once.
struct SystemCommandGuard {
  std::string key;
  std::shared_ptr<CommandMonitor> monitor;
  bool drained = false;
  SystemCommandGuard(std::string k, std::shared_ptr<CommandMonitor> m) : key(std::move(k)), monitor(std::move(m)) {}
  SystemCommandGuard(const SystemCommandGuard&) = delete;
  SystemCommandGuard& operator=(const SystemCommandGuard&) = delete;
  ~SystemCommandGuard() {
    if (drained) {
      unregister_child(key);
      release_command_monitor(key, monitor);
      return;
    }
    std::fprintf(stderr,
                 "System command %s lost its supervisor before verified group drain; ownership remains unresolved\n",
                 key.c_str());
    std::fflush(stderr);
  }
};

// Size and hash describe the captured bytes, not the text shown. When the bytes are not valid
// UTF-8, the text has replacements in it, so the exact bytes are added as hex; otherwise the hex
// member is null.
Json stream_members(std::string_view name, const std::string& bytes, bool truncated, Json& status) {
  bool valid = is_valid_utf8(bytes);
  std::string key(name);
  status[key] = valid ? bytes : utf8_lossy(bytes);
  status[key + "_bytes"] = bytes.size();
  status[key + "_sha256"] = sha256_hex(bytes);
  status[key + "_encoding"] = valid ? std::string("utf-8") : fmt::format("utf-8-lossy; exact bytes in {}_hex", name);
  status[key + "_hex"] = valid ? Json(nullptr) : Json(hex_encode(bytes));
  status[key + "_truncated"] = truncated;
  return status;
}

// The `run_bounds` setting, each member a positive integer or its default.
RunBounds run_bounds_of(Store* store) {
  RunBounds bounds;
  if (!store) return bounds;
  auto setting = read_setting(*store, "run_bounds");
  if (!setting || !setting->is_object()) return bounds;
  // Each member is judged alone: with `processes` set to 0 and `memory_bytes` to 1000000, the
  // first keeps its default and the second is taken.
  auto positive = [&](const char* name, int64_t& into) {
    auto it = setting->find(name);
    if (it != setting->end() && it->is_number_integer() && it->get<int64_t>() > 0) into = it->get<int64_t>();
  };
  positive("processes", bounds.processes);
  positive("memory_bytes", bounds.memory_bytes);
  return bounds;
}

// The work whose runs share one set of bounds: an agent (its script turns and every tool run they ask
// for, which may outlive the turn that asked) or a job; empty for a run bounded alone. A turn whose agent
// cannot be read bounds its runs together on its own.
std::string bound_group_of(const LaunchOwner& owner) {
  std::string turn, group;
  // A turn owner names its own turn; any other owner uses the first turn in its scope, and the
  // first job only when there is no turn.
  if (owner.kind == LaunchOwner::Kind::turn) turn = owner.id;
  else if (owner.scope && !owner.scope->turns.empty()) turn = owner.scope->turns.front().turn_id;
  if (!turn.empty()) {
    std::optional<std::string> agent;
    if (owner.store)
      if (auto read = owner.store->read_pooled(
              [&](Conn& c) { return query_text(c, "SELECT agent_id FROM turns WHERE id=?1", {turn}); }))
        agent = *read;
    // A failed read and an empty agent id both leave the turn as the group, so its runs still
    // share one set of bounds.
    group = agent && !agent->empty() ? "agent-" + *agent : "turn-" + turn;
  } else if (owner.scope && !owner.scope->jobs.empty()) {
    group = "job-" + owner.scope->jobs.front().job_id;
  }
  // A name with any other character, such as `agent-a/b`, is dropped as a whole, and the run is
  // then bounded alone. Altering the name instead could make two owners share a group.
  for (char c : group)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return {};
  return group;
}

// The prefix given by `bound_group_of` decides the wording, so the message says whether the run
// reached the bound by itself or together with others.
AppError bound_error(BoundHit hit, const RunBounds& bounds, const std::string& group) {
  std::string whose = group.starts_with("agent-") ? "The agent's runs together reached their"
                      : group.starts_with("turn-") ? "The turn's runs together reached their"
                      : group.starts_with("job-")  ? "The job's runs together reached their"
                                                   : "The run reached its";
  if (hit == BoundHit::processes)
    return AppError{"resource_limit", fmt::format("{} bound of {} processes, and this run was stopped.", whose,
                                                  bounds.processes)};
  return AppError{"resource_limit", fmt::format("{} memory bound of {} bytes, and this run was stopped.", whose,
                                                bounds.memory_bytes)};
}

// When the run's bound counters are read: on a notice from one of them (v2), else on a backing-off
// interval.
class BoundWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Having event descriptors selects notices; without them the counters are read by time.
  explicit BoundWatch(const RunCgroup& cgroup) : cgroup_(cgroup), noticed_(!cgroup.event_fds().empty()) {}
  void notice() { due_ = true; }
  // The bound hit, when the counters are due to be read and tell one.
  BoundHit check(Clock::time_point now) {
    // The first check reads at once in both modes, because `due_` starts true and `next_read_`
    // starts at the clock's zero. Without notices the gaps between reads are then at least 5, 10,
    // 20, 40, 80 and 160 ms, and 250 ms from there on.
    if (noticed_ ? !due_ : now < next_read_) return BoundHit::none;
    due_ = false;
    next_read_ = now + interval_;
    interval_ = std::min<std::chrono::milliseconds>(interval_ * 2, kLongestBoundRead);
    return cgroup_.hit();
  }
  // How long the supervisor may wait before the next read falls due.
  std::chrono::milliseconds wait(Clock::time_point now) const {
    if (noticed_) return kIdleSlice;
    // Rounded up and at least 1 ms, so the supervisor does not wake just before the read is due
    // and spin on zero waits.
    return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(next_read_ - now));
  }

 private:
  const RunCgroup& cgroup_;
  bool noticed_;
  bool due_ = true;
  Clock::time_point next_read_{};
  std::chrono::milliseconds interval_ = kFirstBoundRead;
};

std::string limit_message(std::string_view stream) {
  return fmt::format("The program's {} passed 64 MiB, so the program was stopped; the captured {} holds its first 64 MiB.",
                     stream, stream);
}

Result<ProgramOutput> run_program(PreparedCommand prepared, std::string_view input,
                                  std::optional<std::chrono::nanoseconds> time_limit, const std::string& economy_dir,
                                  const LaunchOwner& owner, Json* status_slot, bool system_form) {
  Command& command = prepared.command;
  Json sandbox_profile = nullptr;

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) {
    auto now = std::chrono::steady_clock::now();
    // Comparing with the room left on the clock keeps the addition below from overflowing. A
    // negative limit is refused; a zero limit is valid and gives a deadline that has already come.
    if (*time_limit < std::chrono::nanoseconds::zero() ||
        *time_limit > std::chrono::steady_clock::time_point::max() - now)
      return fail(invalid_error("timeout exceeds the platform clock range"));
    deadline = now + *time_limit;
  }

  // Written before the sandbox is built, because the folder holding these files has to be among
  // its mounts.
  auto written_files = write_input_files(command, input, prepared.input_folder);
  if (!written_files) return fail(written_files.error());
  ToolInputFiles files = std::move(*written_files);
  // Noted before the launch, which may drop these variables when the environment is too large; the
  // report compares both states.
  bool args_configured = command_env_value(command, "QUORVANE_ARGS").has_value();
  bool context_configured = command_env_value(command, "QUORVANE_CONTEXT_FILES").has_value();

  // Set before the command is wrapped, so the wrapping starts from the complete environment and
  // pipe modes.
  command_set_env(command, "QUORVANE_ECONOMY_DIR", economy_dir);
  command.stdin_mode = command.stdout_mode = command.stderr_mode = StdioMode::pipe;
  std::optional<AppError> sandbox_error;
  if (prepared.sandbox) {
    // A builder that chose the input folder has bound it already.
    if (prepared.input_folder.empty()) prepared.sandbox->mounts.push_back({files.folder, false});
    auto confined = sandbox_command(*prepared.sandbox, command);
    auto record = confined ? confinement_record(*confined) : Result<Json>(fail(confined.error()));
    if (record) {
      command = std::move(*confined);
      sandbox_profile = std::move(*record);
    } else {
      // Kept instead of returned, so that a sandbox failure takes the common launch-error path,
      // which removes the input files and fills the status. The command is then not launched at
      // all, rather than run unconfined.
      sandbox_error = record.error();
    }
  }

  // Tool programs and script turns run bounded as a whole; a run that cannot be is recorded as unbounded.
  std::optional<RunCgroup> cgroup;
  Json resource_bounds = nullptr;
  RunBounds bounds;
  // System commands get no bounds. For other runs, failing to make a cgroup does not stop the
  // launch: the reason is kept in the record and the program runs unbounded.
  if (!system_form) {
    bounds = run_bounds_of(owner.store);
    auto made = run_cgroups_enabled.load() ? RunCgroup::create(bounds, bound_group_of(owner))
                                           : Result<RunCgroup>(fail("resource_bounds_unavailable", "switched off"));
    if (made) {
      cgroup = std::move(*made);
      // Given to the command before it is spawned, so the bounds can hold from the program's
      // start.
      command.cgroup_join = cgroup->join_files();
      resource_bounds = Json{{"status", "bounded"},
                             {"cgroup", cgroup->version()},
                             {"processes", bounds.processes},
                             {"memory_bytes", bounds.memory_bytes},
                             {"shared_with", cgroup->group().empty() ? Json(nullptr) : Json(cgroup->group())}};
    } else {
      resource_bounds = Json{{"status", "unbounded"}, {"reason", made.error().message}};
    }
  }

  Run run(owner);
  run.system_form = system_form;
  run.owner_key = owner.owner_key();
  run.args_file = files.args_file;
  run.sandbox_profile = sandbox_profile;

  int attempts = 0;
  std::optional<Child> child;
  std::optional<SystemCommandGuard> guard;
  std::optional<AppError> launch_error;
  std::optional<AppError> commit_error;
  using Kind = LaunchOwner::Kind;
  if (sandbox_error) {
    launch_error = *sandbox_error;
  } else if (owner.kind == Kind::none) {
    // A run without an owner is spawned directly, with no registry entry or monitor, so only its
    // deadline, its output limits and its bounds can end it early.
    auto spawned = spawn_with_env_fallback(command, attempts, files.legacy_candidates);
    if (spawned) child = std::move(*spawned);
    else launch_error = AppError{"tool_failed", "could not start tool: " + os_error_text(spawned.error())};
  } else if (owner.kind == Kind::system_command) {
    auto admitted = admit_system_command_txn(*owner.store, *owner.scope, command, attempts, files.legacy_candidates);
    if (admitted) {
      child = std::move(admitted->child);
      guard.emplace(admitted->key, admitted->monitor);
      // A commit error comes together with a running child. It is therefore not a launch error:
      // the child must still be supervised, and is stopped further down.
      commit_error = admitted->commit_error;
    } else {
      launch_error = admitted.error();
    }
  } else {
    AdmissionRequest request{owner, input, command, attempts, files.legacy_candidates, run.entry};
    auto admitted = system_form ? check_system_command_launch_txn(*owner.store, request)
                                : check_tool_launch_txn(*owner.store, request);
    if (admitted) {
      child = std::move(admitted->child);
      commit_error = admitted->commit_error;
    } else {
      launch_error = admitted.error();
    }
  }

  // Built after the launch so that it shows the final environment and the number of attempts. It
  // is filled in for failed launches too.
  Json transport{
      {"stdin", Json{{"bytes", input.size()}, {"sha256", sha256_hex(input)}}},
      {"args_file", Json{{"environment_variable", "QUORVANE_ARGS_FILE"},
                         {"path", files.args_file},
                         {"bytes", input.size()},
                         {"sha256", sha256_hex(input)},
                         {"created_mode", "0600"},
                         {"directory_mode", "0700"},
                         {"lifetime", kLifetime}}},
      {"legacy_environment",
       legacy_environment("QUORVANE_ARGS", args_configured, is_candidate(files, "QUORVANE_ARGS"),
                          command_env_value(command, "QUORVANE_ARGS").has_value())},
      {"context_files",
       Json{{"file", files.context_files ? *files.context_files : Json(nullptr)},
            {"legacy_environment",
             legacy_environment("QUORVANE_CONTEXT_FILES", context_configured,
                                is_candidate(files, "QUORVANE_CONTEXT_FILES"),
                                command_env_value(command, "QUORVANE_CONTEXT_FILES").has_value())}}},
      {"spawn_attempts", attempts},
      {"program_replayed", false}};

  // No program is running on this path, so the input files can be removed now instead of after a
  // drain.
  if (launch_error) {
    transport["file_cleanup"] = cleanup_input_files(files);
    if (status_slot)
      *status_slot = Json{{"spawned", false},
                          {"input_transport", transport},
                          {"sandbox_profile", sandbox_profile},
                          {"error", error_json(*launch_error)}};
    return fail(*launch_error);
  }

  // Spawned: the input files now live until verified drain.
  files.removal_pending = false;
  // Saved for the reports and the unregistration, since the child itself is moved into the
  // supervisor below.
  run.pgid = child->pid;

  SupervisorOptions options;
  options.mode = GroupStopMode::kill_and_verify;
  options.poll_slice = kIdleSlice;
  options.deadline = deadline;
  // Without a limit there is no deadline either, so no timeout error is needed.
  if (time_limit)
    options.timeout_error =
        AppError{"tool_timeout", fmt::format("tool exceeded {}s and was stopped", seconds_text(*time_limit))};
  options.probe_interval = kProbeInterval;
  if (cgroup) options.cgroup_procs = cgroup->members_file();
  options.stdout_cap = {kCapturedStreamLimit, limit_message("standard output")};
  options.stderr_cap = {kCapturedStreamLimit, limit_message("standard error")};
  GroupSupervisor group(std::move(*child), input, std::move(options));
  std::optional<BoundWatch> bound_watch;
  if (cgroup) {
    bound_watch.emplace(*cgroup);
    // The kernel signals a change in a cgroup event file as POLLPRI rather than as readable data.
    // The callback only marks the counters as due; the pass that follows reads them.
    for (int fd : cgroup->event_fds()) group.watch(fd, POLLPRI, [&] { bound_watch->notice(); });
  }
  // The wake-up is drained so that its descriptor does not stay readable and end every following
  // poll at once. The cancel or error behind it is read from the entry during the pass.
  if (run.entry) group.watch(run.entry->wake.fd(), POLLIN, [&] { run.entry->wake.drain(); });
  if (guard) group.watch(guard->monitor->wake.fd(), POLLIN, [&] { guard->monitor->wake.drain(); });
  // Answering an error makes the supervisor stop the group. The bound is looked at before the
  // cancel marks, so when both are present the run ends with the bound's error.
  group.on_pass([&]() -> std::optional<AppError> {
    run.pick_up_entry_errors();
    // A fork bomb held at its bound never ends by itself.
    if (bound_watch) {
      auto now = std::chrono::steady_clock::now();
      if (BoundHit hit = bound_watch->check(now); hit != BoundHit::none) return bound_error(hit, bounds, cgroup->group());
      // Refreshed on each pass, since the time to the next counter read changes. With notices it
      // is the long idle slice; without them, the time left on the backing-off interval.
      group.set_poll_slice(bound_watch->wait(now));
    }
    if (run.entry && run.entry->cancelled.load(std::memory_order_acquire))
      return AppError{"turn_cancelled", "The owning work cancelled this process group; cleanup must verify its drain."};
    if (guard && guard->monitor->cancelled.load(std::memory_order_acquire))
      return AppError{"turn_cancelled", "The owning work cancelled its decision provider."};
    return std::nullopt;
  });
  group.on_process_error([&](const std::string& text) { run.record_error(text); });
  // The program started, but its launch could not be committed, so the stop is requested before
  // supervision begins. `run` is still needed to see the group drain.
  if (commit_error) group.stop(StopCause::failure, uncertain_launch_error(*commit_error));
  group.run();
  std::optional<AppError> failure = group.error();
  // A bound hit that the run outlived (the kernel killed the program that passed the memory bound, or the
  // program gave up on a failed fork) still ends it as a failure.
  BoundHit hit = cgroup ? cgroup->hit() : BoundHit::none;
  // The counters are read once more because the program may have ended between the last read and
  // the drain. An earlier failure, such as a timeout, stays the answer, and the status then still
  // names the exceeded bound.
  if (hit != BoundHit::none) {
    if (!failure) {
      failure = bound_error(hit, bounds, cgroup->group());
      run.record_error(failure->text());
    }
    resource_bounds["exceeded"] = hit == BoundHit::processes ? "processes" : "memory";
  }
  const std::string& out = group.stdout_bytes();
  const std::string& err = group.stderr_bytes();
  bool out_cut = group.stdout_cut(), err_cut = group.stderr_cut();
  size_t written = group.input_written();

  // Verified drain: report, release the registrations, and only then reap the leader, so nothing that
  // signals through a registry can reach a reused process id.
  run.pick_up_entry_errors();
  // Allows the guard to release its registration when it is reset below; an exit before this point
  // leaves the command registered.
  if (guard) guard->drained = true;
  transport["stdin"]["bytes_written"] = written;
  transport["stdin"]["all_bytes_written"] = written == input.size();
  transport["stdin"]["consumption"] = "Pipe writes are observed; whether the program consumed the bytes is not inferred.";
  transport["file_cleanup"] = cleanup_input_files(files);

  // Copied before the reap. A leader that exited has a code and a null signal, one that was killed
  // has the reverse, and `status_code` is filled in for both.
  const ExitStatus leader = *group.status();
  if (status_slot) {
    Json status{{"spawned", true},
                {"pid", run.pgid},
                {"exit_code", leader.exited ? Json(leader.code) : Json(nullptr)},
                {"exit_signal", leader.exited ? Json(nullptr) : Json(leader.signal)},
                {"status_code", leader.status_code()},
                {"complete", !failure.has_value()},
                {"group_drained", true},
                {"leader_reaped", true},
                {"process_errors", run.process_errors},
                {"input_transport", transport},
                {"sandbox_profile", sandbox_profile}};
    if (!system_form) status["resource_bounds"] = resource_bounds;
    stream_members("stdout", out, out_cut, status);
    stream_members("stderr", err, err_cut, status);
    *status_slot = std::move(status);
  }
  // Uses the owner's key unchecked: an entry is expected only for an owner that has one.
  if (run.entry) unregister_tool_process(*run.owner_key, run.pgid);
  guard.reset();
  group.reap();
  // Whatever the run left in its cgroup outside its group goes with it.
  if (cgroup) cgroup->remove();
  // A failed run answers only its error, so what it had printed until then reaches the caller
  // through the status slot alone. A non-zero exit code is not a failure here; it is returned with
  // the output.
  if (failure) return fail(*failure);
  return ProgramOutput{utf8_lossy(out), leader.status_code(), utf8_lossy(err)};
}

}  // namespace

// Read once per launch, so a change affects later runs and leaves those already bounded as they
// are. While it is off, tool runs are recorded as unbounded.
void set_run_cgroups_enabled(bool enabled) { run_cgroups_enabled.store(enabled); }

Result<ProgramOutput> run_tool_program(PreparedCommand prepared, std::string_view input,
                                       std::optional<std::chrono::nanoseconds> time_limit,
                                       const std::string& economy_dir, const LaunchOwner& owner, Json* status_slot) {
  // The final `false` chooses the tool form: resource bounds are tried, the status reports them,
  // and an owner that is neither `none` nor `system_command` goes through the tool launch check.
  return run_program(std::move(prepared), input, time_limit, economy_dir, owner, status_slot, false);
}

Result<ProgramOutput> run_system_command(Command command, std::string_view input,
                                         std::optional<std::chrono::nanoseconds> time_limit,
                                         const std::string& economy_dir, const LaunchOwner& owner, Json* status_slot) {
  command.parent_death_signal = true;
  // No sandbox and no input folder are given, so the command runs unconfined and its input folder
  // is left to `write_input_files`. The final `true` skips the cgroup and leaves `resource_bounds`
  // out of the status.
  return run_program(PreparedCommand{std::move(command), "", std::nullopt, {}}, input, time_limit, economy_dir,
                     owner, status_slot, true);
}


}  // namespace quorvane
