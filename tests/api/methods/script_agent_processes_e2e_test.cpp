// What a hostile script agent leaves running during its turn (a process in a session of its own, a
// child that ignores SIGTERM) is gone once the turn is cancelled, and once the daemon ends, however
// it is told to stop or killed; a daemon told to stop also leaves no cgroup of its data folder, and
// leaves the turns it cut short to the next start's recovery.

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "platform/cgroup.h"
#include "store/query.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/outside_temp.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

enum class Ending { cancel, stop_method, sigterm, sigint, sigkill };

class ScriptAgentProcessesTest : public testing::DaemonTest, public ::testing::WithParamInterface<Ending> {
 protected:
  Json ok(std::string_view method, const Json& params = Json::object()) {
    auto reply = owner().call(method, params);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
    return reply.body.is_object() && reply.body.contains("result") ? reply.body["result"] : Json();
  }
  size_t strays() const {
    return testing::live_processes_with("4444." + marker) + testing::live_processes_with("4445." + marker);
  }

  std::string marker = testing::unique_marker();
};

TEST_P(ScriptAgentProcessesTest, NothingTheAgentStartedOutlivesItsTurn) {
  Json created = ok("economy.create", {{"outcome", "Keep busy"}, {"start", false}});
  ASSERT_TRUE(created.is_object());
  Json everyone = ok("agents.list", {{"include_system", true}});
  ASSERT_FALSE(everyone.empty());
  std::string harness = everyone[0]["id"];
  std::string script = "setsid sleep 4444." + marker + " >/dev/null 2>&1 & (trap '' TERM; exec sleep 4445." + marker +
                       ") >/dev/null 2>&1 & sleep 600";
  ok("agent.configure", {{"agent", harness}, {"runtime", "script"}, {"script", script}});
  Json sent = ok("chat.send", {{"text", "Start."}});
  ASSERT_TRUE(sent["turn_id"].is_string()) << sent;
  std::string turn_id = sent["turn_id"];
  ASSERT_TRUE(testing::eventually([&] { return strays() == 2; }, 60000)) << daemon->log();
  // The turn runs bounded in a cgroup under its data folder's parent.
  for (const auto& parent : run_cgroup_parents()) EXPECT_TRUE(fs::exists(parent)) << parent;

  switch (GetParam()) {
    case Ending::cancel: {
      Json reply = ok("turn.cancel", {{"turn", turn_id}});
      EXPECT_EQ(reply["cancelled"], true) << reply;
      EXPECT_EQ(reply["services_signalled"], 1) << reply;
      break;
    }
    case Ending::stop_method:
      ok("daemon.stop");
      EXPECT_EQ(daemon->wait_exit(), 0);
      break;
    case Ending::sigterm:
    case Ending::sigint:
      ASSERT_EQ(::kill(daemon->pid(), GetParam() == Ending::sigterm ? SIGTERM : SIGINT), 0);
      EXPECT_EQ(daemon->wait_exit(), 0) << daemon->log();
      break;
    case Ending::sigkill:  // nothing of ours runs: the sandbox dies with the thread that started it
      ASSERT_EQ(::kill(daemon->pid(), SIGKILL), 0);
      EXPECT_EQ(daemon->wait_exit(), -1);
      break;
  }
  EXPECT_TRUE(testing::eventually([&] { return strays() == 0; }, 20000)) << strays() << " left";
  if (GetParam() == Ending::cancel) {
    auto turn = store->read_pooled(
        [&](Conn& c) { return query_json_first(c, "SELECT status,error FROM turns WHERE id=?1", {turn_id}); });
    ASSERT_TRUE(turn);
    EXPECT_EQ((*turn)["status"], "cancelled") << *turn;
    EXPECT_EQ((*turn)["error"], "cancelled by the user") << *turn;
  } else if (GetParam() != Ending::sigkill) {
    EXPECT_FALSE(fs::exists(home->file("daemon.json")));
    EXPECT_FALSE(fs::exists(home->file("owner.json")));
    for (const auto& parent : run_cgroup_parents()) EXPECT_FALSE(fs::exists(parent)) << parent;
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, ScriptAgentProcessesTest,
                         ::testing::Values(Ending::cancel, Ending::stop_method, Ending::sigterm, Ending::sigint,
                                           Ending::sigkill),
                         [](const auto& info) {
                           switch (info.param) {
                             case Ending::cancel: return "TurnCancel";
                             case Ending::stop_method: return "DaemonStop";
                             case Ending::sigterm: return "Sigterm";
                             case Ending::sigint: return "Sigint";
                             case Ending::sigkill: return "Sigkill";
                           }
                           return "";
                         });

enum class Runner { harness, worker };
// The script adapter, and stand-ins at the native CLIs' places: Claude's ends on SIGTERM, Codex's ignores it.
enum class Runtime { script, claude, codex };

// A stop is no cancel: whichever way the daemon is told to stop, what a turn was doing is left as a kill
// leaves it, and the next start's recovery settles it. A turn still queued waits on.
class DaemonStopTest : public testing::DaemonTest,
                       public ::testing::WithParamInterface<std::tuple<Ending, Runner, Runtime>> {
 protected:
  Json ok(std::string_view method, const Json& params = Json::object()) {
    auto reply = owner().call(method, params);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
    return reply.body.is_object() && reply.body.contains("result") ? reply.body["result"] : Json();
  }
  std::string turn_of(const std::string& agent, const std::string& status) {
    auto found = rows("SELECT id FROM turns WHERE agent_id=?1 AND status=?2", {agent, status});
    return found.empty() ? "" : found[0]["id"].get<std::string>();
  }
  // How the busy agent is configured: busy until the test releases it (after the stop), so that the turn that
  // resumes it after the restart ends at once. The script's own text does not end with the sleeper's name.
  Json busy_configuration(Runtime runtime) {
    if (runtime == Runtime::script)
      return {{"runtime", "script"}, {"script", "[ -e " + release + " ] && exit 0; exec sleep " + sleeper + "; :"}};
    return {{"runtime", runtime == Runtime::claude ? "claude" : "codex"}};
  }
  std::string marker = testing::unique_marker();
  std::string sleeper = "4446." + marker;
  // A file the host makes in the economy's folder after the stop, named from the agent's workspace, which lies
  // two folders below it; every sandbox shows the economy's folder read-only.
  std::string release = "../../release." + marker;
  testing::EnvGuard env;
  testing::RemovedAtEnd answers;
};

TEST_P(DaemonStopTest, LeavesRunningAndQueuedTurnsToRestartRecovery) {
  auto [ending, runner, runtime] = GetParam();
  if (runtime != Runtime::script) {
    // The stand-in's answer lies outside the data folder, where the CLI's layer shows it.
    answers.path = testing::make_folder_outside_temp("codex-answer");
    ASSERT_FALSE(answers.path.empty());
    ::chmod(answers.path.c_str(), 0755);
    std::string answer = answers.path + "/codex-answer.jsonl";
    std::ofstream(answer) << R"({"type":"thread.started","thread_id":"@THREAD@"})" "\n"
                          << R"({"type":"item.completed","item":{"id":"m","type":"agent_message","text":"Back."}})"
                             "\n"
                          << R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":0,)"
                             R"("output_tokens":1}})" "\n";
    env.set("QUORVANE_CLAUDE", QUORVANE_SOURCE_DIR "/tests/fixtures/fake_claude.sh");
    env.set("FAKE_CLAUDE_SCENARIO", "busy");
    env.set("FAKE_CLAUDE_BUSY", sleeper);
    env.set("FAKE_BUSY_RELEASE", release);
    env.set("QUORVANE_CODEX", QUORVANE_SOURCE_DIR "/tests/fixtures/fake_codex.sh");
    env.set("FAKE_CODEX_BUSY", sleeper);
    env.set("FAKE_CODEX_EVENTS", answer);
    env.set("CODEX_API_KEY", "sk-test");
    for (const char* name : {"FAKE_CLAUDE_RECORD", "FAKE_CODEX_RECORD", "FAKE_CODEX_LAST", "FAKE_CODEX_EXIT"})
      env.unset(name);
    daemon.reset();
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }
  ok("settings.set", {{"key", "limits"}, {"value", {{"max_active", 1}}}});
  Json created = ok("economy.create", {{"outcome", "Keep busy"}, {"start", false}});
  std::string economy = created["economy"]["id"];
  std::string harness = ok("agents.list", {{"include_system", true}})[0]["id"];
  std::string busy = harness;
  std::string turn_id;
  // Workers are spawned with their runtime, so that no turn of theirs starts without it.
  Json configure = busy_configuration(runtime);
  if (runner == Runner::worker) {
    Json spawn = configure;
    spawn["name"] = "Busy";
    spawn["economy"] = economy;
    busy = ok("agent.spawn", spawn)["id"];
    ok("agent.wake", {{"agent", busy}});
  } else {
    configure["agent"] = busy;
    ok("agent.configure", configure);
    turn_id = ok("chat.send", {{"text", "Start."}})["turn_id"];
  }
  ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_with(sleeper) > 0; }))
      << daemon->log() << Json(rows("SELECT id,agent_id,role,status,error FROM turns")).dump();
  if (runner == Runner::worker) turn_id = turn_of(busy, "running");
  ASSERT_FALSE(turn_id.empty());
  std::string waiting =
      ok("agent.spawn", {{"name", "Waiting"}, {"economy", economy}, {"runtime", "script"}, {"script", "true"}})["id"];
  ok("agent.wake", {{"agent", waiting}});
  std::string queued;
  ASSERT_TRUE(testing::eventually([&] { return !(queued = turn_of(waiting, "queued")).empty(); })) << daemon->log();
  size_t chat_before = rows("SELECT id FROM chat").size();

  switch (ending) {
    case Ending::stop_method: ok("daemon.stop"); break;
    case Ending::sigterm: ASSERT_EQ(::kill(daemon->pid(), SIGTERM), 0); break;
    case Ending::sigint: ASSERT_EQ(::kill(daemon->pid(), SIGINT), 0); break;
    default: FAIL() << "not a stop";
  }
  ASSERT_EQ(daemon->wait_exit(30000), 0) << daemon->log();
  EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with(sleeper) == 0; }, 20000));
  EXPECT_EQ(rows("SELECT status FROM turns WHERE id=?1", {turn_id})[0]["status"], "running")
      << "the stop recorded an ending: " << Json(rows("SELECT status,error FROM turns WHERE id=?1", {turn_id})).dump()
      << daemon->log();
  EXPECT_EQ(rows("SELECT status FROM turns WHERE id=?1", {queued})[0]["status"], "queued");
  EXPECT_EQ(rows("SELECT id FROM chat").size(), chat_before) << "the stop spoke in the chat";

  std::ofstream(home->path() + "/economies/" + economy + "/release." + marker) << "released\n";
  // The next start settles what the stop left: interrupted, resumed, and nothing said of it in the chat.
  daemon.reset();
  daemon = std::make_unique<testing::DaemonProcess>(home->path());
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  EXPECT_EQ(rows("SELECT status FROM turns WHERE id=?1", {turn_id})[0]["status"], "interrupted");
  EXPECT_TRUE(testing::eventually([&] { return !turn_of(waiting, "completed").empty(); })) << daemon->log();
  EXPECT_TRUE(testing::eventually([&] {
    return !rows("SELECT id FROM turns WHERE agent_id=?1 AND id<>?2 AND status='completed'", {busy, turn_id}).empty();
  })) << "the agent was not resumed: " << daemon->log() << Json(rows("SELECT id,agent_id,role,status,error FROM turns")).dump()
       << Json(rows("SELECT id,status,wants_turn,wait_reason,next_prompt FROM agents")).dump();
  EXPECT_TRUE(rows("SELECT body FROM chat WHERE body LIKE '%harness turn%' OR body LIKE '%internal%' OR "
                   "body LIKE '%shutting down%' OR body LIKE '%cancel%'")
                  .empty())
      << "the stop spoke in the chat";
  EXPECT_TRUE(rows("SELECT kind FROM events WHERE subject=?1 AND kind IN ('turn.ended','turn.failed','turn.cancelled')",
                   {turn_id})
                  .empty());
}

INSTANTIATE_TEST_SUITE_P(Stops, DaemonStopTest,
                         ::testing::Combine(::testing::Values(Ending::stop_method, Ending::sigterm, Ending::sigint),
                                            ::testing::Values(Runner::harness, Runner::worker),
                                            ::testing::Values(Runtime::script, Runtime::claude, Runtime::codex)),
                         [](const auto& info) {
                           Ending ending = std::get<0>(info.param);
                           Runner runner = std::get<1>(info.param);
                           Runtime runtime = std::get<2>(info.param);
                           std::string name = runner == Runner::harness ? "Harness" : "Worker";
                           name += runtime == Runtime::script ? "Script" : runtime == Runtime::claude ? "Claude" : "Codex";
                           switch (ending) {
                             case Ending::stop_method: return name + "DaemonStop";
                             case Ending::sigterm: return name + "Sigterm";
                             case Ending::sigint: return name + "Sigint";
                             default: return name;
                           }
                         });

}  // namespace
}  // namespace quorvane
