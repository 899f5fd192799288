#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "process/cli_placeholders.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScratch = "codex-bwrap-synthetic-mount-targets-";

CliPlaceholders top_level(const std::vector<std::string>& names) {
  CliPlaceholders placeholders;
  for (const auto& name : names) placeholders.names.push_back({"", name});
  return placeholders;
}

// Claude's guarded names inside `.claude` and Codex's scratch targets in `.quorvane-tmp`.
CliPlaceholders nested() {
  CliPlaceholders placeholders;
  for (const char* name : {"settings.json", "agents", "hooks", "skills", "launch.json"})
    placeholders.names.push_back({".claude", name});
  placeholders.prefixed.push_back({".quorvane-tmp", kScratch});
  return placeholders;
}

bool present(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Only names that were absent before the CLI started, and only while they hold nothing, are removed;
// the sweep at start-up does the same for a record whose turn never got to it.
TEST(CliPlaceholders, OnlyTheStandInsTheCliMadeAndLeftEmptyAreRemoved) {
  testing::TempHome home;
  fs::create_directories(home.file("run"));
  const std::string folder = home.file("workspace");
  fs::create_directories(folder);
  fs::create_directories(folder + "/.own-empty");  // there before the CLI: the agent's own
  std::ofstream(folder + "/.own-file");
  const auto names = top_level({".own-empty", ".own-file", ".empty-file", ".empty-folder", ".filled-file",
                                ".filled-folder", ".link", ".never-made", "../escape"});
  std::ofstream(home.file("escape"));

  for (bool at_start_up : {false, true}) {
    auto record = record_absent_placeholders("trn_" + std::to_string(at_start_up), folder, names);
    ASSERT_TRUE(record) << record.error().text();
    std::ofstream(folder + "/.empty-file");
    fs::create_directories(folder + "/.empty-folder");
    std::ofstream(folder + "/.filled-file") << "the agent wrote here";
    fs::create_directories(folder + "/.filled-folder");
    std::ofstream(folder + "/.filled-folder/kept");
    fs::create_directories(home.file("elsewhere"));
    fs::create_symlink(home.file("elsewhere"), folder + "/.link");

    if (at_start_up) sweep_placeholder_records();
    else remove_recorded_placeholders(*record);

    for (const char* gone : {".empty-file", ".empty-folder"})
      EXPECT_FALSE(fs::exists(folder + "/" + gone)) << gone << (at_start_up ? " at start-up" : "");
    for (const char* kept : {".own-empty", ".own-file", ".filled-file", ".filled-folder/kept", ".link"})
      EXPECT_TRUE(present(folder + "/" + kept)) << kept << (at_start_up ? " at start-up" : "");
    EXPECT_TRUE(fs::exists(home.file("elsewhere")));
    EXPECT_TRUE(fs::exists(home.file("escape")));
    EXPECT_FALSE(fs::exists(*record));
    fs::remove_all(folder + "/.filled-folder");
    fs::remove(folder + "/.filled-file");
    fs::remove(folder + "/.link");
  }
}

// Inside `.claude`, the stand-ins the CLI made are removed while empty and a filled one stays; in
// `.quorvane-tmp`, the scratch targets go while they hold only small files and empty folders.
TEST(CliPlaceholders, StandInsInsideSubFoldersAndScratchTargetsAreRemovedWhileEmpty) {
  testing::TempHome home;
  fs::create_directories(home.file("run"));
  const std::string folder = home.file("workspace");
  for (bool at_start_up : {false, true}) {
    const std::string where = at_start_up ? " at start-up" : " at the turn's end";
    fs::create_directories(folder + "/.quorvane-tmp");
    std::ofstream(folder + "/.quorvane-tmp/other") << "1";  // not the CLI's
    // `.claude` is absent before the turn: every guarded name in it is the CLI's.
    auto record = record_absent_placeholders("trn_" + std::to_string(at_start_up), folder, nested());
    ASSERT_TRUE(record) << record.error().text();
    fs::create_directories(folder + "/.claude/agents");
    fs::create_directories(folder + "/.claude/hooks");
    std::ofstream(folder + "/.claude/hooks/check.sh") << "exit 0";
    std::ofstream(folder + "/.claude/settings.json");
    std::ofstream(folder + "/.claude/skills") << "the agent wrote here";
    std::ofstream(folder + "/.claude/unguarded");
    const std::string scratch = folder + "/.quorvane-tmp/" + kScratch;
    fs::create_directories(scratch + "a/inner/deeper");
    std::ofstream(scratch + "a/inner/target") << "12";
    std::ofstream(scratch + "b");
    fs::create_directories(scratch + "big");
    std::ofstream(scratch + "big/data") << std::string(4096, 'x');

    if (at_start_up) sweep_placeholder_records();
    else remove_recorded_placeholders(*record);

    const std::string tmp = ".quorvane-tmp/" + std::string(kScratch);
    for (const std::string& gone : std::vector<std::string>{".claude/agents", ".claude/settings.json", tmp + "a", tmp + "b"})
      EXPECT_FALSE(present(folder + "/" + gone)) << gone << where;
    for (const std::string& kept : std::vector<std::string>{".claude/hooks/check.sh", ".claude/skills",
                                                            ".claude/unguarded", ".quorvane-tmp/other", tmp + "big/data"})
      EXPECT_TRUE(present(folder + "/" + kept)) << kept << where;
    EXPECT_FALSE(fs::exists(*record));
    fs::remove_all(folder);
  }
}

// An agent that turns `.claude` or `.quorvane-tmp` into a link, before the turn or during it, makes
// nothing outside the workspace go: files outside with the guarded names and scratch names all stay.
TEST(CliPlaceholders, ALinkedSubFolderIsLeftAlone) {
  testing::TempHome home;
  fs::create_directories(home.file("run"));
  const std::string folder = home.file("workspace");
  const std::string outside = home.file("outside");
  const std::vector<std::string> outside_entries = {"settings.json", "launch.json", "agents", "hooks",
                                                    std::string(kScratch) + "x", std::string(kScratch) + "y"};
  for (bool linked_before : {false, true}) {
    for (bool at_start_up : {false, true}) {
      const std::string where = std::string(linked_before ? " linked before" : " linked during") +
                                (at_start_up ? " at start-up" : " at the turn's end");
      fs::create_directories(folder);
      fs::create_directories(outside + "/agents");
      fs::create_directories(outside + "/hooks");
      fs::create_directories(outside + "/" + kScratch + "y");
      std::ofstream(outside + "/settings.json");
      std::ofstream(outside + "/launch.json");
      std::ofstream(outside + "/" + kScratch + "x") << "1";
      auto link_both = [&] {
        fs::create_directory_symlink(outside, folder + "/.claude");
        fs::create_directory_symlink(outside, folder + "/.quorvane-tmp");
      };
      if (linked_before) link_both();
      auto record = record_absent_placeholders("trn_link", folder, nested());
      ASSERT_TRUE(record) << record.error().text();
      if (!linked_before) link_both();

      if (at_start_up) sweep_placeholder_records();
      else remove_recorded_placeholders(*record);

      for (const auto& name : outside_entries) EXPECT_TRUE(present(outside + "/" + name)) << name << where;
      EXPECT_TRUE(fs::is_symlink(folder + "/.claude")) << where;
      EXPECT_FALSE(fs::exists(*record));
      fs::remove_all(folder);
      fs::remove_all(outside);
    }
  }
}

}  // namespace
}  // namespace quorvane
