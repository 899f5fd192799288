#pragma once
// A running daemon for tests: `quorvane serve` as a real child process on a temporary data folder,
// and an RPC caller that reaches it as the owner or as an agent.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/client/http_client.h"
#include "support/process_fixture.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane::testing {

// An /rpc body that no method answers: what comes back shows whether the caller got through.
inline constexpr std::string_view kProbeBody = R"({"method":"no.such.method","params":{}})";

struct DaemonOptions {
  std::string port = "0";  // QUORVANE_PORT; none of it when unset_port
  bool unset_port = false;
  bool exit_on_stdin_close = true;  // the test holds the daemon's standard input either way
  std::string program = QUORVANE_BIN;
  std::vector<std::pair<std::string, std::string>> env{};  // set for the daemon alone
};

// `quorvane serve` in the given data folder, its standard error collected. Destroying it ends the
// daemon (standard input closed, then SIGKILL if it lingers).
class DaemonProcess {
 public:
  // Starts the daemon; ready() tells whether both records name it and /health answers.
  DaemonProcess(const std::string& home, DaemonOptions options = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_; }
  uint16_t owner_port() const { return owner_port_; }
  uint16_t agent_port() const { return agent_port_; }
  const std::string& token() const { return token_; }
  // What the daemon wrote to standard error so far.
  std::string log() const;

  // Closes the daemon's standard input.
  void close_stdin();
  // Waits for the exit and reaps it: the exit status, or -1 for a signal or when it outlives the timeout.
  int wait_exit(int timeout_ms = 10000);
  bool running() const { return pid_ > 0 && !exited_; }

 private:
  std::string home_;
  pid_t pid_ = -1;
  bool exited_ = false;
  bool ready_ = false;
  UniqueFd stdin_fd_;
  std::atomic<bool> stop_reading_{false};
  std::thread stderr_reader_;
  mutable std::mutex log_mu_;
  std::string log_;
  uint16_t owner_port_ = 0;
  uint16_t agent_port_ = 0;
  std::string token_;
};

struct RpcReply {
  int status = 0;
  Json body;  // the parsed reply; a JSON null when it is not JSON
};

// Calls /rpc over a fresh connection, as the daemon's clients do.
class RpcCaller {
 public:
  // The owner with the bearer token, on the owner listener.
  static RpcCaller owner(const DaemonProcess& daemon, std::string origin = "cli");
  // An agent with turn headers, on the given port.
  static RpcCaller agent(uint16_t port, std::string turn, std::string capability);

  RpcReply call(std::string_view method, const Json& params = Json::object()) const;
  // The call's `result`, with a test failure unless it answered 200.
  Json result(std::string_view method, const Json& params = Json::object()) const;
  // POST /rpc with the body exactly as given.
  RpcReply post(std::string_view body) const;

  uint16_t port = 0;
  HttpHeaderList headers;
};

// A parsed JSON body (null when it is not JSON) with the status.
RpcReply to_rpc_reply(const Result<HttpReply>& reply);

// The fixture tests start from: a temporary data folder with its store open in the test (rows are
// added through ProcessFixture's helpers) and a running daemon on free ports.
class DaemonTest : public ProcessFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  RpcCaller owner() const { return RpcCaller::owner(*daemon); }

  std::unique_ptr<DaemonProcess> daemon;
};

}  // namespace quorvane::testing
