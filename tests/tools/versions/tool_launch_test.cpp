/*
 * Runs real programs through the two launch paths, launch_tool_program for a tool invocation and
 * run_script_program for a script, and checks their output. Both take a liveness check tied to a
 * receipt or a turn, so the matching rows must be in the store before the launch. The invocation
 * test runs in a sandbox and looks at what the program could see and what is left afterwards. The
 * script test runs without a sandbox and varies the job binding of the turn.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sandbox.h"
#include "process/command_builders.h"
#include "runtime/script_adapter.h"
#include "support/process_fixture.h"
#include "tools/versions/receipts.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class ToolLaunchTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    economy = add_economy("eco_t");
    // The version folder has to exist beforehand, since it becomes the working directory of the
    // invocation.
    fs::create_directories(economy + "/shared/tools/echo/v1");
  }
  std::string economy;
};

TEST_F(ToolLaunchTest, WorkspaceInvocationRunsConfinedWithItsInputAndCleansUp) {
  add_receipt("rcpt_t", "eco_t", "running");
  auto scope = store->read_pooled([](Conn& c) { return capture_system_scope(c, {"eco_t"}, {}); });
  ASSERT_TRUE(scope);
  Json status;
  InvocationLaunch launch;
  launch.run_folder = home->file("run/rcpt_t");
  // The program prints its input as it arrives on standard input, in the environment and in the
  // file, then its working directory. Last it tries to overwrite the file and, failing that, to
  // delete its folder; "read-only" is printed just when both attempts fail.
  launch.command_text =
      "cat; echo; echo \"$QUORVANE_ARGS\"; cat \"$QUORVANE_ARGS_FILE\"; echo; pwd; "
      "(echo x > \"$QUORVANE_ARGS_FILE\" || rm -rf \"$(dirname \"$QUORVANE_ARGS_FILE\")\") 2>/dev/null || echo read-only";
  launch.execution_folder = economy + "/shared/tools/echo/v1";
  launch.access = Json{{"machine", "workspace"}, {"network", false}};
  launch.receipt_id = "rcpt_t";
  launch.economy_id = "eco_t";
  launch.writable_folders = {economy + "/agents/a1/out"};
  launch.args_json = R"({"text":"hi"})";
  launch.timeout_seconds = 20;
  launch.store = store.get();
  launch.scope = *scope;
  launch.live = receipt_launch_liveness(launch.receipt_id);
  // The launch reports through this pointer, so status must outlive the call; the checks below
  // read the paths and cleanup results from it.
  launch.status_slot = &status;
  auto out = launch_tool_program(launch);
  ASSERT_TRUE(out) << out.error().text();
  std::string args = launch.args_json;
  std::string exec = fs::canonical(launch.execution_folder).string();
  // The arguments end without a newline, so the extra echo commands separate them: three lines of
  // {"text":"hi"}, then the canonical folder, then "read-only".
  EXPECT_EQ(out->stdout_text, args + "\n" + args + "\n" + args + "\n" + exec + "\nread-only\n");
  // The input lies in the private run folder, bound read-only, and is gone afterwards.
  std::string args_file = status["input_transport"]["args_file"]["path"];
  EXPECT_TRUE(args_file.starts_with(fs::canonical(home->file("run")).string() + "/input_")) << args_file;
  EXPECT_FALSE(fs::exists(fs::path(args_file).parent_path()));
  const Json& profile = status["sandbox_profile"];
  EXPECT_EQ(profile["transport"], "bwrap");
  EXPECT_EQ(profile["cleanup"]["status"], "removed");
  EXPECT_FALSE(fs::exists(profile["path"].get<std::string>()));
  EXPECT_EQ(status["input_transport"]["legacy_environment"]["retained"], true);
  EXPECT_EQ(running_tool_process_count("rcpt_t"), 0u);
}

// The command as it stands, with no sandbox.
PreparedCommand unconfined(Command command) {
  PreparedCommand p;
  p.command = std::move(command);
  return p;
}

TEST_F(ToolLaunchTest, ScriptProgramOfATurnIsFencedByItsJobGeneration) {
  add_job("job_s", "eco_t", "running", 2);
  add_turn("trn_s", "eco_t", "running", "cap");
  // The job is at generation 2 and the turn is bound to generation 1, so the turn belongs to an
  // earlier run of the job and may not start programs, though both rows say running. Binding it to
  // 2 lifts the refusal.
  bind_turn_to_job("trn_s", "job_s", 1);
  Command truth;
  truth.program = "/bin/true";
  auto refused = run_script_program(unconfined(truth), "", false, 0, economy, store.get(), "trn_s",
                                    script_turn_liveness("trn_s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The originating turn or invocation was cancelled before launch");
  bind_turn_to_job("trn_s", "job_s", 2);
  Command echo;
  echo.program = "/bin/sh";
  echo.args = {"-c", "cat"};
  auto ran = run_script_program(unconfined(echo), "hello", true, 10, economy, store.get(), "trn_s",
                                script_turn_liveness("trn_s"));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->stdout_text, "hello");
  // With no store, turn or liveness check there is no owner to test against, and the program still
  // runs. The helper takes its command by value, so echo can be used again here.
  auto unowned = run_script_program(unconfined(echo), "x", false, 0, economy, nullptr, "", nullptr);
  ASSERT_TRUE(unowned);
}

}  // namespace
}  // namespace quorvane
