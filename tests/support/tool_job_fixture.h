#pragma once
// Jobs on the job tick with an economy whose worker publishes tool folders; the owner runs exact
// versions of them as tool jobs.

#include <map>
#include <string>

#include "economy/records/economy.h"
#include "support/job_fixture.h"
#include "support/store_fixture.h"
#include "support/worker_turn.h"

namespace quorvane::testing {

class ToolJobFixture : public JobWorkerFixture {
 protected:
  void SetUp() override {
    JobWorkerFixture::SetUp();
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = create_test_economy(c, "tools", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      auto worker = add_worker_turn(c, economy, "Smith");
      if (!worker) return fail(worker.error());
      smith = *worker;
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }

  Json publish(const std::string& folder, Json params, const std::map<std::string, std::string>& files = {}) {
    return publish_workspace_folder(*store, smith, economy, folder, std::move(params), files);
  }
  std::string version_folder(const Json& published) {
    return economy_dir(economy) + "/" + published["path"].get<std::string>();
  }
  // The owner's `tools.run` of the published version, answered at once.
  Json admit(const Json& published, Json params) {
    params["tool_id"] = published["contribution_id"];
    params["version_id"] = published["version_id"];
    if (!params.contains("wait_ms")) params["wait_ms"] = 0;
    Json view = call_ok(owner(), "tools.run", params);
    if (view.contains("job_id")) submitted.push_back(view["job_id"]);
    return view;
  }
  // Admits the run, lets one tick prepare it and waits for its worker; the job row.
  Json run(const Json& published, Json params) {
    Json view = admit(published, std::move(params));
    EXPECT_TRUE(tick());
    wait_for_workers(view["job_id"]);
    return job(view["job_id"]);
  }

  std::string economy;
  WorkerTurn smith;
};

}  // namespace quorvane::testing
