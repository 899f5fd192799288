// What a daemon that was killed, or whose installed program was replaced, leaves for the next turns:
// the children of a killed daemon end before the next one serves, and turns started after the
// executable was replaced on disk still reach the daemon through the hook.

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "economy/records/economy.h"
#include "process/child_groups.h"
#include "store/query.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/outside_temp.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

constexpr const char* kFakeClaude = QUORVANE_SOURCE_DIR "/tests/fixtures/fake_claude.sh";

class RestartRecoveryTest : public testing::ProcessFixture {
 protected:
  Json ok(const RpcCaller& caller, std::string_view method, const Json& params = Json::object()) {
    return caller.result(method, params);
  }
  // A new economy whose harness runs with the given runtime (and script); answers the harness id.
  std::string economy_with_harness(const RpcCaller& owner, const Json& configuration) {
    Json created = ok(owner, "economy.create", {{"outcome", "Keep going"}, {"start", false}});
    economy_id = created["economy"]["id"];
    Json everyone = ok(owner, "agents.list", {{"include_system", true}});
    EXPECT_FALSE(everyone.empty());
    std::string harness = everyone.empty() ? "" : everyone[0]["id"].get<std::string>();
    Json params = configuration;
    params["agent"] = harness;
    ok(owner, "agent.configure", params);
    return harness;
  }
  std::string economy_id;
};

// Processes whose command line is exactly these arguments, and that have not ended.
std::vector<pid_t> live_processes_running(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const auto& a : argv) wanted += a + '\0';
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto cmdline = read_regular_file("/proc/" + name + "/cmdline");
    auto facts = read_process_facts(pid);
    if (cmdline && *cmdline == wanted && facts && !facts->zombie) found.push_back(pid);
  }
  return found;
}

TEST_F(RestartRecoveryTest, ChildrenOfAKilledDaemonEndAndItsLeftoversGoBeforeTheNextServes) {
  auto first = std::make_unique<testing::DaemonProcess>(home->path());
  ASSERT_TRUE(first->ready());
  RpcCaller owner = RpcCaller::owner(*first);
  // A duration no other test uses names this test's sleeper; the second run of the script ends at once.
  std::vector<std::string> sleeper = {"sleep", std::to_string(400000 + ::getpid() % 100000)};
  std::string harness = economy_with_harness(owner, {{"runtime", "script"}});
  std::string script = economy_dir(economy_id) + "/shared/leaves-a-sleeper.sh";
  std::ofstream(script) << "[ -e \"$HOME/ran-once\" ] && exit 0\ntouch \"$HOME/ran-once\"\n" << sleeper[0] << " "
                        << sleeper[1] << " &\nwait\n";
  ok(owner, "agent.configure", {{"agent", harness}, {"script", "sh " + script}});
  ok(owner, "chat.send", {{"text", "Start."}});
  std::vector<pid_t> started;
  ASSERT_TRUE(testing::eventually([&] { return !(started = live_processes_running(sleeper)).empty(); }, 60000))
      << first->log();

  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  first->wait_exit();
  std::string run = home->file("run");
  std::ofstream(run + "/trn_gone-settings.json") << "{}";
  fs::create_directories(run + "/input_gone");
  std::ofstream(run + "/input_gone/args.json") << "{}";

  testing::DaemonProcess second(home->path());
  ASSERT_TRUE(second.ready()) << second.log();
  // The sleeper is signalled before the daemon answers; ending it may still take the kernel a moment.
  EXPECT_TRUE(testing::eventually(
      [&] {
        for (pid_t pid : started)
          if (auto facts = read_process_facts(pid); facts && !facts->zombie) return false;
        return true;
      },
      10000));
  EXPECT_FALSE(fs::exists(run + "/trn_gone-settings.json"));
  EXPECT_FALSE(fs::exists(run + "/input_gone"));
  for (pid_t pid : started) ::kill(pid, SIGKILL);
}

TEST_F(RestartRecoveryTest, TurnsStillWorkAfterTheInstalledExecutableIsReplaced) {
  std::string bin = home->file("bin");
  fs::create_directories(bin);
  std::string installed = bin + "/quorvane";
  fs::copy_file(QUORVANE_BIN, installed);
  fs::permissions(installed, fs::perms::owner_all);
  // The stand-in's state lies where an owner keeps it, outside the data folder, which shows the turn none
  // of its own entries.
  std::string record = (fs::temp_directory_path() / "claude-record-XXXXXX").string();
  ASSERT_NE(::mkdtemp(record.data()), nullptr);
  testing::RemovedAtEnd remove_record{record};
  testing::EnvGuard env;
  env.set("QUORVANE_CLAUDE", kFakeClaude);
  env.set("FAKE_CLAUDE_SCENARIO", "hook");
  env.set("FAKE_CLAUDE_RECORD", record);
  env.set("CLAUDE_CONFIG_DIR", record);  // the stand-in writes its record as its own state
  env.unset("FAKE_QUORVANE_BIN");
  testing::DaemonProcess daemon(home->path(), {.program = installed});
  ASSERT_TRUE(daemon.ready());

  // Another version arrives the way installers put it in place: a new file renamed over the old one.
  std::string other = bin + "/quorvane.new";
  std::ofstream(other) << "#!/bin/sh\necho 'quorvane 0.0.0 (another version)' >&2\nexit 3\n";
  fs::permissions(other, fs::perms::owner_all);
  fs::rename(other, installed);

  RpcCaller owner = RpcCaller::owner(daemon);
  economy_with_harness(owner, {{"runtime", "claude"}});
  Json sent = ok(owner, "chat.send", {{"text", "Use a tool."}});
  std::string turn = sent["turn_id"];
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto status = store->read_pooled([&](Conn& c) { return query_text(c, "SELECT status FROM turns WHERE id=?1", {turn}); });
        return status && *status && **status != "queued" && **status != "running";
      },
      60000))
      << daemon.log();
  EXPECT_EQ(read_regular_file(record + "/hook-bash").value_or("missing"), "{}\n") << daemon.log();
}

}  // namespace
}  // namespace quorvane
