#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "process/cli_placeholders.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Only names that were absent before the CLI started, and only while they hold nothing, are removed;
// the sweep at start-up does the same for a record whose turn never got to it.
TEST(CliPlaceholders, OnlyTheStandInsTheCliMadeAndLeftEmptyAreRemoved) {
  testing::TempHome home;
  fs::create_directories(home.file("run"));
  const std::string folder = home.file("workspace");
  fs::create_directories(folder);
  fs::create_directories(folder + "/.own-empty");  // there before the CLI: the agent's own
  std::ofstream(folder + "/.own-file");
  const std::vector<std::string> names = {".own-empty", ".own-file", ".empty-file", ".empty-folder", ".filled-file",
                                          ".filled-folder", ".link", ".never-made", "../escape"};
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
      EXPECT_TRUE(fs::exists(fs::symlink_status(folder + "/" + kept))) << kept << (at_start_up ? " at start-up" : "");
    EXPECT_TRUE(fs::exists(home.file("elsewhere")));
    EXPECT_TRUE(fs::exists(home.file("escape")));
    EXPECT_FALSE(fs::exists(*record));
    fs::remove_all(folder + "/.filled-folder");
    fs::remove(folder + "/.filled-file");
    fs::remove(folder + "/.link");
  }
}

}  // namespace
}  // namespace quorvane
