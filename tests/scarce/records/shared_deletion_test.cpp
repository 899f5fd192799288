// Deleting shared work: the contribution's folder moves into the trash and the contribution is deprecated,
// only along the stored path inside the economy's folder, and the folder comes back when recording fails.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "economy/records/economy.h"
#include "scarce_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::ScarceFixture;

// Adds to the base fixture a second folder in the data directory that belongs to no contribution,
// so a test can tell whether a deletion reached beyond the economy's own folder.
class SharedDeletionTest : public ScarceFixture {
 protected:
  void SetUp() override {
    // Only this override is called by the test framework, so the base set-up is invoked by hand,
    // and before data_dir() is used below.
    ScarceFixture::SetUp();
    outside = data_dir() + "/outside-work";
    fs::create_directories(outside);
    // The temporary stream closes at the end of the statement, so the file is on disk before a
    // test looks for it.
    std::ofstream(outside + "/keep.txt") << "keep";
  }
  // A contribution at `path` in eco_a; its id.
  std::string contribution(const std::string& id, const std::string& path) {
    // The row is written straight into the table, so a test can store a path that the deletion has
    // to refuse. ?1 fills both id and name.
    sql("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,created_at,updated_at) "
        "VALUES(?1,'eco_a','ws_a','tool',?1,?2,'active',1,1)",
        {id, path});
    return id;
  }
  // A folder with one file under the economy's folder.
  void folder(const std::string& path) {
    fs::create_directories(economy_dir("eco_a") + "/" + path);
    std::ofstream(economy_dir("eco_a") + "/" + path + "/main.py") << "print(1)";
  }
  // The target may be a stored path or a contribution's id. A refused deletion is still an
  // answered call: the refusal shows in `state` and `result`, which the caller has to check.
  Json remove(const std::string& target, const std::string& request) {
    return call_ok(worker(), "quorvane_delete_shared", {{"target", target}, {"reason", "obsolete"}, {"request_id", request}});
  }
  std::string status_of(const std::string& id) {
    return rows("SELECT status FROM contributions WHERE id=?1", {id})[0]["status"];
  }

  std::string outside;
};

TEST_F(SharedDeletionTest, UnderAuthorityTheFolderMovesToTheTrashAndTheContributionIsDeprecated) {
  folder("shared/tools/parser");
  contribution("ctb_parser", "shared/tools/parser");
  // No authority exists yet, so this request only records a question. The folder must stay where
  // it is, because the second request below moves it.
  Json asked = remove("shared/tools/parser", "d0");
  EXPECT_EQ(asked["state"], "needs_authority");
  Json question = rows("SELECT text, agent_words FROM questions")[0];
  EXPECT_EQ(question["text"], "Approve deleting shared work? ag_worker wants to delete shared/tools/parser.");
  EXPECT_EQ(question["agent_words"], "obsolete");

  // With the authority granted, the same deletion goes through under a new request id, this time
  // named by the contribution's id.
  grant_authority_for("destructive_delete", 0, 0);
  Json done = remove("ctb_parser", "d1");
  ASSERT_EQ(done["state"], "succeeded") << done;
  const std::string result = done["result"];
  const std::string prefix = "moved to " + data_dir() + "/trash/del_";
  ASSERT_TRUE(result.starts_with(prefix)) << result;
  // "moved to " is 9 characters long, so the path starts at index 9, and its length is the
  // position of " (recoverable)" less those 9.
  const std::string trash = result.substr(9, result.find(" (recoverable)") - 9);
  EXPECT_EQ(result, "moved to " + trash + " (recoverable); provenance and history kept");
  // Only the last component of the path is kept in the trash: shared/tools/parser becomes parser,
  // without shared/tools above it.
  EXPECT_TRUE(fs::exists(trash + "/parser/main.py"));
  EXPECT_FALSE(fs::exists(economy_dir("eco_a") + "/shared/tools/parser"));
  EXPECT_EQ(status_of("ctb_parser"), "deprecated");
  EXPECT_EQ(balance("ag_worker"), 75.0);

  // A folder already gone still deprecates and reports a trash folder that was never made.
  contribution("ctb_gone", "shared/tools/gone");
  Json gone = remove("ctb_gone", "d2");
  EXPECT_EQ(gone["state"], "succeeded");
  EXPECT_EQ(status_of("ctb_gone"), "deprecated");
  const std::string gone_result = gone["result"];
  EXPECT_FALSE(fs::exists(gone_result.substr(9, gone_result.find(" (recoverable)") - 9)));
  EXPECT_EQ(remove("ctb_nothing", "d3")["result"], "contribution ctb_nothing does not exist");
}

TEST_F(SharedDeletionTest, APathThatLeavesTheEconomyFolderMovesNothing) {
  grant_authority_for("destructive_delete", 0, 0);
  fs::create_directories(economy_dir("eco_a") + "/shared");
  fs::create_symlink(outside, economy_dir("eco_a") + "/shared/linked");
  // Each case pairs a stored path with the start of its refusal. The fourth climbs only after a
  // harmless first component: shared/../../../outside-work comes to ../../outside-work, so looking
  // at the start of a path is not enough.
  struct Case {
    const char* path;
    const char* message_start;
  } cases[] = {
      {"", "contribution path must"},
      {"/tmp", "contribution path must be relative"},
      {"../../outside-work", "contribution path must not climb"},
      {"shared/../../../outside-work", "contribution path must not climb"},
      {"shared/linked/keep.txt", "contribution path passes through a link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "ctb_" + std::to_string(++n);
    contribution(id, c.path);
    Json answer = remove(id, "p" + std::to_string(n));
    EXPECT_EQ(answer["state"], "failed") << c.path;
    EXPECT_TRUE(answer["result"].get<std::string>().starts_with(c.message_start)) << c.path << ": " << answer;
    EXPECT_EQ(status_of(id), "active") << c.path;
  }
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists("/tmp"));
  // The trash folder may be absent or present but empty; only something left inside it fails the
  // test.
  EXPECT_FALSE(fs::exists(data_dir() + "/trash") && !fs::is_empty(data_dir() + "/trash"));

  // A link as the last component moves as a link; what it points at stays.
  contribution("ctb_link", "shared/linked");
  Json moved = remove("ctb_link", "p-link");
  ASSERT_EQ(moved["state"], "succeeded") << moved;
  const std::string result = moved["result"];
  const std::string trash = result.substr(9, result.find(" (recoverable)") - 9);
  // is_symlink looks at the entry itself and does not follow it, so a copied target would fail
  // here.
  EXPECT_TRUE(fs::is_symlink(trash + "/linked"));
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
}

TEST_F(SharedDeletionTest, TheFolderComesBackWhenTheContributionCannotBeDeprecated) {
  grant_authority_for("destructive_delete", 0, 0);
  folder("shared/tools/parser");
  contribution("ctb_parser", "shared/tools/parser");
  // The trigger aborts each update of a contribution's status, while the insert above is
  // unaffected. Its message is what the deletion then reports as its result.
  sql("CREATE TRIGGER refuse_deprecation BEFORE UPDATE OF status ON contributions BEGIN SELECT RAISE(ABORT, "
      "'deprecation refused'); END");
  Json answer = remove("ctb_parser", "d1");
  EXPECT_EQ(answer["state"], "failed");
  EXPECT_EQ(answer["result"], "deprecation refused");
  EXPECT_TRUE(fs::exists(economy_dir("eco_a") + "/shared/tools/parser/main.py"));
  EXPECT_EQ(status_of("ctb_parser"), "active");
}

}  // namespace
}  // namespace quorvane
