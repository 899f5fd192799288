#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/host_id.h"
#include "support/helpers.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

TEST(HostId, OnlyAnIdNamingNoAccountAndOutsideEveryHandedOutRangeIsFree) {
  const std::string subuid = "builder:1879048192:65536\nbroken line\nother:x:5\n";
  const std::string subgid = "builder:2000000000:1000\n";
  struct Case {
    uid_t id;
    bool free;
  } cases[] = {
      {kHostIdFirst + 65536, true},       // just past the subordinate uids
      {kHostIdLast, true},
      {kHostIdFirst + 100, false},        // a subordinate uid
      {2000000500, false},                // a subordinate gid
      {kHostIdFirst - 1, false},          // systemd's container range
      {0, false},
      {65534, false},
      {kHostIdLast + 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_id_is_free(c.id, subuid, subgid), c.free) << c.id;
}

// A record that does not hold a free id, whoever wrote it, is never used: the sandboxes would run as root,
// as an account, or as an id another program hands out.
TEST(HostId, TheDataFoldersRecordIsKeptWhileItHoldsAFreeIdAndReplacedOtherwise) {
  uid_t kept = kHostIdFirst + 4242;
  ASSERT_TRUE(host_id_is_free(kept, "", ""));
  for (std::string record : {std::to_string(kept), std::string("0"), std::string("65534"), std::string("1"),
                             std::to_string(kHostIdFirst - 1), std::string("1879048200x"), std::string("")}) {
    SCOPED_TRACE("record: " + record);
    testing::TempHome home;
    if (!record.empty()) {
      ASSERT_TRUE(atomic_write(private_run_dir() + "/sandbox-id", record + "\n"));
    }
    auto id = sandbox_host_id();
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_TRUE(host_id_is_free(*id, "", ""));
    if (record == std::to_string(kept)) {
      EXPECT_EQ(*id, kept);
    }
    // Stable: recorded, and the same id again.
    EXPECT_EQ(testing::read_regular_text(home.file("run/sandbox-id")), std::to_string(*id) + "\n");
    EXPECT_EQ(sandbox_host_id().value_or(0), *id);
    EXPECT_EQ(recorded_sandbox_host_id().value_or(0), *id);
  }
}

}  // namespace
}  // namespace quorvane
