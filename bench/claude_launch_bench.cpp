// Time to Claude Code's first model request: through our launch (a harness turn of a real daemon in
// workspace mode, from `chat.send` on) beside a direct run of the same pinned CLI against the same fake
// Messages API, in one run. Goal: ours at most 1.3 times the direct run's.

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "client/http_client.h"
#include "platform/process.h"
#include "support/fake_messages_api.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using quorvane::Json;

int64_t epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first model request logged at or after `since`, in epoch milliseconds; waits up to a minute.
std::optional<int64_t> first_request_after(const quorvane::testing::FakeMessagesApi& api, int64_t since) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const Json& request : api.requests()) {
      int64_t at = request.value("time", int64_t{0});
      if (at >= since) return at;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// A temporary folder outside the data folder, the fake API and the environment both runs share.
struct Bench {
  std::string root;
  std::unique_ptr<quorvane::testing::FakeMessagesApi> api;
  std::string error;

  Bench() {
    char pattern[] = "/var/tmp/quorvane-claude-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
      error = "mkdtemp failed";
      return;
    }
    root = pattern;
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/direct");
    api = std::make_unique<quorvane::testing::FakeMessagesApi>(root, Json{{"conversations", Json::array()}});
    if (!api->ready()) {
      error = api->error();
      return;
    }
    ::setenv("ANTHROPIC_BASE_URL", api->base_url().c_str(), 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-bench-key", 1);
    ::setenv("HOME", (root + "/home").c_str(), 1);
    ::setenv("QUORVANE_CLAUDE", quorvane::testing::pinned_claude().c_str(), 1);
  }
  ~Bench() {
    api.reset();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// `quorvane serve` on its own data folder, with a harness that runs on Claude Code.
struct Daemon {
  pid_t pid = -1;
  quorvane::UniqueFd stdin_fd;
  uint16_t port = 0;
  quorvane::HttpHeaderList headers;
  std::string error;

  explicit Daemon(const std::string& home) {
    quorvane::Command command;
    command.program = QUORVANE_BIN;
    command.args = {"serve", "--exit-on-stdin-close"};
    quorvane::command_set_env(command, "QUORVANE_HOME", home);
    quorvane::command_set_env(command, "QUORVANE_PORT", "0");
    command.stdin_mode = quorvane::StdioMode::pipe;
    command.stdout_mode = quorvane::StdioMode::null;
    command.stderr_mode = quorvane::StdioMode::null;
    auto child = quorvane::spawn_process(command);
    if (!child) {
      error = "quorvane serve could not start";
      return;
    }
    pid = child->pid;
    stdin_fd = std::move(child->stdin_fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && port == 0) {
      auto owner = quorvane::read_regular_file(home + "/owner.json");
      auto token = quorvane::read_regular_file(home + "/token");
      auto record = owner ? quorvane::parse_json(*owner) : quorvane::Result<Json>(quorvane::fail("", ""));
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!quorvane::reap_child_if_ended(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        quorvane::signal_group(pid, SIGKILL);
        (void)quorvane::reap_child(pid);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  Json call(std::string_view method, const Json& params) {
    auto reply = quorvane::http_request(port, "POST", "/rpc", headers,
                                        quorvane::to_json_text(Json{{"method", method}, {"params", params}}),
                                        std::chrono::seconds(120));
    if (!reply) return Json();
    auto body = quorvane::parse_json(reply->body);
    return body && body->is_object() && body->contains("result") ? (*body)["result"] : Json();
  }
};

double& direct_mean_ms() {
  static double mean = 0;
  return mean;
}

// A direct run; with `sandboxed` set, with the CLI's own sandbox on as our workspace mode turns it on,
// which shows what of the difference is the CLI's sandbox start-up rather than our launch.
void BM_DirectRun(benchmark::State& state) {
  Bench& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const bool sandboxed = state.range(0) != 0;
  std::string settings = b.root + "/sandboxed-settings.json";
  Json sandbox = {{"enabled", true}, {"failIfUnavailable", true}, {"allowUnsandboxedCommands", false},
                  {"enableWeakerNestedSandbox", true}, {"filesystem", {{"allowWrite", {b.root + "/direct"}}}}};
  if (sandboxed && !quorvane::atomic_write(settings, quorvane::to_json_text(Json{{"sandbox", sandbox}}))) {
    state.SkipWithError("the settings file could not be written");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    quorvane::Command command;
    command.program = quorvane::testing::pinned_claude();
    command.args = {"-p", "--output-format", "stream-json", "--verbose"};
    if (sandboxed) command.args.insert(command.args.end(), {"--settings", settings});
    command.cwd = b.root + "/direct";
    int64_t started = epoch_ms();
    auto run = quorvane::run_captured(command, "Say hello.");
    auto first = first_request_after(*b.api, started);
    if (!run || !first) {
      state.SkipWithError("the direct run made no model request");
      return;
    }
    double ms = static_cast<double>(*first - started);
    total += ms;
    state.SetIterationTime(ms / 1000.0);
  }
  double mean = total / static_cast<double>(state.iterations());
  if (!sandboxed) direct_mean_ms() = mean;
  state.counters["first_request_ms"] = mean;
}

void BM_QuorvaneLaunch(benchmark::State& state) {
  Bench& b = bench();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  std::string home = b.root + "/data";
  fs::create_directories(home);
  Daemon daemon(home);
  if (!daemon.error.empty()) {
    state.SkipWithError(daemon.error.c_str());
    return;
  }
  daemon.call("economy.create", {{"outcome", "Answer the user"}, {"start", false}});
  Json agents = daemon.call("agents.list", {{"include_system", true}});
  if (!agents.is_array() || agents.empty()) {
    state.SkipWithError("no harness");
    return;
  }
  daemon.call("agent.configure", {{"agent", agents[0]["id"]}, {"runtime", "claude"}});
  double total = 0;
  for (auto _ : state) {
    int64_t started = epoch_ms();
    Json sent = daemon.call("chat.send", {{"text", "Say hello."}});
    auto first = first_request_after(*b.api, started);
    if (!sent.is_object() || !first) {
      state.SkipWithError("the launched turn made no model request");
      return;
    }
    double ms = static_cast<double>(*first - started);
    total += ms;
    state.SetIterationTime(ms / 1000.0);
    daemon.call("turn.wait", {{"turn", sent["turn_id"]}, {"timeout_s", 120}});
  }
  double mean = total / static_cast<double>(state.iterations());
  state.counters["first_request_ms"] = mean;
  if (direct_mean_ms() <= 0) return;
  state.counters["of_direct"] = mean / direct_mean_ms();
  state.counters["goal_met"] = mean / direct_mean_ms() <= 1.3 ? 1 : 0;
}

// The direct run goes first so that our launch can be set beside it.
BENCHMARK(BM_DirectRun)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QuorvaneLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
