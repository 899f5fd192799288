#include "support/node_fixture.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The first line the child writes, waiting at most `timeout`; empty when none came.
std::string first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

}  // namespace

NodeFixture::NodeFixture(const std::string& script, const std::vector<std::string>& args) {
  Command command;
  command.program = "/usr/bin/env";
  command.args = {"node", QUORVANE_SOURCE_DIR "/tests/fixtures/" + script};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.stdin_mode = StdioMode::pipe;
  command.stdout_mode = StdioMode::pipe;
  auto child = spawn_process(command);
  if (!child) {
    error_ = script + " could not start: " + os_error_text(child.error());
    return;
  }
  pid_ = child->pid;
  stdin_fd_ = std::move(child->stdin_fd);
  // Node may take a while to start on a loaded machine. What the server writes after the port is not
  // read; it ignores a closed pipe.
  std::string port = first_line(child->stdout_fd.get(), std::chrono::seconds(60));
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    error_ = script + " did not report its port";
    return;
  }
  port_ = static_cast<uint16_t>(std::stoi(port));
}

NodeFixture::~NodeFixture() {
  if (pid_ <= 0) return;
  // A closed standard input asks the server to end; past a grace it is killed.
  stdin_fd_.reset();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!reap_child_if_ended(pid_)) {
    if (Clock::now() >= deadline) {
      signal_group(pid_, SIGKILL);
      (void)reap_child(pid_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorvane::testing
