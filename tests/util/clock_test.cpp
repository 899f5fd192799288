// The shipped program keeps the host's time: a variable that a test program reads to move its clock changes
// nothing in it.

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/daemon_fixture.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane {
namespace {

class ShippedClock : public testing::ProcessFixture {};

TEST_F(ShippedClock, RecordsTheHostsTimeWhateverTheTestClockVariableNames) {
  constexpr int64_t kYearMs = int64_t{365} * 24 * 60 * 60 * 1000;
  const std::string shift = home->file("clock-shift");
  ASSERT_TRUE(atomic_write(shift, std::to_string(kYearMs)));
  testing::DaemonOptions options;
  options.env = {{"QUORVANE_TEST_CLOCK_SHIFT_FILE", shift}};
  auto daemon = std::make_unique<testing::DaemonProcess>(home->path(), options);
  ASSERT_TRUE(daemon->ready()) << daemon->log();

  const int64_t before = now_ms();
  Json created = testing::RpcCaller::owner(*daemon).result("economy.create", {{"outcome", "Keep time"}, {"start", false}});
  const int64_t after = now_ms();
  const std::string economy = created["economy"]["id"];
  auto stored = rows("SELECT created_at FROM economies WHERE id=?1", {economy});
  ASSERT_EQ(stored.size(), 1u);
  const int64_t created_at = stored[0]["created_at"];
  EXPECT_GE(created_at, before);
  EXPECT_LE(created_at, after);
}

}  // namespace
}  // namespace quorvane
