/*
 * Seeds the rows a review test needs with direct SQL: SetUp makes one economy, and the helpers add
 * agents, turns, contributions, versions, receipts and queued reviews around it. Most columns get
 * fixed filler values, and rows refer to each other by the ids the test passes. Where a helper
 * takes an economy, an empty one means the economy from SetUp; empty optional references are
 * stored as NULL.
 */
#include "support/review_fixture.h"

#include <nlohmann/json.hpp>

#include "store/settings.h"

namespace quorvane::testing {

void ReviewTest::SetUp() {
  auto made = write([](Conn& c) { return create_test_economy(c, "reviews", "Review shared work"); });
  ASSERT_TRUE(made) << made.error().text();
  // Later helpers fall back on this id, so none of them can run before it is set.
  economy = made->id;
}

void ReviewTest::sql(const std::string& text, const SqlParams& params) {
  auto done = write([&](Conn& c) { return execute(c, text, params); });
  // The statement is part of the message because many helpers share this line and would otherwise
  // fail alike.
  ASSERT_TRUE(done) << text << ": " << done.error().text();
}

void ReviewTest::add_agent(const std::string& id, const std::string& role, const std::string& parent) {
  // The id is used as the name too. An agent without a parent gets NULL, since '' would be a
  // reference to an agent with an empty id.
  sql("INSERT INTO agents(id,economy_id,name,role,parent_id,workspace,created_at) VALUES(?1,?2,?1,?3,?4,'/tmp',1)",
      {id, economy, role, parent.empty() ? SqlParam(nullptr) : SqlParam(parent)});
}

void ReviewTest::add_turn(const std::string& id, const std::string& agent, const std::string& status,
                          const std::string& goal, const std::string& job, const std::string& output,
                          const std::string& in_economy) {
  // Values bind by number, not by column order: the status is ?5 and the output ?6, although other
  // columns stand between them. Keep the list below in step with the numbers.
  sql("INSERT INTO turns(id,economy_id,agent_id,role,goal_id,prompt,status,queued_at,final_output,capability,job_id) "
      "VALUES(?1,?2,?3,'worker',?4,'do the task',?5,1,?6,'',?7)",
      {id, in_economy.empty() ? economy : in_economy, agent, goal.empty() ? SqlParam(nullptr) : SqlParam(goal), status,
       output, job.empty() ? SqlParam(nullptr) : SqlParam(job)});
}

void ReviewTest::add_contribution(const std::string& id, const std::string& name, const std::string& in_economy) {
  sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,created_at,updated_at) "
      "VALUES(?1,?2,'ws','tool',?3,?1,'published',1,1)",
      {id, in_economy.empty() ? economy : in_economy, name});
}

void ReviewTest::add_version(const std::string& id, const std::string& contribution, const std::string& hash,
                             const std::string& change_kind, const std::string& parent, const std::string& turn) {
  // The sequence number is the count of the contribution's versions plus one, so the first gets 1
  // and the third 3; add versions in the order they should have. The content reference is the same
  // for all, which leaves the hash to tell contents apart.
  sql("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,change_kind,parent_version,turn_id,"
      "created_at) VALUES(?1,?2,(SELECT COUNT(*)+1 FROM versions WHERE contribution_id=?2),?3,'object:x',?4,?5,?6,1)",
      {id, contribution, hash, change_kind, parent.empty() ? SqlParam(nullptr) : SqlParam(parent),
       turn.empty() ? SqlParam(nullptr) : SqlParam(turn)});
}

void ReviewTest::add_author(const std::string& version, const std::string& agent, const std::string& kind,
                            double share) {
  // One call adds one author; shares are stored as given, with no check across a version's
  // authors.
  sql("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES(?1,?2,?3,?4)", {version, agent, share, kind});
}

void ReviewTest::add_use(const std::string& id, const std::string& turn, const std::string& contribution,
                         const std::string& version, const std::string& status, int64_t started_at,
                         const std::string& kind, const std::string& tool, int system) {
  // Economy and agent are looked up from the turn, so a receipt cannot disagree with it, even for
  // a turn in another economy. The turn has to be added first: without it both lookups give NULL.
  sql("INSERT INTO receipts(id,economy_id,agent_id,turn_id,kind,tool,contribution_id,version_id,status,started_at,"
      "system) VALUES(?1,(SELECT economy_id FROM turns WHERE id=?2),(SELECT agent_id FROM turns WHERE id=?2),?2,?3,?4,"
      "?5,?6,?7,?8,?9)",
      {id, turn, kind, tool, contribution, version, status, started_at, system});
}

void ReviewTest::add_job(const std::string& id, const std::string& state) {
  // No generation is given, so that column takes the schema's default.
  sql("INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,updated_at) "
      "VALUES(?1,'task',?1,'h',?2,?3,'{}','{}',1,1)",
      {id, economy, state});
}

void ReviewTest::enqueue(const std::string& turn, int64_t created_at, const std::string& in_economy) {
  // The caller chooses the time, which lets a test set the age and order of queued reviews.
  sql("INSERT INTO reviews(turn_id,economy_id,created_at) VALUES(?1,?2,?3)",
      {turn, in_economy.empty() ? economy : in_economy, created_at});
}

void ReviewTest::set_json_setting(const std::string& key, const Json& value) {
  auto done = write([&](Conn& c) { return set_setting(c, key, value); });
  ASSERT_TRUE(done) << done.error().text();
}

Json ReviewTest::review(const std::string& turn) {
  auto found = rows("SELECT * FROM reviews WHERE turn_id=?1", {turn});
  // A turn with no review gives a JSON null, which a test can tell from a row.
  return found.empty() ? Json() : found[0];
}

}  // namespace quorvane::testing
