#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace quorvane {

void command_set_env(Command& c, const std::string& name, std::string value) { c.env[name] = std::move(value); }

void command_remove_env(Command& c, const std::string& name) { c.env[name] = std::nullopt; }

std::optional<std::string> command_env_value(const Command& c, const std::string& name) {
  auto it = c.env.find(name);
  if (it == c.env.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> command_environment(const Command& c) {
  std::map<std::string, std::string> vars;
  if (!c.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : c.env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// A close-on-exec pipe whose ends are never 0, 1 or 2, so dup2 onto the standard streams always
// produces a fresh descriptor without the close-on-exec flag.
static int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] <= 2) {
      int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
      int err = errno;
      ::close(fds[i]);
      if (moved < 0) {
        ::close(fds[1 - i]);
        return err;
      }
      fds[i] = moved;
    }
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

namespace {
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false, attr_ok = false;
  ~SpawnResources() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};
}  // namespace

static bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file posix_spawnp would start: a name with a slash as it stands, else the first match on the
// daemon's PATH. The error is the errno posix_spawnp would report.
static std::expected<std::string, int> resolve_program(const std::string& program) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  int err = ENOENT;
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string dir(dirs.substr(start, colon - start));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
    start = colon + 1;
  }
  return std::unexpected(err);
}

void run_parent_death_exec(const std::vector<std::string>& args) {
  // args: parent pid, program path, ["--join" FILE]..., "--", argv[0], arguments...
  size_t at = 2;
  while (at + 1 < args.size() && args[at] == "--join") at += 2;
  if (args.size() < 2 || at + 1 >= args.size() || args[at] != "--") {
    std::fprintf(stderr, "quorvane: usage: %s PARENT PROGRAM [--join CGROUP_PROCS]... -- ARGV0 [ARGS...]\n",
                 kParentDeathExecMode);
    std::_Exit(127);
  }
  std::signal(SIGPIPE, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the signal was armed: then nobody is left to wait for the program.
  if (std::to_string(::getppid()) != args[0]) std::_Exit(127);
  // The program never runs outside its bounds.
  std::string pid = std::to_string(::getpid());
  for (size_t i = 2; i < at; i += 2) {
    int fd = ::open(args[i + 1].c_str(), O_WRONLY | O_CLOEXEC);
    bool joined = fd >= 0 && ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!joined) {
      std::fprintf(stderr, "quorvane: could not join the run's cgroup %s: %s\n", args[i + 1].c_str(),
                   os_error_text(err).c_str());
      std::_Exit(127);
    }
  }
  std::vector<char*> argv;
  for (size_t i = at + 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(args[1].c_str(), argv.data());
  std::fprintf(stderr, "quorvane: %s: %s\n", args[1].c_str(), os_error_text(errno).c_str());
  std::_Exit(127);
}

std::expected<Child, int> spawn_process(const Command& c) {
  Child child;
  UniqueFd child_in, child_out, child_err;
  if (c.stdin_mode == StdioMode::pipe)
    if (int e = make_pipe(child_in, child.stdin_fd)) return std::unexpected(e);
  if (c.stdout_mode == StdioMode::pipe)
    if (int e = make_pipe(child.stdout_fd, child_out)) return std::unexpected(e);
  if (c.stderr_mode == StdioMode::pipe)
    if (int e = make_pipe(child.stderr_fd, child_err)) return std::unexpected(e);

  SpawnResources res;
  if (int e = posix_spawn_file_actions_init(&res.actions)) return std::unexpected(e);
  res.actions_ok = true;
  if (int e = posix_spawnattr_init(&res.attr)) return std::unexpected(e);
  res.attr_ok = true;

  auto stream = [&](StdioMode mode, const UniqueFd& pipe_end, int target, int null_flags) -> int {
    switch (mode) {
      case StdioMode::inherit: return 0;
      case StdioMode::null: return posix_spawn_file_actions_addopen(&res.actions, target, "/dev/null", null_flags, 0);
      case StdioMode::pipe: return posix_spawn_file_actions_adddup2(&res.actions, pipe_end.get(), target);
    }
    return 0;
  };
  if (int e = stream(c.stdin_mode, child_in, 0, O_RDONLY)) return std::unexpected(e);
  if (int e = stream(c.stdout_mode, child_out, 1, O_WRONLY)) return std::unexpected(e);
  if (int e = stream(c.stderr_mode, child_err, 2, O_WRONLY)) return std::unexpected(e);
  // Whatever the daemon holds open without close-on-exec (a library's descriptor included) stays behind.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3)) return std::unexpected(e);
  if (c.cwd)
    if (int e = posix_spawn_file_actions_addchdir_np(&res.actions, c.cwd->c_str())) return std::unexpected(e);

  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&res.attr, &defaults);
  posix_spawnattr_setsigmask(&res.attr, &empty);
  posix_spawnattr_setpgroup(&res.attr, 0);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (c.own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&res.attr, flags);

  std::vector<std::string> env_texts = command_environment(c);
  std::vector<char*> envp;
  envp.reserve(env_texts.size() + 1);
  for (auto& s : env_texts) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_texts;
  std::string file = c.program;
  if (c.parent_death_signal || !c.cgroup_join.empty()) {
    auto resolved = resolve_program(c.program);
    if (!resolved) return std::unexpected(resolved.error());
    file = current_binary_file();
    arg_texts = {"quorvane", kParentDeathExecMode, std::to_string(::getpid()), *resolved};
    for (const auto& procs : c.cgroup_join) {
      arg_texts.push_back("--join");
      arg_texts.push_back(procs);
    }
    arg_texts.push_back("--");
  }
  arg_texts.push_back(c.program);
  for (const auto& a : c.args) arg_texts.push_back(a);
  std::vector<char*> argv;
  for (auto& s : arg_texts) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = file.find('/') != std::string::npos
               ? posix_spawn(&pid, file.c_str(), &res.actions, &res.attr, argv.data(), envp.data())
               : posix_spawnp(&pid, file.c_str(), &res.actions, &res.attr, argv.data(), envp.data());
  if (rc != 0) return std::unexpected(rc);
  child.pid = pid;
  return child;
}

static ExitStatus status_from_info(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exited = true;
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

std::expected<std::optional<ExitStatus>, int> wait_child_nowait(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (info.si_pid == 0) return std::optional<ExitStatus>{};
    return std::optional<ExitStatus>{status_from_info(info)};
  }
}

std::expected<ExitStatus, int> reap_child(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    return status_from_info(info);
  }
}

std::optional<ExitStatus> reap_child_if_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (info.si_pid == 0) return std::nullopt;
    return status_from_info(info);
  }
}

int signal_group(pid_t pgid, int sig) {
  if (pgid <= 0) return ESRCH;
  return ::kill(-pgid, sig) == 0 ? 0 : errno;
}

Result<CapturedRun> run_captured(Command c, std::string_view input) {
  c.stdin_mode = StdioMode::pipe;
  c.stdout_mode = StdioMode::pipe;
  c.stderr_mode = StdioMode::pipe;
  auto spawned = spawn_process(c);
  if (!spawned) return fail(error_from_io(spawned.error(), c.program));
  Child child = std::move(*spawned);
  CapturedRun run;
  size_t written = 0;
  if (input.empty()) child.stdin_fd.reset();
  while (child.stdout_fd || child.stderr_fd || child.stdin_fd) {
    pollfd fds[3];
    int n = 0;
    if (child.stdin_fd) fds[n++] = {child.stdin_fd.get(), POLLOUT, 0};
    if (child.stdout_fd) fds[n++] = {child.stdout_fd.get(), POLLIN, 0};
    if (child.stderr_fd) fds[n++] = {child.stderr_fd.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (child.stdin_fd && fds[i].fd == child.stdin_fd.get()) {
        ssize_t w = ::write(fds[i].fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) child.stdin_fd.reset();
        continue;
      }
      UniqueFd& fd = (child.stdout_fd && fds[i].fd == child.stdout_fd.get()) ? child.stdout_fd : child.stderr_fd;
      std::string& buf = (&fd == &child.stdout_fd) ? run.out : run.err;
      char chunk[8192];
      ssize_t r = ::read(fds[i].fd, chunk, sizeof chunk);
      if (r > 0) buf.append(chunk, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
    }
  }
  auto status = reap_child(child.pid);
  if (!status) return fail(error_from_io(status.error(), c.program));
  run.status = *status;
  return run;
}

}  // namespace quorvane
