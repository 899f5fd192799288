#pragma once
// A temporary QUORVANE_HOME for one test, removed afterwards.

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
  std::string previous_;
  bool had_previous_ = false;
  std::vector<std::string> cgroup_parents_;
};

// Runs a command line through /bin/sh, capturing standard output and standard error.
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult run_command(const std::string& command_line);
// The built executable, single-quoted for a shell.
std::string quorvane_bin();

}  // namespace quorvane::testing
