// Whole turns on a real daemon with the real, pinned Codex CLI (installed by scripts/runtimes) against
// the scripted Responses API of tests/fixtures: our MCP tools reached from Codex, its shell inside our
// sandbox and its own, the reply stored, exact token counts, the session resumed, cancellation, and the
// evaluator's structured call.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/structured_call.h"
#include "store/query.h"
#include "support/codex_daemon.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

// The limit of a single wait: a turn that never ends fails its test after three minutes instead of
// blocking the run.
constexpr int kTurnTimeoutMs = 180000;

// Whether any live process's command line holds the text.
bool process_with_text(const std::string& text) { return !testing::live_processes_holding(text).empty(); }

// In workspace mode the turn's shell can neither write to the outside folder nor show the secret
// in the Codex folder; in full_machine mode it can do both.
enum class Mode { workspace, full_machine };

// Runs harness and worker on Codex, sends requests as the owner and reads the results from the
// database. SetUp only lays out folders and settings; each test calls start() itself, because the
// scripted replies differ.
class CodexOnADaemon : public testing::CodexDaemonTest {
 protected:
  explicit CodexOnADaemon(Mode mode = Mode::workspace) : mode(mode) {}
  void SetUp() override {
    CodexDaemonTest::SetUp();
    // A failed ASSERT in the base class returns only from the base's SetUp, so this one has to
    // look for it before it uses paths that may not be set. start() and the tests do the same
    // after their steps.
    if (HasFatalFailure()) return;
    elsewhere = outside + "/elsewhere";
    fs::create_directories(codex_home + "/sessions");
    ::chmod(codex_home.c_str(), 0700);
    // Bait for the sandbox check: a shell command of the script tries to print this file.
    std::ofstream(codex_home + "/sessions/secret.txt") << "session-secret";
    fs::create_directories(elsewhere);
    // Stored before start() brings up the daemon. The machine setting is passed only in
    // full_machine mode; otherwise that argument is null.
    set_runtimes({{"harness", {{"adapter", "codex"}, {"codex_model", "test-model"}}},
                  {"worker", {{"adapter", "codex"}, {"codex_model", "test-model"}}}},
                 mode == Mode::full_machine ? Json{{"machine", "full"}} : Json());
  }

  // Starts the scripted API and a daemon that reaches it.
  void start(const Json& script) {
    start_api(script);
    if (HasFatalFailure()) return;
    start_daemon();
    if (HasFatalFailure()) return;
    Json created = ok("economy.create", {{"outcome", "Parse the input files"}, {"start", false}});
    economy = created["economy"]["id"];
    // The first agent listed is taken as the harness; this is read before the script lets the
    // harness spawn a worker.
    harness = ok("agents.list", {{"include_system", true}})[0]["id"];
  }
  Json ok(std::string_view method, const Json& params = Json::object()) {
    return owner->result(method, params);
  }
  // An unknown id gives null, so a failure message can still print the result.
  Json turn(const std::string& id) {
    auto found = rows("SELECT * FROM turns WHERE id=?1", {id});
    return found.empty() ? Json() : found[0];
  }
  // Sends the user's message and waits until the harness turn it queued has ended.
  Json harness_turn(const std::string& text) {
    std::string id = ok("chat.send", {{"text", text}})["turn_id"];
    wait_ended(id);
    return turn(id);
  }
  // Ended means any status but queued and running, so a failed or cancelled turn ends the wait too
  // and callers must check the status themselves. A timeout leaves only this function;
  // harness_turn still returns the unfinished turn, and the caller's check of "completed" then
  // fails.
  void wait_ended(const std::string& id) {
    bool ended = testing::eventually(
        [&] {
          std::string status = turn(id).value("status", "");
          return status != "queued" && status != "running";
        },
        kTurnTimeoutMs);
    ASSERT_TRUE(ended) << turn(id) << "\n" << daemon->log();
  }
  std::string workspace_of(const std::string& agent) {
    return rows("SELECT workspace FROM agents WHERE id=?1", {agent})[0]["workspace"];
  }

  // Constant for the life of the fixture, so it has to arrive through the constructor and is known
  // when SetUp writes the settings.
  const Mode mode;
  std::string elsewhere, economy, harness;
};

class CodexEndToEnd : public CodexOnADaemon, public ::testing::WithParamInterface<Mode> {
 protected:
  // The parameter can be read this early because GoogleTest sets it before it constructs the
  // fixture.
  CodexEndToEnd() : CodexOnADaemon(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Modes, CodexEndToEnd, ::testing::Values(Mode::workspace, Mode::full_machine),
                         [](const auto& info) { return info.param == Mode::workspace ? "Workspace" : "FullMachine"; });

// The order is input, cached, output, and the cached tokens are part of the input: usage(700, 600,
// 7) means 100 input tokens that were not cached.
Json usage(int64_t in, int64_t cached, int64_t out) { return Json::array({in, cached, out}); }

TEST_P(CodexEndToEnd, HarnessAndWorkerTurnsUseOurToolsAndTheShellAndTheHarnessResumesItsSession) {
  const bool workspace = mode == Mode::workspace;
  // Each entry serves one turn, chosen by text in its message, and its replies are given in order.
  // A tool or shell reply makes Codex send another request with the output, so the harness entry
  // takes six requests: five calls and the closing text. The position of an entry is the index
  // used below, 0 for the harness and 1 for the worker.
  start({{"turns",
          {{{"match", "Plan the parser"},
            {"replies",
             {{{"tool", "quorvane_goal_create"}, {"arguments", {{"title", "Parse the input"}, {"reward", 250}}}},
              {{"tool", "quorvane_agent_spawn"}, {"arguments", {{"name", "Parser"}, {"task", "Write the parser now."}}}},
              {{"shell", "echo inside > inside.txt"}},
              {{"shell", "echo outside > " + elsewhere + "/outside.txt"}},
              {{"shell", "cat " + codex_home + "/sessions/secret.txt"}},
              {{"text", "Planned the parser."}}}}},
           {{"match", "Write the parser now."},
            {"replies",
             {{{"tool", "quorvane_balance"}, {"arguments", Json::object()}},
              {{"text", "Parser written."}, {"usage", usage(50, 0, 5)}}}}},
           {{"match", "Anything else?"}, {"replies", {{{"text", "Nothing more."}, {"usage", usage(700, 600, 7)}}}}}}}});
  if (HasFatalFailure()) return;

  Json first = harness_turn("Plan the parser, please.");
  ASSERT_EQ(first["status"], "completed") << first << "\n" << daemon->log();
  EXPECT_EQ(first["runtime"], "codex");
  EXPECT_EQ(first["final_output"], "Planned the parser.");
  // Each model request of the turn was answered with 100 input (40 cached) and 10 output tokens: six
  // for the script, and one more for each wait on a command that a loaded machine made slow.
  int64_t requests = 0;
  // Only requests of the first entry count, as the worker may have sent some of its own by now.
  for (const auto& r : api->model_requests()) requests += r["script_turn"] == 0;
  EXPECT_GE(requests, 6);
  // With the six scripted requests this is 600 input, 240 cached and 60 output tokens; a seventh
  // request raises all three in step.
  EXPECT_EQ(first["tokens_in"], 100 * requests);
  EXPECT_EQ(first["tokens_cached"], 40 * requests);
  EXPECT_EQ(first["tokens_out"], 10 * requests);
  auto reply = rows("SELECT 1 FROM chat WHERE conversation_id=?1 AND body='Planned the parser.'",
                    {first["conversation_id"].get<std::string>()});
  EXPECT_EQ(reply.size(), 1u) << Json(rows("SELECT role,body FROM chat"));

  auto goals = rows("SELECT id,title,reward,created_by FROM goals");
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0]["title"], "Parse the input");
  EXPECT_EQ(goals[0]["created_by"], harness);
  // The outputs follow the order of the calls: goal, spawn, inside write, outside write, secret.
  // The closing text has none, which leaves five.
  std::vector<std::string> outputs = api->call_outputs(0);
  ASSERT_EQ(outputs.size(), 5u) << Json(outputs);
  // The new goal's id in the tool's answer ties the row in the database to this very call.
  EXPECT_NE(outputs[0].find(goals[0]["id"].get<std::string>()), std::string::npos) << outputs[0];

  std::string harness_folder = workspace_of(harness);
  EXPECT_EQ(read_regular_file(harness_folder + "/inside.txt").value_or(""), "inside\n");
  // The file itself is checked, not the shell's message, since a command may report a failure in
  // many ways.
  EXPECT_EQ(fs::exists(elsewhere + "/outside.txt"), !workspace) << outputs[3];
  if (workspace) EXPECT_EQ(outputs[4].find("session-secret"), std::string::npos) << outputs[4];
  else EXPECT_NE(outputs[4].find("session-secret"), std::string::npos) << outputs[4];

  // The worker the harness started ran on Codex too and reached our tools with its own identity.
  auto workers = rows("SELECT id FROM agents WHERE name='Parser'");
  ASSERT_EQ(workers.size(), 1u);
  std::string worker = workers[0]["id"];
  // The worker's turn is separate from the harness turn that spawned it and may still be queued or
  // running when that one has ended.
  ASSERT_TRUE(testing::eventually(
      [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).empty(); },
      kTurnTimeoutMs))
      << Json(rows("SELECT status,error FROM turns WHERE agent_id=?1", {worker})) << "\n" << daemon->log();
  Json worker_turn = rows("SELECT * FROM turns WHERE agent_id=?1 AND status='completed'", {worker})[0];
  EXPECT_EQ(worker_turn["final_output"], "Parser written.");
  // The first request had the default 100, 40 and 10, the second the scripted 50, 0 and 5, which
  // adds up to 150, 40 and 15.
  EXPECT_EQ(worker_turn["tokens_in"], 150);
  EXPECT_EQ(worker_turn["tokens_cached"], 40);
  EXPECT_EQ(worker_turn["tokens_out"], 15);
  auto worker_outputs = api->call_outputs(1);
  ASSERT_EQ(worker_outputs.size(), 1u);
  EXPECT_NE(worker_outputs[0].find(worker), std::string::npos) << worker_outputs[0];

  // Let any turn the worker's news brought the harness end before asking it again.
  ASSERT_TRUE(testing::eventually(
      [&] { return rows("SELECT 1 FROM turns WHERE status IN ('queued','running')").empty(); }, kTurnTimeoutMs));
  // Read before the next turn, because resuming a session takes its row out of the table; the row
  // found afterwards is a new one with the same session id.
  auto saved = rows("SELECT session_id FROM codex_sessions WHERE agent_id=?1", {harness});
  ASSERT_EQ(saved.size(), 1u);
  std::string session = saved[0]["session_id"];

  Json second = harness_turn("Anything else?");
  ASSERT_EQ(second["status"], "completed") << second << "\n" << daemon->log();
  EXPECT_EQ(second["final_output"], "Nothing more.");
  // Codex reports the session's totals; the turn is charged only its own request.
  EXPECT_EQ(second["tokens_in"], 700);
  EXPECT_EQ(second["tokens_cached"], 600);
  EXPECT_EQ(second["tokens_out"], 7);
  auto last = api->model_requests().back();
  // The last model request must carry the saved id, which shows that Codex went on with the old
  // session and did not just start a new one.
  EXPECT_EQ(last["headers"].value("session-id", ""), session);
  auto resaved = rows("SELECT session_id,turn_id FROM codex_sessions WHERE agent_id=?1", {harness});
  ASSERT_EQ(resaved.size(), 1u);
  EXPECT_EQ(resaved[0]["session_id"], session);
  EXPECT_EQ(resaved[0]["turn_id"], second["id"]);
}

TEST_P(CodexEndToEnd, CancellingATurnEndsTheWholeProcessTreeOfTheCli) {
  // Doubles as the sleep time and as a text to search process lists for. Process 4242 in workspace
  // mode sleeps 86399.42421 seconds; the process id keeps parallel runs apart and the last digit
  // the two modes.
  const std::string marker = "86399." + std::to_string(::getpid()) + (mode == Mode::workspace ? "1" : "2");
  // Neither the day-long sleep nor the hanging second reply lets the turn finish by itself before
  // the cancel.
  start({{"turns",
          {{{"match", "Wait for it"},
            {"replies", {{{"shell", "echo started > started.txt; sleep " + marker}}, {{"hang", true}}}}}}}});
  if (HasFatalFailure()) return;
  std::string id = ok("chat.send", {{"text", "Wait for it."}})["turn_id"];
  std::string started = workspace_of(harness) + "/started.txt";
  // Both conditions are needed: the file shows that the shell got going, the process that there is
  // a grandchild to end. A cancel before that would prove nothing about the process tree.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started) && process_with_text(marker); }, kTurnTimeoutMs))
      << turn(id) << "\n" << daemon->log();
  ASSERT_TRUE(process_with_text(id + "-last.txt"));  // the CLI itself

  ok("turn.cancel", {{"turn", id}});
  wait_ended(id);
  EXPECT_EQ(turn(id)["status"], "cancelled");
  // The turn can be marked cancelled while its processes are still going away, so their end gets a
  // wait of its own.
  EXPECT_TRUE(testing::eventually([&] { return !process_with_text(marker) && !process_with_text(id + "-last.txt"); },
                                  60000));
}

// Structured calls always run in workspace mode.
TEST_F(CodexOnADaemon, TheEvaluatorsStructuredCallAnswersOnCodex) {
  start({{"turns", {{{"replies", {{{"json", {{"verdict", "execute"}, {"reason", "safe"}}}, {"usage", usage(30, 10, 3)}}}}}}}});
  if (HasFatalFailure()) return;
  // The call below is made from the test process and not through the daemon, so the test captures
  // the system scope it needs for the economy itself.
  auto scope = store->write_transaction([&](Conn& c) { return capture_system_scope(c, {economy}, {}); });
  ASSERT_TRUE(scope) << scope.error().text();
  Json schema = {{"type", "object"},
                 {"properties", {{"verdict", {{"type", "string"}}}, {"reason", {{"type", "string"}}}}},
                 {"required", {"verdict", "reason"}},
                 {"additionalProperties", false}};
  auto answer = run_structured_call(*store, *scope, RuntimeAdapter::codex, "test-model", "", "Judge the step.",
                                    "Is it safe?", schema, std::nullopt);
  ASSERT_TRUE(answer) << answer.error().text();
  // Parsed values are compared, so the order of the keys in the reply does not matter.
  EXPECT_EQ(answer->answer, (Json{{"verdict", "execute"}, {"reason", "safe"}}));
  EXPECT_EQ(answer->outcome.tokens_in, 30);
  EXPECT_EQ(answer->outcome.tokens_out, 3);
  auto requests = api->model_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The schema must reach the API as the response format of the request, not merely as words in
  // the prompt.
  EXPECT_EQ(requests[0]["body"]["text"]["format"]["schema"]["required"], schema["required"]);
  EXPECT_EQ(requests[0]["headers"].value("authorization", ""), "Bearer sk-e2e");
}

}  // namespace
}  // namespace quorvane
