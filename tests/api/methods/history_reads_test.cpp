// The reads of the page and the agents cost the page they return, not the history behind it.

#include <algorithm>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
#include "api/methods/methods.h"
#include "api/methods/rpc.h"
#include "api/methods/state.h"
#include "store/store.h"
#include "support/history_seed.h"
#include "support/statement_work.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

constexpr int64_t kSmallHistory = 1000;
constexpr int64_t kBigHistory = 15000;
// The swarm's sizes: at both, the agents fill a whole first page.
constexpr int kSmallSwarm = 250;
constexpr int kBigSwarm = 1000;

// The parameters beyond the economy (and the agent, for a read by agent).
using ExtraParams = Json (*)(const testing::SeededHistory&);

struct HistoryRead {
  const char* name;
  const char* method;
  bool by_agent;
  // Statements that sort what the page holds, never the history.
  std::vector<std::string_view> may_sort;
  ExtraParams extra = nullptr;
};

const HistoryRead kHistoryReads[] = {
    {"economy.get", "economy.get", false, {"FROM goals g"}},
    {"economy.get after a worker", "economy.get", false, {"FROM goals g"},
     [](const testing::SeededHistory& h) { return Json{{"after", h.workers[h.workers.size() / 2]}, {"limit", 50}}; }},
    {"economy ledger.statement", "ledger.statement", false, {}},
    {"agent ledger.statement", "ledger.statement", true, {}},
    {"activity.list", "activity.list", false, {}},
    {"turn.list", "turn.list", false, {}},
    {"agent turn.list", "turn.list", true, {}},
    {"agents.list", "agents.list", false, {}},
    {"agents.list with the system agents", "agents.list", false, {},
     [](const testing::SeededHistory&) { return Json{{"include_system", true}, {"limit", 50}}; }},
    {"agents.list after the harness", "agents.list", false, {},
     [](const testing::SeededHistory& h) { return Json{{"include_system", true}, {"after", h.harness}, {"limit", 50}}; }},
    {"agents.list after a worker", "agents.list", false, {},
     [](const testing::SeededHistory& h) { return Json{{"after", h.workers[h.workers.size() / 2]}, {"limit", 50}}; }},
    {"agent.get", "agent.get", true, {"FROM edges"}},
    {"economy.list", "economy.list", false, {"FROM economies e ORDER BY e.updated_at"}},
    {"status", "status", false, {"FROM economies e ORDER BY e.updated_at"}},
    {"reviews.list", "reviews.list", false, {}},
    {"goal.history", "goal.history", false, {},
     [](const testing::SeededHistory& h) { return Json{{"goal_id", h.goals.front()}}; }},
    {"settings.get", "settings.get", false, {}},
    {"policy.get", "policy.get", false, {}},
    {"events", "events", false, {}},
    {"questions.list", "questions.list", false, {}},
    {"analytics.timeseries", "analytics.timeseries", false, {}},
    {"jobs.list", "jobs.list", false, {}},
    {"legacy.find", "legacy.find", false, {}},
    {"map", "map", false, {}},
    // The failing tools group the week's failed receipts, never the older ones.
    {"ideas", "ideas", false, {"INDEXED BY receipts_failed"}},
    // The CLI's /tools without words. A search for words ranks every match by its full-text relevance, as
    // the search promises, and counts what the owner's words match, so it has no row.
    {"contributions.search", "contributions.search", false, {}},
    {"contributions.search of one kind", "contributions.search", false, {},
     [](const testing::SeededHistory&) { return Json{{"kind", "dataset"}}; }},
    // The owner's search as the page's first load, across every economy, and within one.
    {"quorvane_tools_search", "quorvane_tools_search", false, {},
     [](const testing::SeededHistory&) { return Json{{"economy", nullptr}, {"query", ""}, {"limit", 30}}; }},
    {"quorvane_tools_search in one economy", "quorvane_tools_search", false, {},
     [](const testing::SeededHistory&) { return Json{{"limit", 25}}; }},
    {"tools.inspect_version", "tools.inspect_version", false, {},
     [](const testing::SeededHistory& h) { return Json{{"tool_id", h.popular_tool}}; }},
    {"tools.inspect_version of an exact version", "tools.inspect_version", false, {},
     [](const testing::SeededHistory& h) {
       return Json{{"tool_id", h.popular_tool}, {"version_id", h.popular_version}};
     }},
};

void PrintTo(const HistoryRead& read, std::ostream* out) { *out << read.name; }

// Naming an economy sorts the economies that answer to the name.
constexpr std::string_view kEconomyByName = "FROM economies WHERE id=?1 OR name=?1";

struct SeededStore {
  std::unique_ptr<Store> store;
  testing::SeededHistory history;
};

// A history of `turns` finished turns in an economy of `workers` workers, beside two more economies of as many.
struct StoreSize {
  int64_t turns;
  int workers;
};

class HistoryReads : public ::testing::TestWithParam<HistoryRead> {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempHome();
    const std::pair<SeededStore*, StoreSize> sizes[] = {{&small_, {kSmallHistory, testing::kHistoryWorkers}},
                                                        {&long_history_, {kBigHistory, testing::kHistoryWorkers}},
                                                        {&small_swarm_, {kSmallHistory, kSmallSwarm}},
                                                        {&big_swarm_, {kSmallHistory, kBigSwarm}}};
    for (const auto& [seeded, size] : sizes) {
      auto opened = open_store(home_->file(fmt::format("{}-{}.db", size.turns, size.workers)));
      ASSERT_TRUE(opened) << opened.error().message;
      seeded->store = std::move(*opened);
      auto filled = seeded->store->write_transaction([&](Conn& c) -> Result<testing::SeededHistory> {
        auto history = testing::seed_history(c, size.turns, size.workers);
        if (!history) return fail(history.error());
        for (const char* other : {"beside", "further"})
          if (auto made = testing::seed_idle_economy(c, other, size.workers); !made) return fail(made.error());
        return history;
      });
      ASSERT_TRUE(filled) << filled.error().message;
      seeded->history = *filled;
    }
  }
  static void TearDownTestSuite() {
    small_ = {};
    long_history_ = {};
    small_swarm_ = {};
    big_swarm_ = {};
    delete home_;
  }

  static testing::StatementWork work_of(SeededStore& seeded, const HistoryRead& read) {
    ApiState api{*seeded.store};
    Json params = read.extra ? read.extra(seeded.history) : Json::object();
    // A row that names its own economy (null: none, as the owner's search across economies) keeps it.
    if (!params.contains("economy")) params["economy"] = seeded.history.economy;
    if (read.by_agent) params["agent"] = seeded.history.author;
    Result<Json> answer;
    auto work = testing::measure_statement_work(*seeded.store, [&] {
      answer = handle_rpc_call(api, RequestContext::for_owner("test"), read.method, params);
    });
    EXPECT_TRUE(answer) << read.name << ": " << answer.error().message;
    return work;
  }

  static inline testing::TempHome* home_ = nullptr;
  static inline SeededStore small_;
  static inline SeededStore long_history_;
  static inline SeededStore small_swarm_;
  static inline SeededStore big_swarm_;
};

TEST_P(HistoryReads, CostThePageTheyReturn) {
  const HistoryRead& read = GetParam();
  std::vector<std::string_view> may_sort = read.may_sort;
  may_sort.push_back(kEconomyByName);
  // A first call fills the connections' statement caches, so every size is measured warm.
  for (SeededStore* seeded : {&small_, &long_history_, &small_swarm_, &big_swarm_}) (void)work_of(*seeded, read);
  EXPECT_TRUE(testing::work_stays_flat(work_of(small_, read), work_of(long_history_, read), 200, may_sort))
      << read.name << ", " << kBigHistory << " turns against " << kSmallHistory;
  EXPECT_TRUE(testing::work_stays_flat(work_of(small_swarm_, read), work_of(big_swarm_, read), 200, may_sort))
      << read.name << ", " << kBigSwarm << " workers in each economy against " << kSmallSwarm;
}

INSTANTIATE_TEST_SUITE_P(Reads, HistoryReads, ::testing::ValuesIn(kHistoryReads),
                         [](const ::testing::TestParamInfo<HistoryRead>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// Names served by the handler of a method with a row, called as that method is.
struct SameRead {
  const char* method;
  const char* as;
};
const SameRead kSameReads[] = {
    {"quorvane_economy_overview", "economy.get"},
    {"quorvane_overview", "economy.get"},
    {"quorvane_setup_status", "status"},
    {"quorvane_agents", "agents.list"},
    {"quorvane_ledger", "ledger.statement"},
    {"quorvane_activity_list", "activity.list"},
    {"quorvane_tool_analytics_timeseries", "analytics.timeseries"},
    {"quorvane_job_list", "jobs.list"},
    {"quorvane_concept_map", "map"},
    {"quorvane_ideas", "ideas"},
    {"quorvane_contributions_search", "contributions.search"},
    {"quorvane_tool_inspect", "tools.inspect_version"},
};

// Reads with no row, each with why.
struct Unmeasured {
  const char* method;
  const char* reason;
};
const Unmeasured kUnmeasured[] = {
    // Measured, and not yet flat: each to mend, then to move into kHistoryReads.
    {"goals.list", "not yet flat: sorts the economy's goals"},
    {"quorvane_goals", "served as goals.list, which is not yet flat"},
    {"waiting", "not yet flat: lists every waiting agent by name"},
    {"chat.page", "not yet flat: sorts the conversation's messages"},
    {"quorvane_conversation", "served as chat.page, which is not yet flat"},
    {"chat.conversations", "not yet flat: sorts the conversations"},
    {"loans.list", "not yet flat: sorts every loan"},
    {"scarce.list", "not yet flat: sorts the economy's scarce actions"},
    {"authorities.list", "not yet flat: sorts the authorities"},
    {"decisions.list", "not yet flat: sorts the decisions"},
    {"decisions.stats", "not yet flat: sorts the decisions"},
    {"reports.list", "not yet flat: sorts the reports"},
    {"quorvane_agent_reports_query", "served as reports.list, which is not yet flat"},
    {"board.list", "not yet flat: sorts the threads"},
    {"quorvane_messages_list", "served as board.list, which is not yet flat"},
    {"memory.search", "not yet flat: sorts what matches"},
    {"quorvane_memory_search", "served as memory.search, which is not yet flat"},
    {"contribution.get", "not yet flat: lists every version of the contribution"},
    {"quorvane_contribution_get", "served as contribution.get, which is not yet flat"},
    // tool_daily counts every kind of finished receipt that names a contribution, from every economy, per day;
    // the analytics count the scope's invoke receipts, the running ones too, so it holds none of their figures.
    {"analytics.rankings", "not yet flat: groups every invoke receipt in its range and sorts the groups; tool_daily "
                           "holds none of its figures: not uses, successes or failures (the scope's invoke receipts, "
                           "running ones included, per tool or per version), running_or_unknown, nor consumers "
                           "(distinct over the whole range)"},
    {"quorvane_tool_analytics_rankings", "served as analytics.rankings, which is not yet flat"},
    {"quorvane_peers_find", "not yet flat: finds its existing work with a text search of shared work, which "
                            "ranks every match, and matches a need's words against every worker's name, area and "
                            "direction"},
    {"analytics.categories", "not yet flat: groups every receipt in its range"},
    {"analytics.categories", "not yet flat: lists every tool of the scope for its tools per category, which no kept "
                             "table holds, and groups every invoke receipt in its range for uses, which tool_daily "
                             "counts together with every other kind of finished receipt, from every economy"},
    {"quorvane_tool_analytics_categories", "served as analytics.categories, which is not yet flat"},
    {"turn.wait", "waits for a turn to end; what it answers is the turn's row"},
    {"jobs.wait", "waits for a job to settle; what it answers is the job's row"},
    {"quorvane_job_wait", "waits for a job to settle; what it answers is the job's row"},
    {"legacy.history", "reads a database an earlier release left, not this store"},
    {"checklist.list", "no row yet: the seed has no checklist"},
    {"quorvane_balance", "no row yet: an agent's own call, which the owner's calls here do not make"},
    {"thread.read", "no row yet: the seed has no board threads"},
    {"quorvane_messages_read", "no row yet: the seed has no board threads"},
    {"quorvane_messages_inbox", "no row yet: an agent's own call, which the owner's calls here do not make"},
    {"quorvane_activity_read", "no row yet: reads one receipt by id"},
    {"memory.get", "no row yet: the seed has no memory"},
    {"tools.result", "no row yet: reads one receipt by id"},
    {"quorvane_tools_result", "no row yet: reads one receipt by id"},
    {"artifact.read", "no row yet: the seed has no artifact files"},
    {"quorvane_artifact_read", "no row yet: the seed has no artifact files"},
    {"jobs.inspect", "no row yet: the seed has no jobs"},
    {"quorvane_job_inspect", "no row yet: the seed has no jobs"},
    {"jobs.context", "no row yet: the seed has no jobs"},
    {"quorvane_job_context", "no row yet: the seed has no jobs"},
    {"jobs.results", "no row yet: the seed has no jobs"},
    {"quorvane_job_results", "no row yet: the seed has no jobs"},
    {"quorvane_job_context_read", "no row yet: a job agent's own call"},
};

// A reading method added to the method table fails here until it has a row above, shares the handler of a
// method that has one, or names why it has none.
TEST(HistoryReadsTable, EveryReadingMethodHasARowOrAReason) {
  std::set<std::string> rows, accounted;
  for (const HistoryRead& read : kHistoryReads) rows.insert(read.method);
  accounted = rows;
  for (const SameRead& same : kSameReads) {
    EXPECT_TRUE(rows.contains(same.as)) << same.method << " is served as " << same.as << ", which has no row";
    accounted.insert(same.method);
  }
  for (const Unmeasured& unmeasured : kUnmeasured) {
    EXPECT_FALSE(rows.contains(unmeasured.method)) << unmeasured.method << " has a row and a reason";
    accounted.insert(unmeasured.method);
  }
  const std::vector<std::string_view> reading = reading_methods();
  for (std::string_view method : reading)
    EXPECT_TRUE(accounted.contains(std::string(method)))
        << method << " only reads, yet has neither a row in kHistoryReads nor a reason in kUnmeasured";
  for (const std::string& method : accounted)
    EXPECT_NE(std::ranges::find(reading, method), reading.end()) << method << " is no reading method";
}

}  // namespace
}  // namespace quorvane
