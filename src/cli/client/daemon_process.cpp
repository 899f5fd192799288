/*
 * Identifies daemon processes through Linux /proc and launches new ones with posix_spawn. Identity
 * is built up in steps: process_runs_program checks the user and the executable, and
 * process_is_our_daemon adds the `serve` argument, which is needed before a pid may be signalled.
 * spawn_background_daemon opens the log and leaves the launch to spawn_logged_process.
 */
#include "cli/client/daemon_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>
#include <vector>

#include "util/files.h"
#include "util/hash.h"

extern char** environ;

namespace quorvane {

namespace {

// The target of a /proc/<pid>/exe link without the kernel's " (deleted)" marker; empty when unreadable.
std::string exe_link_target(const std::string& link) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long target short without an error, so a completely filled buffer may hold
    // only part of it. A result of exactly 4096 bytes is therefore read again with 8192.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string target(buf.data(), static_cast<size_t>(n));
      constexpr std::string_view kDeleted = " (deleted)";
      if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
      return target;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

Result<std::string> own_executable_path() {
  std::string path = exe_link_target("/proc/self/exe");
  if (path.empty()) return fail(error_from_io(errno, "cannot find the running executable"));
  return path;
}

bool process_runs_program(int64_t pid, const std::string& program) {
  // The upper bound keeps a recorded number that does not fit pid_t from being looked up.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || program.empty()) return false;
  std::string dir = "/proc/" + std::to_string(pid);
  struct stat st{};
  // A failed stat means the process is gone; the owner of the /proc directory shows whose process
  // it is.
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::string exe = exe_link_target(dir + "/exe");
  if (exe.empty()) return false;
  if (exe == program || exe == program + ".previous") return true;
  // The same program installed at another path.
  auto running = sha256_file(dir + "/exe");
  // Hashing through the /proc link reads the image that is actually running, even if the file at
  // its old path has been replaced.
  auto ours = sha256_file(program);
  return running && ours && *running == *ours;
}

bool process_is_our_daemon(int64_t pid, const std::string& program) {
  if (pid == ::getpid() || !process_runs_program(pid, program)) return false;
  auto cmdline = read_regular_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!cmdline) return false;
  std::string_view args = *cmdline;
  // The kernel separates arguments with NUL bytes: "/opt/q\0serve\0" loses its first word and then
  // compares "serve".
  size_t end_of_first = args.find('\0');
  if (end_of_first == std::string_view::npos) return false;
  args.remove_prefix(end_of_first + 1);
  return args.substr(0, args.find('\0')) == "serve";
}

std::expected<pid_t, int> spawn_logged_process(const std::string& program, const std::vector<std::string>& args,
                                               int log_fd, int stdin_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (stdin_fd < 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  // A daemon may outlive this command: it must not hold on to descriptors its caller leaked to us.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child leader of a new group, so Ctrl-C in the caller's terminal does not
  // reach it.
  posix_spawnattr_setpgroup(&attr, 0);

  // argv points into these strings, so `words` must be complete before the pointers are taken and
  // must outlive the spawn.
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn returns the error number itself instead of setting errno.
  int rc = ::posix_spawn(&child, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return child;
}

Result<pid_t> spawn_background_daemon(const std::string& program, const std::string& log_path) {
  int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (log < 0) return fail(error_from_io(errno, log_path));
  // Closes only this process's descriptor on return; the child keeps its copies as descriptors 1
  // and 2.
  UniqueFd log_fd(log);
  auto child = spawn_logged_process(program, {"serve"}, log_fd.get(), -1);
  if (!child) return fail("daemon_start", "could not start the Quorvane daemon: " + error_from_io(child.error()).message);
  return *child;
}

}  // namespace quorvane
