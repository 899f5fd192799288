/*
 * Tests the running of published tools, from finding a version to the stored result and receipt. A
 * test publishes a tool from the workspace, builds a request, and invokes it with an optional
 * pinned version or capability binding; the program gets its arguments as JSON on standard input.
 * The answer is then compared with the receipts, tool_results and tool_daily tables. Request ids
 * matter throughout, since a repeated id returns the earlier receipt without a second run. The
 * last tests start real processes and count them from the host, to check that process and memory
 * bounds hold for one run, for parallel runs of a turn, and across turns of an agent.
 */
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/methods/authorize.h"
#include "api/methods/publish_handler.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "economy/records/visible.h"
#include "platform/cgroup.h"
#include "process/process_registry.h"
#include "runtime/script_adapter.h"
#include "scheduler/turns/cancel.h"
#include "store/settings.h"
#include "support/helpers.h"
#include "support/process_fixture.h"
#include "support/run_cgroups.h"
#include "support/tool_fixture.h"
#include "tools/versions/invocation.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using testing::write_text;

// Adds request building, pinning and table counts to a base that can publish tools as an agent.
// The helpers keep to one economy by default, and tests change the request's fields where they
// need another caller.
class InvocationTest : public testing::PublishingAgentTest {
 protected:
  // Builds a request made for no agent and no turn, with a scope that lists no turns. Tests that
  // need a run tied to a turn set those fields or replace the scope afterwards.
  InvocationRequest request(const std::string& tool, const std::string& request_id, Json args = Json::object()) {
    InvocationRequest r;
    r.economy_id = economy;
    r.visible_economies = {economy};
    r.tool = tool;
    r.request_id = request_id;
    r.args = std::move(args);
    r.timeout_s = 60;
    // A failed capture is noted with EXPECT and replaced by an empty scope, because ASSERT returns
    // without a value and cannot be used in a function that returns one.
    auto scope = read([&](Conn& c) { return capture_system_scope(c, {economy}, {}); });
    EXPECT_TRUE(scope);
    r.scope = scope.value_or(SystemScope{});
    return r;
  }
  // With neither version nor binding, the version is left to be resolved by the tool's name. Both
  // travel in the pin, apart from the request, so a test can set them against each other.
  Result<Json> invoke(InvocationRequest r, const std::optional<std::string>& version_id,
                      std::optional<Json> binding = std::nullopt) {
    InvocationPin pin;
    pin.version_id = version_id;
    pin.binding = std::move(binding);
    return invoke_tool(*store, std::move(r), std::move(pin));
  }
  // Counts the returned rows, so the query has to select rows; a SELECT COUNT would always give 1
  // here.
  size_t count(const std::string& sql) { return rows(sql).size(); }
  // A failing ASSERT leaves only this helper. The test is marked as failed but goes on with its
  // next line.
  void set(const std::string& key, const Json& value) {
    ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, key, value); }));
  }
  // The tool-run folders left in the private run folder.
  static std::vector<std::string> service_folders() {
    // A run should remove its own folder, so after a finished run this list is expected to be
    // empty.
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(private_run_dir()))
      if (entry.path().filename().string().starts_with("service_")) found.push_back(entry.path().string());
    return found;
  }
};

TEST_F(InvocationTest, RunsAVersionOncePerRequestId) {
  // The command cat returns its standard input, so the output shows exactly which arguments
  // reached the program.
  Json tool = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
  std::string version = tool["version_id"];
  Json args = {{"n", 2}, {"text", "hi"}};
  auto first = invoke(request("Echo", "req_1", args), version);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["status"], "success");
  EXPECT_EQ((*first)["process_status"], "success");
  EXPECT_EQ((*first)["exit_code"], 0);
  EXPECT_EQ((*first)["output"], args);
  // The tool declares no output schema, so there is nothing to judge the output by, and the status
  // is unknown rather than passed.
  EXPECT_EQ((*first)["output_validation"]["status"], "unknown");
  EXPECT_EQ((*first)["receipt_status"], "success");
  EXPECT_FALSE(first->contains("terminal_note"));
  // The hash is taken over the compact JSON text, without spaces. A change in how arguments are
  // written out would change it even for equal values.
  EXPECT_EQ((*first)["inputs"]["args_sha256"], sha256_hex(R"({"n":2,"text":"hi"})"));
  EXPECT_EQ((*first)["execution"]["quorvane_version"], "1.0.4");
  EXPECT_EQ((*first)["execution"]["process"]["spawned"], true);
  EXPECT_FALSE((*first)["execution"]["process"].contains("stdout"));
  EXPECT_EQ((*first)["cost"],
            "Free: shared tools carry no peer fee. Builders are credited by the harness after review if this helped.");
  EXPECT_EQ((*first)["model_usage"], (Json{{"new_quorvane_model_turns", 0}, {"input_tokens", 0},
                                           {"cached_input_tokens", 0}, {"output_tokens", 0}}));
  // The stored result must equal the answer given to the caller, field by field, so a later lookup
  // shows the same thing.
  auto stored = rows("SELECT result FROM tool_results");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["result"], *first);

  // The same request id again: the program is not run, and the answer wraps the first receipt with
  // its arguments. The result row and the daily use count must both stay at 1, since credit would
  // otherwise grow with repeated delivery.
  auto again = invoke(request("Echo", "req_1", args), version);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)["duplicate_delivery"], true);
  EXPECT_EQ((*again)["note"], "This request id was already executed; it is counted once.");
  EXPECT_EQ((*again)["receipt"]["id"], (*first)["receipt_id"]);
  EXPECT_EQ((*again)["receipt"]["args"], args);
  EXPECT_EQ(count("SELECT * FROM tool_results"), 1u);
  EXPECT_EQ(rows("SELECT SUM(uses) AS n FROM tool_daily")[0]["n"], 1);
}

// A limit too long for the runner's clock is no limit, not an overflowed one that ends the run at once.
TEST_F(InvocationTest, ALimitBeyondTheClocksRangeRunsTheTool) {
  Json tool = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
  // A signed 64-bit count of nanoseconds ends near 9,223,372,036 seconds, so 9,300,000,000 is just
  // past it. The other two values also exceed the signed 64-bit range as plain seconds.
  for (uint64_t limit : {uint64_t{9'300'000'000}, uint64_t{1} << 63, UINT64_MAX}) {
    // The limit is part of the request id, as a shared id would make the second and third calls
    // duplicates that run nothing.
    auto r = request("Echo", fmt::format("long_{}", limit), {{"n", 1}});
    r.timeout_s = limit;
    auto answer = invoke(std::move(r), tool["version_id"].get<std::string>());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ((*answer)["status"], "success") << limit << " " << answer->dump();
  }
}

TEST_F(InvocationTest, OutputIsParsedWhenItIsJsonAndKeptAsTextOtherwise) {
  std::string long_text(500, 'a');
  struct Case {
    std::string command;
    Json output;
    std::string summary;
  } cases[] = {{"printf '  {\"a\": 1}  \\n'", Json{{"a", 1}}, R"({"a":1})"},
               {"echo hello", "hello\n", "hello\n"},
               {"printf " + long_text, long_text, long_text.substr(0, 200) + "…"}};
  int i = 0;
  for (const Case& k : cases) {
    // A new name for each case gives a separate tool and a separate request id, so no case is
    // answered from an earlier one.
    std::string name = "out" + std::to_string(i++);
    publish(name, {{"name", name}, {"command", k.command}});
    auto ran = invoke_tool_with_capability_refs(*store, request(name, "req_" + name));
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ((*ran)["output"], k.output) << k.command;
    EXPECT_EQ(rows("SELECT summary FROM receipts WHERE id=?1", {(*ran)["receipt_id"].get<std::string>()})[0]["summary"],
              k.summary);
  }
}

TEST_F(InvocationTest, AnOutputBreakingItsContractIsKeptAsAFailure) {
  // The arguments hold x but not the required n, so cat prints an object that breaks the schema,
  // and the exit code is 3 as well. Both faults are reported, and the output is still returned.
  Json tool = publish("strict", {{"name", "Strict"},
                                 {"command", "cat; exit 3"},
                                 {"output_schema", {{"type", "object"}, {"required", {"n"}}}}});
  auto ran = invoke(request("Strict", "req_s", {{"x", 1}}), tool["version_id"].get<std::string>());
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ((*ran)["exit_code"], 3);
  EXPECT_EQ((*ran)["process_status"], "failure");
  EXPECT_EQ((*ran)["status"], "failure");
  EXPECT_EQ((*ran)["output"], (Json{{"x", 1}}));
  EXPECT_EQ((*ran)["output_validation"]["status"], "failed");

  // The same broken output with exit code 0 separates the two judgements: the process succeeded,
  // yet the invocation fails on the contract alone.
  Json clean = publish("strict0", {{"name", "Strict0"},
                                   {"command", "cat"},
                                   {"output_schema", {{"type", "object"}, {"required", {"n"}}}}});
  ran = invoke(request("Strict0", "req_s0", {{"x", 1}}), clean["version_id"].get<std::string>());
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ((*ran)["process_status"], "success");
  EXPECT_EQ((*ran)["status"], "failure");
  EXPECT_EQ((*ran)["output"], (Json{{"x", 1}}));
  EXPECT_EQ((*ran)["output_validation"]["error"]["error"]["code"], "invalid_tool_output");
  // The summary opens with the failed contract and then shows the output, so the receipt alone
  // explains why a run with exit code 0 counts as a failure.
  EXPECT_EQ(rows("SELECT summary FROM receipts WHERE id=?1", {(*ran)["receipt_id"].get<std::string>()})[0]["summary"],
            R"(Output contract failed: {"x":1})");
}

TEST_F(InvocationTest, RefusalsBeforeAdmissionLeaveNoReceipt) {
  Json changed = publish("changed", {{"name", "Changed"}, {"command", "cat"}});
  // One more byte in the version folder after publication makes it differ from its snapshot. The
  // stream is a temporary, so the byte is flushed and the file closed before the statement ends.
  std::ofstream(economy_dir(economy) + "/" + changed["path"].get<std::string>() + "/README", std::ios::app) << "x";
  Json typed = publish("typed", {{"name", "Typed"},
                                 {"command", "cat"},
                                 {"input_schema", {{"type", "object"}, {"required", {"text"}}}}});
  Json far = publish("far", {{"name", "Far"}, {"command", "cat"}});
  struct Case {
    std::string tool;
    std::optional<std::string> version;
    // An empty message means that only the code is checked for that case.
    std::string code, message;
  } cases[] = {
      {"Changed", changed["version_id"], "tool_snapshot_changed",
       "The pinned tool snapshot changed since publication or admission; no program was launched"},
      {"Typed", typed["version_id"], "invalid_tool_input", ""},
      {"Nothing", std::nullopt, "not_found",
       "No tool named Nothing in this economy. Search with quorvane_tools_search, or build it."},
      {"Far", far["version_id"], "forbidden",
       "Pinned version is outside the caller's explicitly connected shared economies"},
      {"Typed", "ver_missing", "not_found", "tool version ver_missing does not exist"},
  };
  for (const Case& k : cases) {
    // The sent arguments hold n, while Typed requires text. Typed appears twice and so reuses its
    // request id; because the first refusal left no receipt, the second is judged anew and not
    // taken as a duplicate.
    InvocationRequest r = request(k.tool, "req_" + k.tool, {{"n", 1}});
    if (k.tool == "Far") r.visible_economies = {other};  // its economy is not connected to the caller's
    auto refused = invoke(std::move(r), k.version);
    ASSERT_FALSE(refused) << k.tool;
    EXPECT_EQ(refused.error().code, k.code) << k.tool;
    if (!k.message.empty()) {
      EXPECT_EQ(refused.error().message, k.message);
    }
  }
  // These refusals come before a run is admitted, so neither a receipt nor a result may exist and
  // the caller can use the same request id again.
  EXPECT_EQ(count("SELECT * FROM receipts WHERE kind='invoke'"), 0u);
  EXPECT_EQ(count("SELECT * FROM tool_results"), 0u);
}

// Unlike the refusals above, this request is accepted and answered with a failure. It leaves a
// receipt but no row in tool_results, since no program ran.
TEST_F(InvocationTest, AnArtifactWithoutCommandIsNotExecutable) {
  publish("notes", {{"name", "Notes"}});
  auto ran = invoke_tool_with_capability_refs(*store, request("Notes", "req_notes"));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ((*ran)["status"], "failure");
  EXPECT_EQ((*ran)["error"], "This contribution has no `command`; read it with quorvane_artifact_read instead.");
  EXPECT_EQ((*ran)["tool"], "Notes");
  auto receipt = rows("SELECT status, summary FROM receipts WHERE id=?1", {(*ran)["receipt_id"].get<std::string>()});
  ASSERT_EQ(receipt.size(), 1u);
  EXPECT_EQ(receipt[0]["status"], "failure");
  EXPECT_EQ(receipt[0]["summary"], "not executable: no command in quorvane.tool.json");
  EXPECT_EQ(count("SELECT * FROM tool_results"), 0u);
}

TEST_F(InvocationTest, ResolutionFollowsIdNameSlugKindAndCapabilityRefs) {
  Json v1 = publish("pick", {{"name", "Pick Me"}, {"command", "echo one"}});
  // Changes the source folder between the two publications, so the second differs in its files as
  // well as in its command.
  write_text(workspace + "/pick/more", "2");
  Json v2 = publish("pick", {{"name", "Pick Me"}, {"command", "echo two"}});
  publish("pick-doc", {{"name", "Pick Me"}});  // a newer artifact of the same name
  std::string tool_id = v1["contribution_id"], first = v1["version_id"], second = v2["version_id"];
  // Calls the resolver directly, without running anything, so the choice of version can be seen by
  // itself.
  auto resolve = [&](const std::string& text, std::optional<std::string> version, std::optional<Json> binding) {
    return read([&](Conn& c) { return resolve_pinned_version(c, {economy}, text, version, binding); });
  };
  // The id, the display name and the slug made from the name all lead to the same tool. The pin
  // wins over recency: the first version is returned although a second exists.
  for (const std::string& text : {tool_id, std::string("Pick Me"), std::string("pick-me")}) {
    auto r = resolve(text, first, std::nullopt);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ((*r)["pinned_version_id"], first);
  }
  // Without a pin the newest version of the tool is taken. The newer document of the same name has
  // no command and must not be chosen in its place.
  auto newest = resolve("Pick Me", std::nullopt, std::nullopt);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)["id"], tool_id);
  EXPECT_EQ((*newest)["pinned_version_id"], second);

  auto ref = [&](const std::string& version) {
    return Json{{"economy_id", economy}, {"tool_id", tool_id}, {"version_id", version}};
  };
  // Two bound versions of one tool leave no rule for choosing, so the resolver refuses instead of
  // taking the newer one.
  Json both = {{"capability_refs", {ref(first), ref(second)}}};
  auto ambiguous = resolve("Pick Me", std::nullopt, both);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().code, "ambiguous_capability_version");
  // A single bound reference selects the older version, so a binding outranks the default of the
  // newest.
  Json only_first = {{"capability_refs", {ref(first)}}};
  auto bound = resolve("Pick Me", std::nullopt, only_first);
  ASSERT_TRUE(bound);
  EXPECT_EQ((*bound)["pinned_version_id"], first);
  // The pin asks for the second version and the binding allows the first. The clash is refused
  // before admission, so no receipt is written.
  auto conflict = invoke(request("Pick Me", "req_conflict"), second, only_first);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "capability_version_conflict");
  // The list holds a string where an object with three ids is expected. A malformed binding is an
  // error and does not fall back to the newest version.
  auto broken = resolve("Pick Me", std::nullopt, Json{{"capability_refs", {"ref"}}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "Bound capability needs exact economy_id/tool_id/version_id");
  EXPECT_EQ(count("SELECT * FROM receipts WHERE kind='invoke'"), 0u);
}

TEST_F(InvocationTest, ATurnCancelledWhileItsProgramRunsLeavesACancelledReceipt) {
  Json tool = publish("slow", {{"name", "Slow"}, {"command", "sleep 120"}});
  InvocationRequest r = request("Slow", agent + ":req_slow");
  // The agent and turn tie the run to the turn, which is what lets a cancel of that turn reach
  // this program.
  r.agent_id = agent;
  r.turn_id = turn;
  // The invocation blocks this thread until the program ends, so the cancel has to come from a
  // second one.
  std::thread canceller([&] {
    // Waits until the receipt is running and a process exists under it, since an earlier cancel
    // would test a run that had not started its program. It gives up after 3000 waits of 20 ms,
    // about 60 seconds, and cancels anyway, so the thread does end.
    for (int i = 0; i < 3000; ++i) {
      auto running = rows("SELECT id FROM receipts WHERE kind='invoke' AND status='running'");
      if (!running.empty() && running_tool_process_count(running[0]["id"].get<std::string>()) > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto cancelled = cancel_turn_request(*store, turn);
    EXPECT_TRUE(cancelled) << cancelled.error().text();
  });
  auto ran = invoke(std::move(r), tool["version_id"].get<std::string>());
  // Joined before the first ASSERT: leaving the test with a thread still joinable would terminate
  // the whole program.
  canceller.join();
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ((*ran)["receipt_status"], "cancelled");
  EXPECT_EQ((*ran)["status"], "cancelled");
  EXPECT_EQ((*ran)["terminal_note"],
            "The receipt ended independently of the process result; retained output does not establish successful "
            "completion or rollback.");
  // The cancelled run still keeps its result row. The note checked above tells the reader that the
  // kept output is no proof that the work was completed or undone.
  EXPECT_EQ(count("SELECT * FROM tool_results"), 1u);
}

TEST_F(InvocationTest, TheMethodArmRunsTheInvocationInProcess) {
  Json tool = publish("arm", {{"name", "Arm"}, {"command", "cat"}});
  Json params = {{"economy", economy}, {"tool", "Arm"}, {"args", {{"a", 1}}}, {"request_id", "own_1"}, {"timeout_s", 30}};
  // Goes through the method router as the owner, with no version given, so the name alone picks
  // the tool.
  auto first = authorize_and_route(*store, RequestContext::for_owner(), "tools.invoke", params);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["output"], (Json{{"a", 1}}));
  EXPECT_EQ((*first)["version_id"], tool["version_id"]);
  // The second call adds the version id but keeps the request id. It must count as the same
  // request, so the id decides and not the exact parameters.
  params["version_id"] = tool["version_id"];
  auto again = authorize_and_route(*store, RequestContext::for_owner(), "tools.invoke", params);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)["duplicate_delivery"], true);
  EXPECT_EQ(count("SELECT * FROM tool_results"), 1u);
}

// An agent of a connected economy runs the tool in its own economy: the economy folder it is handed, the
// folders it may write and what it sees are the consumer's; of the publisher's economy it sees only the
// version folder. Nothing of the run is left in the private run folder.
TEST_F(InvocationTest, AToolOfAConnectedEconomyRunsInTheConsumersEconomy) {
  std::string consumer;
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    auto bob = spawn_agent(c, other, AgentSpec{.name = "Bob"});
    if (!bob) return fail(bob.error());
    consumer = (*bob)["id"];
    // One row links the publisher's workspace to the consumer's. Without it the publisher's
    // economy would not be in the list read below, and the pinned version would be refused as
    // outside the connected economies.
    auto shared = execute(c,
                          "INSERT INTO workspace_shares(from_ws,to_ws,created_at) SELECT a.workspace_id,b.workspace_id,1 "
                          "FROM economies a, economies b WHERE a.id=?1 AND b.id=?2",
                          {economy, other});
    if (!shared) return fail(shared.error());
    return {};
  }));
  auto visible = read([&](Conn& c) { return visible_economies(c, other, "connected"); });
  ASSERT_TRUE(visible) << visible.error().text();
  // A file in the publisher's workspace but outside the published folder, which the running tool
  // must not be able to read.
  write_text(workspace + "/secret.txt", "publisher's own\n");
  write_text(economy_dir(other) + "/shared/notes.txt", "consumer notes\n");
  // Each part prints one line of the expected output: the economy folder, the README found in the
  // working folder, the consumer's notes, and hidden when the publisher's file cannot be read. The
  // last part writes a file into the consumer's agent folder to prove that it is writable.
  std::string command = "echo \"$QUORVANE_ECONOMY_DIR\"; cat README; cat \"$QUORVANE_ECONOMY_DIR/shared/notes.txt\"; "
                        "cat '" + workspace + "/secret.txt' 2>/dev/null || echo hidden; "
                        "echo made > \"$QUORVANE_ECONOMY_DIR/agents/" + consumer + "/out.txt\"";
  Json tool = publish("where", {{"name", "Where"}, {"command", command}});

  // The result must be the same under both access settings; the wider one does not open the
  // publisher's workspace to the tool.
  for (const char* machine : {"workspace", "full"}) {
    SCOPED_TRACE(machine);
    set("access", {{"machine", machine}});
    // Removes the file left by the previous pass, so the check below cannot succeed on an old
    // copy.
    fs::remove_all(economy_dir(other) + "/agents/" + consumer + "/out.txt");
    InvocationRequest r = request("Where", std::string("req_where_") + machine);
    r.economy_id = other;
    r.visible_economies = *visible;
    r.agent_id = consumer;
    auto ran = invoke(std::move(r), tool["version_id"].get<std::string>());
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ((*ran)["output"], economy_dir(other) + "\nwhere\nconsumer notes\nhidden\n") << ran->dump();
    EXPECT_EQ(read_regular_file(economy_dir(other) + "/agents/" + consumer + "/out.txt").value_or(""), "made\n");
    // Nothing may appear in the publisher's economy under the consumer's id, which is what a run
    // in the wrong economy would leave behind.
    EXPECT_FALSE(fs::exists(economy_dir(economy) + "/agents/" + consumer));
    EXPECT_FALSE(fs::exists(economy_dir(economy) + "/shared/artifacts/" + consumer));
    EXPECT_EQ(rows("SELECT economy_id FROM receipts WHERE id=?1", {(*ran)["receipt_id"].get<std::string>()})[0]
                  ["economy_id"],
              other);
    EXPECT_EQ(service_folders(), std::vector<std::string>{});
  }
}

// A run is bounded as a whole: one that forks past its process bound (and would go on trying for ever)
// or allocates past its memory bound ends with "resource_limit", and nothing of it is left running.
TEST_F(InvocationTest, ARunPastItsBoundEndsWithResourceLimitAndLeavesNothing) {
  QUORVANE_REQUIRE_RUN_CGROUPS();
  set("run_bounds", {{"processes", 16}, {"memory_bytes", 64 << 20}});
  // Tries to keep 64 children against a bound of 16. A refused fork only makes it wait and try
  // again, so it never reaches its target and would not stop by itself; the run has to be ended
  // from outside.
  const std::string fork_bomb =
      "import os, time\n"
      "made = 0\n"
      "while made < 64:\n"
      "    try:\n"
      "        if os.fork() == 0:\n"
      "            time.sleep(60)\n"
      "            os._exit(0)\n"
      "        made += 1\n"
      "    except OSError:\n"
      "        time.sleep(0.01)\n"
      "time.sleep(60)\n";
  // Asks for 256 MiB in one string, four times the memory bound of 64 MiB.
  const std::string hog = "import time\nheld = 'x' * (256 << 20)\ntime.sleep(60)\n";
  struct Case {
    std::string name, script, exceeded;
  } cases[] = {{"forks", fork_bomb, "processes"}, {"hog", hog, "memory"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The marker goes on the command line, and forked children keep that command line, so the
    // whole process tree can be counted from the host.
    std::string marker = testing::unique_marker();
    write_text(workspace + "/" + k.name + "/run.py", k.script);
    Json tool = publish(k.name, {{"name", k.name}, {"command", "python3 run.py " + marker}});
    auto ran = invoke(request(k.name, "req_" + k.name), tool["version_id"].get<std::string>());
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ((*ran)["status"], "failure") << ran->dump();
    const Json& process = (*ran)["execution"]["process"];
    // Stops here when the list is empty, because the next line reads its first entry.
    ASSERT_FALSE(process["process_errors"].empty()) << ran->dump();
    EXPECT_TRUE(process["process_errors"][0].get<std::string>().starts_with("resource_limit: ")) << ran->dump();
    EXPECT_EQ(process["resource_bounds"]["status"], "bounded");
    EXPECT_EQ(process["resource_bounds"]["exceeded"], k.exceeded);
    EXPECT_EQ(testing::live_processes_with(marker), 0u);
    for (const auto& parent : run_cgroup_parents()) {
      // With an error code the iterator becomes an end iterator instead of throwing, so a parent
      // folder that cannot be opened gives no entries. A directory still found here would be a
      // run's group that was not removed.
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(parent, ec)) EXPECT_FALSE(entry.is_directory()) << entry.path();
    }
  }
}

// A tool run that outlives its turn still holds its processes against its agent's bound: the agent's next
// script turn starts no more than the bound leaves, counted by the turn itself.
TEST_F(InvocationTest, AToolRunOutlivingItsTurnStillCountsAgainstItsAgentsProcessBound) {
  QUORVANE_REQUIRE_RUN_CGROUPS();
  set("run_bounds", {{"processes", 200}, {"memory_bytes", int64_t{4} << 30}});
  // Keeps n sleepers (retrying a refused fork a while), says how many, then holds them.
  write_text(workspace + "/sleepers/run.py",
             "import os, sys, time\n"
             "n, hold = int(sys.argv[1]), float(sys.argv[2])\n"
             "made, tries = 0, 0\n"
             "while made < n and tries < 300:\n"
             "    tries += 1\n"
             "    try:\n"
             "        if os.fork() == 0:\n"
             "            time.sleep(hold)\n"
             "            os._exit(0)\n"
             "        made += 1\n"
             "    except OSError:\n"
             "        time.sleep(0.01)\n"
             "print(made, flush=True)\n"
             "time.sleep(hold)\n");
  std::string held = testing::unique_marker();
  // Asks for 150 sleepers held for 600 seconds, which takes up most of the bound of 200 and leaves
  // the next turn less than it wants.
  Json tool = publish("sleepers", {{"name", "Sleepers"}, {"command", "python3 run.py 150 600 " + held}});
  auto r = request("Sleepers", "req_sleepers");
  // The scope is captured again with the turn in it, since the one from request() lists no turns
  // and would not connect the run to this agent's work.
  auto scope = read([&](Conn& c) { return capture_system_scope(c, {economy}, {turn}); });
  ASSERT_TRUE(scope) << scope.error().text();
  r.scope = *scope;
  // Declared before the thread that writes to it, so it outlives that thread.
  Result<Json> first = Json();
  std::thread run([&, r = std::move(r)]() mutable { first = invoke(std::move(r), tool["version_id"].get<std::string>()); });
  // Ends the tool run however the test is left, including by a failed ASSERT. It is declared after
  // the thread, so it is destroyed first; killing the processes lets the invocation return, and
  // the join then keeps the thread from being destroyed while joinable.
  struct Ender {
    std::string marker;
    std::thread& run;
    ~Ender() {
      for (pid_t pid : testing::live_processes_holding(marker)) ::kill(pid, SIGKILL);
      run.join();
    }
  } ender{held, run};
  // 150 sleepers and their parent (and the shell that started it, where it stays).
  ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_with(held) >= 151; }))
      << testing::live_processes_with(held) << " of the tool run's processes live";
  // Taken before the next turn starts, as the number that the last check compares with.
  const size_t holding = testing::live_processes_with(held);
  // Its turn ends; the run goes on. The agent's next turn tries 60 more.
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    // One write ends the old turn and adds the next as running, so no other reader sees the agent
    // between the two.
    if (auto ended = execute(c, "UPDATE turns SET status='completed' WHERE id=?1", {turn}); !ended)
      return fail(ended.error());
    auto next = execute(c,
                        "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                        "VALUES(?1,?2,?3,'worker','p','running',0,'digest2')",
                        {turn + "_next", economy, agent});
    if (!next) return fail(next.error());
    return {};
  }));
  TurnLaunch next;
  next.turn_id = turn + "_next";
  next.capability = "digest2";
  next.role = "worker";
  next.cwd = workspace;
  const std::string tried = testing::unique_marker();
  // Wants 60 sleepers for 2 seconds. Its own marker keeps its processes apart from those of the
  // tool run.
  next.script = "python3 sleepers/run.py 60 2 " + tried;
  next.adapter = RuntimeAdapter::script;
  // Counted from the host while the turn runs: its sleepers and their parent.
  std::atomic<bool> running{true};
  // Written only by the watching thread and read after the join, so it needs no atomic.
  size_t most = 0;
  std::thread watch([&] {
    while (running) {
      most = std::max(most, testing::live_processes_with(tried));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  RuntimeOutcome outcome = run_agent_script(*store, next, [](const std::string&, const std::string&, Json) {});
  // Cleared before the join, as the watching loop ends on nothing else.
  running = false;
  watch.join();
  // Without this, a script that never started would meet the upper limit below with a count of 0.
  EXPECT_GT(most, 0u);
  // The bound of 200 less at least 151 held processes leaves about 49, and the check allows 51.
  // Unbounded, the script would reach 61, its 60 sleepers and their parent, so the limit does tell
  // the two apart.
  EXPECT_LE(most, 51u) << "sleepers of the next turn started beside the tool run's 150";
  // The turn either made what the bound left or was stopped by it.
  if (!outcome.ok) {
    EXPECT_NE(outcome.error.value_or("").find("The agent's runs together reached their bound of 200 processes"),
              std::string::npos)
        << outcome.error.value_or("");
  }
  // The pressure of the new turn must fall on the new turn; ending older processes to make room
  // would also keep the bound, but wrongly.
  EXPECT_GE(testing::live_processes_with(held), holding) << "the tool run lost processes to its agent's next turn";
}

// The bounds hold for a turn as a whole: parallel tool runs of one turn together never hold more
// processes than its bound, counted from the host while they run.
TEST_F(InvocationTest, ParallelToolRunsOfOneTurnShareItsProcessBound) {
  QUORVANE_REQUIRE_RUN_CGROUPS();
  // Four runs with 6 children and a parent each want at least 28 processes, well over 16, so the
  // bound is reached only if the runs are counted together; 7 for one run would fit.
  constexpr size_t kBound = 16;
  constexpr int kRuns = 4;
  set("run_bounds", {{"processes", kBound}, {"memory_bytes", int64_t{1} << 30}});
  // Each run keeps 6 children, trying again after a refused fork for a while, then holds them a moment.
  const std::string script =
      "import os, sys, time\n"
      "made, tries = 0, 0\n"
      "while made < 6 and tries < 400:\n"
      "    tries += 1\n"
      "    try:\n"
      "        if os.fork() == 0:\n"
      "            time.sleep(60)\n"
      "            os._exit(0)\n"
      "        made += 1\n"
      "    except OSError:\n"
      "        time.sleep(0.01)\n"
      "time.sleep(3)\n"
      "print(made)\n";
  std::string marker = testing::unique_marker();
  write_text(workspace + "/holder/run.py", script);
  Json tool = publish("holder", {{"name", "Holder"}, {"command", "python3 run.py " + marker}});
  std::string version = tool["version_id"];

  // Sized before the threads start, so each writes to its own element and the vector never moves.
  std::vector<Result<Json>> answers(kRuns, Result<Json>(Json()));
  std::vector<std::thread> runs;
  std::atomic<int> done{0};
  for (int i = 0; i < kRuns; ++i) {
    auto r = request("Holder", fmt::format("req_hold_{}", i));
    // The same turn in each scope is what puts the four runs under one shared bound.
    auto scope = read([&](Conn& c) { return capture_system_scope(c, {economy}, {turn}); });
    ASSERT_TRUE(scope) << scope.error().text();
    r.scope = *scope;
    // The index and the request are held by value because the loop goes on before the thread has
    // used them. The lambda is mutable so that the request can be moved out.
    runs.emplace_back([&, i, r = std::move(r)]() mutable {
      answers[i] = invoke(std::move(r), version);
      // Raised only after the answer is stored, so the sampling loop below ends when all four are
      // in place.
      ++done;
    });
  }
  size_t most = 0;
  while (done < kRuns) {
    most = std::max(most, testing::live_processes_with(marker));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (auto& t : runs) t.join();
  // The highest sample must stay within the bound, and the next check makes sure that some
  // processes were seen at all.
  EXPECT_LE(most, kBound);
  EXPECT_GT(most, 0u);
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error().text();
    const Json& process = (*answer)["execution"]["process"];
    // The bound is reported as shared with the agent, which is how a reader of the answer learns
    // that other runs count against it too.
    EXPECT_EQ(process["resource_bounds"]["shared_with"], "agent-" + agent) << answer->dump();
    // A run whose fork the turn's bound refused was stopped by it.
    if (process["resource_bounds"].contains("exceeded")) {
      EXPECT_EQ((*answer)["status"], "failure");
      EXPECT_TRUE(process["process_errors"][0].get<std::string>().starts_with("resource_limit: ")) << answer->dump();
    }
  }
  // The children sleep for 60 seconds, while the script finishes a few seconds after its forks. A
  // count of 0 therefore means that the end of a run took its children with it.
  EXPECT_EQ(testing::live_processes_with(marker), 0u);
  for (const auto& parent : run_cgroup_parents()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) EXPECT_FALSE(entry.is_directory()) << entry.path();
  }
}

}  // namespace
}  // namespace quorvane
