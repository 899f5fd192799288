/*
 * Builds the test economy by driving a running daemon over RPC as its owner. build() imports a
 * generated legacy database, resumes the economy, sets the evaluator, decision route and spend
 * executor, then runs two script workers in turn. worker_calls() passes each worker its calls in a
 * file and reads the answers from another in the worker's workspace. The order matters: settings
 * come before the workers that depend on them, and the second worker replies in the thread the
 * first one opened. Ids found on the way stay in the fixture's members for the tests.
 */
#include "support/doors_economy.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "economy/records/economy.h"
#include "support/legacy_fixture.h"
#include "support/process_fixture.h"
#include "util/json.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives no lines, so a worker that printed nothing shows up in the
// caller as a count mismatch.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Writes the calls to a list file, spawns a script worker on it and polls the database until one
// of its turns has ended, then reads what the script printed. Checks use EXPECT because ASSERT
// needs a void function, so callers must look at HasFailure() before they use the answers.
std::vector<Json> DoorsEconomyTest::worker_calls(const std::string& name,
                                                 const std::vector<std::pair<std::string, Json>>& calls) {
  const std::string list = scripts + "/calls-" + name + ".txt";
  std::ofstream out(list);
  // One call per line, the tool name, a space and its arguments as JSON, for example
  // "quorvane_balance {}".
  for (const auto& [tool, args] : calls) out << tool << " " << to_json_text(args) << "\n";
  // Closing flushes the list to disk before the worker that reads it is spawned.
  out.close();
  Json worker = owner_caller->result(
      "agent.spawn", {{"economy", economy},
                      {"name", name},
                      {"runtime", "script"},
                      {"script", "sh " + scripts + "/scarce_calls.sh " + list + " calls-out.txt"},
                      {"endowment", 50},
                      {"task", "Find out where birds nest."}});
  const std::string id = worker.value("id", "");
  bool ended = eventually(
      [&] {
        // Every status but running and queued counts as ended, a failed turn included; the count
        // of printed lines below catches a turn that stopped early.
        return !rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status NOT IN ('running','queued')", {id}).empty();
      },
      120000);
  EXPECT_TRUE(ended) << Json(rows("SELECT status, error FROM turns")) << daemon->log();
  std::ofstream(list, std::ios::trunc).close();  // a later turn of the worker (a reply wakes it) calls nothing
  const std::string workspace = rows("SELECT workspace FROM agents WHERE id=?1", {id}).at(0)["workspace"];
  std::vector<Json> printed;
  // A line that is not JSON is kept as a JSON string, so its text still appears in failure
  // messages.
  for (const std::string& line : lines_of(workspace + "/calls-out.txt"))
    printed.push_back(parse_json(line).value_or(Json(line)));
  EXPECT_EQ(printed.size(), calls.size()) << Json(rows("SELECT status, error, final_output FROM turns"));
  // Pads with nulls or cuts to one entry per call, so indexing by call number stays in range even
  // after a mismatch.
  printed.resize(calls.size());
  // Only these two names are remembered; build() needs the reader's id for its wait on the review.
  if (name == "Scout") scout = id;
  if (name == "Reader") reader = id;
  return printed;
}

std::vector<Json> DoorsEconomyTest::open_question_rows() {
  return owner_caller->result("questions.list", {{"economy", economy}}).get<std::vector<Json>>();
}

// Must run after SetUp(), since it calls the daemon at once. A failed step returns early and
// leaves the later members empty, so a test should check for failure after calling it.
void DoorsEconomyTest::build(int open_questions) {
  owner_caller = std::make_unique<RpcCaller>(owner());
  RpcCaller& o = *owner_caller;

  const std::string db = home->file("old/quorvane.db");
  std::string extra;
  // Adds notes 4 to 123, which is 120 rows; the total matches kLegacyMessages only while the
  // sample script brings three messages itself.
  for (int i = 4; i <= kLegacyMessages; ++i)
    extra += "INSERT INTO messages(sender,body) VALUES('a2','note " + std::to_string(i) + "');";
  make_legacy_db(db, sample_legacy_script(extra));
  Json imported = o.result("legacy.import", {{"path", db}});
  ASSERT_TRUE(imported["economy"].is_string()) << imported;
  economy = imported["economy"];
  o.result("economy.resume", {{"economy", economy}});  // an import arrives paused

  o.result("settings.set", {{"key", "runtime"}, {"value", {{"evaluator", {{"adapter", "heuristic"}}}}}});
  // Coverage is limited to the balance tool, so of the scout's three calls only the last one goes
  // through this route.
  o.result("settings.set", {{"key", "decision_route"},
                            {"value",
                             {{"coverage", "selected"},
                              {"tools", {"quorvane_balance"}},
                              {"provider", "command"},
                              {"command", R"(echo '{"verdict":"execute"}')"}}}});
  const std::string executor = home->file("executor");
  fs::create_directories(executor);
  std::ofstream(executor + "/answer") << R"({"status":"succeeded","provider_ref":"pay-1"})";
  o.result("settings.set", {{"key", "spend_executor"},
                            {"value", {{"command", "sh " QUORVANE_SOURCE_DIR "/tests/fixtures/spend_executor.sh " +
                                                       executor}}}});
  // The call script and the lists of calls are kept in the economy's own shared folder, and the
  // spawn command names both by full path.
  scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/scarce_calls.sh", scripts + "/scarce_calls.sh",
                fs::copy_options::overwrite_existing);

  // The scout posts a request, records a finding and checks its balance through the decision route.
  auto scouted = worker_calls(
      "Scout", {{"quorvane_messages_post", {{"title", kThreadTitle}, {"text", "Which birds nest near the pond?"},
                                            {"kind", "request"}}},
                {"quorvane_memory_record",
                 {{"kind", "knowledge"}, {"title", kMemoryTitle}, {"body", "Wrens build **domed** nests low in hedges."}}},
                {"quorvane_balance", Json::object()}});
  // EXPECT failures in worker_calls() do not stop this function, and the padded nulls would make
  // value() throw below.
  if (::testing::Test::HasFailure()) return;
  thread = scouted[0].value("thread_id", "");
  // The id is accepted under either key, with "id" taken first.
  memory = scouted[1].value("id", scouted[1].value("memory_id", ""));
  ASSERT_FALSE(thread.empty()) << scouted[0];
  ASSERT_FALSE(memory.empty()) << scouted[1];

  // The reader uses the scout's memory (a turn to review), replies in the thread and asks to spend beyond
  // any authority, once per question left open.
  std::vector<std::pair<std::string, Json>> calls = {
      {"quorvane_memory_search", {{"query", "wrens hedges"}}},
      {"quorvane_messages_post", {{"thread_id", thread}, {"text", "Wrens, by the scout's finding."}}}};
  // Each request differs in amount, purpose and request id: two questions give 12.5 and 13.5
  // dollars with the ids survey-1 and survey-2.
  for (int i = 0; i < open_questions; ++i)
    calls.push_back({"quorvane_spend", {{"amount_usd", 12.5 + i},
                                        {"payee", "Bird Survey Ltd"},
                                        {"purpose", "survey " + std::to_string(i + 1)},
                                        {"request_id", "survey-" + std::to_string(i + 1)}}});
  auto read = worker_calls("Reader", calls);
  if (::testing::Test::HasFailure()) return;
  for (int i = 0; i < open_questions; ++i) {
    // The search and the reply take answers 0 and 1, so spend request i is at 2 + i.
    const Json& asked = read[2 + i];
    ASSERT_EQ(asked.value("state", ""), "needs_authority") << asked;
    questions.push_back(asked["question_id"]);
  }

  // The review finishes separately from the turn it judges, so the reader's turn having ended is
  // not enough to go on.
  ASSERT_TRUE(eventually(
      [&] {
        return !rows("SELECT 1 FROM reviews WHERE status='done' AND turn_id IN (SELECT id FROM turns WHERE agent_id=?1)",
                     {reader})
                    .empty();
      },
      120000))
      << Json(rows("SELECT * FROM reviews")) << daemon->log();
}

void DoorsEconomyTest::TearDown() {
  owner_caller.reset();
  DaemonTest::TearDown();
}

}  // namespace quorvane::testing
