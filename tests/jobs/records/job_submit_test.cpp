/*
 * Submits jobs as the owner and checks both the returned view and the rows left behind. The
 * economy is the common thread: a repository job runs in the economy bound to its canonical path,
 * a job without one takes its parent's or gets a new one, and an explicitly named economy must
 * agree with an existing binding. Steps inside a test build on jobs admitted earlier in it, so
 * their order matters. Row counts taken around replays and refusals show that these wrote nothing.
 */
#include "jobs/records/job_submit.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/job_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class JobSubmit : public testing::JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    // The folder has to exist, because submission resolves the repository path and refuses a
    // missing one with context_identity. It starts unbound and serves as the second project.
    other = fs::canonical(home.path()).string() + "/other";
    fs::create_directories(other);
  }
  // A table name cannot be passed as an SQL parameter, so it is joined into the text; callers pass
  // fixed literals only.
  int64_t count(const std::string& table) { return rows("SELECT COUNT(*) AS n FROM " + table)[0]["n"]; }

  std::string other;
};

TEST_F(JobSubmit, ARepositoryJobIsQueuedInItsProjectEconomyAndReplaysByRequestId) {
  // A selection is made beforehand to show that a repository job neither runs in the selected
  // economy nor changes the selection. The value is JSON text, hence the inner quotes.
  set_setting("selected_economy", "\"eco_a\"");
  Json params = {{"objective", "Summarise"}, {"request_id", "r1"}, {"context", {{"repository", repo}}}};
  Json view = submit(params);
  std::string id = view["id"];
  EXPECT_TRUE(id.starts_with("job_")) << id;
  EXPECT_EQ(view["job_id"], id);
  EXPECT_EQ(view["kind"], "agent");
  EXPECT_EQ(view["state"], "queued");
  // The job's revision equals that of its latest event; the admission is the only event so far and
  // is numbered 2.
  EXPECT_EQ(view["revision"], 2);
  EXPECT_EQ(view["generation"], 1);
  EXPECT_EQ(view["context_revision"], 1);
  // The context already has revision 1, but no turn has been launched to acknowledge it.
  EXPECT_EQ(view["acknowledged_context_revision"], 0);
  EXPECT_EQ(view["independent_acceptance"], "unknown");
  ASSERT_EQ(view["progress"].size(), 1u);
  EXPECT_EQ(view["progress"][0]["kind"], "admitted");
  EXPECT_EQ(view["progress"][0]["revision"], 2);
  EXPECT_EQ(view["progress"][0]["data"]["kind"], "agent");
  const Json& binding = view["binding"];
  EXPECT_EQ(binding["repository"], repo);
  EXPECT_EQ(binding["cwd"], repo);
  EXPECT_EQ(binding["project_key"], sha256_hex(repo));
  // The context is also kept exactly as sent, beside the values resolved from it.
  EXPECT_EQ(binding["requested"], params["context"]);
  EXPECT_TRUE(binding["parent_job_id"].is_null());
  EXPECT_TRUE(binding["coordinator_id"].is_null());
  std::string workspace = binding["artifact_workspace"];
  EXPECT_TRUE(workspace.ends_with("jobs/" + id + "/artifacts")) << workspace;
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_EQ(view["progress"][0]["data"]["binding"]["artifact_workspace"], workspace);

  std::string economy = binding["economy_id"];
  EXPECT_EQ(rows("SELECT name FROM economies WHERE id=?1", {economy})[0]["name"], "Project jobs");
  EXPECT_EQ(rows("SELECT value FROM settings WHERE key='selected_economy'")[0]["value"], "\"eco_a\"");
  EXPECT_EQ(rows("SELECT economy_id,repository FROM project_bindings"),
            (Json{{{"economy_id", economy}, {"repository", repo}}}));
  auto stored = rows("SELECT request_id,objective,economy_id FROM jobs");
  // The jobs table stores the request id with the job kind in front, while the context row keeps
  // the plain r1.
  EXPECT_EQ(stored[0]["request_id"], "agent:r1");
  auto revision = rows("SELECT revision,request_id FROM job_contexts");
  EXPECT_EQ(revision, (Json{{{"revision", 1}, {"request_id", "r1"}}}));

  EXPECT_EQ(submit(params)["id"], id);
  EXPECT_EQ(count("job_events"), 1) << "a replay writes nothing";
  Json through_link = params;
  through_link["context"]["repository"] = home.file("link");
  // A new request id is needed here: under r1 the changed context would be refused as a conflict
  // instead of reaching the economy lookup.
  through_link["request_id"] = "r2";
  Json second = submit(through_link);
  EXPECT_NE(second["id"], id);
  EXPECT_EQ(second["binding"]["economy_id"], economy) << "a link binds its target's economy";
  EXPECT_EQ(count("project_bindings"), 1);

  // Each round changes one member of the original request. The last one names the very economy the
  // job already runs in and still conflicts, so the comparison is with the request as sent and not
  // with what it resolved to.
  for (Json changed : {Json{{"objective", "Other"}}, Json{{"context", nullptr}}, Json{{"economy_id", economy}}}) {
    Json again = params;
    again.update(changed);
    auto refused = call_refused(owner(), "quorvane_job_submit", again);
    EXPECT_EQ(refused.code, "idempotency_conflict") << changed;
    EXPECT_EQ(refused.message, "This request_id already names a different job request.");
  }
}

TEST_F(JobSubmit, AJobWithoutRepositoryGetsANewJobEconomyAndAFollowUpInheritsItsParent) {
  Json view = submit({{"objective", "  Plan  "}});
  std::string economy = view["binding"]["economy_id"];
  EXPECT_EQ(rows("SELECT name FROM economies WHERE id=?1", {economy})[0]["name"], "Job");
  EXPECT_TRUE(rows("SELECT value FROM settings WHERE key='selected_economy'").empty()) << "no selection was made";
  // The blank check does not trim what is stored: the objective keeps its spaces.
  EXPECT_EQ(view["objective"], "  Plan  ");
  // Without a repository the job works in its own artifact folder and has no project key.
  EXPECT_EQ(view["binding"]["cwd"], view["binding"]["artifact_workspace"]);
  EXPECT_TRUE(view["binding"]["project_key"].is_null());
  EXPECT_NE(submit({{"objective", "  Plan  "}})["id"], view["id"]) << "each call without request_id is new";

  Json parent = submit({{"objective", "P"}, {"request_id", "p"}, {"context", {{"repository", repo}}}});
  // The child sends no context, so its repository can only come from the parent.
  Json child = submit({{"objective", "C"}, {"request_id", "c"}, {"parent_job_id", parent["id"]}});
  EXPECT_EQ(child["binding"]["repository"], repo);
  EXPECT_EQ(child["binding"]["economy_id"], parent["binding"]["economy_id"]);
  EXPECT_EQ(child["binding"]["parent_job_id"], parent["id"]);
  Json unrelated = submit({{"objective", "C"}, {"request_id", "c2"}, {"parent_job_id", view["id"]}});
  EXPECT_EQ(unrelated["binding"]["economy_id"], economy) << "a job without repository runs in its parent's economy";
}

TEST_F(JobSubmit, RefusalsAddNoJob) {
  // This admitted job binds repo to its economy, which the conflict cases need, and it is the
  // single row the counts below still expect.
  Json bound = submit({{"objective", "o"}, {"request_id", "bound"}, {"context", {{"repository", repo}}}});
  std::string project_economy = bound["binding"]["economy_id"];
  struct Case {
    Json params;
    std::string code, message;
  };
  // A missing and a wrongly typed objective share one message, while a blank one has its own.
  // Naming eco_a fails because repo is bound elsewhere; naming the project's economy fails both
  // with another repository and with none.
  const Case cases[] = {
      {Json::object(), "invalid", "missing required field `objective`"},
      {{{"objective", 3}}, "invalid", "missing required field `objective`"},
      {{{"objective", " \n"}}, "invalid", "objective must not be empty"},
      {{{"objective", "o"}, {"economy_id", nullptr}}, "invalid", "economy_id must be a nonempty exact identity"},
      {{{"objective", "o"}, {"parent_job_id", " "}}, "invalid", "parent_job_id must be a nonempty exact identity"},
      {{{"objective", "o"}, {"request_id", "  "}}, "invalid", "request_id must not be empty"},
      {{{"objective", "o"}, {"context", "x"}}, "invalid", "context must be an object"},
      {{{"objective", "o"}, {"context", {{"repository", "/no/such/quorvane"}}}}, "context_identity",
       "repository identity is unavailable: /no/such/quorvane: No such file or directory (os error 2)"},
      {{{"objective", "o"}, {"parent_job_id", "job_none"}}, "not_found", "job job_none does not exist"},
      {{{"objective", "o"}, {"economy_id", "eco_none"}}, "not_found", "exact economy id eco_none does not exist"},
      {{{"objective", "o"}, {"economy_id", "eco_a"}, {"context", {{"repository", repo}}}}, "job_binding_conflict",
       "This exact project is already bound to another economy."},
      {{{"objective", "o"}, {"economy_id", project_economy}, {"context", {{"repository", other}}}},
       "job_binding_conflict", "The explicitly named economy belongs to another exact project."},
      {{{"objective", "o"}, {"economy_id", project_economy}}, "job_binding_conflict",
       "The explicitly named economy belongs to another exact project."},
  };
  // The fixture brings economies of its own, so the count is taken here rather than assumed. It
  // would expose an economy created for a submission that was then refused.
  int64_t economies = count("economies");
  for (const auto& c : cases) {
    AppError e = call_refused(owner(), "jobs.submit", c.params);
    EXPECT_EQ(e.code, c.code) << c.params;
    EXPECT_EQ(e.message, c.message) << c.params;
  }
  EXPECT_EQ(count("jobs"), 1);
  EXPECT_EQ(count("job_events"), 1);
  EXPECT_EQ(count("job_contexts"), 1);
  EXPECT_EQ(count("project_bindings"), 1);
  EXPECT_EQ(count("economies"), economies);

  // This folder was already part of a refused submission above; that it can still join eco_a shows
  // the refusal left no binding on it.
  Json explicit_economy = submit({{"objective", "o"}, {"economy_id", "eco_a"}, {"context", {{"repository", other}}}});
  EXPECT_EQ(explicit_economy["binding"]["economy_id"], "eco_a") << "an unbound repository joins the named economy";
  EXPECT_EQ(count("project_bindings"), 2);

  AppError agent = call_refused(worker(), "jobs.submit", {{"objective", "o"}});
  EXPECT_EQ(agent.code, "forbidden");
}

TEST_F(JobSubmit, ProjectBindingEconomyAnswersForTheCanonicalPath) {
  Json view = submit({{"objective", "o"}, {"context", {{"repository", repo}}}});
  // The binding was stored under the real folder, so the lookup must resolve the link before it
  // compares paths.
  auto bound = store->read_pooled([&](Conn& c) { return project_binding_economy(c, home.file("link")); });
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(*bound, view["binding"]["economy_id"].get<std::string>());
  auto unbound = store->read_pooled([&](Conn& c) { return project_binding_economy(c, other); });
  // An unbound folder is a successful answer with no value, not an error.
  EXPECT_EQ(*unbound, std::nullopt);
  // The length is given because a plain C string would end at the NUL and pass /a. With 4 the path
  // holds '/', 'a', NUL and 'b' and is refused.
  auto nul = store->read_pooled([&](Conn& c) { return project_binding_economy(c, std::string("/a\0b", 4)); });
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "io: file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace quorvane
