// Where the data folder is without QUORVANE_HOME: the real executable under a temporary HOME.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/commands/real_daemon.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class DataFolder : public ::testing::Test {
 protected:
  testing::TempHome temp;
  std::string home = fs::canonical(temp.path()).string();
  std::string old_place = home + "/Library/Application Support/quorvane/v1";
  std::string standard = home + "/.local/share/quorvane/v1";

  // The command with QUORVANE_HOME and XDG_DATA_HOME unset and `env` set before it.
  testing::CommandResult run(const std::string& env, const std::string& args) {
    return testing::run_command("env -u QUORVANE_HOME -u XDG_DATA_HOME -u QUORVANE_TURN -u QUORVANE_CAPABILITY " +
                                env + " " + testing::quorvane_bin() + " " + args + " </dev/null");
  }
  // An agent's scope with no daemon record keeps doctor from starting a daemon.
  testing::CommandResult doctor(const std::string& env) {
    return run(env + " QUORVANE_TURN=turn_x QUORVANE_CAPABILITY=cap_x", "doctor");
  }
};

std::string line_starting(const std::string& text, const std::string& start) {
  size_t at = text.find("\n" + start);
  if (at == std::string::npos) return "";
  size_t end = text.find('\n', at + 1);
  return text.substr(at + 1, end - at - 1);
}

TEST_F(DataFolder, DoctorNamesTheFolderOrTheCommandRefuses) {
  struct Case {
    const char* name;
    std::string env;
    bool old_folder;
    bool standard_folder;
    std::string shown;  // the "Data folder:" line's path; empty: the command is refused
  } cases[] = {
      {"XDG set", "HOME=" + home + " XDG_DATA_HOME=" + home + "/xdg", false, false, home + "/xdg/quorvane/v1"},
      {"XDG relative", "HOME=" + home + " XDG_DATA_HOME=xdg", false, false, standard},
      {"XDG unset", "HOME=" + home, false, false, standard},
      {"old folder present", "HOME=" + home, true, false, old_place},
      {"old folder beside the new one", "HOME=" + home, true, true, standard},
      {"HOME unset", "-u HOME", false, false, ""},
      {"HOME empty, XDG set", "HOME= XDG_DATA_HOME=" + home + "/xdg", false, false, ""},
  };
  for (const Case& c : cases) {
    fs::remove_all(home + "/Library");
    fs::remove_all(home + "/.local");
    if (c.old_folder) fs::create_directories(old_place);
    if (c.standard_folder) fs::create_directories(standard);
    auto r = doctor(c.env);
    if (c.shown.empty()) {
      EXPECT_EQ(r.status, 2) << c.name << ": " << r.out << r.err;
      EXPECT_EQ(r.err, "quorvane: set HOME or QUORVANE_HOME\n") << c.name;
      EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(line_starting(r.out, "Data folder: "), "Data folder: " + c.shown) << c.name << ": " << r.out;
    std::string advice = line_starting(r.out, "  That is where earlier releases kept it");
    if (c.shown == old_place) {
      EXPECT_EQ(advice, "  That is where earlier releases kept it, and it stays in use until it moves to " + standard +
                            ": run `quorvane daemon stop`, then `mkdir -p '" + home + "/.local/share/quorvane' && mv '" +
                            old_place + "' '" + standard + "'`.")
          << r.out;
    } else {
      EXPECT_EQ(advice, "") << c.name << ": " << r.out;
    }
  }
  // Without a place for the data, the commands that need it refuse too; those that do not still answer.
  for (const char* args : {"status", "serve", "mcp", "hook --turn t", ""}) {
    auto r = run("-u HOME", args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.err;
    EXPECT_EQ(r.err, "quorvane: set HOME or QUORVANE_HOME\n") << args;
  }
  EXPECT_EQ(run("-u HOME", "version").status, 0);
  EXPECT_EQ(run("-u HOME", "help").status, 0);
}

// A data folder named relative to the working folder (or not named at all) is refused before anything is
// made: the daemon would serve from one place while every sandbox resolved it from another.
TEST_F(DataFolder, ARelativeOrEmptyHomeIsRefused) {
  std::string work = home + "/work";
  for (const char* value : {"some/relative/path", ""}) {
    for (const char* args : {"status", "serve"}) {
      fs::remove_all(work);
      fs::create_directories(work);
      auto r = testing::run_command("cd '" + work + "' && env -u XDG_DATA_HOME HOME='" + home + "' QUORVANE_HOME='" +
                                    value + "' QUORVANE_PORT=0 " + testing::quorvane_bin() + " " + args);
      std::string shown = std::string("'") + value + "' " + args;
      EXPECT_EQ(r.status, 2) << shown << ": " << r.out << r.err;
      EXPECT_EQ(r.err, std::string("quorvane: QUORVANE_HOME must be an absolute path (got `") + value + "`)\n") << shown;
      EXPECT_TRUE(fs::is_empty(work)) << shown;
      EXPECT_FALSE(fs::exists(standard)) << shown;
    }
  }
}

// A new store starts in the standard folder, while a store of an earlier release stays in use: the daemon
// opens it, and no empty store starts beside it.
TEST_F(DataFolder, TheDaemonKeepsItsStoreWhereTheDataFolderIs) {
  std::string fresh_home = home + "/fresh";
  fs::create_directories(fresh_home);
  fs::create_directories(old_place);
  for (const std::string& user : {fresh_home, home}) {
    std::string folder = user == home ? old_place : fresh_home + "/.local/share/quorvane/v1";
    std::string env = "HOME='" + user + "' QUORVANE_PORT=0";
    auto made = run(env, R"(call economy.create '{"outcome":"Keep me","name":"Kept","start":false}')");
    EXPECT_EQ(made.status, 0) << made.err;
    auto listed = run(env, "economies --json");
    auto owner = parse_json(read_regular_file(folder + "/owner.json").value_or("{}"));
    int64_t pid = owner && owner->is_object() ? owner->value("pid", int64_t{0}) : 0;
    run(env, "daemon stop");
    if (pid > 0 && !testing::wait_until([&] { return !testing::process_alive(pid); }))
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    EXPECT_GT(pid, 0) << folder;
    EXPECT_NE(listed.out.find("\"Kept\""), std::string::npos) << listed.out;
    EXPECT_TRUE(fs::exists(folder + "/quorvane.db")) << folder;
  }
  EXPECT_FALSE(fs::exists(standard)) << "no second store beside the old one";
  EXPECT_FALSE(fs::exists(fresh_home + "/Library")) << "a new store never starts in the old place";
}

}  // namespace
}  // namespace quorvane
