/*
 * Runs two checks against a temporary home: one accepts or refuses a runtime program by the
 * version it prints, the other refuses a job-bound launch whose working folder or files reach
 * Quorvane's private state. Both return a result that is either success or an error, and the tests
 * compare error messages word for word. The version tests steer a fixture script through two
 * environment variables, while the launch tests change one accepted launch at a time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/workspace_isolation.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The minimum is 0.161.0 and the numbers are compared part by part: 0.160.9 fails because 160 is
// below 161, whatever the last part says, and 2.1.300-beta passes on its leading 2. A program that
// exits 1 is refused even when it prints 9.9.9.
TEST(RuntimeVersion, FirstVersionWordDecidesAndLongOutputIsCut) {
  testing::TempHome home;
  struct Case {
    std::string output;
    int status;
    bool passes;
  } cases[] = {{"codex-cli 0.161.0", 0, true},
               {"codex-cli 0.160.9", 0, false},
               {"Claude Code v 2.1.300-beta (build 7)", 0, true},
               {"tool 1.2 then 9.9.9", 0, true},
               {"codex-cli 9.9.9", 1, false},
               {"no version here", 0, false},
               {std::string(200, 'x'), 0, false}};
  int n = 0;
  for (const auto& c : cases) {
    // A fresh copy per case: passing checks are remembered per path and modification time.
    std::string probe = home.file("probe" + std::to_string(n++));
    fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/version_probe.sh", probe);
    ::setenv("FAKE_VERSION_OUTPUT", c.output.c_str(), 1);
    ::setenv("FAKE_VERSION_STATUS", std::to_string(c.status).c_str(), 1);
    auto r = check_runtime_version(probe, {0, 161, 0});
    EXPECT_EQ(r.has_value(), c.passes) << c.output;
    if (!r) {
      EXPECT_EQ(r.error().code, "runtime_isolation_unavailable");
      // Output over 120 characters is quoted as its first 120 plus an ellipsis, so the 200 x's
      // come back as 120, and shorter output is quoted whole.
      std::string observed = c.output.size() > 120 ? std::string(120, 'x') + "…" : c.output;
      EXPECT_EQ(r.error().message, probe + " must be version 0.161.0 or newer to enforce Quorvane's private-state "
                                           "boundary; observed " + observed);
    }
  }
  ::unsetenv("FAKE_VERSION_OUTPUT");
  ::unsetenv("FAKE_VERSION_STATUS");
  // A path with no program gives the code io, which keeps an absent runtime apart from one that is
  // too old.
  auto missing = check_runtime_version(home.file("nope"), {1, 0, 0});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
}

TEST(JobWorkspaceExposure, PrivateStateStaysOutOfJobBoundLaunches) {
  testing::TempHome home;
  // Resolving the home first keeps a symlinked temp folder from making the paths built below
  // differ from their canonical form.
  std::string data = fs::canonical(home.path()).string();
  for (const char* d : {"economies/eco_a", "jobs/job_1/artifacts", "jobs/job_2/artifacts", "run"})
    fs::create_directories(data + "/" + d);
  std::ofstream(data + "/jobs/job_2/artifacts/r.txt") << "r";
  std::ofstream(data + "/run/x.json") << "{}";
  TurnLaunch launch;
  EXPECT_TRUE(check_job_workspace_exposure(launch, data));  // no binding
  launch.job_binding = TurnJobBinding{"job_1", "eco_a", data + "/economies/eco_a", data + "/jobs/job_1/artifacts",
                                      data + "/economies/eco_a", {}, std::nullopt, 1, 1};
  // This binding passes unchanged, so each refusal below comes from the one cwd or file that its
  // case swaps in.
  EXPECT_TRUE(check_job_workspace_exposure(launch, data));
  // Another job's artifact is accepted as context although the launch is bound to job_1, while a
  // file under run is not. An output is refused when its canonical path differs from its path,
  // even if that path lies in the job's own artifacts.
  struct Case {
    std::string cwd;
    Json file;
    std::string message;  // "" = accepted
  } cases[] = {
      {data + "/run", Json(), "Job cwd must not expose private Quorvane state in workspace mode"},
      {data + "/economies/eco_a", Json{{"canonical_path", data + "/jobs/job_2/artifacts/r.txt"}}, ""},
      {data + "/economies/eco_a", Json{{"canonical_path", data + "/run/x.json"}},
       "Job context must not expose private Quorvane state in workspace mode"},
      {data + "/economies/eco_a",
       Json{{"role", "output"}, {"path", data + "/token"}},
       "Quorvane private service files are not job outputs"},
      {data + "/economies/eco_a",
       Json{{"role", "output"}, {"path", data + "/jobs/job_1/artifacts/o.md"}, {"canonical_path", "/elsewhere/o.md"}},
       "A declared output no longer matches its canonical path"},
  };
  for (const auto& c : cases) {
    TurnLaunch l = launch;
    l.job_binding->cwd = c.cwd;
    // A null file leaves the list empty, so that case tests the cwd alone.
    if (!c.file.is_null()) l.job_binding->files = {c.file};
    auto r = check_job_workspace_exposure(l, data);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The cwd under run that was refused above passes once full_machine is set.
  TurnLaunch full = launch;
  full.full_machine = true;
  full.job_binding->cwd = data + "/run";
  EXPECT_TRUE(check_job_workspace_exposure(full, data));
}

}  // namespace
}  // namespace quorvane
