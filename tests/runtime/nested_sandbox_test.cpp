/*
 * Checks that, once the user-namespace probe is made to say no, both native runtimes refuse a
 * workspace-mode run with one fixed message and start nothing, while a Codex turn in full-machine
 * mode still completes. The fixture forces the probe's answer and points the Claude path at a fake
 * that keeps its record in a folder. The test wraps two turn launches and two structured calls as
 * closures that yield the refusal, then looks at both runtimes' records after each.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <unistd.h>

#include "platform/sandbox.h"
#include "runtime/claude_launch.h"
#include "runtime/codex.h"
#include "runtime/structured_call.h"
#include "support/codex_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

const std::string kRefusal =
    "Workspace mode runs the runtime's own sandbox inside Quorvane's, which needs a user namespace, and this host "
    "makes none; select full-machine mode or allow user namespaces";

// A root daemon on a host without user namespaces: its sandboxes hold no capability, under which the
// runtimes' own sandboxes cannot start.
class NestedSandbox : public testing::CodexFixture {
 protected:
  // A skip ends the setup here but TearDown still runs, so TearDown must work when the probe was
  // never overridden.
  void SetUp() override {
    CodexFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "only a root daemon gives up every capability where no user namespace can be made";
    // The forced answer makes the test independent of what the host can really do. TearDown passes
    // nullopt to drop it again, or later tests in the same process would see it too.
    set_user_namespace_probe_for_testing(false);
    claude_record = outside + "/claude-record";
    fs::create_directories(claude_record);
    env.set("QUORVANE_CLAUDE", kFakeClaude);
    env.set("FAKE_CLAUDE_RECORD", claude_record);
    env.unset("FAKE_CLAUDE_SCENARIO");
    env.unset("FAKE_CLAUDE_VERSION");
  }
  void TearDown() override {
    set_user_namespace_probe_for_testing(std::nullopt);
    CodexFixture::TearDown();
  }
  // Both records must be empty, since the same check follows Codex and Claude cases alike.
  bool nothing_started() { return args().empty() && !fs::exists(claude_record + "/args"); }

  static inline const std::string kFakeClaude = QUORVANE_SOURCE_DIR "/tests/fixtures/fake_claude.sh";
  std::string claude_record;
};

TEST_F(NestedSandbox, WorkspaceModeRefusesNativeRuntimesBeforeTheyStartAndFullMachineModeRunsThem) {
  auto sink = [](const std::string&, const std::string&, Json) {};
  auto scope = store->write_transaction([](Conn& c) { return capture_system_scope(c, {"eco_a"}, {}); });
  ASSERT_TRUE(scope) << scope.error().text();
  struct Case {
    std::string name;
    std::function<std::optional<AppError>()> run;  // the refusal, or none when the runtime ran
  };
  // A turn outcome carries its error as text alone, so the code stays empty here and the loop
  // below checks a code just where a structured call supplied one.
  auto turn_error = [](const RuntimeOutcome& outcome) -> std::optional<AppError> {
    if (!outcome.error) return std::nullopt;
    return AppError{"", *outcome.error};
  };
  auto structured = [&](RuntimeAdapter adapter) -> std::optional<AppError> {
    auto r = run_structured_call(*store, *scope, adapter, "", "", "judge", "is it safe?", Json::object(), std::nullopt);
    if (r) return std::nullopt;
    return r.error();
  };
  std::vector<Case> refused = {
      {"codex turn", [&] { return turn_error(run_codex_turn(*store, start_turn("trn_codex"), sink)); }},
      {"claude turn",
       [&] {
         TurnLaunch l = start_turn("trn_claude");
         l.adapter = RuntimeAdapter::claude;
         return turn_error(launch_claude_turn(*store, l, sink, kFakeClaude));
       }},
      {"codex structured call", [&] { return structured(RuntimeAdapter::codex); }},
      {"claude structured call", [&] { return structured(RuntimeAdapter::claude); }},
  };
  for (const auto& c : refused) {
    forget_record();
    auto error = c.run();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->message, kRefusal) << c.name;
    if (!error->code.empty()) {
      EXPECT_EQ(error->code, "runtime_isolation_unavailable") << c.name;
    }
    EXPECT_TRUE(nothing_started()) << c.name;
  }

  events(answer_events("done") + usage_event(1, 0, 1));
  forget_record();
  TurnLaunch full = start_turn("trn_full");
  // This flag is what separates this launch from the refused Codex turn above.
  full.full_machine = true;
  RuntimeOutcome outcome = run_codex_turn(*store, full, sink);
  EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
  EXPECT_EQ(outcome.final_output, "done");
}

}  // namespace
}  // namespace quorvane
