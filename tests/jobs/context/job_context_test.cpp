/*
 * Checks how a submitted job context becomes the normalized record of a job, or is refused with a
 * code and a message naming the field. Accepted contexts keep the request as submitted and add the
 * canonical repository and cwd, with file paths resolved against that cwd. tool_job_context
 * follows the same path but sends relative outputs to the artifact folder. The fixture makes a
 * repository folder and a link to it, so a path through the link can be compared with the real
 * one.
 */
#include "jobs/context/job_context.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class JobContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link. Results hold canonical paths, so the
    // expected path must be canonical too or the comparisons would fail.
    repo = fs::canonical(home.path()).string() + "/repo";
    fs::create_directories(repo + "/src");
    // The link points at the repository, so "link/src" and "repo/src" are the same folder under
    // two names.
    fs::create_directory_symlink(repo, home.file("link"));
  }
  testing::TempHome home;
  std::string repo;
};

TEST_F(JobContextTest, RefusalsNameTheirFieldWithTheirCode) {
  // A well-formed hash from which the bad ones are made: one character short, one too long, and
  // one of the right length that starts with "g".
  const std::string sha(64, 'a');
  struct Case {
    Json context;
    std::string code, message;
  };
  // Nested braces of string and value pairs build JSON objects, so {{"cwd", "  "}} means a cwd of
  // two blanks. A value given twice must agree: root with path, the repository's branch with the
  // outer one, and its head with expected_head in either place. A branch without a repository is
  // refused, since there is nothing it could belong to. Relative folders are "invalid", while
  // absolute ones that cannot be resolved give "context_identity".
  const Case cases[] = {
      {Json(nullptr), "invalid", "context must be an object"},
      {Json::array(), "invalid", "context must be an object"},
      {{{"cwd", "  "}}, "invalid", "cwd must be a nonempty string"},
      {{{"branch", 3}}, "invalid", "branch must be a nonempty string"},
      {{{"repository", ""}}, "invalid", "repository must be a nonempty string"},
      {{{"repository", nullptr}}, "invalid", "repository must be an exact absolute path or identity object"},
      {{{"repository", Json::object()}}, "invalid", "repository requires its exact root or path"},
      {{{"repository", {{"root", "/r"}, {"path", "/r/"}}}}, "invalid", "repository root and path disagree"},
      {{{"repository", {{"root", "/r"}, {"branch", "dev"}}}, {"branch", "main"}}, "invalid",
       "repository identity fields disagree"},
      {{{"repository", {{"root", "/r"}, {"head", "a"}}}, {"expected_head", "b"}}, "invalid",
       "repository identity fields disagree"},
      {{{"repository", {{"root", "/r"}, {"head", "a"}, {"expected_head", "b"}}}}, "invalid",
       "repository head and expected_head disagree"},
      {{{"text", 1}}, "invalid", "text must be a string"},
      {{{"instructions", Json::array()}}, "invalid", "instructions must be a string"},
      {{{"files", "a"}}, "invalid", "files must be an array"},
      {{{"files", {1}}}, "invalid", "each context file must be an object"},
      {{{"files", {{{"role", "input"}}}}}, "invalid", "each context file requires a path"},
      {{{"files", {{{"path", "a"}, {"role", " "}}}}}, "invalid", "role must be a nonempty string"},
      {{{"files", {{{"path", "a"}, {"sha256", sha.substr(1)}}}}}, "invalid",
       "file sha256 must contain exactly 64 hexadecimal characters"},
      {{{"files", {{{"path", "a"}, {"sha256", sha + "a"}}}}}, "invalid",
       "file sha256 must contain exactly 64 hexadecimal characters"},
      {{{"files", {{{"path", "a"}, {"sha256", "g" + sha.substr(1)}}}}}, "invalid",
       "file sha256 must contain exactly 64 hexadecimal characters"},
      {{{"branch", "main"}}, "invalid", "branch and expected_head require an exact repository"},
      {{{"capability_refs", Json::object()}}, "invalid", "capability_refs must be an array"},
      {{{"capability_refs", {"x"}}}, "invalid", "capability_refs must contain exact reference objects"},
      {{{"capability_refs", {{{"economy_id", "e"}, {"tool_id", "t"}}}}}, "invalid",
       "capability reference requires version_id"},
      {{{"capability_refs", {{{"economy_id", "e"}, {"tool_id", "t"}, {"version_id", "  "}}}}}, "invalid",
       "version_id must be a nonempty string"},
      {{{"repository", "relative/repo"}}, "invalid", "job repository and cwd must be absolute paths"},
      {{{"cwd", "relative"}}, "invalid", "job repository and cwd must be absolute paths"},
      {{{"repository", "/no/such/quorvane/repo"}}, "context_identity", "repository identity is unavailable: "},
      {{{"repository", std::string("/tmp\0x", 6)}}, "context_identity",
       "repository identity is unavailable: file name contained an unexpected NUL byte"},
      {{{"cwd", "/no/such/quorvane/cwd"}}, "context_identity", "cwd identity is unavailable: "},
  };
  for (const auto& c : cases) {
    auto r = normalize_job_context(c.context, "/default");
    ASSERT_FALSE(r) << c.context.dump();
    EXPECT_EQ(r.error().code, c.code) << c.context.dump();
    // Compares only the start, because some messages go on with the system's own text after the
    // colon.
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.context.dump() << ": " << r.error().message;
  }
}

TEST_F(JobContextTest, NoContextKeepsTheDefaultFolderAsGiven) {
  // The default folder does not exist and is still accepted unchanged, whereas a cwd named in the
  // context must exist. Without a context, requested is an empty object and the lists are empty
  // arrays, while the single values are null.
  auto r = normalize_job_context(std::nullopt, "/not/made/canonical");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (Json{{"requested", Json::object()},
                      {"repository", nullptr},
                      {"cwd", "/not/made/canonical"},
                      {"files", Json::array()},
                      {"instructions", nullptr},
                      {"capability_refs", Json::array()},
                      {"branch", nullptr},
                      {"expected_head", nullptr}}));
}

TEST_F(JobContextTest, ARepositoryThroughALinkIsStoredByItsTargetWithFilesResolvedAgainstTheCwd) {
  // Upper-case hexadecimal digits are accepted too, and the hash is kept as written, not lowered.
  const std::string sha(64, 'A');
  // The branch and head are given only inside the repository object and must come out as branch
  // and expected_head. The unknown members "extra" and "n" must survive in requested and
  // capability_refs.
  Json submitted = {{"repository", {{"root", home.file("link")}, {"head", "abc"}, {"branch", "main"}}},
                    {"files",
                     {{{"path", "src/a.rs"}}, {{"path", "/x/../y.txt"}, {"role", "output"}, {"sha256", sha}}}},
                    {"instructions", "do it"},
                    {"capability_refs", {{{"economy_id", "e"}, {"tool_id", "t"}, {"version_id", "v"}, {"n", 1}}}},
                    {"extra", true}};
  auto r = normalize_job_context(submitted, "/default");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["requested"], submitted);
  EXPECT_EQ((*r)["repository"], repo);
  EXPECT_EQ((*r)["cwd"], repo) << "the repository is the working folder when none is named";
  EXPECT_EQ((*r)["branch"], "main");
  EXPECT_EQ((*r)["expected_head"], "abc");
  EXPECT_EQ((*r)["instructions"], "do it");
  EXPECT_EQ((*r)["capability_refs"], submitted["capability_refs"]);
  // A relative path is joined to the cwd. An absolute one is kept as written, dots included, and
  // need not exist. A missing role becomes "input" and a missing hash null, and requested_path
  // keeps what was submitted.
  EXPECT_EQ((*r)["files"],
            (Json{{{"path", repo + "/src/a.rs"}, {"requested_path", "src/a.rs"}, {"role", "input"}, {"sha256", nullptr}},
                  {{"path", "/x/../y.txt"}, {"requested_path", "/x/../y.txt"}, {"role", "output"}, {"sha256", sha}}}));

  // A cwd that is named wins over the repository as the working folder, and it is resolved through
  // the link in the same way.
  auto with_cwd = normalize_job_context(Json{{"repository", home.file("link")}, {"cwd", home.file("link") + "/src"}},
                                        "/default");
  ASSERT_TRUE(with_cwd) << with_cwd.error().text();
  EXPECT_EQ((*with_cwd)["cwd"], repo + "/src");
}

// A canonical path that is not UTF-8 cannot be stored as text without naming another file.
TEST_F(JobContextTest, ACanonicalPathThatIsNotUtf8IsRefused) {
  // The byte 0xff never occurs in valid UTF-8. The test needs a file system that accepts such a
  // name.
  std::string odd = home.path() + "/odd\xff";
  fs::create_directory(odd);
  // The link has a plain name, so the submitted path is valid text and only its resolved target
  // holds the bad byte.
  fs::create_directory_symlink(odd, home.file("odd-link"));
  for (const char* member : {"repository", "cwd"}) {
    auto r = normalize_job_context(Json{{member, home.file("odd-link")}}, "/default");
    ASSERT_FALSE(r) << member;
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, "path contains invalid UTF-8 characters");
  }
}

TEST_F(JobContextTest, AToolJobsRelativeOutputsLandInItsArtifactWorkspace) {
  // Both paths are relative and differ only in role: the input is looked up in the tool's folder
  // and the output goes to the artifact folder.
  Json files = {{{"path", "in.txt"}}, {{"path", "out.txt"}, {"role", "output"}}};
  auto r = tool_job_context(Json{{"files", files}}, "/tool", "/artifacts");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["cwd"], "/tool");
  EXPECT_EQ((*r)["files"][0]["path"], "/tool/in.txt");
  EXPECT_EQ((*r)["files"][1]["path"], "/artifacts/out.txt");

  // When the context names its own cwd, relative outputs land there and the artifact folder is not
  // used for them.
  auto own_cwd = tool_job_context(Json{{"files", files}, {"cwd", repo}}, "/tool", "/artifacts");
  ASSERT_TRUE(own_cwd) << own_cwd.error().text();
  EXPECT_EQ((*own_cwd)["files"][1]["path"], repo + "/out.txt");
}

}  // namespace
}  // namespace quorvane
