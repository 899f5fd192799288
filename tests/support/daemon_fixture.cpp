/*
 * Starts the daemon as a child process, waits until it serves, and sends it HTTP requests as the
 * owner or as an agent. The DaemonProcess constructor spawns the child, hands its stderr to a
 * reader thread and polls the record files and /health; the ports and token it stores are what
 * RpcCaller builds its headers from. The log is shared with the reader thread under log_mu_, and
 * `exited_` records that the child has been reaped, after which its pid must not be signalled.
 */
#include "support/daemon_fixture.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/daemon_record.h"
#include "util/json.h"

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A missing file, invalid JSON and a value that is not an object all give nothing, so the polling
// loop simply tries again.
std::optional<Json> read_record(const std::string& path) {
  auto text = read_regular_file(path);
  if (!text) return std::nullopt;
  auto value = parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

uint16_t record_port(const Json& record) { return record.value("port", uint16_t{0}); }

}  // namespace

DaemonProcess::DaemonProcess(const std::string& home, DaemonOptions options) : home_(home) {
  Command command;
  command.program = options.program;
  command.args = {"serve"};
  if (options.exit_on_stdin_close) command.args.push_back("--exit-on-stdin-close");
  command_set_env(command, "QUORVANE_HOME", home);
  // Removing the variable also drops a port inherited from the test program's own environment.
  if (options.unset_port)
    command_remove_env(command, "QUORVANE_PORT");
  else
    command_set_env(command, "QUORVANE_PORT", options.port);
  for (const auto& [name, value] : options.env) command_set_env(command, name, value);
  // The write end stays open in stdin_fd_; closing it is how the destructor asks the daemon to
  // end.
  command.stdin_mode = StdioMode::pipe;
  command.stdout_mode = StdioMode::null;
  command.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(command);
  if (!child) {
    ADD_FAILURE() << "quorvane serve could not start: " << os_error_text(child.error());
    return;
  }
  pid_ = child->pid;
  stdin_fd_ = std::move(child->stdin_fd);
  // Polls so that a child of the daemon still holding the pipe cannot keep the reader from ending.
  stderr_reader_ = std::thread([this, fd = std::move(child->stderr_fd)] {
    char buf[4096];
    while (!stop_reading_.load()) {
      pollfd p{fd.get(), POLLIN, 0};
      // The 50 ms timeout bounds how long the thread takes to notice stop_reading_ when no output
      // arrives.
      int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (ready == 0) continue;
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lock(log_mu_);
      log_.append(buf, static_cast<size_t>(n));
    }
  });

  // Ready once both records name this process, /health answers on the owner port with its pid and the
  // banner, written after every thread has started, has arrived.
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    // A daemon that ends during startup stops the wait at once. No failure is recorded here, so a
    // test has to check ready().
    if (reap_child_if_ended(pid_)) {
      exited_ = true;
      return;
    }
    auto owner = read_record(home + "/owner.json");
    auto agent = read_record(home + "/daemon.json");
    // The pid comparison rejects records left in the same home by an earlier daemon, whose ports
    // would be stale.
    if (owner && agent && owner->value("pid", 0) == pid_ && agent->value("pid", 0) == pid_) {
      auto health = to_rpc_reply(http_request(record_port(*owner), "GET", "/health", {}, "", std::chrono::seconds(5)));
      std::string banner = fmt::format(" serving on http://127.0.0.1:{} ", record_port(*owner));
      if (health.status == 200 && health.body.value("pid", 0) == pid_ && log().find(banner) != std::string::npos) {
        owner_port_ = record_port(*owner);
        agent_port_ = record_port(*agent);
        token_ = read_regular_file(home + "/token").value_or("");
        ready_ = true;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the daemon did not become ready; its output:\n" << log();
}

// Closes stdin, waits up to five seconds, then kills the child and waits again so that it is
// reaped. The reader thread is joined last, which lets it collect output from the shutdown.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !exited_) {
    close_stdin();
    // -1 stands for a timeout as well as for death by a signal; `exited_` tells them apart, so a
    // child already reaped is not killed.
    if (wait_exit(5000) == -1 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait_exit(5000);
    }
  }
  stop_reading_.store(true);
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

std::string DaemonProcess::log() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

void DaemonProcess::close_stdin() { stdin_fd_.reset(); }

// Returns the exit code, or -1 when a signal ended the child or time ran out. The child is checked
// before the deadline, so a timeout of 0 still makes one check.
int DaemonProcess::wait_exit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto status = reap_child_if_ended(pid_)) {
      exited_ = true;
      return status->exited ? status->code : -1;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A failed request gives a default reply, and a body that is not JSON keeps the status with a
// default body; callers see both through the status and body they compare.
RpcReply to_rpc_reply(const Result<HttpReply>& reply) {
  RpcReply out;
  if (!reply) return out;
  out.status = reply->status;
  auto body = parse_json(reply->body);
  if (body) out.body = std::move(*body);
  return out;
}

RpcCaller RpcCaller::owner(const DaemonProcess& daemon, std::string origin) {
  return RpcCaller{daemon.owner_port(),
                   {{"Authorization", "Bearer " + daemon.token()}, {"X-Quorvane-Origin", std::move(origin)}}};
}

RpcCaller RpcCaller::agent(uint16_t port, std::string turn, std::string capability) {
  return RpcCaller{port, {{"X-Quorvane-Turn", std::move(turn)}, {"X-Quorvane-Capability", std::move(capability)}}};
}

RpcReply RpcCaller::call(std::string_view method, const Json& params) const {
  return post(to_json_text(Json{{"method", method}, {"params", params}}));
}

Json RpcCaller::result(std::string_view method, const Json& params) const {
  auto reply = call(method, params);
  EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
  // A wrong status fails the test but does not stop it; a reply without a result gives null, so
  // the caller's next checks still run.
  return reply.body.is_object() && reply.body.contains("result") ? reply.body["result"] : Json();
}

RpcReply RpcCaller::post(std::string_view body) const {
  // A copy, so the caller's own headers do not gain another Content-Type with each request.
  HttpHeaderList with_type = headers;
  with_type.emplace_back("Content-Type", "application/json");
  return to_rpc_reply(http_request(port, "POST", "/rpc", with_type, body, std::chrono::seconds(30)));
}

void DaemonTest::SetUp() {
  ProcessFixture::SetUp();
  daemon = std::make_unique<DaemonProcess>(home->path());
  ASSERT_TRUE(daemon->ready());
}

void DaemonTest::TearDown() {
  // The daemon must end before the base class takes down the home it runs in.
  daemon.reset();
  ProcessFixture::TearDown();
}

}  // namespace quorvane::testing
