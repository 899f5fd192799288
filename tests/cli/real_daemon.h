#pragma once
// A data folder whose daemon the command line itself starts, for tests of the real executable.

#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane::testing {

using namespace std::chrono_literals;

inline bool process_alive(int64_t pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A data folder whose daemon the command line starts on a free port; stopped (or killed) afterwards.
class RealDaemon : public ::testing::Test {
 protected:
  TempHome home;
  EnvGuard env;
  std::string bin = quorvane_bin();

  void SetUp() override {
    env.set("QUORVANE_PORT", "0");
    for (const char* name : {"QUORVANE_TURN", "QUORVANE_CAPABILITY", "QUORVANE_DAEMON_PORT", "QUORVANE_NO_UPGRADE",
                             "QUORVANE_ROLE", "NO_COLOR"})
      env.unset(name);
  }
  void TearDown() override {
    int64_t pid = daemon_pid();
    if (pid <= 0) return;
    run_command(bin + " call daemon.stop");
    if (!wait_until([&] { return !process_alive(pid); }, 5s)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  int64_t daemon_pid() {
    auto text = read_regular_file(home.file("owner.json"));
    if (!text) return 0;
    auto record = parse_json(*text);
    return record && record->is_object() ? record->value("pid", int64_t{0}) : 0;
  }
  CommandResult run(const std::string& args) { return run_command(bin + " " + args); }
};

}  // namespace quorvane::testing
