#pragma once
// A store with one economy and a worker turn that publishes tool folders from its workspace and runs
// exact versions in process, leaving real receipts and stored results.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "api/methods/authorize.h"
#include "api/methods/publish_handler.h"
#include "economy/records/economy.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "support/worker_turn.h"
#include "tools/versions/invocation.h"

namespace quorvane::testing {

inline void write_test_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Runs the published version (a publication answer) once in process and answers its receipt id.
inline std::string run_exact_version(Store& store, const std::string& economy, const Json& published,
                                     const std::string& request_id, Json args) {
  InvocationRequest r;
  r.economy_id = economy;
  r.visible_economies = {economy};
  r.tool = published["contribution_id"];
  r.request_id = request_id;
  r.args = std::move(args);
  r.timeout_s = 60;
  auto scope = store.read_pooled([&](Conn& c) { return capture_system_scope(c, {economy}, {}); });
  EXPECT_TRUE(scope) << scope.error().text();
  r.scope = scope.value_or(SystemScope{});
  InvocationPin pin;
  pin.version_id = published["version_id"].get<std::string>();
  auto ran = invoke_tool(store, std::move(r), std::move(pin));
  EXPECT_TRUE(ran) << ran.error().text();
  return ran ? ran->value("receipt_id", "") : "";
}

class PinnedToolTest : public StoreTest {
 protected:
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = create_test_economy(c, "one", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      auto worker = add_worker_turn(c, economy, "Alice");
      if (!worker) return fail(worker.error());
      agent = worker->agent;
      workspace = worker->workspace;
      turn = worker->turn;
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }

  // Writes the files into the workspace folder and publishes it as Alice; answers the publication.
  Json publish(const std::string& folder, Json params, const std::map<std::string, std::string>& files = {}) {
    write_test_file(workspace + "/" + folder + "/README", folder + "\n");
    for (const auto& [name, text] : files) write_test_file(workspace + "/" + folder + "/" + name, text);
    params["path"] = folder;
    RequestContext ctx = RequestContext::for_agent(AgentCaller{agent, turn, economy, "worker"});
    auto answer = tools_publish(*store, ctx, economy, params);
    EXPECT_TRUE(answer) << answer.error().text();
    return answer.value_or(Json());
  }

  // The published version's folder as the economy folder and its path name it.
  std::string folder_of(const Json& published) { return economy_dir(economy) + "/" + published["path"].get<std::string>(); }

  std::string run(const Json& published, const std::string& request_id, Json args = Json::object()) {
    return run_exact_version(*store, economy, published, request_id, std::move(args));
  }

  void set_full_machine_access(bool full) {
    auto set = write([&](Conn& c) { return set_setting(c, "access", Json{{"machine", full ? "full" : "workspace"}}); });
    ASSERT_TRUE(set) << set.error().text();
  }

  std::string economy, agent, workspace, turn;
};

}  // namespace quorvane::testing
