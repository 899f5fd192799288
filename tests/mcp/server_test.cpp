/*
 * Exercises the MCP server in process at three levels: choosing a role from flags and environment,
 * answering single messages, and serving a whole stream over pipes. The message tests pass JSON to
 * handle_mcp_message, then check both the reply and the calls that a fake daemon recorded. That
 * fake echoes the method and params it was sent until a test sets raw_reply, which then answers
 * every later call in that test. The host server connects to the owner port with a token, the
 * worker server to the agent port with turn credentials.
 */
#include "mcp/server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cli/client/fake_daemon.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::FakeDaemon;
using testing::EnvGuard;

// A turn, from flag or environment, decides the outcome. Without one, host stays host even if a
// capability is present. With one, a requested host becomes the role in QUORVANE_ROLE, or worker
// if that is unset. Flags and variables can be mixed: turn flag "t", capability variable "c" and
// role variable "harness" give harness.
TEST(McpIdentity, RoleTurnAndCapability) {
  using Opt = std::optional<std::string>;
  // An empty optional means the flag was not passed or the variable is unset, which differs from
  // an empty string: that counts as given. The code and message are compared only when role_out is
  // empty.
  struct Case {
    const char* what;
    std::string role;
    Opt turn_flag, capability_flag, turn_env, capability_env, role_env;
    std::optional<McpRole> role_out;  // none: fails
    std::string code = {}, message = {};
  } cases[] = {
      {"plain host", "host", {}, {}, {}, {}, {}, McpRole::host},
      {"host ignores a lone capability", "host", {}, "c", {}, {}, {}, McpRole::host},
      {"unknown role", "Harness", {}, {}, {}, {}, {}, {}, "invalid", "MCP role must be host, harness or worker"},
      {"worker with flags", "worker", "t", "c", {}, {}, {}, McpRole::worker},
      {"harness from the environment", "harness", {}, {}, "t", "c", {}, McpRole::harness},
      {"empty values count as given", "worker", {}, {}, "", "", {}, McpRole::worker},
      {"worker without capability", "worker", "t", {}, {}, {}, {}, {}, "unauthorized",
       "An agent MCP connection requires its exact running turn and capability; no owner fallback was used"},
      {"host inside a turn is a worker", "host", {}, {}, "t", "c", {}, McpRole::worker},
      {"host inside a turn takes its role", "host", "t", {}, {}, "c", "harness", McpRole::harness},
      {"host inside a turn needs the capability", "host", {}, {}, "t", {}, {}, {}, "unauthorized",
       "An agent MCP connection requires its exact running turn and capability; no owner fallback was used"},
      {"inherited host role", "host", {}, {}, "t", "c", "host", {}, "invalid",
       "Inherited Quorvane turn requires its worker or harness role; no owner fallback was used"},
  };
  for (const auto& c : cases) {
    // A fresh guard for each case undoes its changes before the next one. All three variables are
    // set or unset each time, so values from the shell running the tests cannot leak in.
    EnvGuard env;
    auto set = [&](const char* name, const Opt& value) { value ? env.set(name, *value) : env.unset(name); };
    set("QUORVANE_TURN", c.turn_env);
    set("QUORVANE_CAPABILITY", c.capability_env);
    set("QUORVANE_ROLE", c.role_env);
    auto identity = resolve_mcp_identity(c.role, c.turn_flag, c.capability_flag);
    if (c.role_out) {
      ASSERT_TRUE(identity) << c.what << ": " << identity.error().message;
      EXPECT_EQ(identity->role, *c.role_out) << c.what;
    } else {
      ASSERT_FALSE(identity) << c.what;
      EXPECT_EQ(identity.error().code, c.code) << c.what;
      EXPECT_EQ(identity.error().message, c.message) << c.what;
    }
  }
}

// The servers take their ports from the fake daemon, so it must be declared before them; members
// are built in this order and destroyed in reverse.
class McpMessages : public ::testing::Test {
 protected:
  testing::TempHome home;
  FakeDaemon daemon;
  McpServer host{McpRole::host, DaemonConnection{"tok", "plugin", std::nullopt, daemon.owner_port()}};
  McpServer worker{McpRole::worker, DaemonConnection{"", "mcp", AgentCredentials{"t", "c"}, daemon.agent_port()}};

  // Null params leave the key out altogether. A null id is different: it is kept, so the message
  // still counts as a request.
  static Json request(Json id, std::string method, Json params = Json()) {
    Json r = {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}};
    if (!params.is_null()) r["params"] = std::move(params);
    return r;
  }
  // No arguments means no arguments key, so tests can tell a missing value from an empty object or
  // an array.
  static Json call(std::string name, std::optional<Json> arguments = std::nullopt) {
    Json params = {{"name", std::move(name)}};
    if (arguments) params["arguments"] = *arguments;
    return params;
  }
};

TEST_F(McpMessages, Housekeeping) {
  // A protocol version given as a string is echoed back. The number 5 further down is not a
  // string, so that reply falls back to 2025-06-18.
  auto init = handle_mcp_message(host, request(1, "initialize", {{"protocolVersion", "2024-11-05"}}));
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["id"], 1);
  EXPECT_EQ((*init)["jsonrpc"], "2.0");
  EXPECT_EQ((*init)["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ((*init)["result"]["capabilities"], (Json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ((*init)["result"]["serverInfo"], (Json{{"name", "quorvane"}, {"title", "Quorvane"}, {"version", "1.0.4"}}));
  EXPECT_TRUE((*init)["result"]["instructions"].get<std::string>().starts_with("Quorvane supplies reusable code"));
  EXPECT_EQ((*handle_mcp_message(worker, request(2, "initialize", {{"protocolVersion", 5}})))["result"]["protocolVersion"],
            "2025-06-18");
  EXPECT_EQ((*handle_mcp_message(worker, request(2, "initialize")))["result"]["instructions"],
            "Quorvane tools: shared tools are free; authorship and rewards are automatic.");

  // An id that is present but null still gets a reply; only a missing id makes the message a
  // notification.
  EXPECT_EQ(*handle_mcp_message(host, request(nullptr, "ping")),
            (Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", Json::object()}}));
  EXPECT_EQ((*handle_mcp_message(host, request("a", "prompts/list")))["result"], (Json{{"prompts", Json::array()}}));
  EXPECT_EQ((*handle_mcp_message(host, request("a", "resources/list")))["result"], (Json{{"resources", Json::array()}}));
  // A fixed count, so adding or removing a host tool means changing it here. The worker list is
  // compared with mcp_tools_for_role instead.
  EXPECT_EQ((*handle_mcp_message(host, request(3, "tools/list")))["result"]["tools"].size(), 25u);
  EXPECT_EQ((*handle_mcp_message(worker, request(3, "tools/list")))["result"]["tools"], mcp_tools_for_role("worker"));

  EXPECT_EQ((*handle_mcp_message(host, request(4, "sampling/create")))["error"],
            (Json{{"code", -32601}, {"message", "method not found: sampling/create"}}));
  // A method that is not a string is read as empty, which is why nothing follows the colon.
  Json nameless = {{"id", 5}, {"method", 7}};
  EXPECT_EQ((*handle_mcp_message(host, nameless))["error"]["message"], "method not found: ");
  // This one stays unanswered even though it carries an id.
  EXPECT_FALSE(handle_mcp_message(host, request(6, "notifications/initialized")));
  EXPECT_FALSE(handle_mcp_message(host, Json{{"method", "ping"}})) << "no id: a notification";
  EXPECT_FALSE(handle_mcp_message(host, Json{{"method", "nonsense"}}));
  // Batches are not supported: an array gets no reply, even with a valid ping inside.
  EXPECT_FALSE(handle_mcp_message(host, Json::array({request(1, "ping")})));
  EXPECT_TRUE(daemon.rpc_calls().empty());
}

TEST_F(McpMessages, ToolCallsAreForwardedAndShaped) {
  // The call has no arguments, yet the daemon receives an empty object as params. Its result comes
  // back twice, as structured content and as pretty-printed text.
  auto object = handle_mcp_message(worker, request(1, "tools/call", call("quorvane_ideas")));
  ASSERT_TRUE(object);
  Json result = (*object)["result"];
  Json daemon_result = {{"method", "quorvane_ideas"}, {"params", Json::object()}};
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"], daemon_result);
  EXPECT_EQ(result["content"], Json::array({Json{{"type", "text"}, {"text", to_pretty_json(daemon_result)}}}));
  auto sent = daemon.rpc_calls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].listener, "agent");
  EXPECT_EQ(sent[0].header("X-Quorvane-Turn"), "t");

  // An array cannot stand as structured content by itself, so it is wrapped under a result key.
  // The reply set here also serves the second call below.
  daemon.raw_reply = {200, R"({"result":[1,"x"]})"};
  EXPECT_FALSE(handle_mcp_message(worker, Json{{"method", "tools/call"}, {"params", call("quorvane_ideas")}}));
  EXPECT_EQ(daemon.rpc_calls().size(), 2u) << "a call without an id is still made";
  result = (*handle_mcp_message(worker, request(2, "tools/call", call("quorvane_ideas", Json{{"a", 1}}))))["result"];
  EXPECT_EQ(result["structuredContent"], (Json{{"result", {1, "x"}}}));
  EXPECT_EQ(daemon.rpc_calls().back().rpc["params"], (Json{{"a", 1}}));

  // A daemon error becomes an ordinary result with isError set and the text "code: message", not a
  // JSON-RPC error.
  daemon.raw_reply = {404, R"({"error":{"code":"not_found","message":"no such goal"}})"};
  result = (*handle_mcp_message(worker, request(3, "tools/call", call("quorvane_goal_progress", Json::object()))))["result"];
  EXPECT_EQ(result, (Json{{"content", {{{"type", "text"}, {"text", "not_found: no such goal"}}}}, {"isError", true}}));
}

TEST_F(McpMessages, ToolsOutsideTheRoleAreRefused) {
  // The role check happens before forwarding, so the daemon sees no call at all.
  auto refused = handle_mcp_message(worker, request(1, "tools/call", call("quorvane_grant_credits")));
  EXPECT_EQ((*refused)["result"],
            (Json{{"content", {{{"type", "text"},
                                {"text", "unknown_tool: quorvane_grant_credits is not available to the worker role"}}}},
                  {"isError", true}}));
  // A name that is not a string is treated as empty, hence the two spaces in the message.
  auto nameless = handle_mcp_message(host, request(2, "tools/call", Json{{"name", 3}}));
  EXPECT_EQ((*nameless)["result"]["content"][0]["text"], "unknown_tool:  is not available to the host role");
  EXPECT_TRUE(daemon.rpc_calls().empty());
}

TEST_F(McpMessages, SharedInvocationsShareOneKey) {
  (void)handle_mcp_message(worker, request(1, "tools/call", call("quorvane_tools_invoke", Json{{"tool", "x"}})));
  // The caller gave no request_id, so the server made one before forwarding.
  std::string generated = daemon.rpc_calls().back().rpc["params"]["request_id"];
  EXPECT_TRUE(generated.starts_with("invoke_")) << generated;

  // On failure the text repeats the key, so the caller can look up the outcome under r7 instead of
  // invoking again with a new one.
  daemon.raw_reply = {400, R"({"error":{"code":"invalid_tool_input","message":"bad args"}})"};
  auto failed = handle_mcp_message(
      worker, request(2, "tools/call", call("quorvane_tools_invoke", Json{{"request_id", "r7"}})));
  EXPECT_EQ(daemon.rpc_calls().back().rpc["params"]["request_id"], "r7");
  EXPECT_EQ((*failed)["result"]["content"][0]["text"],
            "invalid_tool_input: bad args; shared invocation request_id=r7. Reconcile this SAME key with "
            "quorvane_tools_result before retrying.");

  size_t before = daemon.rpc_calls().size();
  // Arguments of the wrong type are refused locally, so the call count does not move.
  auto not_object = handle_mcp_message(worker, request(3, "tools/call", call("quorvane_tools_invoke", Json::array())));
  EXPECT_EQ((*not_object)["result"]["content"][0]["text"], "invalid: tool arguments must be an object");
  EXPECT_EQ(daemon.rpc_calls().size(), before);
  EXPECT_FALSE(std::filesystem::exists(home.file("host-requests"))) << "agent calls keep no records";
}

TEST_F(McpMessages, HostSubmissionsKeepRecoveryRecords) {
  auto submitted = handle_mcp_message(host, request(1, "tools/call", call("quorvane_job_submit", Json{{"objective", "o"}})));
  // The server adds the generated request_id and the path of the record it wrote to the daemon's
  // result.
  Json structured = (*submitted)["result"]["structuredContent"];
  std::string id = structured["request_id"];
  EXPECT_TRUE(id.starts_with("request_")) << id;
  EXPECT_TRUE(std::filesystem::exists(structured["submission_record"].get<std::string>()));
  EXPECT_EQ(daemon.rpc_calls().back().header("X-Quorvane-Origin"), "plugin");

  (void)handle_mcp_message(host, request(2, "tools/call", call("quorvane_job_list")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.file("host-requests")),
                          std::filesystem::directory_iterator()),
            1) << "plain calls keep no record";
}

// Serves the text through a pipe and returns everything written back.
std::string serve_text(const McpServer& server, const std::string& input, Result<void>* outcome = nullptr) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Writing from a thread lets the input be larger than the pipe's buffer, since the server drains
  // it meanwhile. Closing the write end is what gives the server its end of input.
  std::thread writer([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  // Runs on the calling thread. The output's write end must be closed before reader.join(), or the
  // reader never sees end of file and the join hangs. The input's read end stays open until the
  // writer is done, so a late write cannot hit a broken pipe.
  auto r = serve_mcp_stream(server, in[0], out[1]);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  if (outcome) *outcome = r;
  return got;
}

TEST_F(McpMessages, LinesOnAStream) {
  // Blank, array, number and malformed lines are skipped without a reply. Spaces and a carriage
  // return around a message are tolerated, so ids 1, 3 and 4 are answered.
  std::string input =
      "  {\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}  \r\n"
      "\n"
      "[{\"id\":2,\"method\":\"ping\"}]\n"
      "42\n"
      "{broken\n"
      "{\"id\":3,\"method\":\"ping\"}\n"
      "{\"id\":4,\"method\":\"ping\"}";  // the last line may lack its line end
  Result<void> outcome;
  EXPECT_EQ(serve_text(worker, input, &outcome),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n"
            "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(outcome);

  // The bad byte is in the second line, so the valid ping with id 2 after it is never answered,
  // yet the outcome is still success.
  std::string not_utf8 = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":\"\xff\"}\n{\"id\":2,\"method\":\"ping\"}\n";
  EXPECT_EQ(serve_text(worker, not_utf8, &outcome), "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(outcome) << "bytes that are not UTF-8 end the session like the end of input";
}

// A line nested deeper than the JSON depth limit is malformed input: skipped like any line that does
// not parse, and the server goes on with the next one.
TEST_F(McpMessages, DeeplyNestedLinesAreSkipped) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The message object adds one level around these 127 arrays, which makes 128 in total and still
  // parses.
  const std::string at_limit = std::string(127, '[') + std::string(127, ']');
  // The first line is a request with an id, but since it does not parse there is no id to answer
  // and no error reply. Only the third line gets one.
  std::string input = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"x\",\"arguments\":" + deep +
                      "}}\n" + deep + "\n{\"id\":2,\"method\":\"ping\",\"params\":" + at_limit + "}\n";
  Result<void> outcome;
  EXPECT_EQ(serve_text(worker, input, &outcome), "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_TRUE(outcome);
}

TEST_F(McpMessages, AReplyThatCannotBeWrittenEndsTheServer) {
  // As in the executable, a reader that went away shows as a write error rather than a signal.
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  std::string line = "{\"id\":1,\"method\":\"ping\"}\n";
  // One short line fits in the pipe's buffer, so no writer thread is needed here.
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  // The output pipe has no reader left, so writing the ping reply fails and the server returns
  // that error instead of reading on.
  auto r = serve_mcp_stream(worker, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  // Restored before the assertion below, which would leave the test early on failure and keep the
  // signal ignored for later tests.
  std::signal(SIGPIPE, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "io");
}

}  // namespace
}  // namespace quorvane
