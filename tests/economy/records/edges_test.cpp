/*
 * Checks that upsert_edge folds repeats into one row, that its failure undoes the caller's whole
 * write, and that area_key folds letter case. Edges go in through the fixture's write and are then
 * compared through a separate read. The area_key test needs no store.
 */
#include <thread>

#include <gtest/gtest.h>

#include "economy/records/edges.h"
#include "store/query.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

using Edges = testing::StoreTest;

TEST_F(Edges, RepeatsMakeOneEdgeHeavier) {
  ASSERT_TRUE(write([](Conn& c) { return upsert_edge(c, "eco_1", "agent", "ag_1", "used", "contribution", "ct_1"); }));
  auto first = read([](Conn& c) { return query_json(c, "SELECT * FROM edges"); });
  ASSERT_TRUE(first);
  // Lets the clock move on, so a created_at rewritten by a later upsert could not match the first
  // by chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(write([](Conn& c) -> Result<void> {
    // Only from_id, rel and to_id match the first edge, yet this counts as a repeat: 1 + 1 + 1
    // gives weight 3, and the first write's economy and kinds stay. The "built" upsert differs in
    // rel, so it becomes a second row.
    if (auto r = upsert_edge(c, "eco_other", "thread", "ag_1", "used", "area", "ct_1"); !r) return r;
    if (auto r = upsert_edge(c, "eco_1", "agent", "ag_1", "used", "contribution", "ct_1"); !r) return r;
    return upsert_edge(c, "eco_1", "agent", "ag_1", "built", "contribution", "ct_1");
  }));
  auto edges = read([](Conn& c) { return query_json(c, "SELECT * FROM edges ORDER BY rel"); });
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0]["rel"], "built");
  EXPECT_EQ((*edges)[0]["weight"], 1.0);
  Json used = (*edges)[1];
  EXPECT_EQ(used["weight"], 3.0);
  EXPECT_EQ(used["created_at"], first->at(0)["created_at"]);
  EXPECT_EQ(used["economy_id"], "eco_1");
  EXPECT_EQ(used["from_kind"], "agent");
  EXPECT_EQ(used["to_kind"], "contribution");
}

TEST_F(Edges, AFailedUpsertFailsTheCallersTransaction) {
  auto r = write([](Conn& c) -> Result<void> {
    if (auto ok = upsert_edge(c, "eco_1", "goal", "goal_1", "part_of", "goal", "goal_0"); !ok) return ok;
    // The first upsert has already succeeded, so the count of 0 below shows that its row was
    // rolled back too.
    testing::ScopedReadDenial deny(c, "edges", "weight");
    return upsert_edge(c, "eco_1", "goal", "goal_1", "part_of", "goal", "goal_0");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "storage");
  auto n = read([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM edges"); });
  EXPECT_EQ(**n, 0);
}

TEST(AreaKey, OneAreaIsOneNodeWhateverItsLetterCase) {
  for (std::string_view written : {"\u00c9TUDES de CAS", "\u00e9tudes De Cas", "\u00c9tudes de cas"})
    EXPECT_EQ(area_key(written), "\u00e9tudes de cas") << written;
}

}  // namespace
}  // namespace quorvane
