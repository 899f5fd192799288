#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "runtime/structured_call.h"
#include "support/env_guard.h"
#include "support/codex_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class StructuredCall : public testing::CodexFixture {
 protected:
  // The scope is captured here, before a test body runs, so an economy.stopped event added by a
  // test is always newer than the scope the call carries.
  void SetUp() override {
    CodexFixture::SetUp();
    auto s = store->write_transaction([](Conn& c) { return capture_system_scope(c, {"eco_a"}, {}); });
    ASSERT_TRUE(s) << s.error().text();
    scope = *s;
  }
  // Follows the answer with a usage event; its first number, 3, is what comes back as
  // outcome.tokens_in.
  void answer_with(const std::string& message) { events(answer_events(message) + usage_event(3, 1, 2)); }
  Result<StructuredCallResult> call(RuntimeAdapter adapter = RuntimeAdapter::codex, const std::string& model = "m1",
                                    const std::string& effort = "low") {
    forget_record();
    return run_structured_call(*store, scope, adapter, model, effort, "judge", "is it safe?", schema, std::nullopt);
  }
  // The call's own folder is gone; its stderr capture stays, as for every runtime run.
  bool run_folder_clean() {
    for (const auto& e : fs::directory_iterator(data + "/run"))
      if (e.is_directory() && e.path().filename().string().starts_with("sys_")) return false;
    return true;
  }

  SystemScope scope;
  // The one-element inner braces become an array in nlohmann JSON, so this reads
  // {"type":"object","required":["verdict"]}.
  Json schema = {{"type", "object"}, {"required", {"verdict"}}};
};

TEST_F(StructuredCall, CodexRunsOnceInAPrivateFolderAndItsFencedAnswerIsParsed) {
  // Set so that the address has to turn up again as the openai_base_url argument in the expected
  // list below.
  env.set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  answer_with("```json\n{\"verdict\":\"execute\"}\n```");
  auto r = call();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->answer, (Json{{"verdict", "execute"}}));
  EXPECT_TRUE(r->outcome.ok);
  EXPECT_EQ(r->outcome.tokens_in, 3);

  auto a = args();
  // Indexing a shorter vector would be undefined, so the length is asserted first. Entry 5 is -C,
  // which makes entry 6 the folder whose generated name the expected list needs.
  ASSERT_GT(a.size(), 7u);
  std::string folder = a[6];
  EXPECT_TRUE(folder.starts_with(data + "/run/sys_")) << folder;
  std::string profile;
  // The permissions profile is found by its prefix and copied into the expected list, so its
  // presence and position are checked but not its contents. Without a match it stays empty and the
  // comparison fails.
  for (const auto& arg : a)
    if (arg.starts_with("permissions.quorvane={")) profile = arg;
  std::vector<std::string> expected = {
      "exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ephemeral", "-C", folder, "-o",
      folder + "/last.txt", "--output-schema", folder + "/schema.json", "-m", "m1", "-c",
      "model_reasoning_effort=\"low\"", "-c", "approval_policy=\"never\"", "-c", "features.plugins=false", "-c",
      "analytics.enabled=false", "-c", "openai_base_url=\"http://127.0.0.1:9/v1\"", "-c", "developer_instructions=\"judge\"", "-c",
      "project_doc_max_bytes=0", "--strict-config",
      "--ignore-rules", "-c", "default_permissions=\"quorvane\"", "-c", profile, "-c",
      "shell_environment_policy.inherit=\"none\"", "-c",
      "shell_environment_policy.set={PATH=\"/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin\",HOME=\"" +
          folder + "\",TMPDIR=\"" + folder + "/.quorvane-tmp\"}",
      "-c", "web_search=\"disabled\"", "-"};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(recorded("schema"), schema.dump());
  EXPECT_EQ(recorded("prompt"), "is it safe?");
  EXPECT_EQ(recorded("cwd"), folder + "\n");
  std::string probes = recorded("probes");
  EXPECT_NE(probes.find("token: unreadable"), std::string::npos) << probes;
  EXPECT_TRUE(run_folder_clean());
  EXPECT_EQ(recorded("codex_home"), "record\n");  // nothing but the stand-in's record
}

TEST_F(StructuredCall, AnEmptyModelAndEffortAddNothingAndTheLastMessageFileCounts) {
  // With no streamed answer, the verdict can come only from the last-message text, whose
  // surrounding prose the parser has to skip.
  events("");
  env.set("FAKE_CODEX_LAST", "Sure: {\"verdict\":\"escalate\"} done");
  auto r = call(RuntimeAdapter::codex, "", "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->answer, (Json{{"verdict", "escalate"}}));
  for (const auto& a : args()) {
    EXPECT_NE(a, "-m");
    EXPECT_FALSE(a.starts_with("model_reasoning_effort"));
  }
}

TEST_F(StructuredCall, OutputWinsOverAnErrorReportedBesideIt) {
  // The error event comes after the answer. The call still succeeds, and the error text stays
  // readable in the outcome next to the parsed answer.
  events(answer_events("{\"verdict\":\"execute\"}") + R"({"type":"error","message":"stream disconnected"})" "\n");
  auto r = call();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->answer, (Json{{"verdict", "execute"}}));
  EXPECT_EQ(r->outcome.error, "stream disconnected");
}

TEST_F(StructuredCall, FailuresAreTheFixedErrors) {
  struct Case {
    std::string name;
    RuntimeAdapter adapter;
    // Runs just before the call, with that row's own EnvGuard, so a row can change the environment
    // or the replayed events for itself.
    std::function<void(testing::EnvGuard&)> arrange;
    std::string code;
    std::string message_start;
  } cases[] = {
      {"script", RuntimeAdapter::script, [](testing::EnvGuard&) {}, "runtime", "structured calls need the Codex or Claude runtime"},
      {"heuristic", RuntimeAdapter::heuristic, [](testing::EnvGuard&) {}, "runtime", "structured calls need the Codex or Claude runtime"},
      {"missing", RuntimeAdapter::codex,
       [&](testing::EnvGuard& e) {
         // Both ways to a CLI are closed: the explicitly named program does not exist, and PATH is
         // pointed at the record folder.
         e.set("QUORVANE_CODEX", outside + "/none");
         e.set("PATH", record);
       },
       "runtime", "Codex CLI not found"},
      {"prose", RuntimeAdapter::codex, [&](testing::EnvGuard&) { answer_with("I think it is fine"); }, "malformed_output",
       "runtime returned non-JSON output: I think it is fine"},
      {"crash", RuntimeAdapter::codex,
       [&](testing::EnvGuard& e) {
         events("");
         e.set("FAKE_CODEX_EXIT", "3");
       },
       "runtime", "codex exited with 3: "},
  };
  for (const auto& c : cases) {
    testing::EnvGuard scoped;
    c.arrange(scoped);
    auto r = call(c.adapter);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << c.name << ": " << r.error().message;
  }
}

TEST_F(StructuredCall, AnAnswerArrivingAfterItsEconomyStoppedIsDiscarded) {
  answer_with("{\"verdict\":\"execute\"}");
  std::string gate = outside + "/go";
  env.set("FAKE_CODEX_WAIT_FOR", gate);
  std::thread stopper([&] {
    // Recorded probes show that the child has started. The result of the wait is ignored on
    // purpose of progress: even if it runs out, the thread goes on to open the gate.
    testing::eventually([&] { return !recorded("probes").empty(); }, 10000);
    add_event("eco_a", "economy.stopped", "eco_a");
    std::ofstream(gate) << "";
  });
  auto r = call();
  // Joined before the first ASSERT, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "turn_cancelled");
  EXPECT_EQ(r.error().message, "The owning economy was stopped; this system review was cancelled.");
  EXPECT_TRUE(run_folder_clean());
}

TEST_F(StructuredCall, AStoppedEconomyRefusesTheChildAtAdmission) {
  answer_with("{\"verdict\":\"execute\"}");
  // Here the stop is recorded before the call, so the refusal comes before a child exists, and the
  // empty argument record proves that none ran.
  add_event("eco_a", "economy.stopped", "eco_a");
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "turn_cancelled");
  EXPECT_TRUE(args().empty());
}

TEST_F(StructuredCall, ClaudeCodeRunsWithoutToolsSessionOrUserSettingsAndItsStructuredOutputIsTheAnswer) {
  std::string claude = outside + "/claude";
  // A private copy is used because the second half of the test deletes and replaces the program.
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/fake_claude.sh", claude);
  env.set("QUORVANE_CLAUDE", claude);
  env.set("FAKE_CLAUDE_RECORD", record);
  env.set("CLAUDE_CONFIG_DIR", record);  // the stand-in writes its record as its own state
  env.set("FAKE_CLAUDE_SCENARIO", "structured");
  // Cleared so that a value inherited from the environment cannot decide the version seen by the
  // first call.
  env.unset("FAKE_CLAUDE_VERSION");
  auto r = call(RuntimeAdapter::claude);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->answer, (Json{{"verdict", "escalate"}}));
  EXPECT_EQ(args(), (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose",
                                              "--no-session-persistence", "--strict-mcp-config", "--json-schema",
                                              schema.dump(), "--permission-mode", "default", "--tools", "",
                                              "--setting-sources", "", "--disable-slash-commands", "--model", "m1",
                                              "--effort", "low", "--append-system-prompt", "judge"}));
  EXPECT_EQ(recorded("stdin"), "is it safe?");
  EXPECT_TRUE(recorded("cwd").starts_with(data + "/run/sys_"));
  EXPECT_TRUE(run_folder_clean());

  env.set("FAKE_CLAUDE_VERSION", "2.1.347");
  // copy_file without options fails when its target exists, so the old copy has to go first.
  fs::remove(claude);
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/fake_claude.sh", claude);  // a new file, checked anew
  auto old = call(RuntimeAdapter::claude);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().code, "runtime_isolation_unavailable");
}

}  // namespace
}  // namespace quorvane
