#pragma once
// A data folder whose daemon the command line itself starts, for tests of the real executable.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/query.h"
#include "store/store.h"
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

// What a command that must succeed printed, parsed as JSON; null, with a test failure, when it is not.
inline Json printed_json(const CommandResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 0) << what << ": " << r.err;
  auto parsed = parse_json(r.out);
  EXPECT_TRUE(parsed) << what << ": " << r.out;
  return parsed ? *parsed : Json();
}

// A data folder whose daemon the command line starts on a free port; stopped (or killed) afterwards.
class RealDaemon : public ::testing::Test {
 protected:
  TempHome home;
  EnvGuard env;
  std::string bin = quorvane_bin();
  std::string harness_workspace;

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
  // Runs the command, expecting success and JSON on standard output; null when it printed none.
  Json run_json(const std::string& args) { return printed_json(run(args), args); }

  // Makes the economy's harness a script agent that runs a harness fixture from its own folder, which
  // harness_workspace then names.
  void give_harness_the_script(const std::string& economy, const std::string& fixture = "script_harness.sh") {
    give_agent_the_script(economy, "", fixture, harness_workspace);
  }
  // The same for the economy's agent of that name (its harness when `name` is empty); `workspace` is set to
  // the agent's folder.
  void give_agent_the_script(const std::string& economy, const std::string& name, const std::string& fixture,
                             std::string& workspace_out) {
    auto store = open_store(home.file("quorvane.db"));
    ASSERT_TRUE(store) << store.error().message;
    const char* which = "economy_id=?1 AND ((?3='' AND role='harness') OR name=?3)";
    auto workspace = (*store)->write_transaction([&](Conn& c) -> Result<std::string> {
      auto folder = query_text(c, std::string("SELECT workspace FROM agents WHERE ") + which, {economy, fixture, name});
      if (!folder) return fail(folder.error());
      if (!*folder) return fail(not_found_error("agent of", economy));
      auto changed = execute(c, std::string("UPDATE agents SET runtime='script', script='sh ./' || ?2 WHERE ") + which,
                             {economy, fixture, name});
      if (!changed) return fail(changed.error());
      return **folder;
    });
    ASSERT_TRUE(workspace) << workspace.error().message;
    workspace_out = *workspace;
    std::filesystem::create_directories(*workspace);
    std::filesystem::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/" + fixture, *workspace + "/" + fixture,
                  std::filesystem::copy_options::overwrite_existing);
  }
};

}  // namespace quorvane::testing
