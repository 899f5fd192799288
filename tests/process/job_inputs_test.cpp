// A job command's declared inputs are granted where their first observation found them: a link put on
// an input's path since is refused, not followed into the sandbox.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process/command_builders.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(JobCommandInputs, AnInputThatNowResolvesElsewhereIsRefused) {
  testing::TempHome home;
  std::string data = fs::canonical(home.path()).string();
  std::string project = data + "/project", artifacts = data + "/jobs/job_1/artifacts";
  fs::create_directories(data + "/economies/eco_a");
  fs::create_directories(project);
  fs::create_directories(artifacts);
  std::ofstream(project + "/in.txt") << "input";
  std::ofstream(data + "/elsewhere.txt") << "not for the job";
  Json binding{{"cwd", project},
               {"artifact_workspace", artifacts},
               {"economy_id", "eco_a"},
               {"files", Json::array({Json{{"path", project + "/in.txt"}, {"canonical_path", project + "/in.txt"}}})}};
  auto kept = build_job_command("true", project, binding, false, false);
  ASSERT_TRUE(kept) << kept.error().text();

  std::ofstream(project + "/in.txt") << "edited";
  EXPECT_TRUE(build_job_command("true", project, binding, false, false)) << "an edit keeps the input's place";

  fs::remove(project + "/in.txt");
  fs::create_symlink(data + "/elsewhere.txt", project + "/in.txt");
  auto moved = build_job_command("true", project, binding, false, false);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, "context_identity");
}

}  // namespace
}  // namespace quorvane
