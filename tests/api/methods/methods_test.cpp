/*
 * Drives the API's methods as an owner, a worker and a harness and checks the exact refusals and
 * replies that come back. The access table sends each row through the fixture's call() under the
 * row's caller and compares error code and message. Other tests go to dispatch_method directly,
 * handing it the store, a context and, for invocations, the scope that routing would otherwise
 * supply. The open-link test also reads and writes files in the fixture's home folder and redeems
 * the codes it is given. The last test needs no fixture: it turns outcome text into economy names.
 */
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "api/methods/authorize.h"
#include "api/methods/methods.h"
#include "api/methods/page_access.h"
#include "api/tables/tool_tables.h"
#include "support/api_fixture.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

// The callers a table row can name. context() turns each into a fixture context; a new enumerator
// needs a case there, or its rows run as the owner.
enum class Caller { owner, worker, harness };

// Rows fill this by position, so the order of the fields is part of the table: moving one shifts
// the meaning of every row, and as four of the five are strings the compiler would not always
// notice.
struct AccessCase {
  std::string method;
  Caller caller;
  // Must parse, since the test takes the parsed value without checking it. It need not be an
  // object: the rows with [] and "text" send other JSON types on purpose.
  std::string params;  // JSON text
  std::string code;     // empty: the call succeeds
  // Left empty, only the code is compared, as in the worker's quorvane_economy_overview row. It is
  // not looked at when the code is empty too.
  std::string message;  // expected exactly when not empty
};

// Each call either stops at its rule (a refusal) or passes every check and reaches its handler, which
// succeeds or, where this build does not have it, answers "not_configured".
const AccessCase kAccessCases[] = {
    // Role lists: an agent reaches only its role's tools.
    {"economy.list", Caller::owner, "{}", "", ""},
    {"economy.list", Caller::worker, "{}", "forbidden", "economy.list is not available to agents"},
    {"quorvane_economy_overview", Caller::worker, "{}", "forbidden", ""},
    {"quorvane_economy_overview", Caller::harness, "{}", "", ""},
    {"quorvane_loan_request", Caller::harness, "{}", "forbidden", ""},
    {"quorvane_goal_create", Caller::worker, "{}", "forbidden", ""},
    {"quorvane_goal_create", Caller::harness, "{}", "invalid", "missing required field `title`"},
    {"quorvane_pause", Caller::harness, "{}", "forbidden", "quorvane_pause is not available to agents"},
    {"quorvane_concept_map", Caller::worker, "{}", "forbidden", ""},
    {"daemon.stop", Caller::worker, "{}", "forbidden", "daemon.stop is not available to agents"},
    {"tools.invoke", Caller::worker, "{}", "forbidden", "tools.invoke is not available to agents"},
    // Owner-only, harness-or-user, agent-only and job-agent-only arms.
    {"economy.create", Caller::owner, "{}", "", ""},
    {"quorvane_pause", Caller::owner, "{}", "", ""},
    {"quorvane_messages_inbox", Caller::owner, "{}", "invalid", "agents only"},
    {"quorvane_loan_request", Caller::owner, "{}", "invalid", "agents only"},
    {"quorvane_spend", Caller::owner, "{}", "invalid", "agents only"},
    {"quorvane_job_deliver", Caller::owner, "{}", "invalid", "job agents only"},
    {"quorvane_job_deliver", Caller::worker, "{}", "invalid", "this turn is not associated with a job"},
    {"quorvane_tools_publish", Caller::owner, "{}", "invalid",
     "agents publish from their workspace; the user can use `quorvane tools publish`"},
    {"quorvane_artifact_deliver", Caller::owner, "{}", "invalid", "agents deliver artifacts during their turn"},
    {"quorvane_open", Caller::harness, "{}", "forbidden", ""},
    {"_native_tool_pre", Caller::owner, "{}", "forbidden", "native hooks require a running agent turn"},
    // Exact names only.
    {"daemon.stop", Caller::owner, "{}", "unknown_method", "unknown method daemon.stop"},
    {"economy.list ", Caller::owner, "{}", "unknown_method", "unknown method economy.list "},
    {"Economy.list", Caller::owner, "{}", "unknown_method", "unknown method Economy.list"},
    {"", Caller::owner, "{}", "unknown_method", "unknown method "},
    // Economy resolution: an agent's own economy, the owner's named, selected or newest one.
    {"economy.get", Caller::owner, R"({"economy":"nope"})", "not_found", "economy nope does not exist"},
    {"economy.get", Caller::owner, R"({"economy":"alpha"})", "", ""},
    {"economy.get", Caller::owner, R"({"economy":""})", "", ""},
    {"quorvane_messages_post", Caller::worker, R"({"economy":"nope"})", "invalid", "missing required field `body`"},
    // Parameters the arms read themselves.
    {"settings.set", Caller::owner, R"({"key":"selected_economy","value":1})", "invalid", "unknown setting"},
    {"settings.set", Caller::owner, R"({"key":"ui"})", "invalid", "value required"},
    {"settings.set", Caller::owner, R"({"key":"ui","value":null})", "", ""},
    {"settings.set", Caller::owner, R"({"value":1})", "invalid", "missing required field `key`"},
    {"quorvane_policy_update", Caller::harness, "{}", "invalid", "patch required"},
    {"quorvane_policy_update", Caller::harness, R"({"patch":{"issuance":{"budget":5}}})", "forbidden",
     "only the user can change the issuance budget"},
    {"policy.update", Caller::owner, R"({"patch":{"issuance":{"budget":5}}})", "", ""},
    {"turn.wait", Caller::owner, "{}", "invalid", "missing required field `turn`"},
    {"turn.cancel", Caller::owner, R"({"turn":""})", "invalid", "missing required field `turn`"},
    {"question.answer", Caller::owner, R"({"question_id":"q"})", "invalid", "missing required field `answer`"},
    {"scarce.reconcile", Caller::owner, "{}", "invalid", "missing required field `action_id`"},
    {"quorvane_agent_request", Caller::worker, "{}", "invalid", "missing required field `need`"},
    {"quorvane_loan_request", Caller::worker, R"({"purpose":"x"})", "invalid", "credits required"},
    {"quorvane_loan_request", Caller::worker, R"({"credits":"12.5"})", "invalid",
     "missing required field `purpose`"},
    {"quorvane_artifact_read", Caller::worker, "{}", "invalid", "missing required field `path`"},
    {"quorvane_artifact_read", Caller::worker, R"({"id":"","path":"a.md"})", "not_found",
     "contribution a.md does not exist"},
    {"tools.result", Caller::owner, R"({"request_id":5})", "invalid", "`request_id` must be text"},
    {"tools.result", Caller::owner, R"({"receipt_id":5})", "invalid", "supply request_id or receipt_id"},
    {"quorvane_tool_inspect", Caller::worker, "{}", "invalid", "missing required field `tool_id`"},
    {"quorvane_tool_inspect", Caller::owner, "{}", "invalid", "tool_id is required"},
    // Tool invocations go to durable admission, which resolves the tool before it records anything.
    {"tools.invoke", Caller::owner, "[]", "invalid", "tool arguments must be an object"},
    {"quorvane_tools_invoke", Caller::worker, R"("text")", "invalid", "tool arguments must be an object"},
    {"quorvane_tools_invoke", Caller::worker, R"({"tool":"t"})", "not_found",
     "No tool named t in this economy. Search with quorvane_tools_search, or build it."},
    {"tools.invoke", Caller::owner, R"({"tool":"t","timeout_s":0})", "invalid",
     "timeout_s must be a positive integer or null"},
};

class MethodTableTest : public ApiFixture {
 protected:
  static RequestContext context(Caller caller) {
    switch (caller) {
      case Caller::owner: return owner();
      case Caller::worker: return worker();
      case Caller::harness: return harness();
    }
    // Reached only by a value outside the enumerators. Without it such a value would run off the
    // end of a function that must return something, which is undefined behaviour.
    return owner();
  }
};

// All rows run in one test and so on one fixture set-up. What an earlier row changes, such as the
// economy that economy.create adds or the pause, is there for the rows after it, so order matters
// when rows are added or moved.
TEST_F(MethodTableTest, AccessRulesAndArmReads) {
  for (const AccessCase& c : kAccessCases) {
    SCOPED_TRACE(c.method + " " + c.params);
    auto result = call(context(c.caller), c.method, parse_json(c.params).value());
    if (c.code.empty()) {
      EXPECT_TRUE(result) << result.error().code << ": " << result.error().message;
      continue;
    }
    // Ends the whole test, not just this row: the checks below read the error, and a call that
    // succeeded has none.
    ASSERT_FALSE(result) << to_json_text(*result);
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

// Empties the table behind the API's back, so that even an owner, who may fall back to the newest
// economy, has nothing to resolve to.
TEST_F(MethodTableTest, OwnerWithoutAnyEconomyIsToldToCreateOne) {
  sql("DELETE FROM economies");
  for (std::string_view method : {"economy.get", "goals.list", "quorvane_overview"}) {
    auto result = call(owner(), method);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "no_economy") << method;
    // Pins only the opening of the message; the command it goes on to suggest may change without
    // breaking this test.
    EXPECT_TRUE(result.error().message.starts_with("No economy exists yet. Create one with")) << method;
  }
  // Arms that act on no economy are not held up.
  auto listed = call(owner(), "economy.list");
  ASSERT_TRUE(listed) << listed.error().message;
  // An empty list must come back as an empty array; null or an empty object would not compare
  // equal.
  EXPECT_EQ(*listed, Json::array());
}

// Keeps the tool lists and the dispatcher in step: a tool listed for a role but without an arm
// answers "unknown_method" and fails here. Any other answer passes, because with empty parameters
// and no scope many arms can only refuse.
TEST_F(MethodTableTest, EveryToolOfEveryRoleHasAnArm) {
  const std::pair<McpRole, RequestContext> roles[] = {
      {McpRole::host, owner()}, {McpRole::worker, worker()}, {McpRole::harness, harness()}};
  for (const auto& [role, ctx] : roles) {
    for (const Json& tool : mcp_tools_for_role(role)) {
      const std::string name = tool.at("name").get<std::string>();
      auto result = dispatch_method(*store, ctx, name, Json::object(), nullptr);
      if (!result) {
        EXPECT_NE(result.error().code, "unknown_method") << name;
      }
    }
  }
}

// The link names the owner listener of the records (port 0 without one or with a port that is no count)
// and carries a fresh single-use code, never the token.
TEST_F(MethodTableTest, OpenLinkFromTheRecordsAndAFreshCode) {
  ASSERT_TRUE(atomic_write(home.file("token"), "tok-1\n"));
  // Pairs the text of owner.json with the link expected up to the code. A null record means no
  // file at all, which differs from the unreadable one in the last row. A port given as the text
  // "47999" is not converted and counts as no port.
  const std::pair<const char*, const char*> cases[] = {
      {nullptr, "http://127.0.0.1:0/?code="},
      {R"({"port":47999,"auth":"owner-token-file"})", "http://127.0.0.1:47999/?code="},
      {R"({"port":-3})", "http://127.0.0.1:0/?code="},
      {R"({"port":"47999"})", "http://127.0.0.1:0/?code="},
      {"not json", "http://127.0.0.1:0/?code="},
  };
  std::set<std::string> codes;
  for (const auto& [record, url] : cases) {
    // Clears the previous round's record. Removing a file that is not there is no error, so the
    // first round passes too.
    std::filesystem::remove(home.file("owner.json"));
    if (record) {
      ASSERT_TRUE(atomic_write(home.file("owner.json"), record));
    }
    // The method reads the real clock, so the expiry cannot be known exactly. Taking the time
    // before and after the call brackets it between the two times plus the code's lifetime.
    const int64_t before = now_ms();
    auto link = call(owner(), "quorvane_open");
    ASSERT_TRUE(link) << link.error().message;
    const std::string code = (*link)["code"].get<std::string>();
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
    EXPECT_TRUE(codes.insert(code).second) << "a code is handed out once";
    EXPECT_GE((*link)["expires_at"].get<int64_t>(), before + kOpenCodeLifetimeMs);
    EXPECT_LE((*link)["expires_at"].get<int64_t>(), now_ms() + kOpenCodeLifetimeMs);
    // Compares the whole reply, so an added field or a token in the link fails. The expiry is
    // copied from the reply itself because its range was checked just above.
    EXPECT_EQ(*link, (Json{{"code", code},
                           {"expires_at", (*link)["expires_at"]},
                           {"url", url + code},
                           {"note", "Open this link to see the live economy (conversation, agents, tools, board, "
                                    "memory, ledger)."}}))
        << (record ? record : "no record");
    // Unknown codes are refused, so success shows that the method minted its code in the same
    // object page_access() returns.
    EXPECT_TRUE(page_access().redeem_code(code, now_ms())) << "the daemon's own codes";
  }
}

TEST_F(MethodTableTest, InvocationArmNeedsItsStopScope) {
  auto unscoped = dispatch_method(*store, owner(), "tools.invoke", Json{{"tool", "t"}}, nullptr);
  EXPECT_EQ(unscoped.error().message, "Invocation Stop ownership is missing");

  InvocationScope scope{"eco_a", {}};
  // No tool named t exists, yet the answer is about the timeout: it is checked before the tool is
  // looked up.
  for (const char* timeout : {"0", "-5", "2.5", R"("10")", "true", "[]"}) {
    Json params = {{"tool", "t"}, {"timeout_s", parse_json(timeout).value()}};
    auto result = dispatch_method(*store, owner(), "tools.invoke", params, &scope);
    EXPECT_EQ(result.error().message, "timeout_s must be a positive integer or null") << timeout;
  }
  // Accepted timeouts get as far as the lookup and fail there with "not_found". 1 is the smallest
  // value that passes, next to the refused 0.
  for (const char* timeout : {"null", "1", "600"}) {
    Json params = {{"tool", "t"}, {"timeout_s", parse_json(timeout).value()}};
    auto result = dispatch_method(*store, owner(), "tools.invoke", params, &scope);
    EXPECT_EQ(result.error().code, "not_found") << timeout;
  }
  auto missing_tool = dispatch_method(*store, owner(), "tools.invoke", Json::object(), &scope);
  EXPECT_EQ(missing_tool.error().message, "missing required field `tool`");

  // In process, routing fixes the scope in the call's economy first.
  EXPECT_EQ(authorize_and_route(*store, owner(), "tools.invoke", Json{{"tool", "t"}, {"economy", "nope"}}).error().code,
            "not_found");
  // Names no economy, so the worker's own is used and "not_found" is about the tool t, as in the
  // table row with the same arguments.
  EXPECT_EQ(authorize_and_route(*store, worker(), "quorvane_tools_invoke", Json{{"tool", "t"}}).error().code,
            "not_found");
}

// Runs of whitespace, Unicode spaces included, become one space, six words are kept and the first
// letter is raised, where "ß" grows to "SS". Bytes that are not UTF-8 pass through unchanged, and
// blank text gives "New economy". Long names are cut by bytes, not letters: four ten-letter words
// with their spaces take 44 bytes, so 4 more letters make 48 before the "…". A character that
// would straddle that limit is dropped whole, leaving 47.
TEST(EconomyName, FromOutcomeText) {
  const std::pair<std::string, std::string> cases[] = {
      {"  build   a\tweb \n scraper  ", "Build a web scraper"},
      {"one two three four five six seven", "One two three four five six"},
      {" \t\n ", "New economy"},
      {"", "New economy"},
      {"\u3000\u00a0ship\u2003it\u205f", "Ship it"},
      {"élan vital", "Élan vital"},
      {"straße bauen", "Straße bauen"},
      {"ßtart now", "SStart now"},
      {"123 go", "123 go"},
      {"\xff\xfe go", "\xff\xfe go"},
      {"abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij abcdefghij",
       "Abcdefghij abcdefghij abcdefghij abcdefghij abcd…"},
      // "é" takes bytes 48 and 49, so the cut comes before it.
      {"abcdefghij abcdefghij abcdefghij abcdefghij abcé tail", "Abcdefghij abcdefghij abcdefghij abcdefghij abc…"},
  };
  for (const auto& [outcome, name] : cases) EXPECT_EQ(economy_name_from_message(outcome), name) << outcome;
}

}  // namespace
}  // namespace quorvane
