/*
 * Runs whole decisions against a real store: a route is saved, decide() builds a packet describing
 * the tool call, and the verdict comes from the cache, a provider or the route's fallback. A
 * completed decision leaves one row in decisions and one decision.made event, and the tests read
 * both back. The stored route is shared state that stays until route() replaces it, so it must be
 * set before the decide() calls that depend on it. Work that has already ended is turned away
 * before a provider is asked and leaves no row.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "scarce/decisions/packet.h"
#include "support/decision_fixture.h"
#include "support/helpers.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::DecisionTest;

constexpr const char* kExecute = R"(echo '{"verdict":"execute"}')";
using testing::kEscalate;
// The printed verdict is valid but the exit status is 1, and the status wins: the output is not
// used and the fallback applies.
constexpr const char* kExitOne = R"(echo '{"verdict":"execute"}'; exit 1)";
// Merged into a command route, this names a script reviewer. No reviewer runtime is connected
// here, so reaching the reviewer ends in deny with reviewer_unavailable.
const Json kScriptReviewer = {{"reviewer", {{"adapter", "script"}}}};

using testing::read_text;

// Each case stores a route, decides once and then compares the returned decision, its row and its
// event. The detail explains how the verdict came about: it is empty for a plain fast execute,
// gives the provider's error for a fallback, and joins both failures with a semicolon when the
// reviewer failed too.
TEST_F(DecisionTest, EveryRouteRecordsItsVerdictAndDetail) {
  struct Case {
    const char* name;
    Json route;
    const char* verdict;
    const char* route_taken;
    std::string detail;
  } cases[] = {
      {"fast", command_route(kExecute), "execute", "fast", ""},
      {"escalated without a reviewer runtime", command_route(kEscalate, kScriptReviewer), "deny",
       "reviewer_unavailable", "fast route chose escalate; reviewer failed: no reviewer runtime connected"},
      {"failed command, fallback deny", command_route(kExitOne, {{"fallback", "deny"}}), "deny", "fallback:deny",
       "provider: decision command exited 1"},
      {"failed command, fallback execute", command_route(kExitOne, {{"fallback", "execute"}}), "execute",
       "fallback:deterministic", "configured deterministic path after provider: decision command exited 1"},
      {"failed command, escalated without a reviewer runtime", command_route(kExitOne, kScriptReviewer), "deny",
       "reviewer_unavailable", "provider: decision command exited 1; reviewer failed: no reviewer runtime connected"},
      {"another verdict", command_route(R"(echo '{"verdict":"deny"}')", {{"fallback", "deny"}}), "deny",
       "fallback:deny", R"(malformed_output: command must print {"verdict":"execute"|"escalate"})"},
      {"prose", command_route("echo yes", {{"fallback", "deny"}}), "deny", "fallback:deny",
       "malformed_output: parse error at line 1, column 1: syntax error while parsing value"},
      {"no command", Json{{"coverage", "all"}, {"provider", "command"}, {"fallback", "deny"}}, "deny",
       "fallback:deny", "missing_context: decision_route.command is not set"},
      {"unknown provider", Json{{"coverage", "all"}, {"provider", "oracle"}, {"fallback", "deny"}}, "deny",
       "fallback:deny", "missing_context: unknown decision provider oracle"},
      {"no OpenAI key, deny", Json{{"coverage", "all"}, {"fallback", "deny"}}, "deny", "fallback:deny",
       "missing_context: OPENAI_API_KEY is not configured for the decision route"},
      {"no OpenAI key, execute", Json{{"coverage", "all"}, {"fallback", "execute"}}, "execute",
       "fallback:deterministic",
       "configured deterministic path after missing_context: OPENAI_API_KEY is not configured for the decision route"},
      {"no Plumtide key", Json{{"coverage", "all"}, {"provider", "plumtide_zun"}, {"fallback", "deny"}}, "deny",
       "fallback:deny", "missing_context: PLUMTIDE_API_KEY is not configured for the decision route"},
      {"cache", command_route(kExecute, {{"cache", true}}), "execute", "cache", "reused decision "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case with no decisions means that the cache case can reuse only the decision
    // made by its own first call.
    exec("DELETE FROM decisions");
    exec("DELETE FROM events");
    route(c.route);
    std::string reused;
    // The cache needs an earlier execute to reuse, so this case decides once beforehand. The id of
    // that decision completes the expected detail, which ends in "reused decision ".
    if (std::string(c.route_taken) == "cache") {
      auto first = decide();
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->route, "fast");
      reused = first->id;
    }
    auto decided = decide();
    ASSERT_TRUE(decided) << decided.error().text();
    EXPECT_EQ(decided->route, c.route_taken);
    // Only the start of the parser's message and the position near its end are fixed here. The
    // words in between are left open, so this case is not compared whole.
    if (std::string(c.name) == "prose") {
      EXPECT_TRUE(decided->detail.starts_with(c.detail)) << decided->detail;
      EXPECT_NE(decided->detail.find(" at line 1 column 1"), std::string::npos) << decided->detail;
    } else {
      EXPECT_EQ(decided->detail, c.detail + reused);
    }
    EXPECT_EQ(decided->execute, std::string(c.verdict) == "execute");
    EXPECT_TRUE(decided->id.starts_with("dec")) << decided->id;

    Json row = rows("SELECT * FROM decisions WHERE id=?1", {decided->id}).at(0);
    EXPECT_EQ(row["verdict"], c.verdict);
    EXPECT_EQ(row["route"], c.route_taken);
    EXPECT_EQ(row["detail"], decided->detail);
    EXPECT_EQ(row["economy_id"], "eco_a");
    EXPECT_EQ(row["agent_id"], "agt_1");
    EXPECT_EQ(row["turn_id"], "turn_a");
    EXPECT_EQ(row["tool"], "quorvane_balance");
    EXPECT_EQ(row["policy_version"], 1);
    // No reviewer was asked on these routes, so its time is exactly zero. An attempt that failed
    // may have taken measurable time, so that case is left out.
    if (std::string(c.route_taken) != "reviewer_unavailable") {
      EXPECT_EQ(row["reviewer_ms"], 0.0);
    }
    EXPECT_DOUBLE_EQ(row["total_ms"].get<double>(), decided->total_ms);
    // The total spans the building of the packet as well, so it can't be the smaller of the two.
    EXPECT_GE(row["total_ms"].get<double>(), row["packet_ms"].get<double>());
    if (reused.empty()) {
      // A route that names no provider is recorded under openai_decisions, as in the cases without
      // an OpenAI key.
      EXPECT_EQ(row["provider"], member_text(c.route, "provider").value_or("openai_decisions"));
    } else {
      // A reused decision still gets its own row and id. It shows no model and no provider time,
      // and it carries the same action_hash as the decision it reuses, because that hash is what
      // the two have in common.
      EXPECT_EQ(row["provider"], "cache");
      EXPECT_EQ(row["provider_ms"], 0.0);
      EXPECT_EQ(row["model"], "");
      EXPECT_EQ(row["action_hash"], rows("SELECT action_hash FROM decisions WHERE id=?1", {reused})[0]["action_hash"]);
    }

    // The event is tied to the decision by its subject, and there must be exactly one for each
    // decision.
    auto made = rows("SELECT * FROM events WHERE kind='decision.made' AND subject=?1", {decided->id});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["economy_id"], "eco_a");
    EXPECT_EQ(made[0]["agent_id"], "agt_1");
    EXPECT_EQ(made[0]["data"], (Json{{"route", c.route_taken},
                                     {"tool", "quorvane_balance"},
                                     {"total_ms", row["total_ms"]},
                                     {"verdict", c.verdict}}));
  }
}

TEST_F(DecisionTest, TheCommandGetsThePacketOnStandardInputAndInQuorvaneArgs) {
  // The command saves both copies of what it was given under relative names, which are read back
  // from the home folder, so that is where it runs. Its answer has spaces around it and an extra
  // member x, and neither spoils the verdict.
  route(command_route(R"(cat > stdin.txt; printf %s "$QUORVANE_ARGS" > env.txt; echo ' {"verdict":"execute","x":1} ')",
                      {{"model", "m-7"}}));
  // Without a row in balances the packet would report 0.0, so one is added to show that the figure
  // is read from the store.
  exec("INSERT INTO balances(account,economy_id,balance) VALUES('agt_1','eco_a',42.5)");
  Json args = {{"path", "notes.md"}, {"lines", {1, 2}}};
  auto decided = decide("quorvane_artifact_read", args);
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_EQ(decided->route, "fast");

  const std::string sent = read_text(home->file("stdin.txt"));
  EXPECT_EQ(read_text(home->file("env.txt")), sent);
  Json packet = parse_json(sent).value();
  // Parsing the text and writing it again must give the same bytes, because the hashes below are
  // taken over this text.
  EXPECT_EQ(to_json_text(packet), sent) << "compact, keys in order";
  // This hash identifies the call alone: the tool name, a line break and the compact arguments.
  const std::string action_hash = sha256_hex("quorvane_artifact_read\n" + to_json_text(args));
  // The packet is compared whole, so a member added to it or dropped from it fails here. Goal,
  // turn and outcome come from the records that the fixture creates.
  EXPECT_EQ(packet, (Json{{"action_hash", action_hash},
                          {"agent", "agt_1"},
                          {"agent_goal", {{"description", "Write the parser"}, {"revision", 2}, {"title", "Parse"}}},
                          {"arguments", args},
                          {"balance", 42.5},
                          {"cost_context", {{"internal_charge", 0}, {"usd", 0}}},
                          {"policy_version", 1},
                          {"references",
                           {{"activity", "quorvane_activity_list agent=agt_1"}, {"goal_history", "quorvane goal history"}}},
                          {"tool", "quorvane_artifact_read"},
                          {"turn", "turn_a"},
                          {"user_outcome", "Parse the input files"}}));
  Json row = decisions().at(0);
  EXPECT_EQ(row["model"], "m-7");
  Json stored_route = rows("SELECT value FROM settings WHERE key='decision_route'")[0]["value"];
  // The setting may come back as text or as parsed JSON, and the hash below needs the parsed form.
  if (stored_route.is_string()) stored_route = parse_json(stored_route.get<std::string>()).value();
  // The row's action_hash is wider than the packet's member of that name. It covers the stored
  // route and the whole packet, so a new balance, policy version or route changes it even when
  // tool and arguments stay the same.
  EXPECT_EQ(row["action_hash"], sha256_hex(to_json_text(Json{{"decision_route", stored_route}, {"packet", packet}})));
  EXPECT_EQ(decided->detail, "");
  EXPECT_EQ(row["reviewer_ms"], 0.0);
}

// Goal, turn and balance may be absent and become null, null and 0.0. The economy may not: an
// unknown one is a storage error instead of a packet with gaps.
TEST_F(DecisionTest, APacketWithoutGoalOrTurnHoldsNulls) {
  exec("UPDATE agents SET goal_id=NULL");
  auto packet = build_decision_packet(*store, {"eco_a", "agt_1", std::nullopt, "t", Json(), Json(), nullptr}, "h");
  ASSERT_TRUE(packet) << packet.error().text();
  EXPECT_TRUE(packet->packet["agent_goal"].is_null());
  EXPECT_TRUE(packet->packet["turn"].is_null());
  EXPECT_EQ(packet->packet["balance"], 0.0);

  auto unknown = build_decision_packet(*store, {"eco_x", "agt_1", std::nullopt, "t", Json(), Json(), nullptr}, "h");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "storage");
}

// Reuse needs the cache switched on, an equal key, an earlier verdict of execute and an age within
// the limit. Each part below breaks one of these and expects the provider to be asked again.
TEST_F(DecisionTest, TheCacheReusesOnlyARecentExecuteOfTheSameKey) {
  route(command_route(kExecute, {{"cache", true}}));
  auto first = decide();
  ASSERT_TRUE(first);
  auto again = decide();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->route, "cache");

  // The changes add up, since none is undone. Each is therefore measured against the state that
  // gave a hit just before it.
  struct Change {
    const char* name;
    std::function<void()> apply;
  } changes[] = {
      {"balance", [&] { exec("INSERT INTO balances(account,economy_id,balance) VALUES('agt_1','eco_a',5)"); }},
      {"route", [&] { route(command_route(kExecute, {{"cache", true}, {"criteria", "be careful"}})); }},
      {"policy", [&] { exec("INSERT INTO policies(economy_id,version,body,created_at) VALUES('eco_a',2,'{}',0)"); }},
      {"arguments", [] {}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    change.apply();
    // The last change touches nothing in the store, so the arguments alone must cause the miss.
    Json args = std::string(change.name) == "arguments" ? Json{{"other", true}} : Json::object();
    auto missed = decide("quorvane_balance", args);
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->route, "fast");
    auto hit = decide("quorvane_balance", args);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->route, "cache");
    // The hit names the decision made just now under the new key, not one from before the change.
    EXPECT_EQ(hit->detail, "reused decision " + missed->id);
  }

  // A decision older than ten minutes, or one that denied, is never reused.
  exec("UPDATE decisions SET created_at=created_at-600001");
  // Ten minutes are 600000 milliseconds, and every row was moved back by one more than that. These
  // are the arguments that just gave a hit, so age alone makes this call ask the provider.
  auto stale = decide("quorvane_balance", Json{{"other", true}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->route, "fast");
  route(command_route(kExitOne, {{"cache", true}, {"fallback", "deny"}}));
  // With the cache on, a repeated deny still goes back to the command and fails anew, so a passing
  // fault can't keep blocking a call.
  EXPECT_EQ(decide()->route, "fallback:deny");
  EXPECT_EQ(decide()->route, "fallback:deny");
  // Cache off: every call asks the provider.
  route(command_route(kExecute));
  // Equal calls with stored executes behind them still answer fast, so the cache is used only when
  // the route asks for it.
  EXPECT_EQ(decide()->route, "fast");
  EXPECT_EQ(decide()->route, "fast");
}

TEST_F(DecisionTest, WorkThatIsNoLongerRunningFailsBeforeAnyProviderIsAsked) {
  // The command touches this file before it prints a verdict, so a missing file proves that it
  // never started.
  const std::string marker = home->file("asked");
  route(command_route("touch " + marker + "; " + kExecute));
  add_turn("turn_cancelled", "eco_a", "cancelled", "");
  add_turn("turn_done", "eco_a", "completed", "");
  const Json native = {{"authority_granted", false}, {"runtime_native", true}};
  // A cancelled turn stops any call. A turn that merely completed stops only a call marked
  // runtime_native, and such a call without a turn is refused as well. A turn id that isn't stored
  // is a storage error, not a cancellation.
  struct Case {
    const char* name;
    std::optional<std::string> turn;
    Json cost;
    const char* code;
    const char* message;
  } cases[] = {
      {"cancelled turn", "turn_cancelled", Json::object(), "turn_cancelled", "The originating turn was cancelled."},
      {"native call, ended turn", "turn_done", native, "turn_cancelled", "The owning work is no longer running."},
      {"native call, no turn", std::nullopt, native, "turn_cancelled", "The owning work is no longer running."},
      {"unknown turn", "turn_none", Json::object(), "storage", "Query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decided = decide("quorvane_balance", Json::object(), c.turn, c.cost);
    ASSERT_FALSE(decided);
    EXPECT_EQ(decided.error().code, c.code);
    EXPECT_EQ(decided.error().message, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "no provider was asked";
  // Without a running turn the economy's system work must still be allowed.
  auto ended = decide("quorvane_balance", Json::object(), "turn_done");
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_EQ(ended->route, "fast");
  // Calls without a turn pass until this setting, keyed by economy id, stops the economy's system
  // work.
  exec("INSERT INTO settings(key,value) VALUES('system_reviews_stopped:eco_a','true')");
  auto stopped = decide("quorvane_balance", Json::object(), std::nullopt);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "The owning work is no longer running.");
  // Six calls were made and only the one for the completed turn got through, so the five refusals
  // wrote neither a row nor an event.
  EXPECT_EQ(decisions().size(), 1u);
  EXPECT_EQ(rows("SELECT * FROM events WHERE kind='decision.made'").size(), 1u);
}

TEST_F(DecisionTest, ACommandPastItsTimeLimitIsStoppedAndFallsBack) {
  // The marker becomes the fraction in the sleep time, as in 30.<marker>, so sleep still reads a
  // number and the process can be found by its arguments.
  const std::string marker = testing::unique_marker();
  // With exec the shell is replaced by sleep, so there is a single process to stop. Its 30 seconds
  // are far beyond the limit of 50 milliseconds, so it can't end by itself first.
  route(command_route("exec sleep 30." + marker, {{"timeout_ms", 50}, {"fallback", "deny"}}));
  auto decided = decide();
  ASSERT_TRUE(decided) << decided.error().text();
  EXPECT_EQ(decided->route, "fallback:deny");
  EXPECT_TRUE(decided->detail.starts_with("tool_timeout: tool exceeded")) << decided->detail;
  // The count is taken without waiting, so the process must be gone by the time decide() returns.
  EXPECT_EQ(testing::live_processes_with(marker), 0u);
}

}  // namespace
}  // namespace quorvane
