#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/sandbox.h"
#include "process/command_builders.h"
#include "runtime/private_state_sandbox.h"
#include "runtime/script_adapter.h"
#include "support/helpers.h"
#include "support/process_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The handle of a file as "<type>:<hex bytes>", or "-" when its file system gives none.
std::string file_handle_text(const std::string& path) {
  // The handle's bytes follow its header; they are read from the storage, not through the zero-length member.
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* head = reinterpret_cast<file_handle*>(storage);
  head->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), head, &mount_id, 0) != 0) return "-";
  std::string text = std::to_string(head->handle_type) + ":";
  const unsigned char* bytes = storage + offsetof(file_handle, f_handle);
  for (unsigned i = 0; i < head->handle_bytes && i < MAX_HANDLE_SZ; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

// Every kind of sandboxed launch runs the privilege probe against the hidden data folder, as the daemon
// is (root on CI) and where no user namespace could be made.
class SandboxPrivilegeTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    data = fs::canonical(home->path()).string();
    economy = add_economy("eco_p");
    add_turn("trn_p", "eco_p", "running", "cap-p");
    workspace = economy + "/agents/agt_1";
    writable = economy + "/agents/agt_1/out";
    fs::create_directories(writable);
    fs::create_directories(economy + "/shared/tools/probe/v1");
    fs::create_directories(data + "/jobs/job_p/artifacts");
    ASSERT_TRUE(atomic_write(data + "/token", "owner-secret"));
    probe = economy + "/probe";
    fs::copy_file(PRIVILEGE_PROBE_BIN, probe);
    handle = file_handle_text(data + "/token");
    if (handle == "-") std::cout << "The data folder's file system gives no file handles: open_by_handle_at is not tried\n";
    std::string project_tmpl = (fs::temp_directory_path() / "quorvane-project-XXXXXX").string();
    ASSERT_NE(::mkdtemp(project_tmpl.data()), nullptr);
    project = project_tmpl;
  }
  void TearDown() override {
    set_user_namespace_probe_for_testing(std::nullopt);
    fs::remove_all(project);
    ProcessFixture::TearDown();
  }

  // The probe, then a file written into the writable folder.
  std::string script(const std::string& scratch) const {
    return fmt::format("'{}' '{}' '{}' '{}' '{}' 2>&1; echo x > '{}/written'", probe, handle, economy, data, scratch,
                       scratch);
  }

  Result<ProgramOutput> tool_run(const std::string& scratch, Json access, std::optional<Json> binding) {
    static int n = 0;
    std::string receipt = "rcpt_" + std::to_string(++n);
    add_receipt(receipt, "eco_p", "running");
    auto scope = store->read_pooled([](Conn& c) { return capture_system_scope(c, {"eco_p"}, {}); });
    if (!scope) return fail(scope.error());
    InvocationLaunch launch;
    launch.run_folder = data + "/run/" + receipt;
    launch.job_binding = std::move(binding);
    launch.command_text = script(scratch);
    launch.execution_folder = launch.job_binding ? project : economy + "/shared/tools/probe/v1";
    launch.access = std::move(access);
    launch.receipt_id = receipt;
    launch.economy_id = "eco_p";
    if (!launch.job_binding) launch.writable_folders = {scratch};
    launch.args_json = "{}";
    launch.timeout_seconds = 60;
    launch.store = store.get();
    launch.scope = *scope;
    return launch_tool_program(launch);
  }

  std::string data, economy, workspace, writable, probe, handle, project;
};

TEST_F(SandboxPrivilegeTest, NoSandboxedProgramHoldsAPrivilegeThatRevealsWhatItHides) {
  std::string artifacts = data + "/jobs/job_p/artifacts";
  std::string runtime_run = data + "/run/trn_p";
  fs::create_directories(runtime_run);
  struct Launch {
    std::string name, scratch;
    std::function<std::string(const std::string& scratch)> run;
  };
  auto text_of = [](const Result<ProgramOutput>& out) {
    return out ? out->stdout_text + out->stderr_text : "launch failed: " + out.error().text();
  };
  std::vector<Launch> launches = {
      {"script turn", workspace,
       [&](const std::string& scratch) {
         TurnLaunch l;
         l.turn_id = "trn_p";
         l.capability = "cap-p";
         l.role = "worker";
         l.cwd = workspace;
         l.script = script(scratch);
         l.adapter = RuntimeAdapter::script;
         RuntimeOutcome outcome = run_agent_script(*store, l, [](const std::string&, const std::string&, Json) {});
         return outcome.final_output + outcome.error.value_or("");
       }},
      {"tool run", writable,
       [&](const std::string& scratch) {
         return text_of(tool_run(scratch, Json{{"machine", "workspace"}, {"network", false}}, std::nullopt));
       }},
      {"job command", artifacts,
       [&](const std::string& scratch) {
         Json binding{{"cwd", project}, {"artifact_workspace", artifacts}, {"economy_id", "eco_p"},
                      {"files", Json::array()}};
         return text_of(tool_run(scratch, Json{{"machine", "workspace"}, {"network", true}}, binding));
       }},
      {"full-machine program", writable,
       [&](const std::string& scratch) { return text_of(tool_run(scratch, Json{{"machine", "full"}}, std::nullopt)); }},
      {"native runtime's outer sandbox", runtime_run,
       [&](const std::string& scratch) -> std::string {
         Command inner;
         inner.program = "/bin/sh";
         inner.args = {"-c", script(scratch)};
         auto confined = confine_runtime_child(inner, economy, {scratch});
         if (!confined) return "launch failed: " + confined.error().text();
         auto ran = run_captured(*confined);
         return ran ? ran->out + ran->err : "launch failed: " + ran.error().text();
       }},
  };
  std::string expected = "effective capabilities: 0000000000000000\nmknod: denied (EPERM)\nmount: denied (EPERM)\n" +
                         std::string(handle == "-" ? "" : "open_by_handle_at: denied (EPERM)\n") +
                         "umount: denied (EPERM)\ntoken: hidden\n";
  for (std::optional<bool> user_namespaces : {std::optional<bool>(), std::optional<bool>(false)}) {
    set_user_namespace_probe_for_testing(user_namespaces);
    for (const auto& launch : launches) {
      std::string label = launch.name + (user_namespaces ? ", no user namespace" : "");
      fs::remove(launch.scratch + "/written");
      std::string out = testing::without_sanitizer_warnings(launch.run(launch.scratch)) + "\n";
      EXPECT_TRUE(out.starts_with(expected)) << label << ":\n" << out;
      EXPECT_EQ(out.find("allowed"), std::string::npos) << label << ":\n" << out;
      EXPECT_EQ(out.find("token: read"), std::string::npos) << label << ":\n" << out;
      // What the program writes stays the daemon's user's.
      struct stat st{};
      ASSERT_EQ(::stat((launch.scratch + "/written").c_str(), &st), 0) << label << ":\n" << out;
      EXPECT_EQ(st.st_uid, ::geteuid()) << label;
      EXPECT_EQ(st.st_gid, ::getegid()) << label;
    }
  }
}

}  // namespace
}  // namespace quorvane
