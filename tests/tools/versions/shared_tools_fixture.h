/*
 * Sets up the shared state for tests of tools that agents publish and use in common. SetUp creates
 * the economy and both agents in the store, and the later helpers rely on the ids it saved.
 * Requests go either through handle_rpc_call, with a context for an agent or the owner, or
 * straight to tools_publish. Planted contributions skip publication and exist as database rows
 * alone, so their content paths may point anywhere.
 */
#pragma once
// An economy on disk with two agents in running turns, calls through the RPC entry, and helpers that
// publish artifacts and plant contributions.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/publish_handler.h"
#include "api/methods/rpc.h"
#include "api/methods/state.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "support/store_fixture.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane::testing {

// All three strings are empty until SetUp has spawned the agent.
struct ToolsAgent {
  std::string id, turn, workspace;
};

class SharedToolsTest : public StoreTest {
 protected:
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = create_test_economy(c, "one", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      // The two members are told apart by address, so the loop fills alice and bob in place.
      for (ToolsAgent* p : {&alice, &bob}) {
        auto a = spawn_agent(c, economy, AgentSpec{.name = p == &alice ? "Alice" : "Bob"});
        if (!a) return fail(a.error());
        p->id = (*a)["id"];
        p->workspace = (*a)["workspace"];
        // The turn id is derived from the agent id, which keeps the two turns distinct. The row
        // below is marked running with the role worker, the same role that as() puts in the
        // caller.
        p->turn = "trn_" + p->id;
        auto turn = execute(c,
                            "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                            "VALUES(?1,?2,?3,'worker','p','running',0,'digest')",
                            {p->turn, economy, p->id});
        if (!turn) return fail(turn.error());
      }
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }

  RequestContext as(const ToolsAgent& a) const {
    return RequestContext::for_agent(AgentCaller{a.id, a.turn, economy, "worker"});
  }
  static RequestContext owner() { return RequestContext::for_owner("cli"); }
  Result<Json> call(const RequestContext& ctx, std::string_view method, const Json& params) {
    // The state refers to the fixture's store and lives for this one call, so nothing is carried
    // in it from one request to the next.
    ApiState state{*store};
    return handle_rpc_call(state, ctx, method, params);
  }
  Json call_ok(const RequestContext& ctx, std::string_view method, const Json& params) {
    auto r = call(ctx, method, params);
    // EXPECT is used because ASSERT can't return from a function with a value. After a failure the
    // caller gets a null Json and the test continues.
    EXPECT_TRUE(r) << method << ": " << r.error().text();
    return r.value_or(Json());
  }

  static void put_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string file_bytes(const std::string& path) { return read_regular_file(path).value_or("<none>"); }
  std::string in_economy(const std::string& rel) const { return economy_dir(economy) + "/" + rel; }

  // Publishes a file or folder of the agent's workspace; the answer of the publication.
  Json publish(const ToolsAgent& a, const std::string& rel, const std::string& name) {
    auto published = tools_publish(*store, as(a), economy, Json{{"path", rel}, {"name", name}});
    EXPECT_TRUE(published) << published.error().text();
    return published.value_or(Json());
  }

  // A contribution with one version, recorded directly: for content places no publication makes.
  std::string plant_contribution(const std::string& name, const std::string& path, const std::string& content_ref,
                                 const std::string& kind = "file", const std::string& content_hash = "h") {
    // Both ids are made first because the contribution row names its current version before that
    // version's row is inserted.
    std::string contribution = new_id("ctb").value(), version = new_id("ver").value();
    auto planted = write([&](Conn& c) -> Result<void> {
      // The SELECT takes workspace_id from the economy's own row. If economy matched no row, this
      // would insert nothing and still succeed.
      auto x = execute(c,
                       "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,description,"
                       "created_at,updated_at,current_version) SELECT ?1,id,workspace_id,?2,?3,?4,'draft','',1,1,?5 "
                       "FROM economies WHERE id=?6",
                       {contribution, kind, name, path, version, economy});
      if (!x) return fail(x.error());
      // The version is the first in its sequence, with size 0 and by default the hash "h"; neither
      // is computed from the content.
      auto v = execute(c,
                       "INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,size,change_kind,"
                       "created_at) VALUES(?1,?2,1,?3,?4,0,'create',1)",
                       {version, contribution, content_hash, content_ref});
      if (!v) return fail(v.error());
      return {};
    });
    EXPECT_TRUE(planted) << planted.error().text();
    return contribution;
  }

  std::string economy;
  ToolsAgent alice, bob;
};

}  // namespace quorvane::testing
