#include <string>

#include <gtest/gtest.h>

#include "scarce/decisions/stats.h"
#include "support/process_fixture.h"

namespace quorvane {
namespace {

constexpr const char* kNote =
    "Measured from tool-request receipt to execution eligibility, including packet build, network, provider, "
    "escalation and recording.";

class DecisionStats : public testing::ProcessFixture {
 protected:
  void add(const std::string& economy, const std::string& route, const std::string& verdict, double total_ms,
           int64_t at) {
    auto r = store->write_transaction([&](Conn& c) {
      return execute(c,
                     "INSERT INTO decisions(id,economy_id,agent_id,tool,action_hash,provider,model,verdict,route,"
                     "packet_ms,provider_ms,total_ms,policy_version,created_at) "
                     "VALUES('dec_'||?5||?1,?1,'agt','t','k','command','',?2,?3,0,0,?4,1,?5)",
                     {economy, verdict, route, total_ms, at});
    });
    ASSERT_TRUE(r) << r.error().text();
  }
  Json stats(const std::optional<std::string>& economy = std::nullopt) {
    auto s = decision_stats(*store, economy);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : Json();
  }
  static Json empty() {
    return {{"by_route", Json::object()},
            {"count", 0},
            {"denied", 0},
            {"note", kNote},
            {"total_ms", {{"p50", nullptr}, {"p95", nullptr}, {"p99", nullptr}}}};
  }
};

TEST_F(DecisionStats, CountsRoutesDenialsAndPercentilesOfTheWindow) {
  EXPECT_EQ(stats(), empty());
  add("eco_a", "fast", "execute", 10, 1);
  add("eco_a", "reviewer_unavailable", "deny", 30, 2);
  EXPECT_EQ(stats("eco_a"), (Json{{"by_route", {{"fast", 1}, {"reviewer_unavailable", 1}}},
                                  {"count", 2},
                                  {"denied", 1},
                                  {"note", kNote},
                                  {"total_ms", {{"p50", 30.0}, {"p95", 30.0}, {"p99", 30.0}}}}));
  EXPECT_EQ(stats("eco_b"), empty());
  EXPECT_EQ(stats()["count"], 2);

  // Ten values 1..10: positions 5, 9 and 9.
  for (int i = 1; i <= 8; ++i) add("eco_c", "cache", "execute", 11 - i, 10 + i);
  add("eco_c", "fast", "execute", 1, 30);
  add("eco_c", "fast", "execute", 2, 31);
  Json ten = stats("eco_c");
  EXPECT_EQ(ten["total_ms"], (Json{{"p50", 6.0}, {"p95", 10.0}, {"p99", 10.0}}));
  EXPECT_EQ(ten["by_route"], (Json{{"cache", 8}, {"fast", 2}}));
}

TEST_F(DecisionStats, OnlyTheNewest5000Count) {
  // The 1000 oldest are slow denials; the newest 5000 are fast executes with total_ms 1..5000.
  auto r = store->write_transaction([&](Conn& c) -> Result<void> {
    for (int i = 0; i < 6000; ++i) {
      const bool old = i < 1000;
      auto done = execute(c,
                          "INSERT INTO decisions(id,economy_id,agent_id,tool,action_hash,provider,model,verdict,"
                          "route,packet_ms,provider_ms,total_ms,policy_version,created_at) "
                          "VALUES('dec_'||?1,'eco_a','agt','t','k','command','',?2,?3,0,0,?4,1,?1)",
                          {int64_t{i}, old ? "deny" : "execute", old ? "fallback:deny" : "fast",
                           old ? 100000.0 : static_cast<double>(i - 999)});
      if (!done) return fail(done.error());
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  Json s = stats("eco_a");
  EXPECT_EQ(s["count"], 5000);
  EXPECT_EQ(s["denied"], 0);
  EXPECT_EQ(s["by_route"], (Json{{"fast", 5000}}));
  EXPECT_EQ(s["total_ms"], (Json{{"p50", 2501.0}, {"p95", 4750.0}, {"p99", 4950.0}}));
}

}  // namespace
}  // namespace quorvane
