/*
 * Points QUORVANE_HOME at a new temporary folder for the life of an object, then restores the
 * environment and deletes the folder. It also runs shell commands for tests, catching both output
 * streams in temporary files.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "util/text.h"
#include "support/cgroup_leftovers.h"
#include "support/helpers.h"

namespace quorvane::testing {

TempHome::TempHome() {
  // mkdtemp overwrites the X's in place, so it needs a writable string rather than a literal.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  if (const char* prev = std::getenv("QUORVANE_HOME")) {
    // Kept apart from the value, so a variable that was set but empty is restored as empty rather
    // than unset.
    had_previous_ = true;
    previous_ = prev;
  }
  ::setenv("QUORVANE_HOME", path_.c_str(), 1);
  cgroup_parents_ = note_data_folder_cgroup_parents();
}

TempHome::~TempHome() {
  // A daemon killed by its test, or never stopped, leaves its runs' parent groups; they go with the folder.
  remove_data_folder_cgroup_parents(cgroup_parents_);
  if (had_previous_) ::setenv("QUORVANE_HOME", previous_.c_str(), 1);
  else ::unsetenv("QUORVANE_HOME");
  // The error_code form does not throw on a file system error, which would end the process from a
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}


CommandResult run_command(const std::string& command_line) {
  auto dir = std::filesystem::temp_directory_path();
  std::string out_path = (dir / "quorvane-cmd-out-XXXXXX").string();
  std::string err_path = (dir / "quorvane-cmd-err-XXXXXX").string();
  int out_fd = ::mkstemp(out_path.data());
  int err_fd = ::mkstemp(err_path.data());
  ::close(out_fd);
  ::close(err_fd);
  // The redirections bind to the last command of the line, so pass a single command: with "a; b"
  // only the output of b would be caught.
  std::string full = command_line + " </dev/null >" + shell_quote(out_path) + " 2>" + shell_quote(err_path);
  int raw = std::system(full.c_str());
  CommandResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_text(out_path);
  r.err = read_text(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return r;
}

std::string quorvane_bin() { return shell_quote(QUORVANE_BIN); }

}  // namespace quorvane::testing
