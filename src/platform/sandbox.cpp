/*
 * Settles how a bwrap launch keeps its program without privilege, and runs the relay that carries
 * loopback TCP connections to a Unix socket. The privilege side tries bwrap on a command that does
 * nothing, keeps the answer under probe_mu, and turns it, with the effective user id, into bwrap
 * arguments. The relay side listens first, then starts the program, then loops: it looks whether
 * the program has ended, accepts a connection, and hands it to a detached thread that either
 * copies bytes or sends an error reply. The program's end ends the whole relay process, open
 * connections included.
 */
#include "platform/sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/host_id.h"

namespace quorvane {

namespace {

// Guards both cached answers and the override. It stays held while a probe runs, so callers that
// arrive together wait for one bwrap run instead of each starting their own.
std::mutex probe_mu;
std::optional<bool> probe_answer;    // the host's, once asked
std::optional<bool> probe_override;  // a test's

// Whether bwrap, run by this process, can make a user namespace with the unprivileged id.
bool probe_user_namespaces() {
  std::ifstream limit("/proc/sys/user/max_user_namespaces");
  long max = -1;
  // A limit of 0 settles the answer without starting bwrap. If the file cannot be read or parsed,
  // the real attempt below decides.
  if (limit >> max && max == 0) return false;
  std::string id = std::to_string(kSandboxUid);
  Command c;
  c.program = kBwrapProgram;
  // The shell command ":" does nothing and succeeds, so exit code 0 means that bwrap itself could
  // set up the namespace.
  c.args = {"--unshare-user", "--uid", id, "--gid", id, "--ro-bind", "/", "/", "--", "/bin/sh", "-c", ":"};
  auto run = run_captured(std::move(c));
  return run && run->status.exited && run->status.code == 0;
}

bool user_namespaces_available() {
  std::lock_guard lock(probe_mu);
  // The override is never copied into the cache, so clearing it brings back the host's own answer.
  if (probe_override) return *probe_override;
  if (!probe_answer) probe_answer = probe_user_namespaces();
  return *probe_answer;
}

// Atomic rather than behind probe_mu, so reading it never waits for a running probe.
std::atomic<bool> host_id_enabled{true};
std::optional<bool> host_probe_answer;  // behind probe_mu

// Whether bwrap, started as the host id with nothing staged, can make a user namespace with the
// unprivileged id inside.
bool probe_host_id_user_namespaces() {
  auto id = sandbox_host_id();
  if (!id) return false;
  std::string inside = std::to_string(kSandboxUid);
  Command c;
  c.program = kBwrapProgram;
  c.args = {"--unshare-user", "--uid", inside, "--gid", inside, "--ro-bind", "/", "/", "--", "/bin/sh", "-c", ":"};
  c.cwd = "/";
  auto drop = std::make_shared<HostIdDrop>();
  drop->id = *id;
  c.host_drop = std::move(drop);
  auto run = run_captured(std::move(c));
  return run && run->status.exited && run->status.code == 0;
}

}  // namespace

void set_user_namespace_probe_for_testing(std::optional<bool> available) {
  std::lock_guard lock(probe_mu);
  probe_override = available;
}

bool host_id_launches() { return ::geteuid() == 0 && host_id_enabled.load(); }

void set_host_id_launches_enabled(bool enabled) { host_id_enabled.store(enabled); }

bool host_id_user_namespaces() {
  std::lock_guard lock(probe_mu);
  if (probe_override) return *probe_override;
  if (!host_probe_answer) host_probe_answer = probe_host_id_user_namespaces();
  return *host_probe_answer;
}

SandboxPrivilege sandbox_privilege() {
  if (::geteuid() != 0) return SandboxPrivilege::user;
  // Only a root daemon gets here, so for any other user this function starts no probe.
  return user_namespaces_available() ? SandboxPrivilege::user_namespace : SandboxPrivilege::no_capabilities;
}

std::vector<std::string> sandbox_privilege_args() {
  switch (sandbox_privilege()) {
    case SandboxPrivilege::user: return {};
    case SandboxPrivilege::user_namespace: {
      std::string id = std::to_string(kSandboxUid);
      return {"--unshare-user", "--uid", id, "--gid", id};
    }
    case SandboxPrivilege::no_capabilities: return {"--cap-drop", "ALL"};
  }
  return {};
}

std::vector<std::string> sandbox_no_nesting_args() {
  switch (sandbox_privilege()) {
    // bwrap accepts --disable-userns only together with --unshare-user. sandbox_privilege_args
    // gives none for this case, so it is added here; in the next case that function already
    // supplies it.
    case SandboxPrivilege::user: return {"--unshare-user", "--disable-userns"};
    case SandboxPrivilege::user_namespace: return {"--disable-userns"};
    case SandboxPrivilege::no_capabilities: return {};
  }
  return {};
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
      // Hang-ups and errors count too, not just POLLIN: the read below then returns 0 or fails,
      // which ends the loop.
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      for (ssize_t off = 0; off < n;) {
        // send may take only part of the data: with n = 10000 and a first send of 6000, the next
        // round sends the last 4000 from offset 6000. MSG_NOSIGNAL turns a closed peer into an
        // error; a SIGPIPE would end the whole relay.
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

// Tells the program's client why its connection goes nowhere, as the daemon tells an error: a reply it can
// read in place of a connection closed without a word.
static void refuse_relayed(int conn, int error) {
  std::string body = nlohmann::json{{"error",
                                     {{"code", "daemon_unreachable"},
                                      {"message", "The sandbox's relay could not reach the daemon: " +
                                                      os_error_text(error)}}}}
                         .dump();
  std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: application/json\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t sent = 0; sent < reply.size();) {
    ssize_t n = ::send(conn, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Read what the client sent before closing, so the close does not reset the reply away; a second at most.
  ::shutdown(conn, SHUT_WR);
  timeval wait{1, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char sink[4096];
  while (::recv(conn, sink, sizeof sink, 0) > 0) {
  }
  ::close(conn);
}

// Called only while no program is running yet, so leaving at once abandons no child.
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
  // Listening starts before the program does, so a connection it makes at once waits in the queue
  // rather than being refused.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listener, 64) < 0)
    relay_fail(os_error_text(errno));

  Command program;
  program.program = args[3];
  // For example, 8080, /run/a.sock, --, /bin/ls, -l gives the program /bin/ls with the single
  // argument -l.
  program.args.assign(args.begin() + 4, args.end());
  // The program stays in the relay's process group, so a signal to that group reaches both.
  program.own_group = false;
  auto child = spawn_process(program);
  if (!child) relay_fail(args[3] + ": " + os_error_text(child.error()));
  // The relay must not hold the program's output pipes open after the program ends.
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  // Done only after the spawn, because the program inherits the relay's original streams.
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }
  for (;;) {
    auto ended = reap_child_if_ended(child->pid);
    // A program killed by signal 9 gives 128 + 9 = 137.
    if (ended) std::_Exit(ended->exited ? ended->code : 128 + ended->signal);
    pollfd p{listener, POLLIN, 0};
    // The 50 ms limit brings the loop back to check on the program even when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", socket_path.c_str());
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&un), sizeof un) < 0) {
      // Saved first, since close may change errno.
      int error = errno;
      if (upstream >= 0) ::close(upstream);
      std::thread(refuse_relayed, conn, error).detach();
      continue;
    }
    // The thread owns both descriptors from here and closes them; the loop must not touch them
    // again.
    std::thread(pump, conn, upstream).detach();
  }
}

}  // namespace quorvane
