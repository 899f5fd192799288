// The daemon keeps answering its owner however many connections other local programs leave half-sent,
// on either listener, and a running turn holds only a bounded number of connections and of memory.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/connection_limits.h"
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
constexpr std::string_view kBalanceBody = R"({"method":"quorvane_balance","params":{}})";
constexpr std::string_view kParseBudgetRefusal =
    "the daemon is reading and parsing as much of agents' requests as the setting limits.agent_parse_bytes "
    "allows (1048576 bytes); try again shortly.";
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
  // An invocation of a tool whose arguments hold this many empty arrays.
  static std::string invocation_of(size_t arrays) {
    std::string body = R"({"method":"quorvane_tools_invoke","params":{"tool":"t","args":[)";
    for (size_t i = 0; i < arrays; ++i) body += i == 0 ? "[]" : ",[]";
    return body + "]}}";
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
  [[maybe_unused]] const long long peak_before = peak_kib();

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
  for (const auto& connect : listeners()) {
    UniqueFd fd = connect();
    testing::send_raw(fd.get(), "POST /rpc HTTP/1.1\r\nX-Quorvane-Turn: trn_run\r\nX-Quorvane-Capability: "
                                "cap-run\r\nContent-Length: 2000000\r\n\r\n");
    std::string announced = testing::read_through(fd.get(), "}}");
    EXPECT_TRUE(announced.starts_with("HTTP/1.1 503 ")) << announced;
    EXPECT_EQ(body_of(announced)["error"]["message"], kParseBudgetRefusal);
  }
  // A tool's arguments are no text the agent writes, so only the budget stands in their way.
  std::string built = exchange(listeners()[1](), agent_rpc("trn_run", "cap-run", false, invocation_of(30'000)));
  EXPECT_TRUE(built.starts_with("HTTP/1.1 503 ")) << built.substr(0, 300);
  EXPECT_EQ(body_of(built)["error"]["message"], kParseBudgetRefusal);
  EXPECT_TRUE(admitted(testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false))));
}

// One turn holding the whole budget of bytes being parsed, on any listener, with bodies it never finishes
// or with heads whose bodies it was told to send, leaves every other turn answered: the budget is divided
// between the turns holding bytes, and a turn holding none is always admitted.
TEST_F(ConnectionBoundsTest, ATurnHoldingTheParseBudgetLeavesOtherTurnsAnswered) {
  constexpr size_t kBudget = size_t{1} << 20;
  // Heads announce a quarter of the budget each; a body the loop reads whole in one go fills it by pieces.
  constexpr size_t kAnnounced = kBudget / 4;
  constexpr size_t kBody = size_t{8} << 10;
  start_daemon({{"max_active", 2}, {"agent_parse_bytes", kBudget}, {"agent_connections_per_turn", 1024}});
  add_turn("trn_hold", "eco_1", "running", "cap-hold");
  add_turn("trn_other", "eco_1", "running", "cap-other");
  auto balance_of = [](size_t bytes) {
    std::string body = R"({"method":"quorvane_balance","params":{"pad":")";
    return body + std::string(bytes - body.size() - 3, 'p') + "\"}}";
  };
  const std::string body = balance_of(kBody);
  auto head = [](size_t length) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvane-Turn: trn_hold\r\nX-Quorvane-Capability: "
           "cap-hold\r\nContent-Length: " + std::to_string(length) + "\r\n";
  };
  // The holder's next call carries more than one of its bodies, so it is refused once the bodies leave
  // less than that of the holder's part.
  const std::string holder_next = agent_rpc("trn_hold", "cap-hold", false, balance_of(3 * kBody));
  const std::string holder_call = agent_rpc("trn_hold", "cap-hold", false, kBalanceBody);
  const std::vector<std::string> listener_names = {"owner", "agent", "relay"};
  const auto connectors = listeners();
  ASSERT_EQ(connectors.size(), listener_names.size());
  for (size_t l = 0; l < connectors.size(); ++l) {
    const auto& connect = connectors[l];
    for (const bool bodies : {false, true}) {
      SCOPED_TRACE(listener_names[l] + (bodies ? ": bodies but their last byte" : ": heads"));
      std::vector<UniqueFd> held;
      if (!bodies) {
        // Heads announcing more than the whole budget together, each told to send its body.
        for (size_t i = 0; i <= kBudget / kAnnounced; ++i) {
          held.push_back(connect());
          testing::send_raw(held.back().get(), head(kAnnounced) + "Expect: 100-continue\r\n\r\n");
          EXPECT_EQ(testing::read_through(held.back().get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << i;
        }
      } else {
        // More bodies than the budget holds, each but its last byte.
        for (size_t i = 0; i < kBudget / (kBody - 1) + 2; ++i) {
          held.push_back(connect());
          testing::send_raw(held.back().get(), head(kBody) + "\r\n" + body.substr(0, kBody - 1));
        }
        EXPECT_TRUE(eventually([&] {
          std::string next = exchange(connect(), holder_next);
          return next.starts_with("HTTP/1.1 503 ") && body_of(next)["error"]["message"] == kParseBudgetRefusal;
        })) << "the holding turn was never refused";
      }
      std::string other = exchange(connect(), agent_rpc("trn_other", "cap-other", false, kBalanceBody));
      EXPECT_TRUE(other.starts_with("HTTP/1.1 200 ")) << other.substr(0, 300);
      EXPECT_TRUE(body_of(other).contains("result")) << other.substr(0, 300);
      // What the holder's connections held is given back once they close.
      held.clear();
      EXPECT_TRUE(eventually([&] { return exchange(connect(), holder_call).starts_with("HTTP/1.1 200 "); }));
    }
  }
}

// Text an agent may not send is refused from the body's text, measured as the call's own check measures
// it, before the budget of bytes being parsed is charged or any value is built; a tool's arguments stay
// exempt and meet the budget, and text at the bound passes however it is written.
TEST_F(ConnectionBoundsTest, TextAnAgentMayNotSendIsRefusedBeforeItIsParsed) {
  start_daemon({{"max_active", 2}, {"agent_parse_bytes", 1 << 20}});
  add_turn("trn_run", "eco_1", "running", "cap-run");
  std::string refs = "[";
  for (int i = 0; i < 99'990; ++i) refs += i == 0 ? "[]" : ",[]";
  refs += "]";
  const std::string post = R"({"method":"quorvane_messages_post","params":{"text":"x","refs":)" + refs + "}}";
  std::string refused = testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false, post));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused.substr(0, 300);
  EXPECT_EQ(body_of(refused)["error"]["code"], "limit_reached");
  EXPECT_EQ(body_of(refused)["error"]["message"],
            "this post carries 299991 bytes of text; an agent may write at most 65536 bytes at once (setting "
            "limits.max_agent_text_bytes)");
  std::string invoked = testing::raw_exchange(daemon->agent_port(),
                                              agent_rpc("trn_run", "cap-run", false, invocation_of(99'990)));
  EXPECT_TRUE(invoked.starts_with("HTTP/1.1 503 ")) << invoked.substr(0, 300);
  EXPECT_EQ(body_of(invoked)["error"]["message"], kParseBudgetRefusal);

  // Params {"text": t} carry t's bytes and 11 more: the bound is 65536 bytes.
  constexpr size_t kAtBound = 65536 - 11;
  // 2, 1, 1, 3 and 4 bytes once read, whatever their escapes take.
  const std::string escaped_unit = R"(\u00e9\n\"\u20ac\ud83d\ude00)";
  constexpr size_t kUnitBytes = 11;
  auto escaped_text = [&](size_t bytes) {
    std::string text;
    for (size_t n = 0; n + kUnitBytes <= bytes; n += kUnitBytes) text += escaped_unit;
    return text + std::string(bytes % kUnitBytes, 'a');
  };
  auto plain_text = [](size_t bytes) { return std::string(bytes, 'a'); };
  struct Case {
    std::string name;
    std::function<std::string(size_t)> text;
    bool method_last;
  };
  const std::vector<Case> cases = {
      {"plain", plain_text, false}, {"escaped", escaped_text, false}, {"escaped, method last", escaped_text, true}};
  for (const auto& c : cases) {
    for (const size_t bytes : {kAtBound, kAtBound + 1}) {
      SCOPED_TRACE(c.name + " " + std::to_string(bytes));
      const std::string params = R"("params":{"text":")" + c.text(bytes) + "\"}";
      const std::string method = R"("method":"no.such.method")";
      const std::string call = c.method_last ? "{" + params + "," + method + "}" : "{" + method + "," + params + "}";
      std::string reply = testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false, call));
      if (bytes == kAtBound) {
        EXPECT_TRUE(admitted(reply)) << reply.substr(0, 300);
      } else {
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ")) << reply.substr(0, 300);
        EXPECT_EQ(body_of(reply)["error"]["message"],
                  "this no.such.method call carries 65537 bytes of text; an agent may write at most 65536 bytes "
                  "at once (setting limits.max_agent_text_bytes)");
      }
    }
  }
  // A repeated member keeps its last value, as the parser keeps it.
  const std::string twice = R"({"method":"no.such.method","params":{"text":")" + plain_text(kAtBound + 100) +
                            R"("},"params":{"text":"short"}})";
  EXPECT_TRUE(admitted(testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false, twice))));
  // What the bound leaves alone: a tool's arguments under either invocation name, wherever the method
  // stands, and the native hook's report of a tool the runtime is about to use.
  const std::string big = plain_text(70'000);
  const std::vector<std::string> exempt = {
      R"({"method":"quorvane_tools_invoke","params":{"tool":"t","args":{"data":")" + big + R"("}}})",
      R"({"params":{"args":{"data":")" + big + R"("},"tool":"t"},"method":"tools.invoke"})",
      R"({"method":"_native_tool_pre","params":{"tool_name":"Write","tool_input":{"content":")" + big + R"("}}})",
  };
  for (const auto& call : exempt) {
    std::string reply = testing::raw_exchange(daemon->agent_port(), agent_rpc("trn_run", "cap-run", false, call));
    EXPECT_FALSE(reply.starts_with("HTTP/1.1 5")) << reply.substr(0, 300);
    EXPECT_NE(body_of(reply)["error"]["code"], "limit_reached") << reply.substr(0, 300);
  }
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

// Parse places pass between callers in turn: a caller with many requests waiting has one served, then
// each other caller waiting, before its next.
TEST(ParsePlaces, PassBetweenCallersInTurn) {
  ParsePlaces places(1);
  std::optional<ParsePlaces::Place> first(places.enter("a"));
  std::mutex mu;
  std::vector<std::string> served;
  std::vector<std::thread> waiters;
  for (const std::string caller : {"a", "a", "a", "b", "c"}) {
    const size_t before = places.waiting();
    waiters.emplace_back([&, caller] {
      ParsePlaces::Place place = places.enter(caller);
      std::lock_guard lock(mu);
      served.push_back(caller);
    });
    ASSERT_TRUE(eventually([&] { return places.waiting() == before + 1; }));
  }
  first.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(served, (std::vector<std::string>{"a", "b", "c", "a", "a"}));
  // Every place came back: the next caller enters at once.
  ParsePlaces::Place again = places.enter("d");
  EXPECT_EQ(places.waiting(), 0u);
}

}  // namespace
}  // namespace quorvane
