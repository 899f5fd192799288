/*
 * Checks what surrounds an agent's call: its request keys are tied to the agent, a decision route
 * may stop it, a native tool is vetted by a hook, and a successful call leaves a receipt. Routes
 * are shell commands kept in the `decision_route` setting, so a test steers the verdict by writing
 * that setting and then reads the answer or the rows in `decisions`. Settings and turn rows last
 * through a test, so later steps run under whatever earlier ones left.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "api/methods/authorize.h"
#include "support/api_fixture.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

using AuthorizeTest = ApiFixture;

// Two agents may send the same key; prefixing the agent id keeps them apart, so the worker's `R`
// becomes `ag_worker:R`. Other members such as `text` pass through untouched.
TEST_F(AuthorizeTest, AgentKeysAreScopedByAgent) {
  const RequestContext ctx = worker();
  const AgentCaller& agent = *ctx.agent();
  Json params = {{"request_id", "R"}, {"submission_id", "S"}, {"text", "hi"}};
  EXPECT_EQ(scope_agent_keys(agent, params),
            (Json{{"request_id", "ag_worker:R"}, {"submission_id", "ag_worker:S"}, {"text", "hi"}}));
  // Empty or non-text keys stay as sent, and nothing is generated.
  Json odd = {{"request_id", ""}, {"submission_id", 7}};
  EXPECT_EQ(scope_agent_keys(agent, odd), odd);
  EXPECT_EQ(scope_agent_keys(agent, Json::object()), Json::object());
  // Params that are not an object come back as they are, even when an array holds the text
  // `request_id`.
  EXPECT_EQ(scope_agent_keys(agent, Json::array({"request_id"})), Json::array({"request_id"}));
}

constexpr const char* kExecuteRoute =
    R"({"coverage":"all","provider":"command","command":"echo '{\"verdict\":\"execute\"}'"})";
// Exit status 3 yields no verdict, so the fallback decides, and the decision is recorded as
// `fallback:deny`.
constexpr const char* kDenyRoute = R"({"coverage":"all","provider":"command","command":"exit 3","fallback":"deny"})";

TEST_F(AuthorizeTest, CoveredAgentCallsRunOnlyWhenTheDecisionRouteApproves) {
  auto message_of = [&](const char* method) {
    auto result = call(worker(), method, Json{{"request_id", "r1"}});
    return result ? std::string("ran") : result.error().code + ": " + result.error().message;
  };
  const std::string searched = "ran";
  const std::string refused =
      "not_executed: The decision route did not approve this call (fallback:deny): provider: decision command "
      "exited 3. Adjust the request or explain intent.";
  EXPECT_EQ(message_of("quorvane_tools_search"), searched);

  set_setting("decision_route", kDenyRoute);
  EXPECT_EQ(message_of("quorvane_tools_search"), refused);
  // The scarce tools run their own admission through the route.
  EXPECT_EQ(message_of("quorvane_spend"), "invalid: spend needs amount_usd");
  set_setting("decision_route", kExecuteRoute);
  EXPECT_EQ(message_of("quorvane_tools_search"), searched);
  // Four calls have been made, yet there are two rows: the denied search and the approved one. The
  // search before any route was set and the spend refused for its missing amount left none. rowid
  // settles equal created_at values.
  EXPECT_EQ(rows("SELECT route FROM decisions ORDER BY created_at, rowid"),
            Json::parse(R"([{"route":"fallback:deny"},{"route":"fast"}])"));

  // With coverage `selected` the route applies to names matching the `tools` pattern:
  // quorvane_memory_search matches and is denied, while quorvane_tools_search does not match and
  // runs although the command still fails.
  set_setting("decision_route",
              R"({"coverage":"selected","tools":"quorvane_memory_*","provider":"command","command":"exit 3","fallback":"deny"})");
  EXPECT_NE(message_of("quorvane_memory_search").find("not_executed: The decision route did not approve"),
            std::string::npos);
  EXPECT_EQ(message_of("quorvane_tools_search"), searched);

  // The owner never passes the route.
  set_setting("decision_route", kDenyRoute);
  EXPECT_TRUE(call(owner(), "quorvane_tools_search"));
}

TEST_F(AuthorizeTest, NativeToolHook) {
  const Json bash = {{"tool_name", "Bash"}, {"tool_input", {{"command", "ls"}}}, {"cwd", "/tmp"}};
  EXPECT_EQ(*call(worker(), "_native_tool_pre", bash), (Json{{"execute", true}}));
  EXPECT_EQ(call(worker(), "_native_tool_pre", Json::object()).error().message,
            "missing required field `tool_name`");

  set_setting("decision_route", kDenyRoute);
  // A denial here is a successful result with execute false, unlike a refused quorvane method,
  // which returns a not_executed error. The reason is the provider's bare text.
  auto denied = call(worker(), "_native_tool_pre", bash);
  ASSERT_TRUE(denied) << denied.error().message;
  EXPECT_EQ((*denied)["execute"], false);
  EXPECT_EQ((*denied)["reason"], "provider: decision command exited 3");
  set_setting("decision_route", kExecuteRoute);
  auto approved = call(worker(), "_native_tool_pre", bash);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ((*approved)["execute"], true);
  EXPECT_EQ((*approved)["reason"], "");
  Json recorded = rows("SELECT id, tool, turn_id FROM decisions ORDER BY created_at DESC, rowid DESC LIMIT 1")[0];
  EXPECT_EQ((*approved)["decision_id"], recorded["id"]);
  EXPECT_EQ(recorded["tool"], "Bash");
  EXPECT_EQ(recorded["turn_id"], "turn_worker");
  // The approving route is still set, and a routed call would also return reason and decision_id;
  // the exact match on execute alone shows that this tool name skips the route.
  Json own_tool = {{"tool_name", "mcp__quorvane__quorvane_balance"}};
  EXPECT_EQ(*call(worker(), "_native_tool_pre", own_tool), (Json{{"execute", true}}));

  // With full machine access no path is looked at.
  set_setting("decision_route", R"({"coverage":"none"})");
  set_setting("access", R"({"machine":"full"})");
  Json read_token = {{"tool_name", "Read"}, {"tool_input", {{"file_path", home.file("token")}}}};
  EXPECT_EQ(*call(worker(), "_native_tool_pre", read_token), (Json{{"execute", true}}));

  // Ties the worker's turn to a job of the same generation, 2, so it is the job's cancelling state
  // and not a stale generation that makes the hook refuse.
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,generation,binding,context,created_at,"
      "updated_at) VALUES('job_x','agent','job_x','h','eco_a','cancelling',2,'{}','{}',1,1)");
  sql("UPDATE turns SET job_id='job_x', job_generation=2 WHERE id='turn_worker'");
  auto cancelled = call(worker(), "_native_tool_pre", bash);
  EXPECT_EQ(cancelled.error().code, "turn_cancelled");
  EXPECT_EQ(cancelled.error().message, "The authenticated turn or its exact job is no longer live");

  sql("UPDATE turns SET status='completed' WHERE id='turn_harness'");
  EXPECT_EQ(call(harness(), "_native_tool_pre", bash).error().code, "turn_cancelled");
}

TEST_F(AuthorizeTest, NativeFileToolsStayOutOfPrivateStateInWorkspaceMode) {
  std::filesystem::create_directories(home.file("economies/eco_a/agents/ag_worker"));
  auto hook = [&](const char* tool, const Json& input) {
    return call(worker(), "_native_tool_pre", Json{{"tool_name", tool}, {"tool_input", input}, {"cwd", home.path()}});
  };
  auto token = hook("Read", {{"file_path", home.file("token")}});
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code, "forbidden");
  // A relative path is judged against the cwd sent with the call, here the home folder, so this
  // one lands in private state too.
  EXPECT_EQ(hook("Write", {{"file_path", "secrets/openai_decisions.key"}}).error().code, "forbidden");
  EXPECT_EQ(*hook("Write", {{"file_path", home.file("economies/eco_a/agents/ag_worker/notes.md")}}),
            (Json{{"execute", true}}));
}

TEST_F(AuthorizeTest, SuccessfulAgentCallsLeaveCallReceipts) {
  Json params = {{"request_id", "ag_worker:r1"}, {"text", std::string(500, 'x')}};
  // Three calls go in and one receipt comes out: the artifact read and the tool invocation leave
  // none, so the single row must be the balance call.
  record_call_receipt(*store, worker(), "quorvane_balance", params);
  record_call_receipt(*store, worker(), "quorvane_artifact_read", params);
  record_call_receipt(*store, worker(), "quorvane_tools_invoke", params);

  Json receipts = rows("SELECT * FROM receipts", {});
  ASSERT_EQ(receipts.size(), 1u);
  const Json& r = receipts[0];
  EXPECT_EQ(r["kind"], "quorvane");
  EXPECT_EQ(r["tool"], "quorvane_balance");
  EXPECT_EQ(r["status"], "success");
  EXPECT_EQ(r["agent_id"], "ag_worker");
  EXPECT_EQ(r["turn_id"], "turn_worker");
  EXPECT_EQ(r["economy_id"], "eco_a");
  EXPECT_EQ(r["system"], 0);
  EXPECT_TRUE(r["request_id"].get<std::string>().starts_with("call_"));
  // The 500 x's push the JSON text past 200 bytes, so summary and args both hold its first 200
  // bytes and an ellipsis.
  const std::string text = to_json_text(params);
  const std::string cut = text.substr(0, 200) + "…";
  EXPECT_EQ(r["summary"], cut);
  EXPECT_EQ(r["args"], cut);  // not JSON, so kept as a string
  EXPECT_EQ(rows("SELECT kind FROM events WHERE kind='activity.tool'").size(), 1u);

  // After the turn ended nothing more is recorded, and nothing fails.
  sql("UPDATE turns SET status='completed' WHERE id='turn_worker'");
  record_call_receipt(*store, worker(), "quorvane_balance", params);
  EXPECT_EQ(rows("SELECT id FROM receipts").size(), 1u);
}

}  // namespace
}  // namespace quorvane
