// What a launch records of its confinement is the confinement applied: a canonical text of the policy bwrap
// is given, its hash and the hash of the system-call filter, for every kind of launch in either mode, with no
// profile file left anywhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/paths.h"
#include "process/command_builders.h"
#include "runtime/job_binding.h"
#include "runtime/script_adapter.h"
#include "support/process_fixture.h"
#include "tools/versions/receipts.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class ConfinementRecordTest : public testing::ProcessFixture {
 public:
  void SetUp() override {
    ProcessFixture::SetUp();
    data = fs::canonical(home->path()).string();
    economy = add_economy("eco_t");
    tool = economy + "/shared/tools/echo/v1";
    workspace = economy + "/agents/a1";
    artifacts = data + "/jobs/job_1/artifacts";
    for (const auto& d : {tool, workspace, artifacts}) fs::create_directories(d);
    add_turn("trn_c", "eco_t", "running", "cap");
  }

  // A tool run, as an invocation launches it; the receipt's status is what it records.
  Json tool_run(bool full, int n) {
    const std::string receipt = "rcpt_" + std::to_string(n);
    add_receipt(receipt, "eco_t", "running");
    auto scope = store->read_pooled([](Conn& c) { return capture_system_scope(c, {"eco_t"}, {}); });
    EXPECT_TRUE(scope);
    Json status;
    InvocationLaunch launch;
    launch.run_folder = home->file("run/" + receipt);
    launch.command_text = "true";
    launch.execution_folder = tool;
    launch.access = Json{{"machine", full ? "full" : "workspace"}, {"network", full}};
    launch.receipt_id = receipt;
    launch.economy_id = "eco_t";
    launch.writable_folders = {workspace};
    launch.args_json = "{}";
    launch.timeout_seconds = 20;
    launch.store = store.get();
    launch.scope = *scope;
    launch.live = receipt_launch_liveness(receipt);
    launch.status_slot = &status;
    auto ran = launch_tool_program(launch);
    EXPECT_TRUE(ran) << ran.error().text();
    return status;
  }

  // A command run in a job's places, as a job-bound turn's script is.
  Json job_command(bool full, int) {
    TurnJobBinding binding{"job_1", "eco_t", economy, artifacts, economy, {}, std::nullopt, 1, 1};
    auto bound = serialize_turn_job_binding(binding);
    EXPECT_TRUE(bound);
    auto prepared = build_job_command("true", economy, *bound, full, full);
    EXPECT_TRUE(prepared) << prepared.error().text();
    return run_script(std::move(*prepared));
  }

  // A worker's script turn in its workspace.
  Json script_turn(bool full, int) {
    auto prepared = build_shared_code_command("true", workspace, economy, {workspace}, full, full, std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error().text();
    return run_script(std::move(*prepared));
  }

  Json run_script(PreparedCommand prepared) {
    Json status;
    auto ran = run_script_program(std::move(prepared), "", true, 20, economy, store.get(), "trn_c",
                                  script_turn_liveness("trn_c"), &status);
    EXPECT_TRUE(ran) << ran.error().text();
    return status;
  }

  std::string data, economy, tool, workspace, artifacts;
};

TEST_F(ConfinementRecordTest, EveryLaunchRecordsTheConfinementItWasGiven) {
  using Launch = std::function<Json(ConfinementRecordTest&, bool, int)>;
  struct Kind {
    const char* name;
    Launch launch;
  };
  const Kind kinds[] = {{"tool run", &ConfinementRecordTest::tool_run},
                        {"job command", &ConfinementRecordTest::job_command},
                        {"script turn", &ConfinementRecordTest::script_turn}};
  int n = 0;
  for (const Kind& kind : kinds) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (full ? ", full machine" : ", workspace without network"));
      const Json first = kind.launch(*this, full, ++n)["sandbox_profile"];
      ASSERT_TRUE(first.is_object()) << first;
      EXPECT_EQ(first["transport"], "bwrap");
      const std::string text = first.value("text", "");
      EXPECT_EQ(first["sha256"], sha256_hex(text)) << "the hash is the text's";
      EXPECT_TRUE(first["seccomp_sha256"].is_string() && first["seccomp_sha256"].get<std::string>().size() == 64)
          << first;
      // The workspace's programs reach no abstract socket outside, where the kernel scopes them; a full-machine
      // program is the owner's and is not scoped.
      if (full || !abstract_socket_scope_available()) EXPECT_TRUE(first["landlock_sha256"].is_null()) << first;
      else EXPECT_EQ(first["landlock_sha256"], sha256_hex(abstract_socket_scope_ruleset())) << first;
      EXPECT_EQ(text.find("--unshare-net\n") != std::string::npos, !full)
          << "the network is unshared only without it\n" << text;
      EXPECT_NE(text.find("--tmpfs " + data + "\n"), std::string::npos) << "the data folder is masked\n" << text;
      EXPECT_NE(text.find("--seccomp <fd>\n"), std::string::npos) << text;
      EXPECT_EQ(text.find(data + "/run/"), std::string::npos) << "no launch's own folder is named\n" << text;
      EXPECT_FALSE(first.contains("path")) << "no profile file is written";
      // The same program launched again records the same confinement.
      const Json again = kind.launch(*this, full, ++n)["sandbox_profile"];
      EXPECT_EQ(again["sha256"], first["sha256"]) << again.value("text", "") << "\n----\n" << text;
    }
  }
  // Nothing of a profile is left in the private run folder.
  for (const auto& entry : fs::recursive_directory_iterator(data + "/run"))
    EXPECT_EQ(entry.path().filename().string().find("profile"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace quorvane
