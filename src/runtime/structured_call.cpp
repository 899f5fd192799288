/*
 * Puts one question to Codex or Claude under a system scope and returns its answer as JSON. Each
 * call gets its own private folder, which holds the schema and serves as working folder. The
 * adapter's command line is built there, confined, and run through the same child execution that
 * takes a TurnLaunch, with a launch made up for the purpose. After the child ends, the folder is
 * removed, the scope is checked again, and only then is the output parsed.
 */
#include "runtime/structured_call.h"

#include <filesystem>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/claude_events.h"
#include "runtime/claude_launch.h"
#include "runtime/codex_command.h"
#include "runtime/codex_events.h"
#include "runtime/codex_workspace.h"
#include "runtime/private_state_sandbox.h"
#include "runtime/run_dir.h"
#include "runtime/run_turn.h"
#include "runtime/selection.h"
#include "runtime/structured_answer.h"
#include "runtime/supervision.h"
#include "runtime/workspace_isolation.h"
#include "store/store.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

Result<void> recheck_system_scope_txn(Store& store, const SystemScope& scope) {
  // The check runs inside a write transaction, so it sees the store's state at that moment rather
  // than an earlier read.
  return store.write_transaction([&](Conn& c) { return check_system_scope(scope, c); });
}

Result<StructuredCallResult> run_structured_call(Store& store, const SystemScope& scope, RuntimeAdapter adapter,
                                                 const std::string& model, const std::string& effort,
                                                 const std::string& instructions, const std::string& prompt,
                                                 const Json& schema,
                                                 std::optional<std::chrono::milliseconds> time_limit) {
  // Structured calls run in workspace mode.
  if (adapter == RuntimeAdapter::claude || adapter == RuntimeAdapter::codex)
    if (auto nested = check_nested_sandbox_support(); !nested) return fail(nested.error());
  // The one id names both the run folder and the launch's turn, which keeps concurrent calls
  // apart.
  auto id = new_id("sys");
  if (!id) return fail(id.error());
  const std::string folder = path_join(private_run_dir(), *id);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  ::chmod(folder.c_str(), 0700);
  const std::string schema_path = path_join(folder, "schema.json");
  // Claude takes this text directly on its command line, while Codex is given the path of the
  // file; the file is written for both.
  const std::string schema_text = to_json_text(schema);
  if (auto written = atomic_write(schema_path, schema_text); !written) return fail(written.error());
  const std::string last_message = path_join(folder, "last.txt");

  Command command;
  command.cwd = folder;
  if (adapter == RuntimeAdapter::claude) {
    auto claude = find_claude_binary();
    if (!claude) return fail("runtime", "Claude Code CLI not found");
    // The version is checked before any arguments are assembled, so an unsuitable CLI is refused
    // without a run being started.
    if (auto version = check_runtime_version(*claude, kMinimumClaudeVersion); !version) return fail(version.error());
    command.program = *claude;
    command.args = {"-p", "--output-format", "stream-json", "--verbose", "--no-session-persistence",
                    "--strict-mcp-config", "--json-schema", schema_text, "--permission-mode", "default", "--tools", "",
                    "--setting-sources", "", "--disable-slash-commands"};
    // Empty model or effort adds no flag, leaving the runtime's own default in force.
    if (!model.empty()) command.args.insert(command.args.end(), {"--model", model});
    if (!effort.empty()) command.args.insert(command.args.end(), {"--effort", effort});
    command.args.insert(command.args.end(), {"--append-system-prompt", instructions});
    claude_no_own_traffic(command);
  } else if (adapter == RuntimeAdapter::codex) {
    auto codex = find_codex_binary();
    if (!codex) return fail("runtime", "Codex CLI not found");
    if (auto version = check_runtime_version(*codex, kMinimumCodexVersion); !version) return fail(version.error());
    command.program = *codex;
    // `-o` names the file that is later handed to execute_runtime_child as the last-message path;
    // Claude has no such file, and its answer comes through its event handler.
    command.args = {"exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ephemeral", "-C", folder,
                    "-o", last_message, "--output-schema", schema_path};
    if (!model.empty()) command.args.insert(command.args.end(), {"-m", model});
    // The value after `-c` is TOML, so the effort is quoted as a string literal; the instructions
    // below need the same, as they may contain quotes or newlines.
    if (!effort.empty())
      command.args.insert(command.args.end(), {"-c", "model_reasoning_effort=" + json_quote(effort)});
    command.args.insert(command.args.end(), {"-c", "approval_policy=\"never\""});
    codex_no_own_traffic(command);
    codex_endpoint_override(command);
    // No project instructions: Codex would read AGENTS.md in every folder above the run's, which the
    // permission profile denies, and stop at start-up.
    command.args.insert(command.args.end(), {"-c", "developer_instructions=" + json_quote(instructions), "-c",
                                             "project_doc_max_bytes=0"});
  } else {
    return fail("runtime", "structured calls need the Codex or Claude runtime");
  }

  // No turn row is read for this launch: its fields come from the arguments and fixed values.
  // Full-machine mode and network are both off, matching the workspace-mode check at the top.
  TurnLaunch launch;
  launch.turn_id = *id;
  launch.role = "system";
  launch.prompt = prompt;
  launch.system_prompt = instructions;
  launch.cwd = folder;
  launch.model = model;
  launch.effort = effort;
  launch.decision_coverage = "none";
  launch.time_limit = time_limit;
  launch.full_machine = false;
  launch.network = false;
  launch.web_search_gated = false;
  launch.adapter = adapter;

  if (adapter == RuntimeAdapter::codex) {
    // Codex needs its workspace and hook overrides added before the final "-", which has to stay
    // the last argument.
    if (auto prepared = prepare_native_workspace(command, launch); !prepared) return fail(prepared.error());
    codex_hook_overrides(command, launch);
    command.args.push_back("-");  // the prompt comes on standard input
  }
  // Comes after the command is complete and before it is confined, so the child does not inherit
  // the other runtime's keys.
  remove_foreign_keys(command, adapter);
  // The run folder is the one folder passed in the list here; the adapter's own state places are
  // worked out from the finished command.
  auto confined = confine_runtime_child(command, std::nullopt, {folder}, {}, native_state_places(adapter, command));
  if (!confined) return fail(confined.error());

  bool codex = adapter == RuntimeAdapter::codex;
  // Progress goes to an empty sink, since a structured call has no turn thread to report to. The
  // event handler must match the adapter, as the two runtimes print different event streams.
  // Admission is tied to the system scope instead of a turn.
  RuntimeOutcome outcome = execute_runtime_child(
      std::move(*confined), launch, [](const std::string&, const std::string&, Json) {},
      codex ? std::optional<std::string>(last_message) : std::nullopt,
      codex ? RunEventHandler(handle_codex_event) : RunEventHandler(handle_claude_event),
      ChildAdmission::system(store, scope));
  // Done before the outcome is judged, so the returns below need no cleanup of their own. A failed
  // removal is ignored and does not spoil the answer.
  std::filesystem::remove_all(folder, ec);

  // The scope may have ended while the model was working. This check comes first, so its error
  // takes precedence over the outcome's and an answer for a lapsed scope is discarded.
  if (auto holds = recheck_system_scope_txn(store, scope); !holds) return fail(holds.error());
  if (outcome.cancelled) return fail("turn_cancelled", "The owning work cancelled its system review.");
  // An error is final only when there is no output. If the runtime reported an error but still
  // left text, that text is parsed, and the error stays readable in the returned outcome.
  if (outcome.error && outcome.final_output.empty()) return fail("runtime", *outcome.error);
  auto answer = parse_structured_answer(outcome.final_output);
  if (!answer) return fail(answer.error());
  return StructuredCallResult{std::move(*answer), std::move(outcome)};
}

}  // namespace quorvane
