/*
 * Covers the files that carry a program's input and context beside its environment.
 * write_input_files makes a private folder, names its files in the command's environment and lists
 * the older variables that duplicate them; cleanup_input_files, or the end of the record's life,
 * removes the folder. The last test covers spawn_with_env_fallback, which takes such a list and
 * drops variables from it when the system refuses a launch as too large.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/process_fixture.h"
#include "runtime/run_dir.h"
#include "process/input_files.h"
#include "process/launch_admission.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The struct starts zeroed, so a path that cannot be examined gives 0, which matches none of the
// expected modes. The mask drops the file type bits.
int mode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(InputFiles, WritesArgsAndContextFilesPrivatelyAndListsOnlyExactLegacyCopies) {
  testing::TempHome home;
  // A variable is listed as droppable only if the file can fully stand in for it. In the first
  // case the args equal the input; in the second they differ, and only the context, valid JSON, is
  // listed; in the third the context is not JSON, so it is written to its file but not listed.
  struct Case {
    std::string args_env;  // QUORVANE_ARGS as set on the command ("" = unset)
    std::optional<std::string> context;
    std::vector<std::string> candidates;
    bool valid_context;
  } cases[] = {
      {R"({"a":1})", std::nullopt, {"QUORVANE_ARGS"}, false},
      {R"({"a":2})", std::string(R"([{"path":"/x"}])"), {"QUORVANE_CONTEXT_FILES"}, true},  // one byte differs
      {"", std::string("not json"), {}, false},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.program = "/bin/true";
    if (!c.args_env.empty()) command_set_env(cmd, "QUORVANE_ARGS", c.args_env);
    if (c.context) command_set_env(cmd, "QUORVANE_CONTEXT_FILES", *c.context);
    std::string input = R"({"a":1})";
    auto files = write_input_files(cmd, input);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(mode_of(files->folder), 0700);
    EXPECT_EQ(mode_of(files->args_file), 0600);
    EXPECT_EQ(*read_regular_file(files->args_file), input);
    EXPECT_EQ(command_env_value(cmd, "QUORVANE_ARGS_FILE"), files->args_file);
    std::vector<std::string> names;
    for (const auto& [name, size] : files->legacy_candidates) names.push_back(name);
    EXPECT_EQ(names, c.candidates) << c.args_env;
    if (c.context) {
      ASSERT_TRUE(files->context_files);
      std::string path = (*files->context_files)["path"];
      EXPECT_EQ(*read_regular_file(path), *c.context);
      EXPECT_EQ((*files->context_files)["valid_json"], c.valid_context);
      EXPECT_EQ(command_env_value(cmd, "QUORVANE_CONTEXT_FILES_FILE"), path);
    }
    // Copied first, so that the check after the cleanup does not depend on what the cleanup leaves
    // in the record.
    std::string folder = files->folder;
    Json cleanup = cleanup_input_files(*files);
    EXPECT_EQ(cleanup["status"], "removed");
    EXPECT_FALSE(fs::exists(folder));
  }
}

// The input folder lies in the private run folder whatever TMPDIR the command sets (agents write there),
// and a discarded record removes it.
TEST(InputFiles, TheRunFolderIsTheBaseAndDiscardedRecordsRemoveThemselves) {
  testing::TempHome home;
  fs::create_directories(home.file("ws"));
  std::string run = fs::canonical(private_run_dir()).string();
  for (const std::string& tmpdir : {home.file("ws"), std::string()}) {
    std::string folder;
    {
      // The block ends the record's life without a call to cleanup_input_files, so the removal
      // checked after it is the record's own doing.
      Command cmd;
      command_set_env(cmd, "TMPDIR", tmpdir);
      auto files = write_input_files(cmd, "");
      ASSERT_TRUE(files) << files.error().text();
      folder = files->folder;
      EXPECT_TRUE(folder.starts_with(run + "/input_")) << folder;
      // Empty input still gets a file, of size zero, so a program can open it without a special
      // case.
      EXPECT_EQ(fs::file_size(files->args_file), 0u);
    }
    EXPECT_FALSE(fs::exists(folder));
  }
  // A caller may pick the folder's name ahead of the write and pass it in. A name outside the
  // private run folder is refused, and nothing is created there.
  auto chosen = new_input_folder_path();
  ASSERT_TRUE(chosen);
  Command cmd;
  auto files = write_input_files(cmd, "x", *chosen);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->folder, *chosen);
  auto elsewhere = write_input_files(cmd, "x", home.file("ws/input_x"));
  ASSERT_FALSE(elsewhere);
  EXPECT_FALSE(fs::exists(home.file("ws/input_x")));
}

// Whatever replaces the input folder's path while the program runs, cleaning up removes only what the
// daemon made, through the descriptors it opened: a planted link never leads it elsewhere.
TEST(InputFiles, CleanupNeverFollowsALinkPlantedInPlaceOfTheFolder) {
  testing::TempHome home;
  std::string victim = home.file("victim");
  fs::create_directories(victim);
  std::ofstream(victim + "/args.json") << "keep";
  std::ofstream(victim + "/context-files.json") << "keep";
  Command cmd;
  command_set_env(cmd, "QUORVANE_CONTEXT_FILES", "[]");
  auto files = write_input_files(cmd, "{}");
  ASSERT_TRUE(files);
  // The real folder is moved aside and a link to the victim takes its place. A cleanup that went
  // by path would delete the victim's two files.
  std::string moved = files->folder + ".moved";
  fs::rename(files->folder, moved);
  fs::create_directory_symlink(victim, files->folder);
  Json cleanup = cleanup_input_files(*files);
  EXPECT_EQ(read_regular_file(victim + "/args.json").value_or(""), "keep");
  EXPECT_EQ(read_regular_file(victim + "/context-files.json").value_or(""), "keep");
  // The moved folder remains but is empty, which shows that the cleanup reached the real files
  // under their new path.
  EXPECT_TRUE(fs::is_empty(moved)) << cleanup;
}

TEST(EnvFallback, DropsTheLargestStillSetCandidateLaterOnTies) {
  Command cmd;
  cmd.program = "/bin/true";
  // This is 143,360 bytes, more than the 131,072 Linux allows for a single environment string with
  // 4 KiB pages.
  std::string big(140 * 1024, 'x');
  command_set_env(cmd, "QUORVANE_ARGS", big);
  command_set_env(cmd, "QUORVANE_CONTEXT_FILES", big);
  int attempts = 0;
  LegacyCandidates equal = {{"QUORVANE_ARGS", big.size()}, {"QUORVANE_CONTEXT_FILES", big.size()}};
  auto child = spawn_with_env_fallback(cmd, attempts, equal);
  ASSERT_TRUE(child);
  reap_child(child->pid);
  // Each variable alone is over the single-string limit, so both go, the later one first.
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(command_env_value(cmd, "QUORVANE_ARGS"));
  EXPECT_FALSE(command_env_value(cmd, "QUORVANE_CONTEXT_FILES"));

  Command unset;
  unset.program = "/bin/true";
  // The oversized variable is not on the list and the listed ones are not set, so there is nothing
  // to drop: one attempt, and the system's error is handed back.
  command_set_env(unset, "OTHER", big);
  int once = 0;
  auto refused = spawn_with_env_fallback(unset, once, equal);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), E2BIG);
  EXPECT_EQ(once, 1);
}

}  // namespace
}  // namespace quorvane
