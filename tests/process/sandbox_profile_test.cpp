/*
 * Checks the macOS sandbox profiles that the two command builders write to disk, mostly by
 * comparing the whole text with a string assembled here. The fixture lays out one economy under a
 * temporary home, and each test passes folders or a JSON binding to a builder, then reads the
 * resulting profile back through profile_text. Because comparison is byte for byte, clause order,
 * spacing and path order all count as expected behaviour. The remaining checks cover the command's
 * environment and the error messages for refused input.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/temp_home.h"
#include "process/command_builders.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Adds quotes without escaping, so paths containing a quote or backslash would not give a valid
// profile string.
std::string q(const std::string& p) { return "\"" + p + "\""; }
std::string lit(const std::string& p) { return "(literal " + q(p) + ")"; }
// Keeps the caller's order, since the expected text is order-sensitive. For {"/", "/tmp"} it gives
// (deny file-write-unlink file-write-create (literal "/") (literal "/tmp")).
std::string protect(const std::vector<std::string>& ordered) {
  std::string out = "(deny file-write-unlink file-write-create";
  for (const auto& p : ordered) out += " " + lit(p);
  return out + ")";
}

constexpr const char* kRule1 =
    "(version 1)(deny default)(import \"system.sb\")(allow process-exec process-fork sysctl-read)"
    "(allow file-read-metadata)";
// Left open on purpose: it ends with a space inside the unclosed allow clause, and each test
// appends its own readable paths and the closing parenthesis.
constexpr const char* kSystem =
    "(allow file-read* (subpath \"/bin\") (subpath \"/usr\") (subpath \"/opt/homebrew\") (subpath "
    "\"/Library/Developer\") (subpath \"/Library/Frameworks\") (subpath \"/Applications/Xcode.app\") (literal "
    "\"/Library/Preferences/com.apple.dt.Xcode.plist\") ";

class SandboxProfileText : public ::testing::Test {
 protected:
  // Paths are canonical because the expected text must match resolved paths; a symlink in the
  // temporary directory's path would otherwise break the comparison. The tool folder is created
  // here so that it exists before a builder sees it.
  void SetUp() override {
    data = fs::canonical(home.path()).string();
    eco = data + "/economies/eco_a";
    fs::create_directories(eco + "/shared/tools/t/v1");
    exe = fs::canonical(current_binary_path()).string();
  }
  std::string profile_text(const PreparedCommand& p) {
    EXPECT_TRUE(p.profile);
    auto text = read_regular_file(p.profile->path);
    EXPECT_TRUE(text);
    // Hashing the text just read from disk ties the recorded digest to the file's real content.
    EXPECT_EQ(p.profile->sha256, sha256_hex(*text));
    struct stat st{};
    ::stat(p.profile->path.c_str(), &st);
    // The mask drops the file type bits, leaving the permissions: owner read and write, nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    return text.value_or("");
  }
  testing::TempHome home;
  std::string data, eco, exe;
};

TEST_F(SandboxProfileText, SharedCodeProfileAllowsOnlyTheDaemonPortWhenOffline) {
  std::string exec = eco + "/shared/tools/t/v1";
  std::string work = eco + "/agents/a1/work";
  // Must be written before the build, because port 4242 from this record ends up in the single
  // network rule expected below.
  ASSERT_TRUE(atomic_write(data + "/daemon.json", R"({"port":4242})"));
  auto p = build_shared_code_command("true", exec, eco, {work}, false, false, std::nullopt);
  ASSERT_TRUE(p) << p.error().text();
  // The protected paths run from the root down in path order, with shared ancestors listed once:
  // the chain to work comes first, then shared through exec, since "agents" sorts before "shared".
  // Nothing is listed between "/" and the parent of data, so the temporary home has to sit in a
  // directory directly under the root, as /tmp/x does.
  std::string expected =
      std::string(kRule1) + kSystem +
      "(literal \"/private/var/db/xcode_select_link\") (subpath \"/private/etc/ssl\") (literal "
      "\"/private/etc/resolv.conf\") (subpath " + q(eco) + ") (subpath " + q(exec) + ") (literal " + q(exe) + "))" +
      "(allow file-read* file-write* (literal \"/dev/null\") (subpath \"/dev/fd\"))(allow file-read* (literal "
      "\"/dev/random\") (literal \"/dev/urandom\"))" +
      "(allow file-read* file-write* (subpath " + q(work) + "))" +
      protect({"/", fs::path(data).parent_path().string(), data, data + "/economies", eco, eco + "/agents",
               eco + "/agents/a1", work, eco + "/shared", eco + "/shared/tools", eco + "/shared/tools/t", exec}) +
      "(allow network-outbound (remote ip \"localhost:4242\"))";
  EXPECT_EQ(profile_text(*p), expected);
  EXPECT_EQ(command_env_value(p->command, "HOME"), work);
  EXPECT_EQ(command_env_value(p->command, "TMPDIR"), work);
  EXPECT_TRUE(p->command.clear_env);

  // Without the record there is no port to allow, so the profile must end at the write-protect
  // clause; a network rule after it would fail the suffix check. The empty folder list also leaves
  // HOME unset, where the first build pointed it at work.
  fs::remove(data + "/daemon.json");
  auto no_record = build_shared_code_command("true", exec, eco, {}, false, false, std::nullopt);
  ASSERT_TRUE(no_record);
  std::string text = profile_text(*no_record);
  EXPECT_TRUE(text.ends_with(lit(exec) + ")")) << text;  // the last write-protect rule
  EXPECT_FALSE(command_env_value(no_record->command, "HOME"));
}

TEST_F(SandboxProfileText, SharedWritableFoldersMustStayInTheConsumerEconomy) {
  std::string exec = eco + "/shared/tools/t/v1";
  fs::create_directories(data + "/economies/eco_b");
  // This link gives the second case a path that starts with the economy's own prefix yet leads
  // into eco_b, so comparing prefixes alone would accept it.
  fs::create_directory_symlink(data + "/economies/eco_b", eco + "/agents-link");
  struct Case {
    std::string folder, message;
  } cases[] = {{data + "/economies/eco_b/w", "Shared writable folder is outside the consumer economy"},
               {eco + "/agents-link/w", "Economy folder must not be redirected into private state or another folder"}};
  for (const auto& c : cases) {
    auto p = build_shared_code_command("true", exec, eco, {c.folder}, false, true, std::nullopt);
    ASSERT_FALSE(p) << c.folder;
    EXPECT_EQ(p.error().message, c.message);
  }
}

TEST_F(SandboxProfileText, JobProfileListsBoundFilesOutputsAndExceptions) {
  std::string project_tmpl = "/tmp/quorvane-project-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why it gets a mutable string's buffer.
  std::string project = ::mkdtemp(project_tmpl.data());
  ASSERT_LT(project, data);  // "quorvane-project" sorts before "quorvane-test"
  std::string artifacts = data + "/jobs/job_1/artifacts";
  fs::create_directories(artifacts);
  fs::create_directories(data + "/jobs/job_2/artifacts");
  fs::create_directories(project + "/docs");
  std::ofstream(project + "/input.txt") << "i";
  // Belongs to another job, so it lies inside the private data folder but outside this job's
  // artifacts and needs its own read exception.
  std::string given = data + "/jobs/job_2/artifacts/given.txt";
  std::ofstream(given) << "g";
  // Neither new nor new/deep exists yet, so the profile has to permit creating each of them,
  // outermost first.
  std::string out = artifacts + "/new/deep/out.md";
  // The files array mixes the accepted shapes: a plain string, an object naming a folder, and an
  // object with the output role. They become a literal read, a subpath read and a literal
  // read-write rule respectively.
  Json binding{{"cwd", project},
               {"artifact_workspace", artifacts},
               {"economy_id", "eco_a"},
               {"repository", project},
               {"files", Json::array({project + "/input.txt", given, Json{{"path", project + "/docs"}},
                                      Json{{"path", out}, {"role", "output"}, {"canonical_path", out}}})}};
  auto p = build_job_command("true", project, binding, false, true);
  ASSERT_TRUE(p) << p.error().text();
  std::string tmp = fs::path(data).parent_path().string();
  // Later rules win in a sandbox profile, so the denials over data follow the allows and carve out
  // exceptions. The given file is exempt from the read denial but not from the write denial, which
  // keeps it read-only.
  std::string expected =
      std::string(kRule1) + kSystem + "(subpath \"/private/etc/ssl\") (literal \"/private/etc/resolv.conf\") (literal " +
      q(exe) + ")(subpath " + q(eco) + ")(subpath " + q(project) + "))" +
      "(allow file-read* file-write* (literal \"/dev/null\") (subpath \"/dev/fd\") (subpath " + q(project) +
      ") (subpath " + q(artifacts) + "))" + "(allow file-read* (literal \"/dev/random\") (literal \"/dev/urandom\"))" +
      "(allow file-read* (literal " + q(project + "/input.txt") + "))" + "(allow file-read* (literal " + q(given) +
      "))" + "(allow file-read* (subpath " + q(project + "/docs") + "))" + "(allow file-read* file-write* " + lit(out) +
      ")" + "(allow file-write-create " + lit(artifacts + "/new") + ")" + "(allow file-write-create " +
      lit(artifacts + "/new/deep") + ")" + "(deny file-read-data (require-all (subpath " + q(data) +
      ") (require-not (subpath " + q(eco) + ")) (require-not (subpath " + q(artifacts) + ")) (require-not " +
      lit(given) + ")))" + "(deny file-write* (require-all (subpath " + q(data) + ") (require-not (subpath " + q(eco) +
      ")) (require-not (subpath " + q(artifacts) + "))))" +
      protect({"/", tmp, project, data, data + "/economies", eco, data + "/jobs", data + "/jobs/job_1", artifacts}) +
      protect({"/", tmp, data, data + "/jobs", data + "/jobs/job_1", artifacts}) + "(allow network-outbound)";
  EXPECT_EQ(profile_text(*p), expected);
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_PROJECT_CWD"), project);
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_ARTIFACT_WORKSPACE"), artifacts);
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_REPOSITORY"), project);
  EXPECT_EQ(command_env_value(p->command, "PATH"), "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(command_env_value(p->command, "LANG"), "en_US.UTF-8");

  // Only the files entry differs from the accepted binding, so the refusal can come only from the
  // output path, which is under data but outside the artifacts.
  Json private_output = binding;
  private_output["files"] = Json::array({Json{{"path", data + "/token"}, {"role", "output"}, {"canonical_path", data + "/token"}}});
  std::ofstream(data + "/token") << "t";
  auto refused = build_job_command("true", project, private_output, false, true);
  // Removed before the assertion, because a failing ASSERT returns at once and this folder is
  // outside the temporary home.
  fs::remove_all(project);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");
  EXPECT_EQ(refused.error().message, "Quorvane private service files are not job outputs");
}

TEST_F(SandboxProfileText, ToolFolderCwdWritesIntoTheArtifactWorkspaceAndMissingBindingsAreRefused) {
  std::string exec = eco + "/shared/tools/t/v1";
  std::string artifacts = data + "/jobs/job_1/artifacts";
  fs::create_directories(artifacts);
  Json binding{{"cwd", exec}, {"artifact_workspace", artifacts}, {"economy_id", "eco_a"}};
  auto p = build_job_command("true", exec, binding, false, false);
  ASSERT_TRUE(p) << p.error().text();
  std::string text = profile_text(*p);
  // The artifact path appears twice because it also fills the slot where the previous test had the
  // project folder. The tool folder used as cwd therefore gets no write access there.
  EXPECT_NE(text.find("(subpath \"/dev/fd\") (subpath " + q(artifacts) + ") (subpath " + q(artifacts) + "))"),
            std::string::npos);
  EXPECT_NE(text.find("(require-not (subpath " + q(exec) + "))"), std::string::npos);
  EXPECT_EQ(text.find("network-outbound"), std::string::npos);
  // The binding has no files key, and the variable then holds the four-character text null rather
  // than being absent.
  EXPECT_EQ(command_env_value(p->command, "QUORVANE_CONTEXT_FILES"), "null");
  struct Case {
    const char* drop;
    const char* message;
  } cases[] = {{"cwd", "Job cwd is missing"},
               {"artifact_workspace", "Job artifact workspace is missing"},
               {"economy_id", "Job economy binding is missing"}};
  for (const auto& c : cases) {
    // A fresh copy per case loses exactly one key, so each message is tied to that key.
    Json partial = binding;
    partial.erase(c.drop);
    auto r = build_job_command("true", exec, partial, false, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  // With the fourth argument true the command is a plain /bin/sh that keeps the inherited
  // environment.
  auto full = build_job_command("true", exec, binding, true, true);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->command.program, "/bin/sh");
  EXPECT_FALSE(full->command.clear_env);
}

}  // namespace
}  // namespace quorvane
