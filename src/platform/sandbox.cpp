#include "platform/sandbox.h"
#include "util/files.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/paths.h"

namespace quorvane {

std::vector<std::string> sandbox_system_read_paths() {
  return {"/bin",     "/sbin",           "/lib",        "/lib32",          "/lib64",       "/usr",
          "/opt/homebrew", "/etc/ssl", "/etc/resolv.conf", "/etc/ld.so.cache", "/etc/alternatives"};
}

std::string sandbox_relay_socket_path() { return path_join(private_run_dir(), "agent-relay.sock"); }

static bool is_symlink(const std::string& p, std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

Command sandbox_command(const SandboxPolicy& policy, const Command& inner) {
  // Nested mounts are laid parent first; a read-only path inside a writable one adds nothing.
  struct Entry {
    std::string path;
    int kind;  // 0 mask, 1 read, 2 write
  };
  std::vector<Entry> entries;
  for (const auto& m : policy.masked) entries.push_back({m, 0});
  for (const auto& m : policy.mounts) {
    bool covered = std::any_of(policy.mounts.begin(), policy.mounts.end(), [&](const SandboxMount& o) {
      if (&o == &m) return false;
      if (!path_within(m.path, o.path)) return false;
      if (path_equal(m.path, o.path)) return o.writable && !m.writable;
      return o.writable || !m.writable;
    });
    bool masked_inside = std::any_of(policy.masked.begin(), policy.masked.end(), [&](const std::string& mask) {
      return path_within(m.path, mask) && !path_equal(m.path, mask);
    });
    if (covered && !masked_inside) continue;
    entries.push_back({m.path, m.writable ? 2 : 1});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (path_equal(a.path, b.path)) return a.kind < b.kind;
    return path_less(a.path, b.path);
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return path_equal(a.path, b.path) && a.kind == b.kind; }),
                entries.end());

  bool relay = false;
  std::string socket = sandbox_relay_socket_path();
  if (policy.network == SandboxNetwork::daemon_port) {
    struct stat st{};
    relay = ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && policy.port > 0 && policy.port < 65536;
  }

  Command c;
  c.program = kBwrapProgram;
  c.cwd = inner.cwd;
  c.clear_env = inner.clear_env;
  c.env = inner.env;
  c.stdin_mode = inner.stdin_mode;
  c.stdout_mode = inner.stdout_mode;
  c.stderr_mode = inner.stderr_mode;
  c.own_group = inner.own_group;
  auto& a = c.args;
  a = {"--die-with-parent", "--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try"};
  if (policy.network != SandboxNetwork::full) a.push_back("--unshare-net");
  if (policy.host_view)
    a.insert(a.end(), {"--bind", "/", "/", "--dev", "/dev", "--proc", "/proc"});
  else
    a.insert(a.end(), {"--dev-bind", "/dev/null", "/dev/null", "--dev-bind", "/dev/zero", "/dev/zero", "--ro-bind",
                       "/dev/random", "/dev/random", "--ro-bind", "/dev/urandom", "/dev/urandom"});
  // A mask is made read-only only after what lies inside it has been bound: bwrap creates the mount points.
  std::vector<std::string> seal;
  for (const auto& e : entries) {
    std::string target;
    if (e.kind == 0) {
      a.insert(a.end(), {"--tmpfs", e.path});
      seal.insert(seal.end(), {"--remount-ro", e.path});
    } else if (policy.host_view) {
      a.insert(a.end(), {e.kind == 2 ? "--bind-try" : "--ro-bind-try", e.path, e.path});
    } else if (e.path.find('/', 1) == std::string::npos && is_symlink(e.path, target)) {
      // Top-level links such as /bin -> usr/bin are recreated as links.
      a.insert(a.end(), {"--symlink", target, e.path});
    } else {
      a.insert(a.end(), {e.kind == 2 ? "--bind-try" : "--ro-bind-try", e.path, e.path});
    }
  }
  std::vector<std::string> program = {inner.program};
  program.insert(program.end(), inner.args.begin(), inner.args.end());
  if (relay) {
    std::string exe = own_executable();
    a.insert(a.end(), {"--ro-bind", exe, exe, "--ro-bind", socket, kRelaySocketInside});
    program.insert(program.begin(), {exe, "__sandbox-relay", std::to_string(policy.port), kRelaySocketInside, "--"});
  }
  a.insert(a.end(), seal.begin(), seal.end());
  // The skeleton that bwrap builds around the mounts takes no writes either; the host's view stays the user's own.
  if (!policy.host_view) a.insert(a.end(), {"--remount-ro", "/"});
  if (inner.cwd) a.insert(a.end(), {"--chdir", *inner.cwd});
  a.push_back("--");
  a.insert(a.end(), program.begin(), program.end());
  return c;
}

// Copies bytes both ways between the two sockets until either side closes.
static void pump(int a, int b) {
  char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(fds[1 - i].fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

[[noreturn]] static void relay_fail(const std::string& what) {
  std::fprintf(stderr, "quorvane sandbox relay: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(126);
}

void run_sandbox_relay(const std::vector<std::string>& args) {
  // args: port, socket path, "--", program, arguments...
  if (args.size() < 4 || args[2] != "--") relay_fail("usage: __sandbox-relay PORT SOCKET -- PROGRAM [ARGS...]");
  int port = std::atoi(args[0].c_str());
  std::string socket_path = args[1];
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) relay_fail(os_error_text(errno));
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener, 64) < 0)
    relay_fail(os_error_text(errno));

  Command program;
  program.program = args[3];
  program.args.assign(args.begin() + 4, args.end());
  program.own_group = false;
  auto child = spawn_process(program);
  if (!child) relay_fail(args[3] + ": " + os_error_text(child.error()));
  // The relay must not hold the program's output pipes open after the program ends.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }
  for (;;) {
    auto ended = reap_child_if_ended(child->pid);
    if (ended) std::_Exit(ended->exited ? ended->code : 128 + ended->signal);
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", socket_path.c_str());
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&un), sizeof un) < 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(conn);
      continue;
    }
    std::thread(pump, conn, upstream).detach();
  }
}

}  // namespace quorvane
