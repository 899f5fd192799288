/*
 * Picks the command named on the command line, runs it and hands its result back; exit_status_for
 * turns a failed result into a process exit status. Help, version and benchmark usage texts are
 * printed here directly. A word that matches no command leads to a connection attempt before it is
 * reported as unknown.
 */
#include "cli/runner.h"

#include <cstdio>
#include <string_view>

#include "bench/bench.h"
#include "cli/args.h"
#include "cli/chat.h"
#include "cli/doctor.h"
#include "cli/usage.h"
#include "client/connection.h"
#include "hooks/hook.h"
#include "mcp/server.h"
#include "platform/sandbox.h"
#include "server/daemon.h"
#include "update/update.h"

namespace quorvane {

static void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Codes other than these two end as 1, for example the "update" errors of the self-update.
int exit_status_for(const AppError& e) {
  if (e.code == "invalid") return 2;
  if (e.code == "not_found") return 3;
  return 1;
}

Result<void> run_cli(const std::vector<std::string>& args) {
  // Tested before split_args so that the relay gets the words after its name exactly as they were
  // given.
  if (!args.empty() && args[0] == "__sandbox-relay") run_sandbox_relay({args.begin() + 1, args.end()});
  ParsedArgs parsed = split_args(args);
  const CliFlags& flags = parsed.flags;
  std::optional<std::string> economy = flag(flags, "economy");
  std::string command = word(parsed, 1);

  if (command.empty() || command == "chat") return run_chat(economy);
  if (command == "help" || command == "-h") {
    print(usage_text());
    print("\n");
    return {};
  }
  if (command == "version" || command == "-V") {
    print("quorvane " + std::string(kVersion) + "\n");
    return {};
  }
  if (command == "hook") return run_hook_command(flag(flags, "turn"));
  if (command == "mcp")
    return run_mcp_server(flag(flags, "role").value_or("host"), flag(flags, "turn"), flag(flags, "capability"));
  if (command == "serve") return serve_daemon(flags.contains("exit-on-stdin-close"));
  if (command == "bench") {
    std::string sub = word(parsed, 2);
    if (sub == "core") return run_bench_core(flags);
    if (sub == "quorvanes") return run_bench_quorvanes(flags);
    if (sub == "tasks") {
      // Drops the words "bench tasks": {bench, tasks, a, b} leaves {a, b}. The min keeps the start
      // iterator within the vector.
      std::vector<std::string> rest(parsed.words.begin() + std::min<size_t>(2, parsed.words.size()), parsed.words.end());
      return run_bench_tasks(rest, flags);
    }
    print(bench_usage_text());
    return {};
  }
  if (command == "update") return run_self_update(flags.contains("check"));
  if (command == "doctor") return run_doctor();

  auto connection = connect_daemon("cli");
  // A failed connection is reported in place of the unknown-command error below.
  if (!connection) return fail(connection.error());
  return fail(invalid_error("unknown command `" + command + "`. Run `quorvane help`."));
}

}  // namespace quorvane
