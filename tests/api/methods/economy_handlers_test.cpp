// Economy lifecycle over the RPC layer: create, list, select, rename, pause, resume, stop and share.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "api/methods/checks.h"
#include "api/methods/methods.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "support/api_fixture.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

class EconomyHandlersTest : public ApiFixture {
 protected:
  Json ok(const RequestContext& ctx, std::string_view method, const Json& params = Json::object()) {
    auto result = call(ctx, method, params);
    EXPECT_TRUE(result) << method << ": " << result.error().code << " " << result.error().message;
    return result ? *result : Json();
  }
  std::optional<Json> setting(const std::string& key) {
    Json found = rows("SELECT value FROM settings WHERE key=?1", {key});
    if (found.empty()) return std::nullopt;
    return parse_json(found[0]["value"].get<std::string>()).value();
  }
};

TEST_F(EconomyHandlersTest, CreateStartsTheHarnessConversationOnlyForAnOutcome) {
  Json quiet = ok(owner(), "economy.create", {{"name", "quiet"}});
  EXPECT_FALSE(quiet.contains("started"));
  Json held = ok(owner(), "economy.create", {{"outcome", "hold this"}, {"start", false}});
  EXPECT_FALSE(held.contains("started"));
  EXPECT_EQ(rows("SELECT name FROM economies WHERE id=?1", {held["economy"]["id"].get<std::string>()})[0]["name"],
            "Hold this");
  EXPECT_TRUE(rows("SELECT id FROM turns WHERE status='queued'").empty());

  // `text` stands in for a missing outcome; any `start` that is not false starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Json started = ok(owner(), "economy.create",
                    {{"text", "  write   a parser "}, {"start", "no"}, {"attachments", Json::array({"a.png"})}});
  const std::string id = started["economy"]["id"].get<std::string>();
  ASSERT_TRUE(started.contains("started"));
  EXPECT_EQ(started["started"]["economy"], id);
  EXPECT_EQ(started["started"]["conversation_id"], started["economy"]["conversation_id"]);
  EXPECT_EQ(started["started"]["message"]["body"], "  write   a parser ");
  EXPECT_EQ(started["started"]["message"]["data"], (Json{{"attachments", {"a.png"}}, {"origin", "cli"}}));
  Json turn = rows("SELECT agent_id, priority, prompt FROM turns WHERE id=?1",
                   {started["started"]["turn_id"].get<std::string>()})[0];
  EXPECT_EQ(turn["priority"], 10);
  EXPECT_EQ(turn["prompt"], "The user says:   write   a parser ");
  EXPECT_EQ(rows("SELECT name, outcome FROM economies WHERE id=?1", {id})[0],
            (Json{{"name", "Write a parser"}, {"outcome", "  write   a parser "}}));

  Json listed = ok(owner(), "economy.list");
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0]["id"], id);  // most recently updated first
  EXPECT_EQ(listed[0]["workers"], 0);
  EXPECT_EQ(listed[0]["running"], 0);
  Json alpha = listed.back();
  EXPECT_EQ(alpha["id"], "eco_a");
  EXPECT_EQ(alpha["workers"], 1);
  for (const char* column :
       {"workspace_id", "status", "outcome", "policy_version", "created_at", "open_goals", "contributions"}) {
    EXPECT_TRUE(alpha.contains(column)) << column;
  }
}

TEST_F(EconomyHandlersTest, SelectRenameAndTheirRefusals) {
  add_economy("eco_b", "ws_b", "beta", 5);
  EXPECT_EQ(ok(owner(), "economy.select", {{"economy", "beta"}}), (Json{{"selected", "eco_b"}}));
  EXPECT_EQ(setting("selected_economy"), Json("eco_b"));
  // Without a name the selection stays what would be resolved anyway.
  EXPECT_EQ(ok(owner(), "economy.select")["selected"], "eco_b");
  EXPECT_EQ(call(owner(), "economy.select", {{"economy", "gamma"}}).error().message, "economy gamma does not exist");

  size_t events_before = events().size();
  EXPECT_EQ(ok(owner(), "economy.rename", {{"name", "beta two"}}), (Json{{"renamed", "eco_b"}}));
  EXPECT_EQ(rows("SELECT name FROM economies WHERE id='eco_b'")[0]["name"], "beta two");
  EXPECT_EQ(events().size(), events_before);
  EXPECT_EQ(call(owner(), "economy.rename", {{"name", ""}}).error().message, "missing required field `name`");
  EXPECT_EQ(call(harness(), "economy.rename", {{"name", "x"}}).error().code, "forbidden");
}

TEST_F(EconomyHandlersTest, PauseLeavesReviewsAloneAndResumeMakesPausedReviewsDue) {
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('turn_worker','eco_a','paused',1)");
  Json paused = ok(owner(), "economy.pause");
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["note"],
            "Worker execution and automatic follow-ups are paused. The harness can still answer your messages. "
            "Running turns finish; use stop to cancel them.");
  EXPECT_EQ(rows("SELECT status FROM reviews")[0]["status"], "paused");
  EXPECT_EQ(setting("system_reviews_stopped:eco_a"), std::nullopt);

  // The harness passes its arm's check; no agent role lists the pause names themselves.
  auto by_harness = dispatch_method(*store, harness(), "economy.resume", Json::object(), nullptr);
  ASSERT_TRUE(by_harness) << by_harness.error().message;
  EXPECT_EQ(*by_harness, (Json{{"economy", "eco_a"}, {"status", "active"}, {"note", "Worker scheduling resumed."}}));
  EXPECT_EQ(call(harness(), "quorvane_pause").error().code, "forbidden");
  EXPECT_EQ(dispatch_method(*store, worker(), "economy.pause", Json::object(), nullptr).error().code, "forbidden");

  Json review = rows("SELECT status, next_attempt_at FROM reviews")[0];
  EXPECT_EQ(review["status"], "pending");
  EXPECT_GT(review["next_attempt_at"].get<int64_t>(), 0);
  EXPECT_EQ(setting("system_reviews_stopped:eco_a"), Json(false));
  auto statuses = events({"economy.status"});
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["data"], (Json{{"status", "paused"}}));
  EXPECT_EQ(statuses[1]["data"], (Json{{"status", "active"}}));
  EXPECT_EQ(rows("SELECT status FROM economies WHERE id='eco_a'")[0]["status"], "active");
}

TEST_F(EconomyHandlersTest, ShareGrantsBothWaysUnlessToldAndUnshareRemovesBoth) {
  add_economy("eco_b", "ws_b", "beta", 5);
  auto shares = [&] { return rows("SELECT from_ws, to_ws FROM workspace_shares ORDER BY from_ws"); };
  Json shared = ok(owner(), "economy.share", {{"economy", "alpha"}, {"with", "beta"}});
  EXPECT_EQ(shared, (Json{{"economy", "eco_a"},
                          {"with", "eco_b"},
                          {"shared", true},
                          {"note", "Sharing between workspaces is controlled only by you; agents cannot change it."}}));
  ok(owner(), "economy.share", {{"economy", "alpha"}, {"with", "beta"}});
  EXPECT_EQ(shares(), Json::parse(R"([{"from_ws":"ws_a","to_ws":"ws_b"},{"from_ws":"ws_b","to_ws":"ws_a"}])"));

  EXPECT_FALSE(ok(owner(), "economy.unshare", {{"economy", "eco_a"}, {"with", "eco_b"}})["shared"]);
  EXPECT_EQ(shares(), Json::array());

  ok(owner(), "economy.share", {{"economy", "alpha"}, {"with", "beta"}, {"both_ways", false}});
  EXPECT_EQ(shares(), Json::parse(R"([{"from_ws":"ws_a","to_ws":"ws_b"}])"));
  // Unsharing from the other side removes the one direction as well.
  ok(owner(), "economy.unshare", {{"economy", "beta"}, {"with", "alpha"}});
  EXPECT_EQ(shares(), Json::array());

  auto sharing = events({"workspace.sharing"});
  ASSERT_EQ(sharing.size(), 5u);
  EXPECT_EQ(sharing.back()["economy_id"], "eco_b");
  EXPECT_EQ(sharing.back()["data"], (Json{{"shared", false}, {"with", "eco_a"}}));

  EXPECT_EQ(call(owner(), "economy.share", {{"economy", "alpha"}}).error().message, "missing required field `with`");
  EXPECT_EQ(call(owner(), "economy.share", {{"with", "nope"}}).error().code, "not_found");
  EXPECT_EQ(call(owner(), "economy.share", {{"economy", "alpha"}, {"with", "alpha"}}).error().code, "invalid");
}

// A process group that lives until it is killed, in the registry under `key`.
Child start_registered(const std::string& key, const std::optional<SystemScope>& scope) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "sleep 30"};
  command.stdout_mode = StdioMode::null;
  command.stderr_mode = StdioMode::null;
  auto child = spawn_registered_child(command, key, scope);
  EXPECT_TRUE(child) << child.error().message;
  return std::move(*child);
}

int reap(const std::string& key, const Child& child) {
  auto status = wait_and_unregister_child(key, child.pid);
  return status ? status->signal : -1;
}

TEST_F(EconomyHandlersTest, StopCancelsLiveWorkPausesReviewsAndKillsItsProcesses) {
  add_economy("eco_b", "ws_b", "beta", 5);
  add_agent("ag_other", "eco_b", "worker");
  add_turn("turn_queued", "ag_worker", "eco_a", "worker", "queued", "");
  add_turn("turn_done", "ag_worker", "eco_a", "worker", "completed", "");
  add_turn("turn_finished", "ag_worker", "eco_a", "worker", "completed", "");
  add_turn("turn_other", "ag_other", "eco_b", "worker", "running", "other-cap");
  sql("INSERT INTO receipts(id,request_id,economy_id,agent_id,turn_id,kind,tool,started_at,status) "
      "VALUES('rcpt_live','r1','eco_a','ag_worker','turn_done','invoke','t',1,'running')");
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('turn_finished','eco_a','pending',1)");
  sql("INSERT INTO reviews(turn_id,economy_id,status,created_at) VALUES('turn_other','eco_b','pending',1)");

  // The worker turn's runtime child and a piece of the economy's system work, both registered before the stop.
  Child runtime = start_registered("turn_worker", std::nullopt);
  SystemScope scope;
  scope.economies = {{"eco_a", 0}};
  Child system = start_registered("sys_review_a", scope);

  // A tool program of the running invocation, supervised the way the tool runner does it.
  auto tool = register_tool_spawn("rcpt_live", [] {
    Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "sleep 30"};
    auto c = spawn_process(command);
    return c ? Result<Child>(std::move(*c)) : fail(error_from_io(c.error()));
  });
  ASSERT_TRUE(tool) << tool.error().message;
  const pid_t tool_pid = tool->first.pid;
  int tool_signal = 0;
  std::thread supervisor([&] {
    auto status = reap_child(tool_pid);
    tool_signal = status ? status->signal : -1;
    unregister_tool_process("rcpt_live", tool_pid);
  });

  Json stopped = ok(owner(), "economy.stop", {{"economy", "alpha"}});
  supervisor.join();
  EXPECT_EQ(tool_signal, SIGKILL);
  EXPECT_EQ(stopped["economy"], "eco_a");
  EXPECT_EQ(stopped["status"], "paused");
  EXPECT_EQ(stopped["system_reviews_signalled"], 1);
  EXPECT_EQ(stopped["cleanup_errors"], Json::array());
  std::vector<std::string> cancelled = stopped["cancelled_turns"].get<std::vector<std::string>>();
  std::ranges::sort(cancelled);
  EXPECT_EQ(cancelled, (std::vector<std::string>{"turn_done", "turn_harness", "turn_queued", "turn_worker"}));
  ASSERT_EQ(stopped["turn_cancellations"].size(), 4u);
  for (const Json& c : stopped["turn_cancellations"]) {
    EXPECT_EQ(c["cancelled"], c["turn_id"] != "turn_done") << c;
    EXPECT_EQ(c["process_signalled"], c["turn_id"] == "turn_worker") << c;
  }
  EXPECT_GT(reap("turn_worker", runtime), 0);
  EXPECT_GT(reap("sys_review_a", system), 0);

  EXPECT_EQ(rows("SELECT status FROM economies WHERE id='eco_a'")[0]["status"], "paused");
  EXPECT_EQ(setting("system_reviews_stopped:eco_a"), Json(true));
  EXPECT_EQ(rows("SELECT id, status FROM turns WHERE economy_id='eco_a' ORDER BY id"),
            Json::parse(R"([{"id":"turn_done","status":"completed"},{"id":"turn_finished","status":"completed"},
                            {"id":"turn_harness","status":"cancelled"},{"id":"turn_queued","status":"cancelled"},
                            {"id":"turn_worker","status":"cancelled"}])"));
  EXPECT_EQ(rows("SELECT status, summary FROM receipts")[0],
            (Json{{"status", "cancelled"}, {"summary", "cancelled by the user"}}));
  EXPECT_EQ(rows("SELECT economy_id, status, error FROM reviews ORDER BY economy_id"),
            Json::parse(R"([{"economy_id":"eco_a","status":"paused","error":"paused by the user Stop command"},
                            {"economy_id":"eco_b","status":"pending","error":null}])"));
  // The other economy runs on untouched.
  EXPECT_EQ(rows("SELECT status FROM turns WHERE id='turn_other'")[0]["status"], "running");
  auto stop_events = events({"economy.status", "economy.stopped"});
  ASSERT_EQ(stop_events.size(), 2u);
  EXPECT_EQ(stop_events[1]["data"], (Json{{"system_reviews", "paused until resume"}}));

  // Resume lifts the review stop; cancelled work stays cancelled.
  ok(owner(), "economy.resume", {{"economy", "alpha"}});
  EXPECT_EQ(setting("system_reviews_stopped:eco_a"), Json(false));
  EXPECT_EQ(rows("SELECT status FROM reviews WHERE economy_id='eco_a'")[0]["status"], "pending");
  EXPECT_EQ(rows("SELECT status FROM turns WHERE id='turn_queued'")[0]["status"], "cancelled");
  EXPECT_EQ(rows("SELECT status FROM receipts")[0]["status"], "cancelled");
}

// An economy named by anything but text is refused, never read as "the selected economy".
TEST_F(EconomyHandlersTest, AnEconomyParameterMustBeText) {
  for (const Json& economy : {Json(5), Json::object(), Json(false)}) {
    for (const char* method : {"economy.stop", "agents.list", "economy.select", "agent.get"}) {
      AppError e = call(owner(), method, {{"economy", economy}, {"agent", "ag_worker"}}).error();
      EXPECT_EQ(e.code, "invalid") << method << " " << economy;
      EXPECT_EQ(e.message, "`economy` must be text");
    }
    auto direct = text_param(Json{{"economy", economy}}, "economy");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().code, "invalid");
  }
  EXPECT_EQ(rows("SELECT status FROM economies WHERE id='eco_a'")[0]["status"], "active");
  EXPECT_EQ(ok(owner(), "agents.list", {{"economy", nullptr}}).size(), 1u);
}

TEST_F(EconomyHandlersTest, StopOfAnIdleEconomyStillRecordsTheStop) {
  sql("UPDATE turns SET status='completed'");
  Json stopped = ok(owner(), "economy.stop");
  EXPECT_EQ(stopped, (Json{{"economy", "eco_a"},
                           {"status", "paused"},
                           {"cancelled_turns", Json::array()},
                           {"system_reviews_signalled", 0},
                           {"turn_cancellations", Json::array()},
                           {"cleanup_errors", Json::array()}}));
  EXPECT_EQ(events({"economy.status", "economy.stopped"}).size(), 2u);
  EXPECT_EQ(call(harness(), "economy.stop").error().code, "forbidden");
}

}  // namespace
}  // namespace quorvane
