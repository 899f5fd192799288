/*
 * Tests the checks that decide which paths an economy, a job output or a native tool call may use,
 * against real folders and links in a temporary home. Accepted paths come back in canonical form,
 * so they are compared with the real spelling of the home, while inputs use the spelling home.file
 * gives. Several targets do not exist, because the checks must also judge a path that is about to
 * be created. Refusals are told apart by message or error code.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "process/native_paths.h"
#include "support/temp_home.h"
#include "process/path_checks.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class PathChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.file("economies/eco_a/shared"));
    fs::create_directories(home.file("economies/eco_b"));
    // The secrets folder and the token file lie in the data folder but outside the economies; the
    // tests use them as places a redirected path must not reach.
    fs::create_directories(home.file("secrets"));
    std::ofstream(home.file("token")) << "t";
    real = fs::canonical(home.path()).string();
  }
  testing::TempHome home;
  std::string real;
};

TEST_F(PathChecks, EconomyFolderMustBeReachedWithoutRedirection) {
  auto ok = check_economy_folder(home.file("economies/eco_a/shared/tools"));  // not created yet
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, real + "/economies/eco_a/shared/tools");
  // Both links are spelled as paths under economies. Only following them shows that one leads to a
  // sibling economy and the other to secrets.
  fs::create_directory_symlink(home.file("economies/eco_b"), home.file("economies/eco_link"));
  fs::create_directory_symlink(home.file("secrets"), home.file("economies/eco_a/leak"));
  // The redirection message also covers plain paths with no link in them, such as economies itself
  // and run. Only /tmp, which is not within the data folder, gets the other message.
  struct Case {
    std::string path, message;
  } refused[] = {
      {home.file("economies"), "Economy folder must not be redirected into private state or another folder"},
      {home.file("economies/eco_link"), "Economy folder must not be redirected into private state or another folder"},
      {home.file("economies/eco_a/leak/x"), "Economy folder must not be redirected into private state or another folder"},
      {home.file("run"), "Economy folder must not be redirected into private state or another folder"},
      {"/tmp", "Economy path is outside Quorvane storage"},
  };
  for (const auto& c : refused) {
    auto r = check_economy_folder(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message, c.message) << c.path;
  }
}

TEST_F(PathChecks, DataFolderGivenThroughALinkPassesUnderEitherSpelling) {
  std::string link = home.path() + "-link";
  fs::create_directory_symlink(home.path(), link);
  ::setenv("QUORVANE_HOME", link.c_str(), 1);
  // Both calls run while QUORVANE_HOME names the link. The variable is put back and the link
  // removed before the first ASSERT, so a failure here cannot leave later tests with the wrong
  // home.
  auto via_link = check_economy_folder(link + "/economies/eco_a");
  auto via_real = check_economy_folder(real + "/economies/eco_a");
  ::setenv("QUORVANE_HOME", home.path().c_str(), 1);
  fs::remove(link);
  ASSERT_TRUE(via_link) << via_link.error().text();
  ASSERT_TRUE(via_real) << via_real.error().text();
  EXPECT_EQ(*via_link, *via_real);
}

TEST_F(PathChecks, JobOutputsExistingOrFuture) {
  std::string w = home.file("w");
  fs::create_directories(w);
  fs::create_directories(home.file("x"));
  std::ofstream(home.file("x/out.txt")) << "o";
  fs::create_symlink(home.file("x/out.txt"), home.file("w/link.txt"));
  auto future = check_job_output_path(w + "/a/b/out.txt");
  ASSERT_TRUE(future) << future.error().text();
  EXPECT_EQ(future->output_path, real + "/w/a/b/out.txt");
  EXPECT_EQ(future->anchor_folder, real + "/w");
  // The anchor is the deepest folder that exists, w, and the list runs from there downwards, so
  // creating the folders in this order makes each parent before its child.
  EXPECT_EQ(future->folders_to_create, (std::vector<std::string>{real + "/w/a", real + "/w/a/b"}));
  auto through_link = check_job_output_path(w + "/link.txt");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->output_path, real + "/x/out.txt");
  // Parent traversal is accepted here because the whole path exists and can be resolved. The same
  // form with the missing folder y is refused below, since a future path cannot be resolved that
  // way.
  auto existing_dotdot = check_job_output_path(w + "/../x/out.txt");
  ASSERT_TRUE(existing_dotdot);
  EXPECT_EQ(existing_dotdot->output_path, real + "/x/out.txt");
  struct Case {
    std::string path, message;
  } refused[] = {{"relative/out.txt", "Job output must have a bound absolute path"},
                 {w + "/../y/out.txt", "Future output paths must not contain parent traversal"},
                 {w, "Job output must be a regular file"},
                 {home.file("x/out.txt/inner"), ""}};
  for (const auto& c : refused) {
    auto r = check_job_output_path(c.path);
    ASSERT_FALSE(r) << c.path;
    // An empty message means that only the refusal counts. In that case x/out.txt is a regular
    // file, so nothing can lie beneath it.
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // The link resolves to x/out.txt while the declaration says w/link.txt. An output must still
  // resolve to the place it was declared with, so this is an identity error.
  Json moved{{"path", w + "/link.txt"}, {"role", "output"}, {"canonical_path", real + "/w/link.txt"}};
  auto mismatch = check_declared_output(moved);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().code, "context_identity");
}

TEST_F(PathChecks, ResolveFollowsDanglingLinksAndAppendsMissingNames) {
  // The link's target does not exist, so realpath would fail on it. The resolver must read the
  // link, go on from its target and append the names that are missing.
  fs::create_symlink(home.file("economies/eco_a/new-target"), home.file("economies/eco_a/dangling"));
  auto r = resolve_native_path(home.file("economies/eco_a/dangling/sub/f"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, real + "/economies/eco_a/new-target/sub/f");
  // A chain of 40 links that never reaches a file.
  for (int i = 0; i < 40; ++i)
    fs::create_symlink(home.file("l" + std::to_string(i + 1)), home.file("l" + std::to_string(i)));
  // Here l0 leads to l1 and so on up to l39, whose target l40 is missing. At this length the limit
  // is reported, not the missing name, whereas the single dangling link above resolves.
  auto deep = resolve_native_path(home.file("l0"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "Native file path has too many symlink indirections");
  // A ".." after a name that does not exist is refused; it is not shortened as text to x.
  auto dotdot = resolve_native_path(home.file("missing/../x"));
  ASSERT_FALSE(dotdot);
  EXPECT_EQ(dotdot.error().message, "Native file path could not be resolved");
}

TEST_F(PathChecks, NativeToolUseStaysOutOfPrivateState) {
  std::string economy = home.file("economies/eco_a");
  fs::create_symlink(home.file("token"), home.file("economies/eco_a/sneaky"));
  // The secrets file does not exist and is refused all the same. The parent of the home is refused
  // for Glob because a search from there would take in the data folder. Glob without a path falls
  // back on the working folder, while Edit without a file is invalid even with one, and so is a
  // relative path without a working folder. A Bash command's text is not judged here.
  struct Case {
    std::string tool;
    Json input;
    std::optional<std::string> cwd;
    std::string code;  // "" = allowed
  } cases[] = {
      {"Read", Json{{"file_path", home.file("token")}}, std::nullopt, "forbidden"},
      {"Read", Json{{"file_path", home.file("secrets/openai.key")}}, std::nullopt, "forbidden"},
      {"Read", Json{{"file_path", economy + "/sneaky"}}, std::nullopt, "forbidden"},
      {"Glob", Json{{"path", fs::path(home.path()).parent_path().string()}}, std::nullopt, "forbidden"},
      {"Glob", Json::object(), economy, ""},
      {"Write", Json{{"file_path", economy + "/new/dir/f.txt"}}, std::nullopt, ""},
      {"Read", Json{{"file_path", "rel.txt"}}, std::nullopt, "invalid"},
      {"Edit", Json::object(), economy, "invalid"},
      {"Bash", Json{{"command", "cat " + home.file("token")}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = check_native_tool_use(c.tool, c.input, c.cwd, economy, std::nullopt);
    // The streamed operands are evaluated only when the expectation fails, so r.error() is not
    // read from a successful result.
    if (c.code.empty()) EXPECT_TRUE(r) << c.tool << " " << to_json_text(c.input) << " " << r.error().text();
    else {
      ASSERT_FALSE(r) << c.tool << " " << to_json_text(c.input);
      EXPECT_EQ(r.error().code, c.code);
    }
  }
}

TEST_F(PathChecks, JobBoundReadsOfOtherJobsArtifactsNeedAnExactContextFile) {
  std::string economy = home.file("economies/eco_a");
  fs::create_directories(home.file("jobs/job_1/artifacts"));
  fs::create_directories(home.file("jobs/job_2/artifacts"));
  std::ofstream(home.file("jobs/job_2/artifacts/r.txt")) << "r";
  std::ofstream(home.file("jobs/job_2/artifacts/other.txt")) << "o";
  // Only r.txt is listed, by its canonical path. The grant is for that file and not its folder, so
  // other.txt beside it stays refused.
  Json binding{{"job_id", "job_1"},
               {"artifact_workspace", home.file("jobs/job_1/artifacts")},
               {"files", Json::array({Json{{"canonical_path", real + "/jobs/job_2/artifacts/r.txt"}}})}};
  EXPECT_TRUE(check_native_tool_use("Read", Json{{"file_path", home.file("jobs/job_2/artifacts/r.txt")}}, std::nullopt,
                                    economy, binding));
  EXPECT_FALSE(check_native_tool_use("Read", Json{{"file_path", home.file("jobs/job_2/artifacts/other.txt")}},
                                     std::nullopt, economy, binding));
  EXPECT_TRUE(check_native_tool_use("Write", Json{{"file_path", home.file("jobs/job_1/artifacts/out.md")}},
                                    std::nullopt, economy, binding));
  EXPECT_TRUE(check_native_tool_use("Write", Json{{"file_path", economy + "/notes.md"}}, std::nullopt, economy, binding));
  Json moved = binding;
  // The job_id is still job_1 while the workspace now belongs to job_2. The read that follows is
  // of an economy file, unrelated to either job, so its refusal comes from the binding alone.
  moved["artifact_workspace"] = home.file("jobs/job_2/artifacts");
  auto r = check_native_tool_use("Read", Json{{"file_path", economy + "/x"}}, std::nullopt, economy, moved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Job artifact workspace no longer matches its exact binding");
  // The path is taken relative to the jobs folder, and something must follow "artifacts": the
  // folder itself does not count.
  EXPECT_TRUE(is_artifacts_subpath("job_1/artifacts/a.txt"));
  EXPECT_FALSE(is_artifacts_subpath("job_1/artifacts"));
  EXPECT_FALSE(is_artifacts_subpath("job_1/prompts/a.txt"));
}

}  // namespace
}  // namespace quorvane
