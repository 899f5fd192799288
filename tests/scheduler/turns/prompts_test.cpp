/*
 * Checks the text of the prompts built for worker and harness turns, against golden files or by
 * exact fragments and error codes. A test seeds the store through the fixture's helpers, queues a
 * turn, reads its row back and passes that row to the builder inside a read. Ids made at run time
 * gather in a shared list of replacements, so a text can be scrubbed only after the last id it may
 * contain has been recorded.
 */
#include "scheduler/turns/prompts.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "economy/records/goals.h"
#include "economy/records/questions.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

constexpr int64_t kT = 1750000000000;  // the start of the harness's last completed turn

// A small economy with fixed times; ids that are random in the records are replaced by stable names
// before a prompt is compared with its golden file.
struct PromptsTest : testing::StoreTest {
  std::string economy, conversation, harness;
  std::vector<std::pair<std::string, std::string>> names;

  void SetUp() override {
    auto made = write([](Conn& c) {
      return testing::create_test_economy(c, "Harbor survey", "Map every tide gauge in the harbor.");
    });
    ASSERT_TRUE(made) << made.error().message;
    economy = made->id;
    conversation = made->conversation;
    harness = made->harness;
    names = {{economy, "eco_harbor"}, {conversation, "conv_harness"}, {harness, "agt_harness"}};
  }

  void sql(const std::string& text, SqlParams params = {}) {
    auto r = write([&](Conn& c) { return execute(c, text, params); });
    ASSERT_TRUE(r) << r.error().message << " in " << text;
  }
  // Creates the goal through the record code, then overwrites the status and creation time, which
  // NewGoal is not given here.
  std::string goal(const std::string& title, const std::string& description, const std::string& kind,
                   const std::string& status, double reward, int64_t created_at, const std::string& name) {
    auto made = write([&](Conn& c) {
      return create_goal(
          c, economy,
          NewGoal{.title = title, .description = description, .kind = kind, .reward = reward, .created_by = "user"});
    });
    EXPECT_TRUE(made) << made.error().message;
    std::string id = (*made)["id"].get<std::string>();
    sql("UPDATE goals SET status=?1, created_at=?2 WHERE id=?3", {status, created_at, id});
    names.emplace_back(id, name);
    return id;
  }
  // The goal id is passed on unchecked, which lets a test give a worker a goal that has no row.
  std::string worker(const std::string& name, std::optional<std::string> goal_id, double endowment,
                     int64_t created_at) {
    auto made = write([&](Conn& c) {
      return spawn_agent(c, economy,
                         AgentSpec{.name = name,
                                   .area = "tides",
                                   .direction = "collect readings",
                                   .goal_id = goal_id,
                                   .endowment = endowment});
    });
    EXPECT_TRUE(made) << made.error().message;
    std::string id = (*made)["id"].get<std::string>();
    sql("UPDATE agents SET created_at=?1 WHERE id=?2", {created_at, id});
    names.emplace_back(id, "agt_" + name);
    return id;
  }
  // A turn row as the turn thread reads it.
  Json turn(const std::string& agent, const std::string& prompt, std::optional<std::string> conv = std::nullopt) {
    // Selects the whole row afterwards, since the builders take a turn as Json keyed by column
    // name. Turns made here all scrub to turn_now, so a text naming two of them would not tell
    // them apart.
    auto id = write([&](Conn& c) { return enqueue_turn(c, economy, agent, prompt, 0, conv, std::nullopt); });
    EXPECT_TRUE(id) << id.error().message;
    names.emplace_back(*id, "turn_now");
    return rows("SELECT * FROM turns WHERE id=?1", {*id})[0];
  }
  std::string worker_prompt(const Json& turn_row, const std::string& agent) {
    auto text = read([&](Conn& c) -> Result<std::string> {
      auto row = load_agent(c, agent);
      if (!row) return fail(row.error());
      return build_worker_prompt(c, turn_row, *row);
    });
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
  }
  std::string harness_prompt(const Json& turn_row) {
    auto text = read([&](Conn& c) { return build_harness_prompt(c, turn_row); });
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
  }
  // Replacements run in list order with the data directory last, so each sees what the earlier
  // ones left. The search resumes after the inserted name: replacing "ab" by "xab" would otherwise
  // find the same place for ever. An empty id must never enter the list, because an empty search
  // string matches at every position and the loop would not end.
  std::string scrub(std::string text) const {
    std::vector<std::pair<std::string, std::string>> all = names;
    all.emplace_back(data_dir(), "/DATA");
    for (const auto& [from, to] : all)
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
  }
  // Compares with tests/fixtures/prompts/<name>; QUORVANE_UPDATE_GOLDENS=1 rewrites the file instead.
  void expect_golden(const std::string& name, const std::string& text) {
    const std::string path = std::string(QUORVANE_SOURCE_DIR) + "/tests/fixtures/prompts/" + name;
    // Only the presence of the variable counts, so a value of 0 also rewrites the file, and
    // nothing is compared in this mode.
    if (std::getenv("QUORVANE_UPDATE_GOLDENS")) {
      std::ofstream(path, std::ios::binary) << text;
      return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << "prompt differs from " << path;
  }
};

TEST_F(PromptsTest, WorkerGolden) {
  std::string readings = goal("Collect gauge readings", "Read each gauge once and record the level.", "task", "open",
                              300, kT, "goal_readings");
  // The endowment has four decimals so that the golden file fixes how a fractional balance is
  // written.
  std::string ada = worker("Ada", readings, 12.3456, kT);
  // Seven unhandled inbox items (the newest five are listed) and one handled.
  for (int i = 1; i <= 8; ++i) {
    // Even items are peer activity and odd ones mentions. Item 8 has the highest seq but is
    // handled, so the newest five still unhandled are items 3 to 7; a query that took the newest
    // five before filtering would give only 4 to 7.
    Json data = {{"from", "agt_bo"}, {"note", "item " + std::to_string(i)}};
    // Item 7 is among the listed ones, so its 300 characters fix how a long note appears in the
    // prompt.
    if (i == 7) data["note"] = std::string(300, 'x');
    sql("INSERT INTO events(at,economy_id,kind,agent_id,subject,data) VALUES(?1,?2,'message.posted','b','s',?3)",
        {kT + i, economy, data.dump()});
    // MAX(seq) is the event inserted just above, so nothing may add an event between the two
    // statements.
    sql("INSERT INTO inbox(agent_id,event_seq,kind,reason,state) VALUES(?1,(SELECT MAX(seq) FROM events),'message',"
        "?2,?3)",
        {ada, i % 2 ? "mentioned" : "followed peer activity", i == 8 ? "handled" : "available"});
  }
  Json row = turn(ada, "Read gauges 1 to 4 and post a finding.");
  expect_golden("worker.txt", scrub(worker_prompt(row, ada)));
}

TEST_F(PromptsTest, HarnessGolden) {
  // Creation times differ from insertion order: sorted by time the goals run goal_old, goal_table,
  // goal_readings, goal_calibration. Each has a different status as well.
  std::string readings =
      goal("Collect gauge readings", "Read each gauge once.", "task", "open", 300, kT + 1, "goal_readings");
  goal("Publish tide table", "Blocked on readings.", "milestone", "blocked", 500, kT - 5, "goal_table");
  goal("Keep gauges calibrated", "", "ongoing", "ongoing", 50, kT + 2, "goal_calibration");
  goal("Old survey", "Superseded.", "task", "done", 10, kT - 9, "goal_old");
  std::string ada = worker("Ada", readings, 12.3456, kT - 3);
  std::string bo = worker("Bo", std::nullopt, 0, kT - 2);
  std::string cy = worker("Cy", std::nullopt, 40, kT - 1);
  sql("UPDATE agents SET status='queued', wait_reason='waiting for an execution slot' WHERE id=?1", {bo});
  sql("UPDATE agents SET status='retired' WHERE id=?1", {cy});

  auto add_turn = [&](const std::string& id, const std::string& agent, const std::string& role,
                      const std::string& status, int64_t started, int64_t ended, std::optional<std::string> output,
                      std::optional<std::string> error) {
    // ?7 fills both queued_at and started_at, so a turn appears to start the moment it was queued.
    // The goal is set only for Ada's worker turns; the others keep a null goal_id.
    sql("INSERT INTO turns(id,economy_id,agent_id,role,goal_id,prompt,status,queued_at,started_at,ended_at,"
        "final_output,error,capability) VALUES(?1,?2,?3,?4,?5,'p',?6,?7,?7,?8,?9,?10,'')",
        {id, economy, agent, role, role == "worker" && agent == ada ? std::optional(readings) : std::nullopt, status,
         started, ended, output, error});
  };
  add_turn("turn_h1", harness, "harness", "completed", kT, kT + 60000, "Started Ada.", std::nullopt);
  add_turn("turn_w1", ada, "worker", "completed", kT + 1000, kT + 5000,
           "Gauges 1-4 read; levels in shared/artifacts/readings.csv.", std::nullopt);
  add_turn("turn_w2", bo, "worker", "failed", kT + 1000, kT + 3000, std::nullopt, "provider timeout");
  // Ends exactly at kT while the other worker turns end later, so it tests the edge of the window:
  // a comparison that let equal times in would show an output that says it is too early.
  add_turn("turn_w0", ada, "worker", "completed", kT - 9000, kT, "Too early to show.", std::nullopt);

  sql("INSERT INTO threads(id,economy_id,workspace_id,kind,title,state,created_by,created_at,updated_at) VALUES"
      "('thr_a',?1,'ws','request','Need a spare battery','open','b',?2,?2),"
      "('thr_b',?1,'ws','discussion','Datum choice','resolved','b',?3,?3)",
      {economy, kT + 200, kT + 300});
  int seq = 0;
  // The entries vary in kind, sender and time: the third is posted at exactly kT, the fourth is
  // plain chat and the fifth comes from the harness.
  for (auto [kind, body, at, sender] :
       std::initializer_list<std::tuple<const char*, const char*, int64_t, std::string>>{
           {"progress", "Gauge 3 needs a new battery.", kT + 100, ada},
           {"finding", "Gauge 4 reads 2.1 m at high tide.", kT + 400, bo},
           {"request", "Same millisecond as the harness start.", kT, ada},
           {"chat", "Not a public update.", kT + 500, ada},
           {"progress", "From the harness, not a worker.", kT + 600, harness}}) {
    ++seq;
    sql("INSERT INTO messages(id,thread_id,seq,economy_id,sender,kind,body,created_at) VALUES(?1,'thr_a',?2,?3,?4,?5,"
        "?6,?7)",
        {"msg_" + std::to_string(seq), seq, economy, sender, kind, body, at});
  }
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    if (auto defaults = ensure_default_settings(c); !defaults) return defaults;
    auto q = raise_question(c, economy, ada, "choice", "Which datum should levels use?", Json::array({"MLLW", "MSL"}),
                            std::nullopt);
    if (!q) return fail(q.error());
    names.emplace_back(*q, "q_datum");
    for (int i = 1; i <= 15; ++i) {
      auto m = post_chat_message(c, conversation, i % 2 ? "user" : "assistant", "message " + std::to_string(i),
                                 Json::object(), std::nullopt);
      if (!m) return fail(m.error());
    }
    return {};
  }));
  sql("INSERT INTO "
      "loans(id,economy_id,agent_id,principal,outstanding,repay_share,purpose,status,decided_by,created_at) "
      "VALUES('loan_1',?1,?2,100,100,0.5,'batteries','requested','',?3)",
      {economy, bo, kT});
  // Chat in a fixed order and at fixed times, with stable names for its ids.
  auto chat = rows("SELECT id FROM chat WHERE conversation_id=?1 ORDER BY rowid", {conversation});
  // Row i gets kT + 1000 * (i + 1), so the first stands at kT + 1000 as chat_1. Ordering by rowid
  // follows insertion, which creation times cannot guarantee when several messages are posted
  // within one millisecond.
  for (size_t i = 0; i < chat.size(); ++i) {
    const std::string id = chat[i]["id"].get<std::string>();
    sql("UPDATE chat SET created_at=?1 WHERE id=?2", {kT + 1000 * static_cast<int64_t>(i + 1), id});
    names.emplace_back(id, "chat_" + std::to_string(i + 1));
  }

  Json row = turn(harness, "The user asked: how far along are we?", conversation);
  expect_golden("harness.txt", scrub(harness_prompt(row)));
}

TEST_F(PromptsTest, WorkerSectionsShownOnlyWithContent) {
  std::string ada = worker("Ada", std::nullopt, 7.001, kT);
  // Unlike Ada, who has no goal at all, this worker names a goal that has no row. Both must yield
  // a prompt without a goal line rather than an error.
  std::string orphan = worker("Orphan", std::string("goal_missing"), 0, kT + 1);
  sql("INSERT INTO events(at,economy_id,kind,data) VALUES(1,?1,'x','{}')", {economy});
  // A handled entry as Ada's only one shows that the inbox section depends on unhandled items, not
  // on rows being there.
  sql("INSERT INTO inbox(agent_id,event_seq,kind,reason,state) VALUES(?1,(SELECT MAX(seq) FROM events),'m','r',"
      "'handled')",
      {ada});
  for (const std::string& agent : {ada, orphan}) {
    std::string text = worker_prompt(turn(agent, ""), agent);
    EXPECT_EQ(text.find("\nGoal "), std::string::npos) << text;
    EXPECT_EQ(text.find("# Inbox"), std::string::npos) << text;
    EXPECT_EQ(text.find("Read with quorvane_messages_inbox"), std::string::npos) << text;
    EXPECT_EQ(text.find("# Existing shared work"), std::string::npos) << text;
    EXPECT_EQ(text.find("# Relevant memory"), std::string::npos) << text;
    // The heading with its newlines is 14 characters; on a shorter text size() - 14 would wrap
    // round and substr would throw. With an empty prompt nothing stands between the newline after
    // the heading and the last one.
    ASSERT_GE(text.size(), 14u);
    EXPECT_EQ(text.substr(text.size() - 14), "\n# This turn\n\n");
  }
  // 7.001 comes out as 7: the small fraction is dropped and no decimals are written.
  EXPECT_NE(worker_prompt(turn(ada, "x"), ada).find("Balance: 7 credits.\n"), std::string::npos);
}

TEST_F(PromptsTest, HarnessOfAnEmptyEconomyKeepsItsHeadings) {
  // Without the limits setting the capacity has no value and is written as null.
  sql("DELETE FROM settings WHERE key='limits'");
  std::string text = scrub(harness_prompt(turn(harness, "Hello", conversation)));
  // The goal, worker and conversation headings stay although nothing follows them. Hello appears
  // only under Now, because turn() queues a prompt without posting a chat message.
  EXPECT_EQ(text,
            "# Economy \"Harbor survey\" (eco_harbor)\nOutcome: Map every tide gauge in the harbor.\n"
            "Capacity: null active turns at once.\n"
            "Worker execution: active. You can answer the user while workers are paused. Keep a pause in place unless "
            "the user asks to resume work. You are the coordinator, not a credit-competing worker.\n"
            "\n# Goals\n\n# Workers\n"
            "\n# Conversation conv_harness (latest last; complete message bodies)\n"
            "\n# Now\nHello\n");
}

TEST_F(PromptsTest, BuildErrors) {
  std::string ada = worker("Ada", std::nullopt, 0, kT);
  Json worker_turn = turn(ada, "w");
  Json harness_turn = turn(harness, "h", conversation);

  // A job-bound turn whose job cannot be read gets no prompt rather than one without its job section.
  sql("UPDATE turns SET job_id='job_1'");
  // Both rows were read before the update and still lack the job, so each is selected again before
  // it goes to its builder.
  for (const Json* t : {&worker_turn, &harness_turn}) {
    const std::string id = (*t)["id"].get<std::string>();
    Json bound = rows("SELECT * FROM turns WHERE id=?1", {id})[0];
    auto text = read([&](Conn& c) -> Result<std::string> {
      auto agent = load_agent(c, bound["agent_id"].get<std::string>());
      if (!agent) return fail(agent.error());
      return bound["role"] == "harness" ? build_harness_prompt(c, bound) : build_worker_prompt(c, bound, *agent);
    });
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, "not_found");
    EXPECT_EQ(text.error().message, "job job_1 does not exist");
  }
  // With the job cleared, the last case can fail only through its economy id.
  sql("UPDATE turns SET job_id=NULL");

  // Only the copy in memory names another economy; the agent and the stored turn are intact, so
  // the not_found comes from the builder and not from loading the agent.
  Json elsewhere = worker_turn;
  elsewhere["economy_id"] = "eco_missing";
  auto text = read([&](Conn& c) -> Result<std::string> {
    auto agent = load_agent(c, ada);
    if (!agent) return fail(agent.error());
    return build_worker_prompt(c, elsewhere, *agent);
  });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code, "not_found");
}

}  // namespace
}  // namespace quorvane
