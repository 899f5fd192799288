// The daemon keeps answering its owner however many connections other local programs leave half-sent,
// on either listener, and a running turn holds only a bounded number of connections and of memory.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server/listeners.h"
#include "store/settings.h"
#include "support/daemon_fixture.h"
#include "support/raw_socket.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::closed_by_peer;
using testing::eventually;
using testing::RpcCaller;

// A method outside every tool table: an admitted agent hears the RPC layer's refusal.
using testing::kProbeBody;
constexpr std::string_view kProbeRefusal = "no.such.method is not available to agents";
// A head that never ends: the Content-Length header is cut in its name.
constexpr std::string_view kHalfHead = "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";

class ConnectionBoundsTest : public testing::ProcessFixture {
 protected:
  void TearDown() override {
    daemon.reset();
    ProcessFixture::TearDown();
  }
  // The daemon, started with these members of the `limits` setting (turns are added once it runs: restart
  // recovery would end them).
  void start_daemon(const Json& limits) {
    ASSERT_TRUE(store->write_transaction([&](Conn& c) { return set_setting(c, "limits", limits); }));
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready()) << daemon->log();
  }
  std::vector<UniqueFd> half_sent_heads(uint16_t port, size_t count) {
    std::vector<UniqueFd> heads;
    for (size_t i = 0; i < count; ++i) {
      heads.push_back(testing::connect_raw(port));
      EXPECT_TRUE(heads.back()) << i;
      testing::send_raw(heads.back().get(), kHalfHead);
    }
    return heads;
  }
  static std::string agent_rpc(const std::string& turn, const std::string& capability, bool keep_alive,
                               std::string_view body = kProbeBody) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvane-Turn: " + turn +
           "\r\nX-Quorvane-Capability: " + capability + "\r\n" + (keep_alive ? "Connection: keep-alive\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  // A new connection to each of the daemon's three listeners: owner, agent and relay socket.
  std::vector<std::function<UniqueFd()>> listeners() const {
    return {[this] { return testing::connect_raw(daemon->owner_port()); },
            [this] { return testing::connect_raw(daemon->agent_port()); },
            [this] { return testing::connect_unix(home->file("run/agent-relay.sock")); }};
  }
  static std::string exchange(UniqueFd fd, std::string_view bytes) {
    EXPECT_TRUE(fd);
    testing::send_raw(fd.get(), bytes);
    return testing::read_to_close(fd.get());
  }
  // The daemon's peak resident memory so far.
  long long peak_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", daemon->pid()));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
    return 0;
  }
  static Json body_of(const std::string& reply) {
    auto body = parse_json(reply.substr(std::min(reply.size(), reply.find("\r\n\r\n") + 4)));
    return body ? *body : Json();
  }
  // The request got past the connection bounds and the credentials to the RPC layer.
  static bool admitted(const std::string& reply) {
    return reply.starts_with("HTTP/1.1 403 ") && body_of(reply)["error"]["message"] == kProbeRefusal;
  }

  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(ConnectionBoundsTest, HalfSentHeadsNeverLockTheOwnerOut) {
  constexpr size_t kBudget = 24;
  start_daemon({{"max_active", 2}, {"incomplete_heads", kBudget}});
  add_turn("trn_run", "eco_1", "running", "cap-run");
  auto owner_heads = half_sent_heads(daemon->owner_port(), 2 * kBudget);
  auto agent_heads = half_sent_heads(daemon->agent_port(), 2 * kBudget);

  auto status = RpcCaller::owner(*daemon).call("status");
  EXPECT_EQ(status.status, 200) << status.body.dump();
  EXPECT_TRUE(status.body.contains("result")) << status.body.dump();
  UniqueFd stream = testing::connect_raw(daemon->owner_port());
  testing::send_raw(stream.get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                      daemon->token() + "\r\n\r\n");
  std::string opened = testing::read_through(stream.get(), ": connected\n\n");
  EXPECT_TRUE(opened.starts_with("HTTP/1.1 200 OK\r\n")) << opened;
  EXPECT_TRUE(opened.ends_with(": connected\n\n")) << opened;
  std::string agent = testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false));
  EXPECT_TRUE(admitted(agent)) << agent;

  // The oldest heads were closed to make room for the requests; the newest still wait.
  for (auto* heads : {&owner_heads, &agent_heads}) {
    for (size_t i = 0; i < kBudget; ++i) EXPECT_TRUE(eventually([&] { return closed_by_peer((*heads)[i].get()); })) << i;
    EXPECT_FALSE(closed_by_peer(heads->back().get()));
  }
}

// A turn's connections count once across the owner listener, the agent listener and the relay socket.
TEST_F(ConnectionBoundsTest, ARunningTurnHoldsABoundedNumberOfConnectionsAcrossListeners) {
  start_daemon({{"max_active", 2}, {"agent_connections_per_turn", 3}});
  add_turn("trn_run", "eco_1", "running", "cap-run");
  add_turn("trn_two", "eco_1", "running", "cap-two");
  // One kept-alive connection of the turn on each listener, each having been answered once.
  std::vector<UniqueFd> kept;
  for (const auto& connect : listeners()) {
    kept.push_back(connect());
    testing::send_raw(kept.back().get(), agent_rpc("trn_run", "cap-run", true));
    std::string reply = testing::read_answer(kept.back().get());
    EXPECT_TRUE(admitted(reply)) << reply;
    EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << reply;
  }
  for (const auto& connect : listeners()) {
    std::string refused = exchange(connect(), agent_rpc("trn_run", "cap-run", false));
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 ")) << refused;
    Json error = body_of(refused)["error"];
    EXPECT_EQ(error["code"], "limit_reached");
    EXPECT_EQ(error["message"],
              "turn trn_run already has 3 connections open to the daemon, the most the setting "
              "limits.agent_connections_per_turn allows; wait for a request to finish before starting another.");
    // Another turn is not held back.
    EXPECT_TRUE(admitted(exchange(connect(), agent_rpc("trn_two", "cap-two", false))));
  }
  // The kept connections still carry requests, and one that closes gives its place back.
  testing::send_raw(kept[0].get(), agent_rpc("trn_run", "cap-run", true));
  EXPECT_TRUE(admitted(testing::read_answer(kept[0].get())));
  kept.pop_back();
  EXPECT_TRUE(eventually([&] {
    return admitted(testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false)));
  }));
}

// Parsed whole, 4 MiB of "[],[],..." once took 130 to 210 MB, and one turn's requests on three listeners
// took the daemon to 3.7 GB. Such bodies are refused once counted, before any value is built.
TEST_F(ConnectionBoundsTest, ATurnsBodiesOfManySmallValuesAreRefusedBeforeTheyAreBuilt) {
  start_daemon({{"max_active", 2}});
  add_turn("trn_run", "eco_1", "running", "cap-run");
  std::string body = R"({"method":"quorvane_messages_post","params":{"text":"x","refs":[)";
  while (body.size() < kAgentRpcBodyBytes - 16) body += "[],";
  body += "[]]}}";
  const std::string request = agent_rpc("trn_run", "cap-run", false, body);
  const long long peak_before = peak_kib();

  // Five on each listener at once: together they fit the default budget of bytes being parsed (64 MiB).
  constexpr int kPerListener = 5;
  std::vector<std::string> replies(3 * kPerListener);
  std::vector<std::thread> senders;
  const auto connectors = listeners();
  for (size_t i = 0; i < replies.size(); ++i) {
    senders.emplace_back([&, i] { replies[i] = exchange(connectors[i % 3](), request); });
  }
  for (auto& sender : senders) sender.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_TRUE(replies[i].starts_with("HTTP/1.1 413 ")) << i << " " << replies[i].substr(0, 300);
    Json error = body_of(replies[i])["error"];
    EXPECT_EQ(error["code"], "limit_reached") << i;
    EXPECT_EQ(error["message"],
              "this request holds more than 100000 JSON values (member names included), the most the setting "
              "limits.agent_rpc_values allows; send less at once.")
        << i;
  }
  // The bodies themselves (60 MiB) are held while they arrive; no tree of them ever is. Under AddressSanitizer
  // freed memory waits in its quarantine (256 MiB), so the peak says nothing there.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak_kib() - peak_before, 160 * 1024) << "the daemon's peak memory grew past 160 MiB";
#endif
  EXPECT_TRUE(admitted(testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false))));
}

// The daemon-wide budget of bytes being parsed refuses a body announced beyond it from its head, and a body
// whose values would take more than it holds before they are built; an ordinary call still passes.
TEST_F(ConnectionBoundsTest, TheBudgetOfBytesBeingParsedRefusesWhatItCannotHold) {
  start_daemon({{"max_active", 2}, {"agent_parse_bytes", 1 << 20}});
  add_turn("trn_run", "eco_1", "running", "cap-run");
  const std::string expected =
      "the daemon is reading and parsing as much of agents' requests as the setting limits.agent_parse_bytes "
      "allows (1048576 bytes); try again shortly.";
  for (const auto& connect : listeners()) {
    UniqueFd fd = connect();
    testing::send_raw(fd.get(), "POST /rpc HTTP/1.1\r\nX-Quorvane-Turn: trn_run\r\nX-Quorvane-Capability: "
                                "cap-run\r\nContent-Length: 2000000\r\n\r\n");
    std::string announced = testing::read_through(fd.get(), "}}");
    EXPECT_TRUE(announced.starts_with("HTTP/1.1 503 ")) << announced;
    EXPECT_EQ(body_of(announced)["error"]["message"], expected);
  }
  std::string values = R"({"method":"quorvane_messages_post","params":{"text":"x","refs":[)";
  for (int i = 0; i < 30'000; ++i) values += "[],";
  values += "[]]}}";
  std::string built = exchange(listeners()[1](), agent_rpc("trn_run", "cap-run", false, values));
  EXPECT_TRUE(built.starts_with("HTTP/1.1 503 ")) << built.substr(0, 300);
  EXPECT_EQ(body_of(built)["error"]["message"], expected);
  EXPECT_TRUE(admitted(testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false))));
}

// The bounds follow the `limits` setting while the daemon runs.
TEST_F(ConnectionBoundsTest, AChangedBoundTakesEffectWithoutARestart) {
  start_daemon({{"max_active", 2}});
  auto open_stream = [&] {
    UniqueFd fd = testing::connect_raw(daemon->owner_port());
    testing::send_raw(fd.get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    daemon->token() + "\r\n\r\n");
    return fd;
  };
  auto status_of = [](int fd) { return testing::read_through(fd, "\r\n\r\n").substr(0, 13); };
  UniqueFd first = open_stream();
  ASSERT_EQ(status_of(first.get()), "HTTP/1.1 200 ");
  RpcCaller::owner(*daemon).result("settings.set", {{"key", "limits"}, {"value", {{"event_streams", 1}}}});
  EXPECT_TRUE(eventually([&] { return status_of(open_stream().get()) == "HTTP/1.1 429 "; }));
  RpcCaller::owner(*daemon).result("settings.set", {{"key", "limits"}, {"value", {{"event_streams", 2}}}});
  EXPECT_TRUE(eventually([&] { return status_of(open_stream().get()) == "HTTP/1.1 200 "; }));
}

}  // namespace
}  // namespace quorvane
