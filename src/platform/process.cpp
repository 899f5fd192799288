#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
  // args: parent pid, program path, "--", argv[0], arguments...
  if (args.size() < 4 || args[2] != "--") {
    std::fprintf(stderr, "quorvane: usage: %s PARENT PROGRAM -- ARGV0 [ARGS...]\n", kParentDeathExecMode);
    std::_Exit(127);
  }
  std::signal(SIGPIPE, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the signal was armed: then nobody is left to wait for the program.
  if (std::to_string(::getppid()) != args[0]) std::_Exit(127);
  std::vector<char*> argv;
  for (size_t i = 3; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  ::execv(args[1].c_str(), argv.data());
  std::fprintf(stderr, "quorvane: %s: %s\n", args[1].c_str(), os_error_text(errno).c_str());
  std::_Exit(127);
}

namespace {

// The ruleset attribute as ABI 6 reads it; older uapi headers know only its first member.
struct ScopedRulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr int kAbstractScopeAbi = 6;

}  // namespace

int landlock_abi_version() {
  static const int version = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return version;
}

bool abstract_socket_scope_available() { return landlock_abi_version() >= kAbstractScopeAbi; }

namespace {

ScopedRulesetAttr abstract_socket_scope_attr() {
  ScopedRulesetAttr attr;
  attr.scoped = kScopeAbstractUnixSocket;
  return attr;
}

}  // namespace

std::string abstract_socket_scope_ruleset() {
  const ScopedRulesetAttr attr = abstract_socket_scope_attr();
  return std::string(reinterpret_cast<const char*>(&attr), sizeof attr);
}

namespace {

// What the child of a joining spawn does, all prepared by the parent: between clone and exec it makes
// system calls only, on a stack of its own, while the parent waits (CLONE_VFORK).
struct JoiningSpawn {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int streams[3] = {-1, -1, -1};  // put onto 0, 1 and 2; -1 leaves the daemon's
  int passed = -1;                // put onto kPassedFd; never kPassedFd itself
  const char* cwd = nullptr;
  const int* joins = nullptr;  // open cgroup.procs files
  size_t join_count = 0;
  // The host id drop: the sources' idmapped clones, moved onto their targets under the staging root.
  bool drop = false;
  uid_t drop_id = 0;
  const char* staging_root = nullptr;
  const int* clones = nullptr;
  const char* const* clone_targets = nullptr;
  const bool* clone_folders = nullptr;
  size_t clone_count = 0;
  bool own_group = true;
  bool parent_death_signal = false;
  bool scope_abstract_sockets = false;
  pid_t parent = 0;
  int error = 0;  // the errno that kept the child from its program
};

// Puts the child in a Landlock domain that handles no file or network access, only the abstract Unix
// sockets made outside it; answers 0 or the errno. Without CAP_SYS_ADMIN the kernel asks for no_new_privs.
int enter_abstract_socket_scope(bool privileged) {
  if (!privileged && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  ScopedRulesetAttr attr = abstract_socket_scope_attr();
  long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U);
  if (ruleset < 0) return errno;
  int err = ::syscall(SYS_landlock_restrict_self, static_cast<int>(ruleset), 0U) == 0 ? 0 : errno;
  ::close(static_cast<int>(ruleset));
  return err;
}

// Stages the sources in a mount namespace of the child's own and takes the host id; answers 0 or the
// errno. The ids change through the raw system calls: glibc's wrappers would signal every thread of the
// parent, whose memory this child shares.
int drop_to_host_id(const JoiningSpawn& s) {
  if (s.clone_count > 0) {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    // Nothing mounted here reaches the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    if (::mount("tmpfs", s.staging_root, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) return errno;
    for (size_t i = 0; i < s.clone_count; ++i) {
      const char* target = s.clone_targets[i];
      if (s.clone_folders[i]) {
        if (::mkdir(target, 0755) != 0) return errno;
      } else {
        int fd = ::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        ::close(fd);
      }
      if (::move_mount(s.clones[i], "", AT_FDCWD, target, MOVE_MOUNT_F_EMPTY_PATH) != 0) return errno;
    }
  }
  if (::syscall(SYS_setgroups, 0, nullptr) != 0) return errno;
  if (::syscall(SYS_setresgid, s.drop_id, s.drop_id, s.drop_id) != 0) return errno;
  if (::syscall(SYS_setresuid, s.drop_id, s.drop_id, s.drop_id) != 0) return errno;
  return 0;
}

int joining_child(void* arg) {
  auto* s = static_cast<JoiningSpawn*>(arg);
  // Every handler back to its default (an ignored SIGPIPE included) before a signal can be taken: the
  // parent's handlers never run on this stack.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  if (s->own_group && ::setpgid(0, 0) != 0) {
    s->error = errno;
    ::_exit(127);
  }
  // "0" names the writing process: the program never runs outside its cgroups.
  for (size_t i = 0; i < s->join_count; ++i)
    if (::write(s->joins[i], "0", 1) != 1) {
      s->error = errno;
      ::_exit(127);
    }
  // As root before the drop, while the child still holds CAP_SYS_ADMIN.
  if (s->scope_abstract_sockets && (s->error = enter_abstract_socket_scope(s->drop)) != 0) ::_exit(127);
  if (s->drop && (s->error = drop_to_host_id(*s)) != 0) ::_exit(127);
  // After the drop: a change of credentials clears the parent-death signal.
  if (s->parent_death_signal) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != s->parent) ::_exit(127);
  }
  for (int target = 0; target < 3; ++target)
    if (s->streams[target] >= 0 && ::dup2(s->streams[target], target) < 0) {
      s->error = errno;
      ::_exit(127);
    }
  if (s->passed >= 0 && ::dup2(s->passed, kPassedFd) < 0) {
    s->error = errno;
    ::_exit(127);
  }
  if (s->cwd && ::chdir(s->cwd) != 0) {
    s->error = errno;
    ::_exit(127);
  }
  const unsigned first_closed = s->passed >= 0 ? kPassedFd + 1 : 3;
  if (::syscall(SYS_close_range, first_closed, ~0U, 0U) != 0) {
    if (errno != ENOSYS) {
      s->error = errno;
      ::_exit(127);
    }
    for (int fd = static_cast<int>(first_closed); fd < (1 << 16); ++fd) ::close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(s->path, s->argv, s->envp);
  s->error = errno;
  ::_exit(127);
}

// A close-on-exec descriptor that is never 0, 1 or 2, so dup2 onto a standard stream always makes a
// fresh one without the flag.
UniqueFd above_standard_streams(int fd) {
  if (fd < 0 || fd > 2) return UniqueFd(fd);
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return UniqueFd(moved);
}

// posix_spawn's work, plus joining cgroups in the child before its exec: posix_spawn cannot, and an
// exec of our own program in between would cost the launch a second exec.
std::expected<pid_t, int> spawn_joining(const Command& c, const std::string& path, std::vector<char*>& argv,
                                        std::vector<char*>& envp, const int streams[3], int passed) {
  std::vector<UniqueFd> joins;
  std::vector<int> join_fds;
  for (const auto& procs : c.cgroup_join) {
    UniqueFd fd = above_standard_streams(::open(procs.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    join_fds.push_back(fd.get());
    joins.push_back(std::move(fd));
  }
  // Each spawn lends fresh clones: a clone once moved into a namespace cannot be moved again.
  std::vector<UniqueFd> clones;
  std::vector<int> clone_fds;
  std::vector<std::string> clone_targets;
  std::vector<const char*> clone_target_texts;
  std::unique_ptr<bool[]> clone_folders;
  if (c.host_drop) {
    const HostIdDrop& drop = *c.host_drop;
    clone_folders = std::make_unique<bool[]>(drop.sources.size() + 1);
    for (const auto& source : drop.sources) {
      UniqueFd fd(static_cast<int>(
          ::open_tree(AT_FDCWD, source.path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE)));
      if (!fd && errno == ENOENT) continue;
      if (!fd) return std::unexpected(errno);
      mount_attr attr{};
      attr.attr_set = MOUNT_ATTR_IDMAP;
      attr.userns_fd = static_cast<uint64_t>(drop.userns_fd);
      if (source.idmap && ::mount_setattr(fd.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr, sizeof attr) != 0)
        return std::unexpected(errno);
      struct stat st{};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
      clone_folders[clone_fds.size()] = S_ISDIR(st.st_mode);
      clone_fds.push_back(fd.get());
      clone_targets.push_back(source.staged);
      clones.push_back(std::move(fd));
    }
    for (const auto& target : clone_targets) clone_target_texts.push_back(target.c_str());
  }
  std::vector<UniqueFd> nulls;
  JoiningSpawn s;
  if (c.host_drop) {
    s.drop = true;
    s.drop_id = c.host_drop->id;
    s.staging_root = c.host_drop->staging_root.c_str();
    s.clones = clone_fds.data();
    s.clone_targets = clone_target_texts.data();
    s.clone_folders = clone_folders.get();
    s.clone_count = clone_fds.size();
  }
  s.path = path.c_str();
  s.argv = argv.data();
  s.envp = envp.data();
  const StdioMode modes[3] = {c.stdin_mode, c.stdout_mode, c.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] == StdioMode::pipe) s.streams[target] = streams[target];
    if (modes[target] != StdioMode::null) continue;
    UniqueFd null = above_standard_streams(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
    if (!null) return std::unexpected(errno);
    s.streams[target] = null.get();
    nulls.push_back(std::move(null));
  }
  s.passed = passed;
  s.cwd = c.cwd ? c.cwd->c_str() : nullptr;
  s.joins = join_fds.data();
  s.join_count = join_fds.size();
  s.own_group = c.own_group;
  s.parent_death_signal = c.parent_death_signal;
  s.scope_abstract_sockets = c.scope_abstract_sockets && abstract_socket_scope_available();
  s.parent = ::getpid();

  constexpr size_t kStack = size_t{256} << 10;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return std::unexpected(errno);
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &before);
  pid_t pid = ::clone(joining_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &s);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return std::unexpected(err);
  if (s.error != 0) {
    (void)reap_child(pid);
    return std::unexpected(s.error);
  }
  return pid;
}

// The command's passed descriptor at a number above kPassedFd, so that putting it onto kPassedFd
// always makes a fresh descriptor without close-on-exec; -1 for none.
std::expected<int, int> passed_source(const Command& c, UniqueFd& moved) {
  if (!c.passed_fd || !*c.passed_fd) return -1;
  int fd = c.passed_fd->get();
  if (fd > kPassedFd) return fd;
  moved.reset(::fcntl(fd, F_DUPFD_CLOEXEC, kPassedFd + 1));
  if (!moved) return std::unexpected(errno);
  return moved.get();
}

}  // namespace

std::expected<Child, int> spawn_process(const Command& c) {
  Child child;
  UniqueFd moved_passed;
  auto passed = passed_source(c, moved_passed);
  if (!passed) return std::unexpected(passed.error());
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
  if (*passed >= 0)
    if (int e = posix_spawn_file_actions_adddup2(&res.actions, *passed, kPassedFd)) return std::unexpected(e);
  // Whatever the daemon holds open without close-on-exec (a library's descriptor included) stays behind.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&res.actions, *passed >= 0 ? kPassedFd + 1 : 3))
    return std::unexpected(e);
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
  if (!c.cgroup_join.empty() || c.host_drop || c.scope_abstract_sockets) {
    auto resolved = resolve_program(c.program);
    if (!resolved) return std::unexpected(resolved.error());
    arg_texts.push_back(c.program);
    for (const auto& a : c.args) arg_texts.push_back(a);
    std::vector<char*> argv;
    for (auto& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    const int streams[3] = {child_in.get(), child_out.get(), child_err.get()};
    auto pid = spawn_joining(c, *resolved, argv, envp, streams, *passed);
    if (!pid) return std::unexpected(pid.error());
    child.pid = *pid;
    return child;
  }
  if (c.parent_death_signal) {
    auto resolved = resolve_program(c.program);
    if (!resolved) return std::unexpected(resolved.error());
    file = current_binary_file();
    arg_texts = {"quorvane", kParentDeathExecMode, std::to_string(::getpid()), *resolved, "--"};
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
