// Requests against a running daemon: credentials, the agent listener's gate, /rpc and routing.

#include "server/router.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include <gtest/gtest.h>

#include "api/methods/page_access.h"
#include "cli/client/http_client.h"
#include "server/listeners.h"
#include "support/daemon_fixture.h"
#include "support/raw_socket.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::RpcCaller;
using testing::RpcReply;
using testing::to_rpc_reply;

// Builds the whole reply object, so comparing a body with it checks code and message together and
// also fails when the reply carries an extra key.
Json error_body(std::string_view code, std::string_view message) {
  return Json{{"error", Json{{"code", code}, {"message", message}}}};
}

const Json kMissingToken = error_body("unauthorized", "missing or invalid token");
// One reply serves an unknown turn, a wrong capability and an empty one, so the answer does not
// tell the caller which part failed. The cases in TurnCredentialsOnBothListeners hold the daemon
// to that.
const Json kUnknownTurn = error_body("unauthorized", "unknown turn or capability");
const Json kAgentOnly = error_body("forbidden", "This connection is for scoped agent RPC only");
// Kept apart from kMissingToken because the agent listener recognises an owner credential and
// refuses it with 403, while a caller with no usable credential gets 401.
const Json kOwnerOnAgent = error_body("forbidden", "Owner credentials are not accepted on the agent connection");

// An unknown method reaches the RPC layer once the caller is admitted.
using testing::kProbeBody;

// The base fixture supplies the running daemon, its home directory, owner() and add_turn(). The
// helpers here differ in how much they fix: request() leaves the listener open, owner_request()
// fixes the port, and neither adds credentials.
class DaemonRoutesTest : public testing::DaemonTest {
 protected:
  RpcReply request(uint16_t port, std::string_view method, std::string_view target, const HttpHeaderList& headers,
                   std::string_view body = {}) {
    return to_rpc_reply(http_request(port, method, target, headers, body, std::chrono::seconds(10)));
  }
  // "Owner" names the listener, not the caller. With the default headers the request carries no
  // credentials, so a test that wants to act as the owner passes bearer() itself.
  RpcReply owner_request(std::string_view method, std::string_view target, HttpHeaderList headers = {},
                         std::string_view body = {}) {
    return request(daemon->owner_port(), method, target, headers, body);
  }
  HttpHeaderList bearer() const { return {{"Authorization", "Bearer " + daemon->token()}}; }
  // Admitted past authentication: whatever the RPC layer then says, it is no credential refusal.
  static bool admitted(const RpcReply& r) {
    // The body must hold an error, so a successful result counts as not admitted; use this with
    // kProbeBody or with a call that is expected to fail. The codes are compared as well as the
    // status because rpc_error_status() gives "unauthorized" 403 and "turn_not_running" 400, which
    // a test for 401 alone would let through.
    return r.status != 401 && r.body.is_object() && r.body.contains("error") &&
           r.body["error"]["code"] != "unauthorized" && r.body["error"]["code"] != "turn_not_running";
  }
};

TEST_F(DaemonRoutesTest, OwnerCredentialsOnRpc) {
  const std::string t = daemon->token();
  std::string off_by_one = t;
  // Changes the last character and keeps the length: a final 'a' becomes 'b', anything else
  // becomes 'a', so the result can never equal the token by chance.
  off_by_one.back() = off_by_one.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string target;
    HttpHeaderList headers;
    // True when the row must be taken for the owner, false when it must be refused as if it had no
    // credentials.
    bool owner;
  };
  // The scheme must be exactly "Bearer" and one space, while the header name may be in any case
  // and trailing spaces are dropped. A token in the query never counts, not even the right one.
  // With two Authorization headers the first decides, so a valid second one does not help.
  const Case cases[] = {
      {"bearer", "/rpc", {{"Authorization", "Bearer " + t}}, true},
      {"header name in any case", "/rpc", {{"aUTHORIZATION", "Bearer " + t}}, true},
      {"trailing spaces trimmed", "/rpc", {{"Authorization", "Bearer " + t + "   "}}, true},
      {"query token", "/rpc?token=" + t, {}, false},
      {"wrong bearer, right query token", "/rpc?x=1&token=" + t, {{"Authorization", "Bearer " + off_by_one}}, false},
      {"lower-case scheme", "/rpc", {{"Authorization", "bearer " + t}}, false},
      {"two spaces", "/rpc", {{"Authorization", "Bearer  " + t}}, false},
      {"one character off", "/rpc", {{"Authorization", "Bearer " + off_by_one}}, false},
      {"bare token", "/rpc", {{"Authorization", t}}, false},
      {"empty query token", "/rpc?token=", {}, false},
      {"query name without value", "/rpc?token", {}, false},
      {"token only in a later duplicate", "/rpc?token=x&token=" + t, {}, false},
      {"second Authorization header ignored",
       "/rpc",
       {{"Authorization", "Basic x"}, {"Authorization", "Bearer " + t}},
       false},
      {"turn without capability", "/rpc", {{"X-Quorvane-Turn", "trn_1"}}, false},
      {"capability without turn", "/rpc", {{"X-Quorvane-Capability", "cap"}}, false},
      {"nothing", "/rpc", {}, false},
  };
  for (const auto& c : cases) {
    auto r = owner_request("POST", c.target, c.headers, kProbeBody);
    // The probe names a method that does not exist, so 404 unknown_method shows that the
    // credential check was passed and the method looked up. A refused caller gets 401 and never
    // learns whether the method exists.
    if (c.owner) {
      EXPECT_EQ(r.status, 404) << c.name;
      EXPECT_EQ(r.body["error"]["code"], "unknown_method") << c.name;
    } else {
      EXPECT_EQ(r.status, 401) << c.name;
      EXPECT_EQ(r.body, kMissingToken) << c.name;
    }
  }
}

TEST_F(DaemonRoutesTest, TurnCredentialsOnBothListeners) {
  // The last argument is the capability in plain form, the same text the agent later sends. The
  // three turns give one that may call, one that has ended and one that has no capability at all.
  add_turn("trn_run", "eco_1", "running", "cap-run");
  add_turn("trn_done", "eco_1", "completed", "cap-done");
  add_turn("trn_nocap", "eco_1", "running", "");
  struct Case {
    const char* name;
    std::string turn, capability;
    std::optional<Json> refusal;  // none: admitted
  };
  // "cap-ru" is a prefix of the right capability, so a comparison that stops at the shorter length
  // would fail here. The row for trn_nocap sends an empty capability to a turn created with an
  // empty one: two empty values must not count as a match.
  const Case cases[] = {
      {"running turn", "trn_run", "cap-run", std::nullopt},
      {"wrong capability", "trn_run", "cap-ru", kUnknownTurn},
      {"empty capability", "trn_run", "", kUnknownTurn},
      {"unknown turn", "trn_none", "cap-run", kUnknownTurn},
      {"turn without capability", "trn_nocap", "", kUnknownTurn},
      {"completed turn", "trn_done", "cap-done",
       error_body("turn_not_running", "turn trn_done is completed; tools are available only during a running turn")},
  };
  // The owner listener takes turn credentials on /rpc too, so both ports must give identical
  // answers for each row.
  for (uint16_t port : {daemon->owner_port(), daemon->agent_port()}) {
    for (const auto& c : cases) {
      auto r = RpcCaller::agent(port, c.turn, c.capability).post(kProbeBody);
      if (!c.refusal) {
        EXPECT_TRUE(admitted(r)) << c.name << " " << r.status << " " << r.body;
      } else {
        EXPECT_EQ(r.status, 401) << c.name;
        EXPECT_EQ(r.body, *c.refusal) << c.name;
      }
    }
  }
  // The stored digest itself is no credential.
  auto digest = RpcCaller::agent(daemon->agent_port(), "trn_run", sha256_hex("cap-run")).post(kProbeBody);
  // The digest is sent in place of the capability and must be refused like any other wrong value,
  // so reading what is stored does not give the means to call.
  EXPECT_EQ(digest.status, 401);
  EXPECT_EQ(digest.body, kUnknownTurn);
}

TEST_F(DaemonRoutesTest, AgentListenerServesOnlyHealthAndAgentRpc) {
  add_turn("trn_run", "eco_1", "running", "cap-run");
  const uint16_t port = daemon->agent_port();
  const HttpHeaderList agent = {{"X-Quorvane-Turn", "trn_run"}, {"X-Quorvane-Capability", "cap-run"}};
  // Carries both kinds of credentials. The agent listener must refuse it because of the owner
  // token, and the owner listener must treat it as the owner.
  HttpHeaderList owner_and_agent = agent;
  owner_and_agent.emplace_back("Authorization", "Bearer " + daemon->token());

  EXPECT_EQ(request(port, "GET", "/health", {}).status, 200);
  // Each request carries valid agent credentials, so a 403 can come only from the method and path.
  // /health is open to GET but not to HEAD or POST, and /rpc is not open to GET.
  for (auto [method, target] : {std::pair{"HEAD", "/health"},
                                {"GET", "/rpc"},
                                {"POST", "/upload"},
                                {"GET", "/"},
                                {"GET", "/events"},
                                {"POST", "/health"}}) {
    auto r = request(port, method, target, agent);
    EXPECT_EQ(r.status, 403) << method << " " << target;
    // A reply to HEAD has no body by the rules of HTTP, so the status is all there is to compare.
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(r.body, kAgentOnly) << method << " " << target;
    }
  }
  auto as_owner = request(port, "POST", "/rpc", bearer(), kProbeBody);
  EXPECT_EQ(as_owner.status, 403);
  EXPECT_EQ(as_owner.body, kOwnerOnAgent);
  // A token in the query is not recognised as an owner credential here either: the answer is the
  // one for missing credentials, not the one for an owner on the wrong connection.
  EXPECT_EQ(request(port, "POST", "/rpc?token=" + daemon->token(), {}, kProbeBody).body, kMissingToken);
  // Valid turn headers do not make up for the owner token beside them; the request is refused, not
  // served as the agent.
  EXPECT_EQ(request(port, "POST", "/rpc", owner_and_agent, kProbeBody).body, kOwnerOnAgent);
  auto none = request(port, "POST", "/rpc", {}, kProbeBody);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, kMissingToken);
  // The query string takes no part in matching the route, so /rpc?x=1 is still /rpc.
  EXPECT_TRUE(admitted(request(port, "POST", "/rpc?x=1", agent, kProbeBody)));

  // On the owner listener the owner token wins over turn headers.
  auto owner_wins = owner_request("POST", "/rpc", owner_and_agent, kProbeBody);
  EXPECT_EQ(owner_wins.body["error"]["code"], "unknown_method");
}

TEST_F(DaemonRoutesTest, AgentDaemonStopDoesNotStopTheDaemon) {
  add_turn("trn_run", "eco_1", "running", "cap-run");
  auto r = RpcCaller::agent(daemon->agent_port(), "trn_run", "cap-run").call("daemon.stop");
  // admitted() needs an error in the body, so this demands that the call passes the credential
  // check and is then answered with an error by the RPC layer.
  EXPECT_TRUE(admitted(r)) << r.body;
  EXPECT_NE(r.body, (Json{{"result", "stopping"}}));
  // Asked after the reply, to show that the daemon is still serving and did not merely answer with
  // an error while shutting down.
  EXPECT_EQ(owner_request("GET", "/health").status, 200);
}

TEST_F(DaemonRoutesTest, RpcBodies) {
  auto rpc = owner();
  // "params" may be left out: the request still gets as far as the lookup of the method.
  auto no_params = rpc.post(R"({"method":"no.such.method"})");
  EXPECT_EQ(no_params.status, 404);
  EXPECT_EQ(no_params.body["error"]["code"], "unknown_method");

  // Valid JSON that is no object: the empty method.
  EXPECT_EQ(rpc.post("[1,2]").status, 404);
  // A method that is not a string is answered as an unknown method, not as malformed JSON.
  EXPECT_EQ(rpc.post(R"({"method":7})").status, 404);

  auto not_json = rpc.post("{\"method\": nope}");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.body["error"]["code"], "invalid_json");
  // The column counts from 1 to the character that broke the literal. In {"method": nope} the 'n'
  // stands at column 12 and could begin null; the 'o' at column 13 could not.
  EXPECT_EQ(not_json.body["error"]["message"],
            "syntax error while parsing value - invalid literal; last read: '\"method\": no' at line 1 column 13");

  // The byte 0xff cannot occur in UTF-8. Such a body gets the code "io", which keeps it apart from
  // text that is readable but not JSON.
  auto not_utf8 = rpc.post("{\"method\":\"\xff\"}");
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_EQ(not_utf8.body["error"]["code"], "io");
}

// JSON nested 100,000 levels deep is malformed input at /rpc, for the owner and for an agent, and
// the daemon keeps answering; nesting at the limit is read as usual.
TEST_F(DaemonRoutesTest, DeeplyNestedRpcBodiesAreInvalidJson) {
  add_turn("trn_run", "eco_1", "running", "cap-run");
  // The text before the first '[' is 36 characters long, and the outer object is level 1. The
  // 127th bracket, at column 163, reaches level 128; the next one, at column 164, is level 129 and
  // is refused. That is where the column in the expected message comes from, so changing the
  // method name here moves it.
  const std::string deep = R"({"method":"no.such.method","params":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // One object and 127 arrays make exactly 128 levels, the deepest body that is still accepted.
  const std::string at_limit =
      R"({"method":"no.such.method","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const RpcCaller callers[] = {owner(), RpcCaller::agent(daemon->agent_port(), "trn_run", "cap-run")};
  for (const auto& caller : callers) {
    auto r = caller.post(deep);
    EXPECT_EQ(r.status, 400) << caller.port;
    EXPECT_EQ(r.body["error"]["code"], "invalid_json") << caller.port;
    EXPECT_EQ(r.body["error"]["message"], "nesting deeper than 128 levels at line 1 column 164") << r.body;
    EXPECT_TRUE(admitted(caller.post(at_limit))) << caller.port;
    // Checked after each caller, so a daemon brought down by the deep body is noticed in the round
    // that did it.
    EXPECT_EQ(owner_request("GET", "/health").status, 200);
  }
}

// Credentials come from the head: a caller without them is answered 401 at once, and an agent on an owner's
// body route 403, though the body it announced never arrives, and the connection closes while the body is
// still being sent.
TEST_F(DaemonRoutesTest, CredentialsAreCheckedBeforeTheBody) {
  add_turn("trn_done", "eco_1", "completed", "cap-done");
  add_turn("trn_run", "eco_1", "running", "cap-run");
  // Raw header lines, each with its own line end, so they can be put straight in front of
  // Content-Length in the request text.
  const std::string agent = "X-Quorvane-Turn: trn_run\r\nX-Quorvane-Capability: cap-run\r\n";
  struct Case {
    const char* name;
    uint16_t port;
    std::string target;
    std::string headers;
    std::string code;
    // Rows that expect 401 leave this out; the rows for an agent on an owner's route replace it
    // with the 403 line.
    std::string status_line = "HTTP/1.1 401 Unauthorized\r\n";
  };
  const Case cases[] = {
      {"owner /rpc", daemon->owner_port(), "/rpc", "", "unauthorized"},
      {"owner /upload", daemon->owner_port(), "/upload?name=a", "", "unauthorized"},
      {"agent /rpc", daemon->agent_port(), "/rpc", "", "unauthorized"},
      {"agent /rpc, ended turn", daemon->agent_port(), "/rpc",
       "X-Quorvane-Turn: trn_done\r\nX-Quorvane-Capability: cap-done\r\n", "turn_not_running"},
      {"agent's upload on the owner listener", daemon->owner_port(), "/upload?name=a", agent, "forbidden",
       "HTTP/1.1 403 Forbidden\r\n"},
      {"agent's artifact link on the owner listener", daemon->owner_port(), "/job-artifact-link?job_id=j&index=0",
       agent, "forbidden", "HTTP/1.1 403 Forbidden\r\n"},
  };
  for (const auto& c : cases) {
    auto fd = testing::connect_raw(c.port);
    // Announces 200,000,000 bytes and sends none of them. A daemon that read the body before
    // judging the caller would keep waiting, and no reply would come.
    testing::send_raw(fd.get(), "POST " + c.target + " HTTP/1.1\r\n" + c.headers + "Content-Length: 200000000\r\n\r\n");
    // The error reply is one object inside another, so "}}" marks its end and the test need not
    // wait for the connection to close.
    std::string reply = testing::read_through(fd.get(), "}}");
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply;
    // The announced body was not read, so what follows on this connection could not be told from a
    // new request; the daemon has to give the connection up.
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    auto body = parse_json(reply.substr(reply.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body) << c.name;
    EXPECT_EQ((*body)["error"]["code"], c.code) << c.name;
    // The loop below sends until send() fails, which it must do before the announced length is
    // reached. MSG_NOSIGNAL makes writing to a closed connection return an error; without it
    // SIGPIPE would end the test process. In 64 KiB chunks the whole body would take 3,052 sends,
    // and getting that far fails the check after the loop.
    std::string chunk(64 * 1024, 'b');
    size_t sent = 0;
    while (sent < 200000000u && ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent += chunk.size();
    EXPECT_LT(sent, 200000000u) << c.name;
  }
}

// An agent's /rpc body is capped at a few MiB on either listener; the owner's is not held to that cap.
TEST_F(DaemonRoutesTest, AgentRpcBodiesAreCapped) {
  add_turn("trn_run", "eco_1", "running", "cap-run");
  // The filler alone is as long as the cap, so the JSON around it, 42 characters before and 3
  // after, puts the body 45 bytes over.
  const std::string big = R"({"method":"no.such.method","params":{"p":")" + std::string(kAgentRpcBodyBytes, 'p') + "\"}}";
  for (uint16_t port : {daemon->agent_port(), daemon->owner_port()}) {
    // The head alone decides; the body need not be sent.
    auto fd = testing::connect_raw(port);
    testing::send_raw(fd.get(), "POST /rpc HTTP/1.1\r\nX-Quorvane-Turn: trn_run\r\nX-Quorvane-Capability: cap-run\r\n"
                                "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n");
    EXPECT_TRUE(testing::read_through(fd.get(), "\r\n").starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << port;
    // Cuts the same body to three bytes under the cap and closes it again with the three
    // characters "}}, which gives valid JSON of exactly kAgentRpcBodyBytes. A body of the cap's
    // own size is therefore accepted.
    auto fits = RpcCaller::agent(port, "trn_run", "cap-run").post(big.substr(0, kAgentRpcBodyBytes - 3) + "\"}}");
    EXPECT_TRUE(admitted(fits)) << port << " " << fits.status;
  }
  EXPECT_TRUE(admitted(owner().post(big)));
}

// Idle connections cost the daemon no thread: with 2,000 of them open, /health still answers.
TEST_F(DaemonRoutesTest, HealthAnswersWithTwoThousandIdleConnections) {
  constexpr int kIdle = 2000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Each connection takes a descriptor, and the usual soft limit may be lower than 2,000; the
  // further 500 leave room for other files. A process may raise its soft limit up to the hard one
  // without privileges, hence the minimum. With a soft limit of 1024 and a hard one of 4096 the
  // result is 2500.
  if (limit.rlim_cur < kIdle + 500) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, kIdle + 500);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  // Holds the descriptors to the end of the test. Were they dropped inside the loop, each
  // connection would close at once and none would be idle.
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(testing::connect_raw(daemon->owner_port()));
    ASSERT_TRUE(idle.back()) << i;
  }
  auto health = owner_request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body["ok"], true);
}

TEST_F(DaemonRoutesTest, RoutingIsExactByMethodAndPath) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // The path without its query: for /nowhere?token=x the reply names /nowhere, so a token in the
    // address is not echoed.
    std::string message;  // of the error reply
  };
  // Paths are compared byte for byte: a trailing slash or other letter case makes another path,
  // and escapes are not decoded, so /%68ealth is not /health although %68 is 'h'.
  const Case cases[] = {
      {"GET", "/nowhere?token=x", 404, "/nowhere"}, {"GET", "/rpc", 404, "/rpc"},
      {"POST", "/health", 404, "/health"},          {"GET", "/index.html/", 404, "/index.html/"},
      {"GET", "/INDEX.HTML", 404, "/INDEX.HTML"},   {"GET", "/health/", 404, "/health/"},
      {"GET", "/%68ealth", 404, "/%68ealth"},
  };
  for (const auto& c : cases) {
    // Sent with the owner's token, so a 404 here cannot be a matter of credentials.
    auto r = owner_request(c.method, c.target, bearer());
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, error_body("not_found", c.message)) << c.method << " " << c.target;
  }
  EXPECT_EQ(owner_request("GET", "/health?x=1").status, 200);

  // JSON answers carry exactly the JSON header set.
  std::string raw = testing::raw_exchange(daemon->owner_port(), "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The two headers are searched for as one string, so their order counts and nothing may stand
  // between them.
  EXPECT_NE(raw.find("\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"),
            std::string::npos)
      << raw;
}

TEST_F(DaemonRoutesTest, PageAssetsAreServedWithoutCredentialsAndTheirHeaderSets) {
  // One complete header line with its line end, so that it can be appended to the expected head of
  // the two page routes.
  const std::string page_policy =
      "Content-Security-Policy: default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
      "script-src 'self'; connect-src 'self'; frame-ancestors 'none'\r\n";
  struct Case {
    const char* target;
    std::string head;  // the route's own headers, in order, right after the status line
    const char* body_mark;
  };
  // None of these requests carries credentials. The query of /index.html?token=x is ignored, and
  // /favicon.ico is answered with the SVG icon under its own content type.
  const Case cases[] = {
      {"/", "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n" + page_policy, "<title>Quorvane</title>"},
      {"/index.html?token=x", "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n" + page_policy,
       "<script src=\"/app.js\"></script>"},
      {"/app.js", "Content-Type: text/javascript; charset=utf-8\r\nCache-Control: no-store\r\n", "function boot()"},
      {"/app.css", "Content-Type: text/css; charset=utf-8\r\nCache-Control: no-store\r\n", "--accent: #1d6b48"},
      {"/favicon.svg", "Content-Type: image/svg+xml\r\nCache-Control: no-store\r\n", "<svg"},
      {"/favicon.ico", "Content-Type: image/svg+xml\r\nCache-Control: no-store\r\n", "<svg"},
  };
  for (const auto& c : cases) {
    std::string raw = testing::raw_exchange(daemon->owner_port(),
                                            std::string("GET ") + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The status line and the route's headers are matched from the first byte, so a header added
    // in front of them or a changed order fails.
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n" + c.head)) << c.target << "\n" << raw.substr(0, 400);
    EXPECT_NE(raw.find(c.body_mark), std::string::npos) << c.target;
    // Derived from the expected head, so the check below works both ways: the policy must be
    // present on the page and absent from scripts, styles and icons.
    const bool page = c.head.find("Content-Security-Policy") != std::string::npos;
    EXPECT_EQ(raw.find("Content-Security-Policy") != std::string::npos, page) << c.target << ": only the page has one";
  }
  // The page runs no inline code and loads nothing from another address.
  for (const char* target : {"/", "/app.js", "/app.css"}) {
    std::string raw = testing::raw_exchange(daemon->owner_port(),
                                            std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    // Searched in the body alone, since the head was cut off above. "<script>" matches a tag
    // without attributes, which would hold inline code; the page's own <script src="/app.js"> does
    // not match.
    for (const char* outside : {"src=\"http", "href=\"http", "url(http", "@import", "<script>", " on" "click=\"",
                                "fetch('http", "new Function", "eval("})
      EXPECT_EQ(body.find(outside), std::string::npos) << target << " holds " << outside;
  }
}

TEST_F(DaemonRoutesTest, RoutesOfLaterPartsKeepTheirGatesAndNeverFallThrough) {
  add_turn("trn_run", "eco_1", "running", "cap-run");
  const HttpHeaderList agent = {{"X-Quorvane-Turn", "trn_run"}, {"X-Quorvane-Capability", "cap-run"}};
  const std::string query_token = "?token=" + daemon->token();
  struct Case {
    const char* method;
    std::string target;
    HttpHeaderList headers;
    int status;
    std::string code;
  };
  // 401 means no usable credentials, 403 a valid turn on a route for the owner, and 400 or 404
  // that the gate was passed and the request itself was turned down. /job-artifact with a
  // capability in its query gets 400 where the bare route gets 401: that parameter is judged in
  // place of header credentials. The token in the query opens none of the routes tried.
  const Case cases[] = {
      {"GET", "/events", {}, 401, "unauthorized"},
      {"GET", "/events", agent, 403, "forbidden"},
      {"POST", "/upload?name=a.txt", {}, 401, "unauthorized"},
      {"POST", "/upload?name=a.txt", agent, 403, "forbidden"},
      {"GET", "/file?path=/etc/hosts", agent, 403, "forbidden"},
      {"GET", "/file?path=/etc/hosts", bearer(), 404, "not_found"},
      {"GET", "/file" + query_token + "&path=/etc/hosts", {}, 401, "unauthorized"},
      {"GET", "/events" + query_token, {}, 401, "unauthorized"},
      {"POST", "/upload" + query_token, {}, 401, "unauthorized"},
      {"POST", "/job-artifact-link" + query_token, {}, 401, "unauthorized"},
      {"POST", "/job-artifact-link", bearer(), 400, "invalid"},
      {"POST", "/job-artifact-link", agent, 403, "forbidden"},
      {"GET", "/job-artifact?capability=x", {}, 400, "invalid"},
      {"GET", "/job-artifact", {}, 401, "unauthorized"},
      {"GET", "/job-artifact", agent, 403, "forbidden"},
  };
  for (const auto& c : cases) {
    auto r = owner_request(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.method << " " << c.target << " " << r.body;
  }
  // The code "forbidden" is shared between routes but the message is not: here it points the agent
  // to the tool it can use instead.
  EXPECT_EQ(owner_request("GET", "/file?path=/x", agent).body["error"]["message"],
            "agents read shared work with quorvane_artifact_read");
  EXPECT_EQ(owner_request("POST", "/upload?name=a.txt", agent).body["error"]["message"], "only the user can do this");
}

TEST_F(DaemonRoutesTest, RelaySocketAdmitsOnlyAgentRequests) {
  add_turn("trn_run", "eco_1", "running", "cap-run");
  // Opens a new connection for each request and reads until the daemon closes it, so the result
  // holds the complete reply.
  auto exchange = [&](const std::string& request) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = home->file("run/agent-relay.sock");
    // addr was zero-filled, so the copied path stays null-terminated as long as it is shorter than
    // sun_path.
    std::memcpy(addr.sun_path, path.data(), path.size());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns a string.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    testing::send_raw(fd.get(), request);
    return testing::read_to_close(fd.get());
  };
  EXPECT_TRUE(exchange("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").starts_with("HTTP/1.1 200 "));
  // The Host check holds on the Unix socket as well, although no port or network name is involved
  // there.
  EXPECT_TRUE(exchange("GET /health HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 421 "));
  std::string body(kProbeBody);
  std::string owner = exchange("POST /rpc HTTP/1.1\r\nAuthorization: Bearer " + daemon->token() +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(owner.starts_with("HTTP/1.1 403 ")) << owner;
  std::string as_agent = exchange(
      "POST /rpc HTTP/1.1\r\nX-Quorvane-Turn: trn_run\r\nX-Quorvane-Capability: cap-run"
      "\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_FALSE(as_agent.starts_with("HTTP/1.1 401 ")) << as_agent;
  // A 403 for some other reason is let through; what is ruled out is that the turn's headers are
  // taken for owner credentials.
  EXPECT_FALSE(as_agent.starts_with("HTTP/1.1 403 ") && as_agent.find("Owner credentials") != std::string::npos);
}

// A code from quorvane_open is spent once for a page credential, which then stands for the owner in a bearer
// header (and only there, and never on the agent listener).
TEST_F(DaemonRoutesTest, ACodeBecomesAPageCredentialOnce) {
  const std::string code = owner().result("quorvane_open")["code"].get<std::string>();
  // Sends no Authorization header: the code in the body is all that vouches for the caller.
  auto redeem = [&](std::string_view body) {
    return owner_request("POST", "/page-session", {{"Content-Type", "application/json"}}, body);
  };
  auto session = redeem(to_json_text(Json{{"code", code}}));
  // ASSERT, because the lines below read the credential from this reply and the rest of the test
  // is built on it.
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string credential = session.body["result"]["credential"].get<std::string>();
  EXPECT_EQ(credential.size(), 64u);
  EXPECT_EQ(credential.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto again = redeem(to_json_text(Json{{"code", code}}));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, error_body("unauthorized", kSpentCodeMessage));
  // Empty text, broken JSON, a value that is no object and a code that is no string all get the
  // same 400 as an object without a code.
  for (std::string_view bad : {"", "{}", R"({"code":5})", "[\"x\"]", "code"}) {
    auto r = redeem(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, error_body("invalid", "/page-session takes either `code` or `ticket`")) << bad;
  }
  // Well formed but never issued, so it is refused as a credential with 401 and not as a malformed
  // request with 400.
  EXPECT_EQ(redeem(R"({"code":"0123456789abcdef0123456789abcdef"})").status, 401);

  struct Case {
    const char* name;
    std::string target;
    HttpHeaderList headers;
    bool owner;
  };
  // The last two rows show that the code itself is no bearer credential once spent, and that 63 of
  // the 64 characters are not enough.
  const Case cases[] = {
      {"credential as bearer", "/rpc", {{"Authorization", "Bearer " + credential}}, true},
      {"credential in the address", "/rpc?token=" + credential, {}, false},
      {"spent code as bearer", "/rpc", {{"Authorization", "Bearer " + code}}, false},
      {"credential cut short", "/rpc", {{"Authorization", "Bearer " + credential.substr(1)}}, false},
  };
  for (const auto& c : cases) {
    auto r = owner_request("POST", c.target, c.headers, kProbeBody);
    EXPECT_EQ(r.status, c.owner ? 404 : 401) << c.name << " " << r.body;
  }
  auto on_agent = request(daemon->agent_port(), "POST", "/rpc", {{"Authorization", "Bearer " + credential}}, kProbeBody);
  EXPECT_EQ(on_agent.status, 403);
  // The agent listener knows a page credential for an owner's: it gives the same reply as for the
  // daemon's token, not the one for missing credentials.
  EXPECT_EQ(on_agent.body, kOwnerOnAgent);
}

// Both listeners answer only requests addressed to a loopback name, before looking at credentials, so that a
// page of another site whose name was rebound to 127.0.0.1 reads nothing; a request without Host is served.
TEST_F(DaemonRoutesTest, OnlyLoopbackHostNamesAreAnswered) {
  const std::string port = std::to_string(daemon->owner_port());
  struct Case {
    std::string host;
    bool served;
  };
  // The name must match whole, in any letter case, so 127.0.0.1.evil.test and "localhost." fail. A
  // port is optional but must be a number up to 65535: an empty one, "8o" and 65536 are refused.
  // It need not be the listener's own port, as LocalHost:80 shows. An empty Host is refused,
  // unlike an absent one.
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.0.0.1:" + port, true}, {"localhost", true},   {"LocalHost:80", true},
      {"[::1]", true},            {"[::1]:" + port, true},     {"evil.test", false},  {"evil.test:" + port, false},
      {"127.0.0.1.evil.test", false}, {"127.0.0.2", false},    {"localhost.", false}, {"[::2]", false},
      {"[::1]x", false},          {"127.0.0.1:", false},       {"127.0.0.1:8o", false}, {"", false},
      {"127.0.0.1:65535", true},  {"127.0.0.1:65536", false},  {"localhost:99999", false}, {"[::1]:70000", false},
  };
  for (uint16_t listener : {daemon->owner_port(), daemon->agent_port()}) {
    for (const auto& c : cases) {
      std::string raw = testing::raw_exchange(listener, "GET /health HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
      EXPECT_TRUE(raw.starts_with(c.served ? "HTTP/1.1 200 " : "HTTP/1.1 421 ")) << listener << " " << c.host << "\n" << raw;
    }
    EXPECT_TRUE(testing::raw_exchange(listener, "GET /health HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 "));
    // A good first Host does not cover for a second one.
    EXPECT_TRUE(testing::raw_exchange(listener, "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.test\r\n\r\n")
                    .starts_with("HTTP/1.1 421 "));
    // A name with a space before its colon is no header name, so it cannot slip a Host past the check.
    EXPECT_TRUE(testing::raw_exchange(listener, "GET /health HTTP/1.1\r\nHost : evil.example\r\n\r\n")
                    .starts_with("HTTP/1.1 400 "));
  }
  // The owner's own credentials change nothing, and the body is never read.
  auto fd = testing::connect_raw(daemon->owner_port());
  testing::send_raw(fd.get(), "POST /rpc HTTP/1.1\r\nHost: evil.test\r\nAuthorization: Bearer " + daemon->token() +
                                  "\r\nContent-Length: 200000000\r\n\r\n");
  std::string reply = testing::read_through(fd.get(), "}}");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) << reply;
  EXPECT_NE(reply.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  // If the body does not parse, a null value takes its place; looking up keys in it gives null
  // again, so the comparison fails without ending the test process.
  EXPECT_EQ(parse_json(reply.substr(reply.find("\r\n\r\n") + 4)).value_or(Json())["error"]["code"], "misdirected");
}

// Whatever the owner listener answers, its own refusals included, no browser keeps a copy and no page of
// another origin may load it (a loaded icon would tell that the daemon runs).
TEST_F(DaemonRoutesTest, EveryOwnerAnswerIsNotStoredNorLoadedByAnotherOrigin) {
  // Gives the /file request below a file that exists in the daemon's home, beside the one for
  // /etc/hosts.
  ASSERT_TRUE(atomic_write(home->file("note.txt"), "kept"));
  const std::string bearer_line = "Authorization: Bearer " + daemon->token() + "\r\n";
  // The requests cover pages, RPC, files, uploads and refusals, and also input that fails before
  // routing: text that is not HTTP, a malformed header name and a 70 KiB header. Statuses are not
  // compared, as the two headers are required whatever the outcome.
  const std::string requests[] = {
      "GET /health HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "GET /app.js HTTP/1.1\r\n\r\n",
      "GET /app.css HTTP/1.1\r\n\r\n",
      "GET /favicon.ico HTTP/1.1\r\n\r\n",
      "GET /nowhere HTTP/1.1\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: evil.test\r\n\r\n",
      "POST /rpc HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST /rpc HTTP/1.1\r\n" + bearer_line + "Content-Length: 18\r\n\r\n{\"method\":\"status\"}",
      "POST /page-session HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}",
      "GET /file?path=" + home->file("note.txt") + " HTTP/1.1\r\n" + bearer_line + "\r\n",
      "GET /file?path=/etc/hosts HTTP/1.1\r\n" + bearer_line + "\r\n",
      "GET /job-artifact?job_id=j&index=0 HTTP/1.1\r\n\r\n",
      "POST /upload?name=a.txt HTTP/1.1\r\n" + bearer_line + "Content-Length: 1\r\n\r\na",
      "garbage\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost : evil.example\r\n\r\n",
      "GET /health HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
      "POST /rpc HTTP/1.1\r\n" + bearer_line + "Content-Length: 80000000\r\n\r\n",
  };
  for (const auto& r : requests) {
    std::string raw = testing::raw_exchange(daemon->owner_port(), r);
    // Keeps the line end of the last header, so that the last one also matches a pattern that
    // begins and ends with a line end. If the reply has no blank line, npos + 2 wraps round to 1,
    // head is a single character and both checks fail.
    std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << r.substr(0, 80) << "\n" << head;
    EXPECT_NE(head.find("\r\nCross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos)
        << r.substr(0, 80) << "\n" << head;
  }
  // The event stream is tested apart: only its head is read, up to the blank line, so the check
  // does not depend on the stream ending.
  auto fd = testing::connect_raw(daemon->owner_port());
  testing::send_raw(fd.get(), "GET /events HTTP/1.1\r\n" + bearer_line + "\r\n");
  const std::string stream_head = testing::read_through(fd.get(), "\r\n\r\n");
  EXPECT_NE(stream_head.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(stream_head.find("\r\nCross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos);
}

TEST(RouterTest, QueryStringDecoding) {
  struct Case {
    const char* target;
    const char* name;
    // No value means the name does not occur; an empty string means it occurs without a value, as
    // in /rpc?token.
    std::optional<std::string> value;
  };
  // '+' becomes a space and %2B a plus, with hex digits in either case. Incomplete or wrong
  // escapes such as "50%", %4 and %zz1 stay as written, and a byte that is not UTF-8 becomes
  // U+FFFD, which is EF BF BD. The first of several equal names wins, and a value runs past
  // further '=' signs. Names are matched as sent: neither Token nor to%6Ben is token.
  const Case cases[] = {
      {"/rpc", "token", std::nullopt},
      {"/rpc?", "token", std::nullopt},
      {"/rpc?a=1", "token", std::nullopt},
      {"/rpc?token=a+b", "token", "a b"},
      {"/rpc?token=a%2Bb", "token", "a+b"},
      {"/rpc?token=%2b%41", "token", "+A"},
      {"/rpc?token=50%", "token", "50%"},
      {"/rpc?token=%4", "token", "%4"},
      {"/rpc?token=%zz1", "token", "%zz1"},
      {"/rpc?token=first&token=second", "token", "first"},
      {"/rpc?token", "token", ""},
      {"/rpc?x=1&token=v=w", "token", "v=w"},
      {"/rpc?Token=a", "token", std::nullopt},
      {"/rpc?to%6Ben=a", "token", std::nullopt},
      {"/rpc?token=%ff", "token", "\xEF\xBF\xBD"},
      {"/rpc?a&&token=z", "token", "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_string(c.target, c.name), c.value) << c.target;
}

TEST(RouterTest, RpcErrorStatuses) {
  // These are the statuses for errors raised inside the RPC layer. The credential check ahead of
  // it answers "unauthorized" and "turn_not_running" with 401, so the same code can come with a
  // different status depending on where the request was stopped.
  for (auto [code, status] : {std::pair{"forbidden", 403},
                              {"unauthorized", 403},
                              {"not_found", 404},
                              {"unknown_method", 404},
                              {"invalid", 400},
                              {"storage", 400},
                              {"turn_not_running", 400}}) {
    EXPECT_EQ(rpc_error_status(code), status) << code;
  }
}

}  // namespace
}  // namespace quorvane
