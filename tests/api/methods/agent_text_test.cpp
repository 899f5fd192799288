// What an agent writes through its methods is bounded before anything is written; what the owner
// writes is not.

#include <string>

#include <gtest/gtest.h>

#include "board/messages/board_fixture.h"

namespace quorvane {
namespace {

class AgentTextTest : public testing::BoardFixture {
 protected:
  void SetUp() override {
    BoardFixture::SetUp();
    thread = post(owner(), {{"text", "Need a CSV parser"}, {"kind", "request"}})["thread_id"];
  }
  // Rows every write of these methods leaves.
  Json written() {
    return rows("SELECT (SELECT COUNT(*) FROM messages) AS messages, (SELECT COUNT(*) FROM memory) AS memory, "
                "(SELECT COUNT(*) FROM request_updates) AS updates, (SELECT COUNT(*) FROM events) AS events")[0];
  }
  std::string thread;
};

// One 44 MB post once held every write for a minute while it was indexed.
TEST_F(AgentTextTest, AnAgentsOversizedWriteIsRefusedBeforeAnyWrite) {
  const std::string big(70'000, 'x');
  struct Case {
    const char* owner_method;
    const char* agent_method;
    Json params;
    const char* what;
  } cases[] = {
      {"board.post", "quorvane_messages_post", {{"text", big}}, "this post"},
      {"board.post", "quorvane_messages_post", {{"text", "short"}, {"refs", Json::array({big})}}, "this post"},
      {"board.post", "quorvane_messages_post", {{"text", "short"}, {"refs", Json(30'000, Json::array())}},
       "this post"},
      {"quorvane_requests_update", "quorvane_requests_update", {{"action", "offer"}, {"note", big}},
       "this request update"},
      {"memory.record", "quorvane_memory_record", {{"title", "t"}, {"body", big}}, "this memory entry"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.agent_method);
    if (c.params.contains("action")) c.params["thread_id"] = thread;
    Json before = written();
    AppError refused = call_refused(worker(), c.agent_method, c.params);
    EXPECT_EQ(refused.code, "limit_reached");
    EXPECT_TRUE(refused.message.starts_with(std::string(c.what) + " carries ")) << refused.message;
    EXPECT_NE(refused.message.find("at most 65536 bytes at once (setting limits.max_agent_text_bytes)"),
              std::string::npos)
        << refused.message;
    EXPECT_EQ(written(), before);
    // The owner's write of the same text is not bounded.
    auto owned = call(owner(), c.owner_method, c.params);
    EXPECT_TRUE(owned) << owned.error().text();
  }

  // Text just inside the bound passes; newlines and quotes count once, as written.
  std::string fits(60'000, '\n');
  fits += std::string(5'000, '"');
  call_ok(worker(), "quorvane_messages_post", {{"text", fits}});
  call_ok(worker(), "quorvane_memory_record", {{"title", "t"}, {"body", fits}});
}

// Every method an agent calls is held to the bound, whichever member carries the text; a contact message of
// 4 MiB once added 17 MB to the database.
TEST_F(AgentTextTest, EveryAgentMethodIsBoundedWhicheverMemberCarriesTheText) {
  const std::string big(70'000, 'x');
  struct Case {
    bool harness;
    const char* method;
    Json params;
    const char* what;
  } cases[] = {
      {false, "quorvane_contact_user", {{"message", big}}, "this message to the user"},
      {false, "quorvane_agent_request", {{"need", big}}, "this request for a collaborator"},
      {false, "quorvane_spend", {{"amount", 1}, {"payee", "Shop"}, {"purpose", big}, {"request_id", "s1"}},
       "this spend request"},
      {false, "quorvane_spend", {{"amount", 1}, {"payee", big}, {"purpose", "fonts"}, {"request_id", "s2"}},
       "this spend request"},
      {false, "quorvane_delete_shared", {{"target", "old"}, {"reason", big}}, "this delete request"},
      {false, "quorvane_loan_request", {{"amount", 5}, {"purpose", big}}, "this loan request"},
      {false, "quorvane_goal_progress", {{"status", "progress"}, {"evidence", big}}, "this progress report"},
      {false, "quorvane_turn_continue", {{"next", big}}, "this continuation"},
      {false, "quorvane_agents_report",
       {{"submission_id", "r1"}, {"target_agent", "ag_harness"}, {"description", big}}, "this report"},
      {false, "quorvane_tools_invoke", {{"tool", "parser"}, {"retry_of", big}}, "this quorvane_tools_invoke call"},
      {true, "quorvane_agent_spawn", {{"name", "helper"}, {"task", big}}, "this quorvane_agent_spawn call"},
      {true, "quorvane_goal_create", {{"title", "t"}, {"description", big}}, "this quorvane_goal_create call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Json before = rows("SELECT (SELECT COUNT(*) FROM events) AS events, (SELECT COUNT(*) FROM scarce_actions) AS "
                       "actions, (SELECT COUNT(*) FROM agents) AS agents")[0];
    AppError refused = call_refused(c.harness ? harness() : worker(), c.method, c.params);
    EXPECT_EQ(refused.code, "limit_reached") << refused.message;
    EXPECT_TRUE(refused.message.starts_with(std::string(c.what) + " carries ")) << refused.message;
    EXPECT_NE(refused.message.find("at most 65536 bytes at once (setting limits.max_agent_text_bytes)"),
              std::string::npos)
        << refused.message;
    EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM events) AS events, (SELECT COUNT(*) FROM scarce_actions) AS "
                   "actions, (SELECT COUNT(*) FROM agents) AS agents")[0],
              before);
  }

  // A tool's arguments are bounded by the request body alone.
  auto invoked = call(worker(), "quorvane_tools_invoke", {{"tool", "no-such-tool"}, {"args", {{"data", big}}}});
  if (!invoked) {
    EXPECT_NE(invoked.error().code, "limit_reached") << invoked.error().message;
  }
}

TEST_F(AgentTextTest, TheBoundIsASetting) {
  set_setting("limits", R"({"max_active":2,"max_agent_text_bytes":200})");
  AppError refused = call_refused(worker(), "quorvane_messages_post", {{"text", std::string(300, 'y')}});
  EXPECT_NE(refused.message.find("at most 200 bytes at once (setting limits.max_agent_text_bytes)"),
            std::string::npos)
      << refused.message;
  call_ok(worker(), "quorvane_messages_post", {{"text", std::string(150, 'y')}});

  // A value that is no bound leaves the default in force.
  set_setting("limits", R"({"max_agent_text_bytes":"lots"})");
  call_ok(worker(), "quorvane_messages_post", {{"text", std::string(300, 'y')}});
}

}  // namespace
}  // namespace quorvane
