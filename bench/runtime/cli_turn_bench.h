#pragma once
// A one-reply turn of a native CLI timed three ways in one run, interleaved: through a real daemon from
// `chat.send`, and the same CLI with the arguments, environment, settings and MCP server our launch gave
// it (read from the running CLI of an untimed turn) started directly and inside a bare bwrap. Each is
// timed to the same events: the first model request reaching the fake model API, and the final event
// plus the exit grace the daemon gives (or the exit, when sooner); a direct run's own exit is reported
// apart. Each repetition keeps its own ratios, and the medians are what is set against the goal.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/http_client.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "runtime/supervision.h"
#include "support/helpers.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane::bench_cli {

using testing::nul_fields;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

inline constexpr double kGoal = 1.15;
inline constexpr int kRepetitions = 6;
inline constexpr auto kRunLimit = std::chrono::seconds(170);
// How much of a failed run's standard error its error shows.
inline constexpr size_t kErrorTail = 600;

inline double wall_ms(WallClock::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
// below bwrap, and not bwrap itself, whose arguments name the turn. The files of the data folder's run/ it names are copied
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
      // With its own process namespace, bwrap's second process carries the same arguments.
      auto comm = read_regular_file(entry.path().string() + "/comm");
      if (parent_name(pid) != "bwrap" || !comm || comm->starts_with("bwrap")) continue;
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

// The same CLI inside a bwrap that only makes the user and process namespaces ours makes and shows the
// whole host: the floor any sandboxed launch stands on.
inline CliStart in_bare_bwrap(const CliStart& start) {
  CliStart wrapped = start;
  wrapped.program = kBwrapProgram;
  wrapped.args = {"--die-with-parent"};
  auto privilege = sandbox_privilege_args();
  wrapped.args.insert(wrapped.args.end(), privilege.begin(), privilege.end());
  wrapped.args.insert(wrapped.args.end(), {"--unshare-pid", "--dev-bind", "/", "/", "--proc", "/proc", "--",
                                           start.program});
  wrapped.args.insert(wrapped.args.end(), start.args.begin(), start.args.end());
  return wrapped;
}

// A run's times in seconds from its start: to the first model request, to the final event plus the
// exit grace (or the exit, when sooner), and to the exit where it is seen.
struct RunTimes {
  double first_request = 0;
  double done = 0;
  std::optional<double> exit;
};

// When the first model request whose body holds `marker` reached the fake API, in milliseconds since
// the epoch; none before it has.
using FirstRequestAt = std::function<std::optional<double>(const std::string& marker)>;

// The captured CLI run on the prompt (on its standard input) until it exits; none when it could not
// start, wrote no final event of `final_type` or sent no model request with the prompt, and then
// `why` holds the end of its standard error.
inline std::optional<RunTimes> timed_cli_run(const CliStart& start, const std::string& prompt,
                                             std::string_view final_type, const FirstRequestAt& first_request_at,
                                             std::string& why) {
  Command command;
  command.program = start.program;
  command.args = start.args;
  command.cwd = start.cwd;
  command.clear_env = true;
  for (const auto& variable : start.env) {
    size_t eq = variable.find('=');
    if (eq != std::string::npos) command_set_env(command, variable.substr(0, eq), variable.substr(eq + 1));
  }
  command.stdin_mode = command.stdout_mode = command.stderr_mode = StdioMode::pipe;
  auto wall_start = WallClock::now();
  auto started = Clock::now();
  auto child = spawn_process(command);
  if (!child) {
    why = "the program could not start";
    return std::nullopt;
  }
  (void)!::write(child->stdin_fd.get(), prompt.data(), prompt.size());
  child->stdin_fd.reset();
  std::optional<double> final_at;
  std::string pending, errors;
  bool out_open = true, err_open = true;
  auto deadline = started + kRunLimit;
  while ((out_open || err_open) && Clock::now() < deadline) {
    pollfd fds[2] = {{out_open ? child->stdout_fd.get() : -1, POLLIN, 0},
                     {err_open ? child->stderr_fd.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0) continue;
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
        continue;
      }
      if (i == 1) {
        errors.append(buffer, static_cast<size_t>(n));
        if (errors.size() > kErrorTail) errors.erase(0, errors.size() - kErrorTail);
        continue;
      }
      if (final_at) continue;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t nl; !final_at && (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
        auto event = parse_json(pending.substr(0, nl));
        if (event && event->is_object() && event->value("type", "") == final_type) final_at = seconds_since(started);
      }
    }
  }
  if (out_open || err_open) signal_group(child->pid, SIGKILL);
  (void)reap_child(child->pid);
  double exit = seconds_since(started);
  auto first = first_request_at(prompt);
  if (!final_at || !first) {
    why = (final_at ? "no model request arrived: " : "no final event: ") + errors;
    return std::nullopt;
  }
  double grace = std::chrono::duration<double>(kExitGrace).count();
  return RunTimes{(*first - wall_ms(wall_start)) / 1000, std::min(exit, *final_at + grace), exit};
}

// Sends the prompt to a new economy's harness (so that its turn starts a session, as a direct run does)
// and waits for the turn to complete; none when it did not.
inline std::optional<RunTimes> timed_daemon_turn(Daemon& daemon, const std::string& prompt,
                                                 const FirstRequestAt& first_request_at) {
  Json created = daemon.call("economy.create", {{"outcome", "Answer the user"}, {"start", false}});
  if (!created.is_object() || !created["economy"]["id"].is_string()) return std::nullopt;
  auto wall_start = WallClock::now();
  auto started = Clock::now();
  Json sent = daemon.call("chat.send", {{"text", prompt}, {"economy", created["economy"]["id"]}});
  if (!sent.is_object() || !sent["turn_id"].is_string()) return std::nullopt;
  Json waited = daemon.call("turn.wait", {{"turn", sent["turn_id"]}, {"timeout_s", kRunLimit.count()}});
  double done = seconds_since(started);
  if (!waited.is_object() || waited["status"] != "completed") return std::nullopt;
  auto first = first_request_at(prompt);
  if (!first) return std::nullopt;
  return RunTimes{(*first - wall_ms(wall_start)) / 1000, done, std::nullopt};
}

// What both launch benchmarks hold: their fake model API, a daemon, how it started the CLI for an
// untimed turn in each mode, and the folder all of it lives in, removed at the end (the daemon before
// the API).
template <class Api>
struct LaunchSetup {
  std::string root;
  std::string data;
  std::unique_ptr<Api> api;
  std::unique_ptr<Daemon> daemon;
  std::string error;

  ~LaunchSetup() {
    daemon.reset();
    api.reset();
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

enum class Mode : int64_t { workspace = 0, full_machine = 1 };

inline const char* mode_name(Mode mode) { return mode == Mode::workspace ? "workspace" : "full-machine"; }

// Puts the daemon in the mode, sends `prompt` for an untimed turn and reads how the daemon started the
// CLI for it; the error, or "".
inline std::string capture_untimed_turn(Daemon& daemon, Mode mode, const std::string& prompt,
                                        const std::string& data, const std::string& root,
                                        std::optional<CliStart>& cli) {
  daemon.call("settings.set",
              {{"key", "access"}, {"value", {{"machine", mode == Mode::full_machine ? "full" : "workspace"}}}});
  Json sent = daemon.call("chat.send", {{"text", prompt}});
  if (!sent.is_object() || !sent["turn_id"].is_string()) return "chat.send failed";
  std::string keep = root + "/kept-" + mode_name(mode);
  fs::create_directories(keep);
  cli = capture_cli_start(sent["turn_id"], data + "/run", keep, std::chrono::seconds(120));
  daemon.call("turn.wait", {{"turn", sent["turn_id"]}, {"timeout_s", kRunLimit.count()}});
  return cli ? "" : "the CLI of the untimed turn was not seen";
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The figures of one way of launching, a repetition each.
struct Series {
  std::vector<double> first, done, exit;
  void add(const RunTimes& times) {
    first.push_back(times.first_request);
    done.push_back(times.done);
    if (times.exit) exit.push_back(*times.exit);
  }
};

// The median of the daemon's figure over a floor's, taken repetition by repetition.
inline double median_ratio(const std::vector<double>& ours, const std::vector<double>& floor) {
  std::vector<double> ratios;
  for (size_t i = 0; i < ours.size() && i < floor.size(); ++i) ratios.push_back(ours[i] / floor[i]);
  return median(ratios);
}

// The daemon's launch beside the CLI run directly and inside a bare bwrap, kRepetitions times with the
// three interleaved (each repetition starts with the next of them); every repetition's figures go to
// standard error and the medians of its ratios to the counters. Each run gets its own prompt, so that
// the model requests of one are never taken for another's. A CLI that refuses to run directly (Claude
// Code refuses to skip its permission prompts as root) leaves the bare bwrap as the only floor.
inline void run_launch_comparison(benchmark::State& state, const char* cli_name, Mode mode, Daemon& daemon,
                                  const CliStart& cli, std::string_view final_type,
                                  const FirstRequestAt& first_request_at) {
  CliStart bare = in_bare_bwrap(cli);
  Series direct, wrapped, ours;
  std::optional<std::string> no_direct;
  int run = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < kRepetitions; ++rep) {
      std::optional<RunTimes> d, w, o;
      std::string direct_why, wrapped_why;
      for (int k = 0; k < 3; ++k) {
        std::string prompt = fmt::format("Say hello. ({} {} run {})", cli_name, mode_name(mode), ++run);
        switch ((rep + k) % 3) {
          case 0:
            if (!no_direct) d = timed_cli_run(cli, prompt, final_type, first_request_at, direct_why);
            break;
          case 1: w = timed_cli_run(bare, prompt, final_type, first_request_at, wrapped_why); break;
          default: o = timed_daemon_turn(daemon, prompt, first_request_at); break;
        }
      }
      if (!w) return state.SkipWithError(("the run inside a bare bwrap did not complete: " + wrapped_why).c_str());
      if (!o) return state.SkipWithError("the daemon's turn did not complete");
      if (!d && !no_direct) {
        if (rep > 0) return state.SkipWithError(("the direct run did not complete: " + direct_why).c_str());
        no_direct = direct_why;
        std::fprintf(stderr, "%s %s: no direct run, the bare bwrap is the floor: %s\n", cli_name, mode_name(mode),
                     direct_why.c_str());
      }
      if (d) direct.add(*d);
      wrapped.add(*w);
      ours.add(*o);
      std::string line = fmt::format("{} {} #{}  first request: ", cli_name, mode_name(mode), rep + 1);
      if (d) line += fmt::format("direct {:.0f} ms, ", d->first_request * 1000);
      line += fmt::format("bare bwrap {:.0f} ms, daemon {:.0f} ms (", w->first_request * 1000, o->first_request * 1000);
      if (d) line += fmt::format("{:.2f}x, ", o->first_request / d->first_request);
      line += fmt::format("{:.2f}x bare)  done: ", o->first_request / w->first_request);
      if (d) line += fmt::format("direct {:.0f} ms, ", d->done * 1000);
      line += fmt::format("bare bwrap {:.0f} ms, daemon {:.0f} ms (", w->done * 1000, o->done * 1000);
      if (d) line += fmt::format("{:.2f}x, ", o->done / d->done);
      line += fmt::format("{:.2f}x bare)  exit: ", o->done / w->done);
      if (d) line += fmt::format("direct {:.0f} ms, ", *d->exit * 1000);
      line += fmt::format("bare bwrap {:.0f} ms\n", *w->exit * 1000);
      std::fputs(line.c_str(), stderr);
    }
    state.SetIterationTime(median(ours.done));
  }
  state.SetLabel(mode_name(mode));
  auto& counters = state.counters;
  for (auto [name, series] : {std::pair{"direct", &direct}, {"bare", &wrapped}, {"daemon", &ours}}) {
    if (series->first.empty()) continue;
    counters[fmt::format("{}_first_ms", name)] = median(series->first) * 1000;
    counters[fmt::format("{}_done_ms", name)] = median(series->done) * 1000;
    if (!series->exit.empty()) counters[fmt::format("{}_exit_ms", name)] = median(series->exit) * 1000;
  }
  counters["first_x_bare"] = median_ratio(ours.first, wrapped.first);
  counters["done_x_bare"] = median_ratio(ours.done, wrapped.done);
  const Series& floor = no_direct ? wrapped : direct;
  if (!no_direct) {
    counters["first_x"] = median_ratio(ours.first, direct.first);
    counters["done_x"] = median_ratio(ours.done, direct.done);
  }
  counters["goal_met"] =
      median_ratio(ours.first, floor.first) <= kGoal && median_ratio(ours.done, floor.done) <= kGoal ? 1 : 0;
}

}  // namespace quorvane::bench_cli
