/*
 * Runs one agent turn through the Codex CLI, from building its command line to saving its session.
 * The command is assembled first, then the saved session is claimed, the child is confined and
 * run, and its reported session id and token totals are checked. Codex reports totals for the
 * whole session, so a resumed turn's own usage is the difference from the claimed totals. The
 * claim removes the stored session, and only a run that passes every check stores one again.
 */
#include "runtime/codex.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "process/cli_placeholders.h"
#include "runtime/claude_access.h"
#include "runtime/codex_command.h"
#include "runtime/codex_events.h"
#include "runtime/codex_permissions.h"
#include "runtime/codex_sessions.h"
#include "runtime/codex_workspace.h"
#include "runtime/private_state_sandbox.h"
#include "runtime/run_dir.h"
#include "runtime/run_turn.h"
#include "runtime/selection.h"
#include "runtime/supervision.h"
#include "runtime/workspace_isolation.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"

namespace quorvane {

namespace {

// The empty folders Codex's sandbox makes in the working folder to mount its protections over, and the
// scratch mount targets it makes in its temporary folder, the workspace's `.quorvane-tmp`.
CliPlaceholders codex_placeholders() {
  // Each entry pairs a folder, relative to the working folder, with a name or name prefix; an
  // empty folder means the working folder itself.
  CliPlaceholders placeholders;
  for (const char* name : {".agents", ".aws", ".codex", ".git"}) placeholders.names.push_back({"", name});
  placeholders.prefixed.push_back({".quorvane-tmp", "codex-bwrap-synthetic-mount-targets-"});
  return placeholders;
}

RuntimeOutcome failed_outcome(std::string message) {
  RuntimeOutcome outcome;
  outcome.error = std::move(message);
  return outcome;
}

// Arguments keep the order of the calls, which run_codex_turn relies on to put `resume` and the
// final `-` after the options.
void add_args(Command& command, std::initializer_list<std::string> args) {
  command.args.insert(command.args.end(), args.begin(), args.end());
}

// "-c" and the service tier a worker's economy asks for; none for other roles or no setting.
Result<void> add_service_tier(Command& command, Store& store, const TurnLaunch& launch, const ProgressSink& sink) {
  auto turn = store.read_pooled([&](Conn& c) { return read_turn_economy_role(c, launch.turn_id); });
  if (!turn) return fail(turn.error());
  if (turn->role != "worker") return {};
  Json tier = codex_service_tier_setting(read_setting(store, "runtime"), turn->economy_id);
  if (tier.is_null()) return {};
  // Both accepted words send "priority" to Codex. With "fast" set, the command gets
  // `service_tier="priority"` while the progress event reports "fast" as requested.
  if (tier != Json("priority") && tier != Json("fast"))
    return fail("invalid", fmt::format("runtime.economies.{}.worker.codex_service_tier must be priority, fast, or null",
                                       turn->economy_id));
  std::string requested = tier.get<std::string>();
  add_args(command, {"-c", "service_tier=" + json_quote("priority")});
  if (sink)
    sink("progress",
         fmt::format("Codex worker requested service_tier={}; provider tier receipt unconfirmed", requested),
         Json{{"requested_service_tier", requested}});
  return {};
}

// Codex starts a turn without the tools of a server that has not answered within about a second, and the
// turn then cannot act at all: it waits for ours, and a server that cannot start fails the turn.
void add_mcp_server(Command& command, const TurnLaunch& launch) {
  // Builds the inside of a TOML array from quoted strings: the arguments a and b become `"a","b"`.
  std::string args;
  for (const auto& a : mcp_server_argv(launch)) args += (args.empty() ? "" : ",") + json_quote(a);
  // The capability is forwarded by variable name through `env_vars`, so its value stays off the
  // command line, unlike the data folder, which is written out.
  add_args(command, {"-c", "mcp_servers.quorvane.command=" + json_quote(current_binary_path()), "-c",
                     "mcp_servers.quorvane.args=[" + args + "]", "-c",
                     "mcp_servers.quorvane.env={QUORVANE_HOME=" + json_quote(data_dir()) + "}", "-c",
                     "mcp_servers.quorvane.env_vars=[\"QUORVANE_CAPABILITY\"]", "-c",
                     "mcp_servers.quorvane.default_tools_approval_mode=\"approve\"", "-c",
                     "mcp_servers.quorvane.required=true"});
}

// Per-turn counts from the session's cumulative totals, and whether continuity may be kept.
void account_tokens(RuntimeOutcome& outcome, const std::optional<ClaimedCodexSession>& claimed) {
  // A successful run without a complete receipt is turned into a failure, because its totals could
  // not serve as the baseline for the next turn.
  if (outcome.ok && !outcome.usage_complete) {
    outcome.ok = false;
    outcome.error =
        "Codex finished without a complete token usage receipt; continuity was discarded to avoid counting old usage "
        "again";
    return;
  }
  // A failed run that reported no usage has nothing to account for. Going on would compare its
  // zeros with the claimed totals and replace the real error with one about usage moving
  // backwards.
  if (!outcome.ok && outcome.tokens_in == 0 && outcome.tokens_cached == 0 && outcome.tokens_out == 0) return;
  const int64_t in = outcome.tokens_in, cached = outcome.tokens_cached, out = outcome.tokens_out;
  // The cumulative counts are kept before the subtraction below, since the saved session needs
  // them and not the turn's share.
  if (in >= 0 && cached >= 0 && out >= 0)
    outcome.session_totals = SessionTotals{static_cast<uint64_t>(in), static_cast<uint64_t>(cached),
                                           static_cast<uint64_t>(out)};
  // With claimed totals of 1000 input, 600 cached and 200 output, a report of 1500, 900 and 260
  // makes this turn 500, 300 and 60. The flag must already be set by the caller; without it the
  // counts are taken as a new session's.
  if (claimed && outcome.codex_session_reused) {
    if (in < claimed->input_total || cached < claimed->cached_total || out < claimed->output_total) {
      outcome.ok = false;
      outcome.error =
          "Codex session usage moved backwards; continuity was discarded to avoid incorrect token accounting";
      return;
    }
    outcome.tokens_in = in - claimed->input_total;
    outcome.tokens_cached = cached - claimed->cached_total;
    outcome.tokens_out = out - claimed->output_total;
  }
  // Cached tokens are part of the input, so they cannot exceed it. This can fail for the turn's
  // share alone: 1500 input and 1200 cached look sound, but less 1000 and 600 they leave 500 input
  // against 600 cached.
  if (outcome.tokens_in < 0 || outcome.tokens_cached < 0 || outcome.tokens_out < 0 ||
      outcome.tokens_in < outcome.tokens_cached) {
    outcome.ok = false;
    outcome.error = "Codex returned inconsistent per-turn token usage; continuity was discarded";
  }
}

}  // namespace

// Failures come back as an outcome with an error text. Those before the claim leave the agent's
// saved session untouched; after it, the session survives only through the save at the end.
RuntimeOutcome run_codex_turn(Store& store, const TurnLaunch& launch, const ProgressSink& sink) {
  auto codex = find_codex_binary();
  if (!codex) return failed_outcome("Codex CLI not found");
  const bool workspace = !launch.full_machine;
  // A CODEX_HOME naming a missing folder is the environment's to mend, not a setting.
  auto unprepared = [](const AppError& error) {
    if (error.code != "codex_home_missing")
      return failed_outcome("Native file isolation could not be configured: " + error.message);
    RuntimeOutcome outcome = failed_outcome(error.message);
    outcome.settings_hint = false;
    return outcome;
  };
  if (workspace) {
    if (auto nested = check_nested_sandbox_support(); !nested) return failed_outcome(nested.error().message);
    // Codex's folder is made before its version is asked: asked first, Codex makes it open to all.
    if (auto made = ensure_codex_home(Command{}); !made) return unprepared(made.error());
    if (auto version = check_runtime_version(*codex, kMinimumCodexVersion); !version)
      return failed_outcome(version.error().message);
  }
  auto built = runtime_child_env(RuntimeAdapter::codex, *codex, launch);
  if (!built) return failed_outcome(built.error().message);
  Command command = std::move(*built);
  command.cwd = launch.cwd;
  // The turn id in the name keeps the last-message files of different turns apart in the shared
  // run folder.
  const std::string last_message = path_join(private_run_dir(), launch.turn_id + "-last.txt");

  add_args(command, {"exec", "--json", "--skip-git-repo-check"});
  if (workspace) add_args(command, {"--ignore-user-config"});
  add_args(command, {"-C", launch.cwd, "-o", last_message});
  if (!launch.model.empty()) add_args(command, {"-m", launch.model});
  if (!launch.effort.empty()) add_args(command, {"-c", "model_reasoning_effort=" + json_quote(launch.effort)});
  if (auto tier = add_service_tier(command, store, launch, sink); !tier) return failed_outcome(tier.error().message);
  add_args(command, {"-c", "approval_policy=\"never\""});
  codex_no_own_traffic(command);
  codex_endpoint_override(command);
  // Codex's own temporary folder, a private run entry removed with the run.
  struct OwnTmp {
    std::string path;
    ~OwnTmp() {
      std::error_code ec;
      // The error_code form keeps a failed removal from throwing out of the destructor, which runs
      // on every return from here on.
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } own_tmp;
  if (workspace) {
    auto prepared = prepare_native_workspace(command, launch);
    if (!prepared) return unprepared(prepared.error());
    own_tmp.path = *prepared;
  } else {
    // A full-machine run has no sandbox, and its shells inherit the whole environment except the
    // names listed here, quoted and joined by commas.
    std::string own_keys;
    for (const auto& name : runtime_own_key_names(RuntimeAdapter::codex))
      own_keys += (own_keys.empty() ? "" : ",") + json_quote(name);
    add_args(command, {"--dangerously-bypass-approvals-and-sandbox", "-c", "shell_environment_policy.inherit=\"all\"",
                       "-c", "shell_environment_policy.ignore_default_excludes=true", "-c",
                       "shell_environment_policy.exclude=[" + own_keys + "]"});
  }
  // The MCP server entry added next names this variable, so the value has to be in the child's
  // environment.
  command_set_env(command, "QUORVANE_CAPABILITY", launch.capability);
  add_mcp_server(command, launch);
  codex_hook_overrides(command, launch);
  if (workspace) add_args(command, {"-c", "project_doc_max_bytes=0"});
  add_args(command, {"-c", "developer_instructions=" + json_quote(launch.system_prompt)});
  for (const auto& image : launch.images) add_args(command, {"-i", image});

  // Read only after the command's environment is settled, because codex_config_dir looks at the
  // command's own CODEX_HOME first. The result enters the scope hash, so another identity does not
  // resume this session.
  auto identity = codex_runtime_identity(codex_config_dir(command));
  if (!identity) return failed_outcome(identity.error().message);
  auto scope = codex_session_scope(store, launch, *codex, *identity);
  if (!scope) return failed_outcome(scope.error().message);
  // This deletes the saved session even if a later step fails, so the steps that can fail earlier
  // are better kept before it.
  auto claimed = claim_codex_session(store, launch, scope->economy_id, scope->agent_id, scope->scope_hash);
  if (!claimed) return failed_outcome(claimed.error().message);
  // `resume` and its id follow all the options, and the closing `-` makes Codex read the prompt
  // from standard input.
  if (*claimed) add_args(command, {"resume", (*claimed)->session_id});
  add_args(command, {"-"});

  // The last-message file exists before the run so that the confined child can be given it alone.
  auto last_file = create_exclusive_file(last_message);
  if (!last_file) return failed_outcome(last_file.error().message);
  // Codex writes the file by its path, so the descriptor is not needed; the guard stays and
  // removes the file on an early return too.
  last_file->fd.reset();
  // Stays unset for a full-machine run, which differs from an empty list of writable places.
  std::optional<std::vector<std::string>> writable;
  if (workspace) {
    auto places = native_writable_places(launch, native_state_places(RuntimeAdapter::codex, command));
    if (!places) return failed_outcome(places.error().message);
    writable = std::move(*places);
  }
  std::vector<std::string> run_entries = {last_message};
  if (!own_tmp.path.empty()) run_entries.push_back(own_tmp.path);
  auto confined =
      confine_runtime_child(command, launch_economy_root(launch), launch_job_artifacts(launch), run_entries, launch.images, writable);
  if (!confined) return failed_outcome(confined.error().message);

  std::optional<std::string> placeholders;
  if (workspace) {
    // Taken before the child starts: afterwards, a folder made by the sandbox could not be told
    // from one that was already there.
    auto recorded = record_absent_placeholders(launch.turn_id, launch.cwd, codex_placeholders());
    if (!recorded) return failed_outcome(recorded.error().message);
    placeholders = std::move(*recorded);
  }
  RuntimeOutcome outcome = execute_runtime_child(std::move(*confined), launch, sink, last_message, handle_codex_event,
                                                 ChildAdmission::turn(store));
  if (placeholders) remove_recorded_placeholders(*placeholders);
  last_file->guard.remove_now();

  if (*claimed) {
    // A missing id counts as a mismatch as well. A run that had already failed keeps its own
    // error.
    if (outcome.codex_session_id == (*claimed)->session_id) {
      outcome.codex_session_reused = true;
    } else if (outcome.ok) {
      outcome.ok = false;
      outcome.error = "Codex did not confirm the requested session; continuity was not saved.";
    }
  }
  if (outcome.ok && !outcome.codex_session_id) {
    outcome.ok = false;
    outcome.error = "Codex did not return a valid session ID; continuity was not saved.";
  }
  // Has to follow the check above, which sets codex_session_reused; otherwise a resumed session's
  // whole history would be charged to this turn.
  account_tokens(outcome, *claimed);
  if (outcome.ok && outcome.usage_complete && !outcome.error && !outcome.cancelled && outcome.codex_session_id &&
      is_uuid_text(*outcome.codex_session_id) && outcome.session_totals) {
    // Saves the cumulative totals, which become the next turn's baseline. A failed save fails the
    // turn, although the run itself succeeded.
    auto saved = save_codex_session(store, launch, *scope, *outcome.session_totals, *outcome.codex_session_id);
    if (!saved) {
      outcome.ok = false;
      outcome.error = "Codex session state could not be saved: " + saved.error().message;
    }
  }
  return outcome;
}

}  // namespace quorvane
