#pragma once
// A one-reply turn of a native CLI timed two ways in one run: through a real daemon, from `chat.send` to
// the turn's end, and the same CLI run directly with the arguments, environment, settings and MCP server
// our launch gave it (read from the running CLI of an untimed turn), from its start to its exit.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "cli/client/http_client.h"
#include "platform/process.h"
#include "support/helpers.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane::bench_cli {

using testing::nul_fields;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr double kGoal = 1.15;

// `quorvane serve` on its own data folder, called as the owner.
struct Daemon {
  pid_t pid = -1;
  UniqueFd stdin_fd;
  uint16_t port = 0;
  HttpHeaderList headers;
  std::string error;

  explicit Daemon(const std::string& home) {
    Command command;
    command.program = QUORVANE_BIN;
    command.args = {"serve", "--exit-on-stdin-close"};
    command_set_env(command, "QUORVANE_HOME", home);
    command_set_env(command, "QUORVANE_PORT", "0");
    command.stdin_mode = StdioMode::pipe;
    command.stdout_mode = StdioMode::null;
    command.stderr_mode = StdioMode::null;
    auto child = spawn_process(command);
    if (!child) {
      error = "quorvane serve could not start";
      return;
    }
    pid = child->pid;
    stdin_fd = std::move(child->stdin_fd);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline && port == 0) {
      auto owner = read_regular_file(home + "/owner.json");
      auto token = read_regular_file(home + "/token");
      auto record = owner ? parse_json(*owner) : Result<Json>(fail("", ""));
      if (record && record->is_object() && record->value("pid", 0) == pid && token) {
        port = record->value("port", uint16_t{0});
        headers = {{"Authorization", "Bearer " + *token}, {"X-Quorvane-Origin", "cli"},
                   {"Content-Type", "application/json"}};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port == 0) error = "the daemon did not become ready";
  }
  ~Daemon() {
    if (pid <= 0) return;
    stdin_fd.reset();
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!reap_child_if_ended(pid)) {
      if (Clock::now() >= deadline) {
        signal_group(pid, SIGKILL);
        (void)reap_child(pid);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Json call(std::string_view method, const Json& params) {
    auto reply = http_request(port, "POST", "/rpc", headers, to_json_text(Json{{"method", method}, {"params", params}}),
                              std::chrono::seconds(180));
    if (!reply) return Json();
    auto body = parse_json(reply->body);
    return body && body->is_object() && body->contains("result") ? (*body)["result"] : Json();
  }
  // Sends the message (to the economy, when one is named) and waits for the turn it queued to complete;
  // the seconds taken, or none.
  std::optional<double> timed_turn(const std::string& text, const std::string& economy = "") {
    Json params = {{"text", text}};
    if (!economy.empty()) params["economy"] = economy;
    auto started = Clock::now();
    Json sent = call("chat.send", params);
    if (!sent.is_object() || !sent["turn_id"].is_string()) return std::nullopt;
    Json waited = call("turn.wait", {{"turn", sent["turn_id"]}, {"timeout_s", 170}});
    if (!waited.is_object() || waited["status"] != "completed") return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - started).count();
  }
};

// How our launch started the CLI: its program, arguments, environment and working folder.
struct CliStart {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
};

inline std::string parent_name(pid_t pid) {
  auto stat = read_regular_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return "";
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return "";
  int parent = 0;
  char state = 0;
  if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &parent) != 2) return "";
  auto comm = read_regular_file("/proc/" + std::to_string(parent) + "/comm");
  return comm ? std::string(*comm).erase(comm->find_last_not_of('\n') + 1) : "";
}

// Watches for the CLI our sandbox started for the turn while `chat.send` runs it: the first process
// below bwrap whose arguments name the turn. The files of the data folder's run/ it names are copied
// into `keep`, as the turn removes them when it ends.
inline std::optional<CliStart> capture_cli_start(const std::string& turn_id, const std::string& run_dir,
                                                 const std::string& keep, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto cmdline = read_regular_file(entry.path().string() + "/cmdline");
      if (!cmdline || cmdline->find(turn_id) == std::string::npos) continue;
      pid_t pid = std::stoi(name);
      if (parent_name(pid) != "bwrap") continue;
      CliStart start;
      std::error_code ec;
      start.program = fs::read_symlink(entry.path() / "exe", ec).string();
      start.cwd = fs::read_symlink(entry.path() / "cwd", ec).string();
      auto environ = read_regular_file(entry.path().string() + "/environ");
      auto args = nul_fields(*cmdline);
      if (ec || !environ || args.empty()) continue;
      start.env = nul_fields(*environ);
      for (size_t i = 1; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg.starts_with(run_dir + "/")) {
          std::string kept = keep + "/" + fs::path(arg).filename().string();
          fs::copy_file(arg, kept, fs::copy_options::overwrite_existing, ec);
          arg = kept;
        }
        start.args.push_back(arg);
      }
      for (auto& variable : start.env) {
        size_t eq = variable.find('=');
        std::string value = eq == std::string::npos ? "" : variable.substr(eq + 1);
        if (value.starts_with(run_dir + "/")) {
          std::string kept = keep + "/" + fs::path(value).filename().string();
          fs::copy_file(value, kept, fs::copy_options::overwrite_existing, ec);
          variable = variable.substr(0, eq + 1) + kept;
        }
      }
      return start;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// The CLI run directly as captured, the prompt on its standard input; the seconds to its exit, or none.
inline std::optional<double> timed_direct_run(const CliStart& start, const std::string& prompt) {
  Command command;
  command.program = start.program;
  command.args = start.args;
  command.cwd = start.cwd;
  command.clear_env = true;
  for (const auto& variable : start.env) {
    size_t eq = variable.find('=');
    if (eq != std::string::npos) command_set_env(command, variable.substr(0, eq), variable.substr(eq + 1));
  }
  command.stdout_mode = StdioMode::pipe;
  command.stderr_mode = StdioMode::pipe;
  auto started = Clock::now();
  auto run = run_captured(command, prompt);
  if (!run) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - started).count();
}

// Shared between the two benchmarks of one CLI: the direct run's mean, for the ratio.
inline double& direct_mean_seconds() {
  static double mean = 0;
  return mean;
}

inline void report_ratio(benchmark::State& state, double mean) {
  state.counters["turn_ms"] = mean * 1000;
  if (direct_mean_seconds() <= 0) return;
  state.counters["of_direct"] = mean / direct_mean_seconds();
  state.counters["goal_met"] = mean / direct_mean_seconds() <= kGoal ? 1 : 0;
}

// What both launch benchmarks hold: their fake model API, a daemon, how it started the CLI for an
// untimed turn, and the folder all of it lives in, removed at the end (the daemon before the API).
template <class Api>
struct LaunchSetup {
  std::string root;
  std::unique_ptr<Api> api;
  std::unique_ptr<Daemon> daemon;
  std::optional<CliStart> cli;
  std::string error;

  ~LaunchSetup() {
    daemon.reset();
    api.reset();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

// Sends `prompt` for an untimed turn and reads how the daemon started the CLI for it; the error, or "".
inline std::string capture_untimed_turn(Daemon& daemon, const std::string& prompt, const std::string& data,
                                        const std::string& root, std::optional<CliStart>& cli) {
  Json sent = daemon.call("chat.send", {{"text", prompt}});
  if (!sent.is_object() || !sent["turn_id"].is_string()) return "chat.send failed";
  cli = capture_cli_start(sent["turn_id"], data + "/run", root + "/kept", std::chrono::seconds(120));
  daemon.call("turn.wait", {{"turn", sent["turn_id"]}, {"timeout_s", 170}});
  return cli ? "" : "the CLI of the untimed turn was not seen";
}

// Times the CLI run directly, one turn an iteration; its mean is what the daemon's figure is set beside.
inline void run_direct_turns(benchmark::State& state, const CliStart& cli, const std::string& prompt) {
  double total = 0;
  for (auto _ : state) {
    auto seconds = timed_direct_run(cli, prompt);
    if (!seconds) return state.SkipWithError("the direct run could not start");
    total += *seconds;
    state.SetIterationTime(*seconds);
  }
  direct_mean_seconds() = total / static_cast<double>(state.iterations());
  state.counters["turn_ms"] = direct_mean_seconds() * 1000;
}

// Times a turn through the daemon an iteration, by the seconds turn() reports (none: the turn failed, and
// the benchmark stops unless turn() already said why), and sets the mean beside the direct run's.
template <class Turn>
void run_daemon_turns(benchmark::State& state, Turn&& turn) {
  double total = 0;
  for (auto _ : state) {
    std::optional<double> seconds = turn();
    if (!seconds) {
      if (!state.error_occurred()) state.SkipWithError("the turn did not complete");
      return;
    }
    total += *seconds;
    state.SetIterationTime(*seconds);
  }
  report_ratio(state, total / static_cast<double>(state.iterations()));
}

}  // namespace quorvane::bench_cli
