#include "cli/client/rpc.h"

#include <fstream>

#include <gtest/gtest.h>

#include "cli/client/fake_daemon.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

using testing::FakeDaemon;

// Skips the first three headers and returns the remaining names in the order received, so a test
// pins both which headers were added and their order. A call with three headers or fewer gives an
// empty list.
std::vector<std::string> header_names_after_fixed(const testing::ReceivedCall& call) {
  std::vector<std::string> names;
  for (size_t i = 3; i < call.headers.size(); ++i) names.push_back(call.headers[i].name);
  return names;
}

TEST(DaemonCall, CredentialsAndBody) {
  FakeDaemon daemon;
  DaemonConnection owner{"tok", "cli", std::nullopt, daemon.owner_port()};
  auto result = daemon_call(owner, "goal.create", Json{{"title", "x"}});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ((*result)["params"], (Json{{"title", "x"}}));

  // The token is empty and credentials are present, so the turn and capability headers take the
  // place of Authorization.
  DaemonConnection agent{"", "mcp", AgentCredentials{"turn_1", "cap_1"}, daemon.agent_port()};
  ASSERT_TRUE(daemon_call(agent, "quorvane_ideas", Json::array({1})));

  auto calls = daemon.rpc_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"method":"goal.create","params":{"title":"x"}})");
  EXPECT_EQ(header_names_after_fixed(calls[0]),
            (std::vector<std::string>{"Content-Type", "X-Quorvane-Origin", "Authorization"}));
  EXPECT_EQ(calls[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(calls[0].header("X-Quorvane-Origin"), "cli");
  EXPECT_EQ(calls[1].body, R"({"method":"quorvane_ideas","params":[1]})");
  EXPECT_EQ(header_names_after_fixed(calls[1]),
            (std::vector<std::string>{"Content-Type", "X-Quorvane-Origin", "X-Quorvane-Turn", "X-Quorvane-Capability"}));
  EXPECT_EQ(calls[1].header("X-Quorvane-Turn"), "turn_1");
  EXPECT_EQ(calls[1].header("X-Quorvane-Capability"), "cap_1");
}

// The body alone decides, whatever the HTTP status.
TEST(DaemonCall, RepliesAndErrors) {
  FakeDaemon daemon;
  DaemonConnection owner{"tok", "cli", std::nullopt, daemon.owner_port()};
  struct Case {
    int status;
    std::string body;
    // An optional that holds null is a success with a null result; nullopt means the call must
    // fail. A body without a "result" member, even an array, counts as the first.
    std::optional<Json> result;
    // A code the client does not know is replaced: "busy" arrives as "error" but keeps its message
    // "later". A message that is absent or not a string becomes "error" too.
    std::string code;
    std::string message;
  } cases[] = {
      {404, R"({"error":{"code":"not_found","message":"no goal g1"}})", std::nullopt, "not_found", "no goal g1"},
      {200, R"({"error":{"code":"invalid","message":"bad"}})", std::nullopt, "invalid", "bad"},
      {400, R"({"error":{"code":"busy","message":"later"}})", std::nullopt, "error", "later"},
      {501, R"({"error":{"code":"not_configured","message":"n"}})", std::nullopt, "not_configured", "n"},
      {400, R"({"error":{"code":"conversation_scope","message":"c"}})", std::nullopt, "conversation_scope", "c"},
      {401, R"({"error":{"code":"turn_not_running","message":"t"}})", std::nullopt, "turn_not_running", "t"},
      {403, R"({"error":{"code":"system_agent","message":"s"}})", std::nullopt, "system_agent", "s"},
      {400, R"({"error":"broken"})", std::nullopt, "error", "error"},
      {400, R"({"error":null})", std::nullopt, "error", "error"},
      {403, R"({"error":{"code":"idempotency_conflict","message":7}})", std::nullopt, "idempotency_conflict", "error"},
      {200, R"({"result":null})", Json(), "", ""},
      {200, R"({})", Json(), "", ""},
      {200, R"([1,2])", Json(), "", ""},
      {200, R"({"result":{"a":1}})", Json{{"a", 1}}, "", ""},
      {500, R"({"result":[1]})", Json::array({1}), "", ""},
  };
  for (const auto& c : cases) {
    daemon.raw_reply = {c.status, c.body};
    auto r = daemon_call(owner, "m", Json::object());
    if (c.result) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(*r, *c.result) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().code, c.code) << c.body;
      EXPECT_EQ(r.error().message, c.message) << c.body;
    }
  }
  daemon.raw_reply = {200, "<html>"};
  auto bad = daemon_call(owner, "m", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "protocol");
  EXPECT_TRUE(bad.error().message.starts_with("daemon returned invalid JSON: ")) << bad.error().message;
}

TEST(DaemonCall, UnreachableDaemon) {
  uint16_t port;
  {
    FakeDaemon gone;
    port = gone.owner_port();
  }
  auto r = daemon_call(DaemonConnection{"tok", "cli", std::nullopt, port}, "status", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "daemon_unreachable");
}

TEST(Upload, NamesAndEncoding) {
  struct Case {
    const char* path;
    const char* name;
  } names[] = {{"/tmp/a/report.pdf", "report.pdf"}, {"/", "file"}, {"a/..", "file"}, {"a/b/.", "b"},
               {"plain", "plain"}, {"dir/", "dir"}};
  for (const auto& c : names) EXPECT_EQ(upload_name(c.path), c.name) << c.path;
  // Encoding works on UTF-8 bytes, so "é" turns into two escapes, %C3%A9. The tilde is escaped as
  // well, although URLs allow it bare.
  EXPECT_EQ(percent_encode_name("résumé final.pdf"), "r%C3%A9sum%C3%A9%20final.pdf");
  EXPECT_EQ(percent_encode_name("a~b"), "a%7Eb");
  EXPECT_EQ(percent_encode_name("A-z_0.9"), "A-z_0.9");
}

TEST(Upload, SendsTheFileAsTheOwner) {
  testing::TempHome home;
  FakeDaemon daemon;
  DaemonConnection owner{"tok", "cli", std::nullopt, daemon.owner_port()};
  std::string path = home.file("a~b.txt");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the upload reads it.
  std::ofstream(path) << "hello";

  daemon.raw_reply = {200, R"({"result":{"id":"att_1"}})"};
  auto ok = upload_attachment(owner, path);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (Json{{"id", "att_1"}}));
  auto calls = daemon.rpc_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/upload?name=a%7Eb.txt");
  EXPECT_EQ(calls[0].body, "hello");
  EXPECT_EQ(header_names_after_fixed(calls[0]), (std::vector<std::string>{"Authorization", "Content-Type"}));
  EXPECT_EQ(calls[0].header("Content-Type"), "application/octet-stream");

  // Unlike daemon_call, an upload does not unpack the error: the code is "upload" and the whole
  // body becomes the message.
  daemon.raw_reply = {413, R"({"error":{"code":"too_large","message":"no"}})"};
  auto refused = upload_attachment(owner, path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "upload");
  EXPECT_EQ(refused.error().message, R"({"error":{"code":"too_large","message":"no"}})");

  daemon.raw_reply = {200, "nope"};
  auto garbled = upload_attachment(owner, path);
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().code, "json");

  auto missing = upload_attachment(owner, home.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "io");
}

}  // namespace
}  // namespace quorvane
