/*
 * Takes the program's arguments to the code that carries them out, in stages that need more and
 * more of the system. Help, version, update and bench runs other than `tasks` are settled first;
 * next come the commands that need the data folder but not the connection made here, such as the
 * chat and the hook; the remaining words are looked up in kDaemonCommands after connect_daemon
 * succeeds. The order of the tests is part of the behaviour, since an early match keeps later
 * stages from running. Failures come back as AppError, for which exit_status_for gives the process
 * status.
 */
#include "cli/commands/runner.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "bench/bench.h"
#include "cli/client/args.h"
#include "cli/client/connection.h"
#include "cli/client/output.h"
#include "cli/commands/agent_commands.h"
#include "cli/commands/board_commands.h"
#include "cli/commands/chat.h"
#include "cli/commands/command.h"
#include "cli/commands/command_table.h"
#include "cli/commands/doctor.h"
#include "cli/commands/economy_commands.h"
#include "cli/commands/job_commands.h"
#include "cli/commands/legacy_commands.h"
#include "cli/commands/raw_call.h"
#include "cli/commands/settings_commands.h"
#include "cli/commands/setup_commands.h"
#include "cli/commands/usage.h"
#include "cli/hook/hook.h"
#include "cli/update/update.h"
#include "mcp/server.h"
#include "platform/sandbox.h"
#include "server/daemon.h"
#include "util/files.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// One word and its handler; words are compared exactly, and the first entry that matches is used.
struct DaemonCommand {
  std::string_view word;
  CommandHandler handler;  // null: a command this build does not carry yet
};

// Every word that is carried out through the daemon; aliases share their command's handler.
constexpr std::array kDaemonCommands = std::to_array<DaemonCommand>({
    {"setup", run_setup_command},
    {"open", run_open_command},
    {"daemon", run_daemon_command},
    {"new", run_new_command},
    {"ask", run_ask_command},
    {"status", run_status_command},
    {"economies", run_economies_command},
    {"use", run_use_command},
    {"rename", run_rename_command},
    {"pause", run_scheduling_command},
    {"resume", run_scheduling_command},
    {"stop", run_scheduling_command},
    {"share", run_share_command},
    {"unshare", run_share_command},
    {"turns", run_turns_command},
    {"cancel", run_cancel_command},
    {"goals", run_goals_command},
    {"goal", run_goal_command},
    {"agents", run_agents_command},
    {"agent", run_agent_command},
    {"talk", run_talk_command},
    {"spawn", run_spawn_command},
    {"retire", run_retire_command},
    {"jobs", run_jobs_command},
    {"job", run_jobs_command},
    {"tool", run_tool_command},
    {"tools", run_tools_command},
    {"search", run_tools_command},
    {"board", run_board_command},
    {"thread", run_thread_command},
    {"memory", run_memory_command},
    {"credits", run_ledger_command},
    {"ledger", run_ledger_command},
    {"activity", run_activity_command},
    {"reviews", run_reviews_command},
    {"rankings", run_analytics_command},
    {"categories", run_analytics_command},
    {"usage", run_analytics_command},
    {"questions", run_questions_command},
    {"answer", run_answer_command},
    {"limits", run_limits_command},
    {"access", run_access_command},
    {"runtime", run_runtime_command},
    {"decision", run_decision_command},
    {"authority", run_authority_command},
    {"policy", run_policy_command},
    {"settings", run_settings_command},
    {"import-legacy", run_import_legacy_command},
    {"legacy-history", run_legacy_history_command},
    {"call", run_call_command},
});

// The code matches neither special case in exit_status_for, so its exit status is 1.
AppError not_available(std::string_view word) {
  return {"not_configured", "`quorvane " + std::string(word) + "` is not available in this build yet."};
}

}  // namespace

int exit_status_for(const AppError& e) {
  if (e.code == "invalid") return 2;
  if (e.code == "not_found") return 3;
  return 1;
}

Result<void> run_cli(const std::vector<std::string>& args) {
  // Tested before the UTF-8 check and the flag parsing, so the arguments after this word reach the
  // relay as they came.
  if (!args.empty() && args[0] == "__sandbox-relay") run_sandbox_relay({args.begin() + 1, args.end()});
  for (size_t i = 0; i < args.size(); ++i) {
    // Positions are counted from 1: bad text in args[0] is reported as argument 1.
    if (!is_valid_utf8(args[i])) return fail(invalid_error(fmt::format("argument {} is not valid UTF-8 text", i + 1)));
  }
  ParsedArgs parsed = split_args(args);
  const CliFlags& flags = parsed.flags;
  bool json = flags.contains("json");
  std::optional<std::string> economy = flag(flags, "economy");
  std::string command = word(parsed, 1);

  // With no command word, `--help` and `--version` answer as `help` and `version` do.
  if (command.empty() && flags.contains("help")) command = "help";
  if (command.empty() && flags.contains("version")) command = "version";
  const bool help = command == "help" || command == "-h";
  // Usage is answered before the flags are checked, so a flag the command does not know does not
  // get in the way of its help. A command without usage text falls through to the normal path.
  if (flags.contains("help") && !help) {
    if (auto usage = command_usage(command)) {
      print_text(*usage);
      return {};
    }
  }
  if (auto known = check_command_flags(command, parsed); !known) return fail(known.error());
  if (help) {
    print_text(usage_text());
    print_text("\n");
    return {};
  }
  if (command == "version" || command == "-V") {
    print_text("quorvane " + std::string(kVersion) + "\n");
    return {};
  }
  if (command == "update") return run_self_update(flags.contains("check"));
  // `bench tasks` is held back for the branch below the data folder check. A second word that is
  // missing or unknown prints the bench usage and counts as success.
  if (command == "bench" && word(parsed, 2) != "tasks") {
    std::string sub = word(parsed, 2);
    if (sub == "core") return run_bench_core(flags);
    if (sub == "quorvanes") return run_bench_quorvanes(flags);
    print_text(bench_usage_text());
    return {};
  }
  // Every other command reads or writes the data folder.
  if (auto home = require_data_dir(); !home) return fail(home.error());
  // Running the program with no command word opens the chat.
  if (command.empty() || command == "chat") return run_chat(economy);
  if (command == "hook") return run_hook_command(flag(flags, "turn"));
  if (command == "mcp")
    return run_mcp_server(flag(flags, "role").value_or("host"), flag(flags, "turn"), flag(flags, "capability"));
  if (command == "serve") return serve_daemon(flags.contains("exit-on-stdin-close"));
  if (command == "bench") {
    // Passes on what follows `bench tasks`: `bench tasks a b` gives {a, b}. The min keeps the
    // start within the vector.
    std::vector<std::string> rest(parsed.words.begin() + std::min<size_t>(2, parsed.words.size()), parsed.words.end());
    return run_bench_tasks(rest, flags);
  }
  if (command == "doctor") return run_doctor();

  // Connecting precedes the lookup, so for an unknown word a connection failure is what gets
  // reported when both apply.
  auto connection = connect_daemon("cli");
  if (!connection) return fail(connection.error());
  for (const DaemonCommand& entry : kDaemonCommands) {
    if (entry.word != command) continue;
    if (!entry.handler) return fail(not_available(command));
    // Words that share a handler, such as `pause` and `resume`, can be told apart by it through
    // the first word in parsed.
    return entry.handler(CommandContext{parsed, json, economy, *connection});
  }
  return fail(invalid_error("unknown command `" + command + "`. Run `quorvane help`."));
}

}  // namespace quorvane
