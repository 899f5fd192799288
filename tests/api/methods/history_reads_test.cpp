// The reads of the page and the agents cost the page they return, not the history behind it.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/methods/context.h"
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

struct HistoryRead {
  const char* name;
  const char* method;
  bool by_agent;
  // Statements that sort what the page holds, never the history.
  std::vector<std::string_view> may_sort;
};

const HistoryRead kHistoryReads[] = {
    {"economy.get", "economy.get", false, {"FROM goals g", "FROM agents a LEFT JOIN balances"}},
    {"economy ledger.statement", "ledger.statement", false, {}},
    {"agent ledger.statement", "ledger.statement", true, {}},
    {"activity.list", "activity.list", false, {}},
    {"turn.list", "turn.list", false, {}},
    {"agent turn.list", "turn.list", true, {}},
    {"agents.list", "agents.list", false, {"FROM agents a LEFT JOIN balances"}},
    {"agent.get", "agent.get", true, {"FROM edges"}},
};

void PrintTo(const HistoryRead& read, std::ostream* out) { *out << read.name; }

// Naming an economy sorts the economies that answer to the name.
constexpr std::string_view kEconomyByName = "FROM economies WHERE id=?1 OR name=?1";

struct SeededStore {
  std::unique_ptr<Store> store;
  testing::SeededHistory history;
};

class HistoryReads : public ::testing::TestWithParam<HistoryRead> {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing::TempHome();
    for (int64_t turns : {kSmallHistory, kBigHistory}) {
      SeededStore& seeded = turns == kSmallHistory ? small_ : big_;
      auto opened = open_store(home_->file(std::to_string(turns) + ".db"));
      ASSERT_TRUE(opened) << opened.error().message;
      seeded.store = std::move(*opened);
      auto filled = seeded.store->write_transaction([&](Conn& c) { return testing::seed_history(c, turns); });
      ASSERT_TRUE(filled) << filled.error().message;
      seeded.history = *filled;
    }
  }
  static void TearDownTestSuite() {
    small_ = {};
    big_ = {};
    delete home_;
  }

  static testing::StatementWork work_of(SeededStore& seeded, const HistoryRead& read) {
    ApiState api{*seeded.store};
    Json params = {{"economy", seeded.history.economy}};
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
  static inline SeededStore big_;
};

TEST_P(HistoryReads, CostThePageTheyReturn) {
  const HistoryRead& read = GetParam();
  // A first call fills the connections' statement caches, so both sizes are measured warm.
  (void)work_of(small_, read);
  (void)work_of(big_, read);
  testing::StatementWork small = work_of(small_, read);
  testing::StatementWork big = work_of(big_, read);
  std::vector<std::string_view> may_sort = read.may_sort;
  may_sort.push_back(kEconomyByName);
  EXPECT_TRUE(testing::work_stays_flat(small, big, 200, may_sort)) << read.name;
}

INSTANTIATE_TEST_SUITE_P(Reads, HistoryReads, ::testing::ValuesIn(kHistoryReads),
                         [](const ::testing::TestParamInfo<HistoryRead>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name))
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

}  // namespace
}  // namespace quorvane
