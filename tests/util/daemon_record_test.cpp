// Readers of the discovery records and the owner token file.

#include "util/daemon_record.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::TempHome;

// ASSERT_TRUE only leaves this helper, so after a failed write the calling test is marked failed
// but runs on.
void put(const TempHome& home, const std::string& name, std::string_view bytes) {
  ASSERT_TRUE(atomic_write(home.file(name), bytes));
}

TEST(DaemonRecordTest, OwnerTokenIsTrimmedAndBlankOrBrokenFilesReadAsNothing) {
  // Must outlive the reads below: read_owner_token takes no path and finds the file through the
  // data folder this home sets.
  TempHome home;
  EXPECT_EQ(read_owner_token(), std::nullopt);
  struct Case {
    std::string_view file;
    std::optional<std::string> token;
  };
  // Trimming covers Unicode spaces too: U+00A0, U+3000 and U+2003. The first such literal is split
  // because a hex escape would otherwise swallow the "abc" that follows it. Spaces inside a token
  // stay, and one invalid UTF-8 byte voids the whole file.
  const Case cases[] = {
      {"abc123", "abc123"},
      {"abc123\n", "abc123"},
      {" \t abc123 \r\n", "abc123"},
      {"\xC2\xA0"
       "abc123\xE3\x80\x80",
       "abc123"},
      {"ab c", "ab c"},
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      {"\xE2\x80\x83\n", std::nullopt},
      {"abc\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    put(home, "token", c.file);
    EXPECT_EQ(read_owner_token(), c.token) << c.file;
  }
  // A folder where the file should be reads as nothing.
  std::filesystem::remove(home.file("token"));
  std::filesystem::create_directory(home.file("token"));
  EXPECT_EQ(read_owner_token(), std::nullopt);
}

TEST(DaemonRecordTest, EnsureOwnerTokenKeepsAValidTokenAndReplacesABlankOne) {
  TempHome home;
  auto made = ensure_owner_token(home.path());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 48u);
  EXPECT_EQ(read_regular_file(home.file("token")).value_or(""), *made);
  EXPECT_EQ(ensure_owner_token(home.path()).value_or(""), *made);
  // A lone newline trims to nothing, so it counts as no token although the file exists.
  put(home, "token", "\n");
  auto replaced = ensure_owner_token(home.path());
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, *made);
}

// A token kept from before the rotation marker existed may sit in a browser profile: it is replaced once,
// and the replacement then survives like any token.
TEST(DaemonRecordTest, ATokenWithoutTheRotationMarkerIsReplacedOnce) {
  // Only the token file is written, so the marker is absent. The old token has the full 48
  // characters, which shows that the missing marker, not its form, causes the replacement.
  TempHome home;
  const std::string old_token(48, 'a');
  put(home, "token", old_token);
  auto rotated = ensure_owner_token(home.path());
  ASSERT_TRUE(rotated);
  EXPECT_NE(*rotated, old_token);
  EXPECT_EQ(rotated->size(), 48u);
  EXPECT_EQ(read_owner_token(), *rotated);
  EXPECT_TRUE(std::filesystem::is_regular_file(home.file("token.rotated")));
  EXPECT_EQ(ensure_owner_token(home.path()).value_or(""), *rotated);
}

// The owner reader tries owner.json first. If that is missing or does not parse, it takes
// daemon.json, but only when that holds no "auth" member, which is what marks an agent record.
TEST(DaemonRecordTest, OwnerRecordFallsBackToDaemonJsonOnlyWhenThatIsNoAgentRecord) {
  TempHome home;
  Json agent_record = build_daemon_record(home.path(), 4242);
  EXPECT_EQ(read_owner_record(), std::nullopt);
  EXPECT_EQ(read_daemon_record(), std::nullopt);

  put(home, "daemon.json", to_json_text(agent_record));
  EXPECT_EQ(read_daemon_record(), agent_record);
  EXPECT_EQ(read_owner_record(), std::nullopt);

  put(home, "owner.json", "{not json");
  EXPECT_EQ(read_owner_record(), std::nullopt);

  Json no_auth = agent_record;
  no_auth.erase("auth");
  put(home, "daemon.json", to_json_text(no_auth));
  EXPECT_EQ(read_owner_record(), no_auth);
  // The fallback asks for valid JSON without "auth", not for an object, so an array passes.
  put(home, "daemon.json", "[1]");
  EXPECT_EQ(read_owner_record(), Json::array({1}));

  Json owner_record = build_daemon_record(home.path(), 47311);
  put(home, "owner.json", to_json_text(owner_record));
  EXPECT_EQ(read_owner_record(), owner_record);
  // With owner.json now valid, only the daemon reader depends on this file, and text that does not
  // parse reads as no record.
  put(home, "daemon.json", "garbage");
  EXPECT_EQ(read_daemon_record(), std::nullopt);
}

}  // namespace
}  // namespace quorvane
