// Capability search, inspection and the contribution handlers on a real daemon: a script worker
// publishes a tool and looks at shared work through `quorvane call`; the owner searches and inspects
// over /rpc and through `quorvane mcp --role host`.

#include <gtest/gtest.h>

#include <filesystem>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "support/host_session.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Both ids start empty and left() reads them when it is called, so it can find the worker's
// answers only after the test has stored the economy id and the spawned agent's id.
struct CapabilityEndToEndTest : testing::DaemonTest {
  Json left(const std::string& name) { return testing::script_answer(economy, worker, name); }
  std::string economy, worker;
};

TEST_F(CapabilityEndToEndTest, AgentsAndTheOwnerFindInspectAndRateSharedTools) {
  auto owner_caller = owner();
  economy = owner_caller.result("economy.create", {{"outcome", "Count words"}, {"start", false}})["economy"]["id"];
  std::string outside = owner_caller.result("economy.create", {{"outcome", "Elsewhere"}, {"start", false}})["economy"]["id"];
  // The tool in the other economy is written straight into the tables so that it has a fixed id,
  // ctool, which can be handed to the worker's script as the work it must not reach. Its
  // current_version already names cv1, the version row inserted next; the owner's listing needs
  // both rows to show it.
  exec("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,current_version,created_at,updated_at) "
       "VALUES('ctool','" + outside + "','w','tool','Hidden','shared/tools/hidden','cv1',1,1)");
  exec("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) "
       "VALUES('cv1','ctool',1,'h','shared/tools/hidden',1)");

  // The directory has to be created first, because copy_file does not create missing parents. It
  // lies under the economy's own shared directory, and the spawn below names the script by that
  // path.
  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  fs::copy_file(std::string(QUORVANE_SOURCE_DIR "/tests/fixtures/capability_worker.sh"), scripts + "/worker.sh");
  // The script receives ctool as its argument, which gives it an id from the other economy to ask
  // for. The id returned here is what left() and the turn queries use to find this worker.
  worker = owner_caller.result("agent.spawn", {{"name", "Counter"},
                                               {"runtime", "script"},
                                               {"script", "sh " + scripts + "/worker.sh ctool"},
                                               {"task", "Publish and look around."}})["id"];
  ASSERT_FALSE(worker.empty());
  // The agent works in the background, so nothing it leaves behind can be read until its turn is
  // recorded as completed. If that never happens, the message shows the recorded turn status and
  // error along with the daemon log.
  ASSERT_TRUE(testing::eventually(
      [&] { return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {worker}).empty(); },
      90000))
      << Json(rows("SELECT status,error FROM turns WHERE agent_id=?1", {worker})) << "\ndaemon: " << daemon->log();

  // The worker's calls.
  Json search = left("search.json");
  // Two tools exist by now, the published one and ctool, so a single result shows that the
  // worker's search stays inside its own economy.
  ASSERT_EQ(search["results"].size(), 1u) << search;
  // The published tool's id is not known in advance. It is taken from the worker's search and
  // serves as the expected value for the rest of the test.
  const std::string tool = search["results"][0]["id"];
  EXPECT_EQ(search["note"],
            "Status is shown as recorded: drafts, untested and broken work are listed but not advertised as ready.");
  EXPECT_EQ(left("search_one.json")["results"].size(), 1u);
  EXPECT_EQ(left("get.json")["id"], tool);
  Json inspected = left("inspect.json");
  EXPECT_EQ(inspected["version_ref"]["tool_id"], tool) << inspected;
  EXPECT_EQ(inspected["identity"]["integrity"], "matches publication");
  EXPECT_EQ(left("status.json"), (Json{{"contribution_id", tool}, {"status", "working"}}));
  EXPECT_NE(left("bad_status.json").dump().find("status must be draft, untested, working, broken or deprecated"),
            std::string::npos);
  EXPECT_NE(left("outside.json").dump().find("that contribution is not shared with this economy"), std::string::npos);
  EXPECT_NE(left("outside_inspect.json").dump().find("Tool is outside this economy's explicitly connected shared work"),
            std::string::npos);
  // The worker tried two statuses, one accepted and one refused, and the event carries the
  // worker's own id.
  auto status_events = rows("SELECT agent_id, data FROM events WHERE kind='contribution.status' AND subject=?1", {tool});
  ASSERT_EQ(status_events.size(), 1u) << "the refused status wrote nothing";
  EXPECT_EQ(status_events[0]["agent_id"], worker);

  // The owner over /rpc: every economy's tools, with the recommendation of an acceptance.
  Json global = owner_caller.result("quorvane_tools_search", Json::object());
  EXPECT_EQ(global["scope"], "owner-global");
  // The same two tools are both counted here, ctool included, because the owner's search without
  // an economy covers all economies.
  EXPECT_EQ(global["total"], 2);
  ASSERT_EQ(global["tools"].size(), 2u) << global;
  std::string version = inspected["version_ref"]["version_id"];
  // The acceptance is inserted as a finished event, so no checking process has to run. It must be
  // stored before the next search, whose recommendation is expected to come from it. The JSON is
  // joined by hand inside an SQL literal, which works as long as the ids contain no quotes.
  exec("INSERT INTO events(at,economy_id,kind,subject,data) VALUES(5,'" + economy + "','capability.acceptance','" +
       tool + "','{\"version_id\":\"" + version + "\",\"accepted\":true,\"independent\":true}')");
  Json exact = owner_caller.result("quorvane_tools_search", {{"economy_id", economy}});
  EXPECT_EQ(exact["scope"], "explicit economy");
  ASSERT_EQ(exact["tools"].size(), 1u) << exact;
  EXPECT_EQ(exact["tools"][0]["recommended_tested_version"]["version_id"], version);
  EXPECT_EQ(exact["tools"][0]["claimed_status"], "working");
  // This uses call() instead of result() because a refusal is expected, and its message is read
  // from the error member of the reply body.
  auto refused = owner_caller.call("quorvane_tools_search", {{"limit", 0}});
  EXPECT_EQ(refused.body["error"]["message"], "limit must be a positive supported integer") << refused.body;
  Json owner_view = owner_caller.result("tools.inspect_version", {{"tool_id", tool}});
  EXPECT_EQ(owner_view["recommended_tested_version"]["version_id"], version);
  EXPECT_EQ(owner_view["acceptance_evidence"].size(), 1u);
  // The owner can read the very contribution that the worker was refused above.
  Json hidden = owner_caller.result("contribution.get", {{"id", "ctool"}});
  EXPECT_EQ(hidden["economy_id"], outside);

  // The host application through the MCP server.
  auto host = testing::host_session(home->file("mcp-input.jsonl"), {{"quorvane_tools_search", {{"query", "WORD"}}},
                            {"quorvane_tool_inspect", {{"tool_id", tool}, {"version_id", version}}}});
  ASSERT_EQ(host.size(), 2u);
  ASSERT_EQ(host[0]["tools"].size(), 1u) << host[0];
  EXPECT_EQ(host[0]["tools"][0]["tool_id"], tool);
  EXPECT_EQ(host[0]["scope"], "owner-global");
  EXPECT_EQ(host[1]["version_ref"]["version_id"], version);
  EXPECT_EQ(host[1]["manifest"]["name"], "Word Count");
}

}  // namespace
}  // namespace quorvane
