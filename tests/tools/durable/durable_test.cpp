// Durable tool invocations in process: admission once per request id, the owned worker's endings,
// the decision step for agents and owner cancellation.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/methods/economy_handlers.h"
#include "process/process_registry.h"
#include "scheduler/turns/cancel.h"
#include "store/settings.h"
#include "support/process_fixture.h"
#include "support/tool_fixture.h"
#include "tools/durable/admission.h"
#include "tools/invocation_records/lookup.h"
#include "tools/invocation_records/records.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

// Calls admission directly on the fixture's store and follows each accepted invocation to its
// ending inside the test process. The admit helper remembers accepted ids, and TearDown waits
// until those have left the in-flight set, because their workers still use the store. In between,
// running watches the row together with the process registry, while ended waits for the final
// state and returns the public answer. Tests that expect a refusal or supply their own worker
// start call admit_legacy_invocation themselves.
class DurableInvocationTest : public testing::PublishingAgentTest {
 protected:
  // Every worker ends before the store goes away.
  void TearDown() override {
    for (const std::string& id : admitted) {
      // An id may be listed twice when a test repeats a request, which only checks it again.
      EXPECT_TRUE(testing::eventually([&] { return !legacy_invocation_in_flight(id); }, 120000)) << id;
    }
  }

  // Names the fixture's agent and its turn. A default-constructed InvocationCaller stands for the
  // owner instead, with null agent and turn ids in the answer's actor.
  InvocationCaller agent_caller() const { return {agent, turn, economy, "worker"}; }

  // A refusal is returned but not remembered, so TearDown waits only for ids that really have a
  // row.
  Result<Json> admit(const InvocationCaller& caller, const Json& params,
                     const LegacyWorkerStart& start = start_legacy_worker) {
    auto answer = admit_legacy_invocation(*store, caller, params, start);
    if (answer) admitted.push_back((*answer)["invocation_id"].get<std::string>());
    return answer;
  }
  // Reads through the record loader, so columns stored as JSON text, such as payload and
  // shared_economies, arrive as values. A load error fails the test but still yields null.
  Json row(const std::string& id) {
    auto found = read([&](Conn& c) { return load_legacy_invocation(c, id); });
    EXPECT_TRUE(found) << found.error().text();
    return found.value_or(Json());
  }
  // The answer once the worker has left and written its ending.
  Json ended(const std::string& id) {
    bool done = testing::eventually(
        [&] {
          std::string state = row(id)["state"];
          // The worker leaves the in-flight set before it settles a cancellation in its own transaction.
          return !legacy_invocation_in_flight(id) && state != "queued" && state != "preparing" && state != "running" &&
                 state != "cancelling";
        },
        120000);
    EXPECT_TRUE(done) << row(id);
    // Takes the answer and not the row, because the answer merges the stored result, such as
    // output and receipt_status, with the row's own identity.
    auto answer = read_legacy_invocation_answer(*store, Json{{"id", id}});
    EXPECT_TRUE(answer) << answer.error().text();
    return answer.value_or(Json());
  }
  // Programs are registered under their receipt id, so the receipt must be bound before the
  // process count can be asked for. The type check guards the get on a row whose receipt_id is
  // still null.
  bool running(const std::string& id) {
    Json r = row(id);
    return r["state"] == "running" && r["receipt_id"].is_string() &&
           running_tool_process_count(r["receipt_id"].get<std::string>()) > 0;
  }

  std::vector<std::string> admitted;
};

TEST_F(DurableInvocationTest, TheOwnersRequestIsAdmittedOnceAndRunsOnce) {
  // The tool is published as "Word Count" and called as word-count. Its command cat copies its
  // input, so the output equals the args: {"x":1} in, {"x":1} out.
  publish("wc", {{"name", "Word Count"}, {"command", "cat"}});
  const Json params = {{"tool", "word-count"}, {"args", {{"x", 1}}}, {"request_id", "r1"}};
  auto first = admit({}, params);
  ASSERT_TRUE(first) << first.error().text();
  std::string id = (*first)["invocation_id"];
  EXPECT_TRUE(id.starts_with("inv_")) << id;
  EXPECT_EQ((*first)["durable_request_id"], "r1");
  EXPECT_EQ((*first)["request_id"], "r1");
  EXPECT_EQ((*first)["actor"], (Json{{"agent_id", nullptr}, {"turn_id", nullptr}, {"role", "owner"}}));

  Json done = ended(id);
  EXPECT_EQ(done["admission_state"], "completed") << done;
  EXPECT_EQ(done["output"], (Json{{"x", 1}}));
  EXPECT_EQ(done["receipt_status"], "success");
  Json stored = row(id);
  EXPECT_EQ(stored["payload"], params);
  // The hash covers the whole body as compact JSON with sorted keys, so args comes before
  // request_id and tool whatever order the caller used. The repeated request below relies on this.
  EXPECT_EQ(stored["request_hash"], sha256_hex(R"({"args":{"x":1},"request_id":"r1","tool":"word-count"})"));
  EXPECT_EQ(stored["shared_economies"], Json::array({economy}));
  EXPECT_EQ(stored["receipt_id"], done["receipt_id"]);
  auto admitted_events = events({"tool.invocation_admitted"});
  ASSERT_EQ(admitted_events.size(), 1u);
  EXPECT_EQ(admitted_events[0]["subject"], id);
  EXPECT_EQ(admitted_events[0]["data"]["args_sha256"], sha256_hex(R"({"x":1})"));
  // Admission says nothing about the outcome, so the event must not count as a successful use of
  // the tool.
  EXPECT_EQ(admitted_events[0]["data"]["successful_use"], false);

  // Member order and white space make no difference; the program does not run again.
  auto again = admit({}, *parse_json(R"({ "request_id":"r1", "tool":"word-count", "args": {"x": 1} })"));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)["invocation_id"], id);
  // The repeated request reports the present state of the first run, completed by now, and not a
  // new queued one.
  EXPECT_EQ((*again)["admission_state"], "completed");
  EXPECT_EQ(rows("SELECT id FROM receipts WHERE kind='invoke'").size(), 1u);
  EXPECT_EQ(events({"tool.invocation_admitted"}).size(), 1u);

  // 1.0 is another body than 1; an agent never shares the owner's request id.
  for (const auto& [caller, body] : {std::pair{InvocationCaller{}, *parse_json(R"({"request_id":"r1","tool":"word-count","args":{"x":1.0}})")},
                                     std::pair{agent_caller(), params}}) {
    // Neither the changed body nor the changed actor may reach the stored run, so both get the
    // same conflict in place of an answer.
    auto conflict = admit_legacy_invocation(*store, caller, body);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, "idempotency_conflict");
    EXPECT_EQ(conflict.error().message, "This invocation request_id already has another body or actor");
  }
}

TEST_F(DurableInvocationTest, AdmissionRefusalsLeaveNothingBehind) {
  publish("wc", {{"name", "Word Count"}, {"command", "cat"}});
  // A receipt with no invocation row beside it. Its request id is taken although no durable record
  // explains it, which the "old" case below needs.
  auto receipt = write([&](Conn& c) {
    return execute(c,
                   "INSERT INTO receipts(id,request_id,economy_id,kind,tool,status,started_at) "
                   "VALUES('rcpt_old','old',?1,'invoke','t','success',0)",
                   {economy});
  });
  ASSERT_TRUE(receipt);
  // Ending the turn affects only calls made as the agent, and the one such case stands last in the
  // table.
  auto end_turn = [&] {
    return write([&](Conn& c) { return execute(c, "UPDATE turns SET status='completed' WHERE id=?1", {turn}); });
  };
  const std::string timeout = "timeout_s must be a positive integer or null";
  const std::string missing_request = "missing required field `request_id`";
  struct Case {
    Json params;
    std::string code, message;
    bool agent = false;
  } cases[] = {
      {{{"tool", "word-count"}, {"timeout_s", 0}}, "invalid", timeout},
      {{{"tool", "word-count"}, {"timeout_s", 2.5}}, "invalid", timeout},
      {{{"tool", "word-count"}, {"timeout_s", -5}}, "invalid", timeout},
      {{{"tool", "word-count"}, {"timeout_s", "30"}}, "invalid", timeout},
      {{{"tool", "word-count"}, {"timeout_s", true}}, "invalid", timeout},
      {{{"tool", "word-count"}, {"request_id", ""}}, "invalid", missing_request},
      {{{"tool", "word-count"}, {"request_id", 7}}, "invalid", missing_request},
      {{{"tool", ""}}, "invalid", "missing required field `tool`"},
      {{{"tool", "no-such-tool"}}, "not_found",
       "No tool named no-such-tool in this economy. Search with quorvane_tools_search, or build it."},
      {{{"tool", "word-count"}, {"request_id", "old"}}, "idempotency_conflict",
       "This key predates durable admission; reconcile its original receipt with quorvane_tools_result rather than "
       "replaying it"},
      {{{"tool", "word-count"}}, "turn_not_running", "The originating turn or job ended before durable admission",
       true},
  };
  int n = 0;
  for (auto& c : cases) {
    // Cases without a request id get a fresh one, so no case trips over the key of another. The
    // counter moves only for those: the five timeout cases take bad_0 to bad_4, the two with a bad
    // request_id keep their own, and the empty tool name takes bad_5.
    if (!c.params.contains("request_id")) c.params["request_id"] = "bad_" + std::to_string(n++);
    if (c.agent) {
      ASSERT_TRUE(end_turn());
    }
    auto refused = admit_legacy_invocation(*store, c.agent ? agent_caller() : InvocationCaller{}, c.params);
    ASSERT_FALSE(refused) << c.params;
    EXPECT_EQ(refused.error().code, c.code) << c.params;
    EXPECT_EQ(refused.error().message, c.message) << c.params;
  }
  // A refusal must leave neither a row nor an event, or a corrected request under the same id
  // would meet a conflict. Receipts are not counted here because one was inserted above.
  EXPECT_TRUE(rows("SELECT id FROM legacy_invocations").empty());
  EXPECT_TRUE(events({"tool.invocation_admitted"}).empty());

  // The accepted side of the timeout rule, a positive integer or an explicit null, under the ids
  // ok_1 and ok_null. The calls are the owner's, so the turn ended above does not matter.
  for (const Json& limit : {Json(1), Json(nullptr)}) {
    auto accepted = admit({}, {{"tool", "word-count"}, {"timeout_s", limit}, {"request_id", "ok_" + limit.dump()}});
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(ended((*accepted)["invocation_id"])["admission_state"], "completed");
  }
}

TEST_F(DurableInvocationTest, AWorkerThatCannotStartLeavesTheRowFailed) {
  publish("wc", {{"name", "Word Count"}, {"command", "cat"}});
  std::string seen;
  // Replaces the worker start with one that fails. The id is already in the in-flight set when it
  // is called, so no moment exists in which a starting worker looks absent.
  auto refuse = [&](Store&, const std::string& id) -> Result<void> {
    seen = id;
    EXPECT_TRUE(legacy_invocation_in_flight(id));
    return fail("io", "Resource temporarily unavailable");
  };
  auto answer = admit_legacy_invocation(*store, {}, {{"tool", "word-count"}, {"request_id", "r1"}}, refuse);
  // Admission still succeeds, since the row exists and holds the request id. The start error is
  // reported inside the answer as a failed invocation and not as a refusal.
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ((*answer)["invocation_id"], seen);
  EXPECT_EQ((*answer)["status"], "failed");
  EXPECT_EQ((*answer)["error"], "Resource temporarily unavailable");
  // Failure to start must also take the id out of the set, as no worker is left to do it.
  EXPECT_FALSE(legacy_invocation_in_flight(seen));
  EXPECT_TRUE(row(seen)["result"].is_null());
  // No program began, so there is no receipt and the stored result stays null.
  EXPECT_TRUE(rows("SELECT id FROM receipts").empty());
}

TEST_F(DurableInvocationTest, OnlyAgentsPassTheDecisionRouteAndNothingRunsUngated) {
  publish("wc", {{"name", "Word Count"}, {"command", "cat"}});
  auto route = write([&](Conn& c) {
    // With coverage "all" the decision step applies to agents' tool calls. The owner's call below
    // completes under the same setting.
    return set_setting(c, "decision_route", Json{{"coverage", "all"}, {"tools", Json::array()}});
  });
  ASSERT_TRUE(route);
  auto owner = admit({}, {{"tool", "word-count"}, {"args", {{"a", 1}}}, {"request_id", "own"}});
  ASSERT_TRUE(owner) << owner.error().text();
  EXPECT_EQ(ended((*owner)["invocation_id"])["admission_state"], "completed");

  // The agent's request id is passed with its prefix already on, and the answer cuts it back to
  // "mine".
  auto agents = admit(agent_caller(), {{"tool", "word-count"}, {"request_id", agent + ":mine"}});
  ASSERT_TRUE(agents) << agents.error().text();
  EXPECT_EQ((*agents)["request_id"], "mine");
  Json refused = ended((*agents)["invocation_id"]);
  // admission_state is the row's state, failed, while status comes from the stored result,
  // failure. No receipt exists because the call was turned down before execution.
  EXPECT_EQ(refused["admission_state"], "failed") << refused;
  EXPECT_EQ(refused["status"], "failure");
  EXPECT_EQ(refused["execution_admitted"], false);
  EXPECT_TRUE(refused["receipt_id"].is_null());
  // The one receipt belongs to the owner's run, so the agent's call left none.
  EXPECT_EQ(rows("SELECT id FROM receipts WHERE kind='invoke'").size(), 1u);
}

TEST_F(DurableInvocationTest, StoppingTheEconomyOrCancellingTheTurnEndsTheRunAsCancelled) {
  const std::string marker = testing::unique_marker();
  publish("slow", {{"name", "Slow"}, {"command", "sleep 60." + marker}});
  // The turn is cancelled in the first pass and the economy stopped in the second. Each pass has
  // its own request id, otherwise the second would only get the first run's answer back. Stopping
  // the economy comes last, so nothing has to be admitted after it.
  for (const std::string owner : {"turn", "economy"}) {
    auto answer = admit(agent_caller(), {{"tool", "Slow"}, {"request_id", agent + ":" + owner}});
    ASSERT_TRUE(answer) << answer.error().text();
    std::string id = (*answer)["invocation_id"];
    ASSERT_TRUE(testing::eventually([&] { return running(id); }, 60000)) << row(id);
    if (owner == "turn") {
      auto cancelled = cancel_turn_request(*store, turn);
      ASSERT_TRUE(cancelled) << cancelled.error().text();
    } else {
      auto stopped = economy_stop(*store, RequestContext::for_owner(), economy);
      ASSERT_TRUE(stopped) << stopped.error().text();
    }
    Json done = ended(id);
    EXPECT_EQ(done["admission_state"], "cancelled") << owner << done;
    EXPECT_EQ(done["status"], "cancelled");
    EXPECT_EQ(done["side_effects"], "Already committed effects are retained; cancellation does not imply rollback.");
    // What the interrupted program returned is kept next to the cancellation, since its effects
    // are not undone.
    EXPECT_TRUE(done.contains("execution_result"));
    EXPECT_TRUE(testing::eventually([&] { return testing::live_processes_with(marker) == 0; }, 30000));
    if (owner == "turn") {
      // The next run belongs to a fresh running turn.
      ASSERT_TRUE(write([&](Conn& c) {
        // Cancelling ended the turn, and admission refuses an agent whose turn is not running.
        // Status and capability are both put back so the second pass can be admitted.
        return execute(c, "UPDATE turns SET status='running',capability='digest' WHERE id=?1", {turn});
      }));
    }
  }
}

}  // namespace
}  // namespace quorvane
