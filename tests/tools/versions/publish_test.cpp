/*
 * Exercises the publication of a workspace file or folder as a numbered version in an economy's
 * shared folder. Agents of the fixture write sources into their workspaces and publish them
 * through `tools_publish`; the tests then compare the JSON answer with the files, database rows
 * and events left behind. Several refusal tests also check that no version row or folder remains.
 * A hook called at named stages lets some tests change paths or rows in the middle of a
 * publication. The last tests call the source scope check and the provenance builder directly,
 * with a job binding made by hand.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/methods/publish_handler.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "platform/paths.h"
#include "shared_tools_fixture.h"
#include "store/settings.h"
#include "support/helpers.h"
#include "support/store_fixture.h"
#include "tools/versions/publication_source.h"
#include "tools/versions/publish.h"
#include "tools/versions/snapshot_tree.h"
#include "tools/versions/tool_manifest.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using testing::read_regular_text;

using testing::write_text;

// One row of a refusal table. The label is the trace shown on a failure, the params go unchanged
// to `publish`, and the code is compared with the error's code rather than its message.
struct RefusalCase {
  const char* label;
  Json params;
  const char* code;
};

using Publisher = testing::ToolsAgent;

// Publishes as a chosen agent into the fixture's economy. `publish` hands back the raw result for
// tests that expect a refusal, `published` is for calls that must succeed, and `shared` and
// `count` look at what was left on disk and in the store.
class PublishTest : public testing::SharedToolsTest {
 protected:
  Result<Json> publish(const Publisher& p, const Json& params) {
    return tools_publish(*store, as(p), economy, params);
  }
  // A refusal is reported without stopping the test: the caller gets a null Json and goes on. The
  // error is read only when the expectation fails, because gtest evaluates the streamed message
  // just then.
  Json published(const Publisher& p, const Json& params) {
    auto answer = publish(p, params);
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
    return answer.value_or(Json());
  }
  // Each case is refused with its code.
  void expect_refusals(const Publisher& p, std::span<const RefusalCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto refused = publish(p, c.params);
      // An ASSERT returns from this helper alone. The first case that is wrongly accepted ends the
      // table, while the calling test still runs its own checks afterwards.
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().code, c.code) << refused.error().message;
    }
  }
  // The path is relative to the economy's folder and not to its shared folder, so a path from an
  // answer, such as `shared/tools/word-count/v1`, can be passed as it comes.
  std::string shared(const std::string& rel) { return economy_dir(economy) + "/" + rel; }
  size_t count(const std::string& sql) { return rows(sql).size(); }
  // Full machine access widens which sources an agent may name. The tests that use it show the
  // limits that stay in force even then.
  void set_full_access() {
    auto set = write([&](Conn& c) { return set_setting(c, "access", Json{{"machine", "full"}}); });
    ASSERT_TRUE(set.has_value());
  }
};

// The name gives the folder, `Word Count` becoming `word-count`, and the first publication is
// numbered v1. This source comes with a command and is a tool that starts as `untested`; the tests
// below that give no command end up under `shared/artifacts`.
TEST_F(PublishTest, AFolderBecomesAToolVersionAndAnUnchangedRepublicationWritesNothing) {
  write_text(alice.workspace + "/wc/run.sh", "wc -w\n");
  Json answer = published(alice, {{"path", "wc"}, {"name", "Word Count"}, {"command", "cat"}});
  EXPECT_EQ(answer["version"], 1);
  EXPECT_EQ(answer["path"], "shared/tools/word-count/v1");
  EXPECT_EQ(answer["kind"], "tool");
  EXPECT_EQ(answer["status"], "untested");
  EXPECT_EQ(answer["authorship"],
            "Publishing agent recorded automatically; original creation is not independently verified. Existing "
            "copy authorship is retained.");
  EXPECT_EQ(answer["availability"],
            "Every agent in this economy can now find and invoke it. Its status is shown as-is; mark it `working` "
            "once tested.");
  EXPECT_EQ(answer["contract"]["schema_engine"], "jsoncons 1.3.2");
  EXPECT_EQ(answer["source_provenance"]["publisher_agent_id"], alice.id);
  EXPECT_EQ(answer["source_provenance"]["requested_path"], "wc");

  std::string v1 = shared("shared/tools/word-count/v1");
  EXPECT_EQ(read_regular_text(v1 + "/run.sh"), "wc -w\n");
  std::string manifest = read_regular_text(v1 + "/quorvane.tool.json");
  // The manifest's exact text is pinned: keys in sorted order, an indent of two and no final
  // newline. `manifest_sha256` in the event is the hash of this text, so a change of formatting
  // alone would change the hash.
  EXPECT_TRUE(manifest.starts_with("{\n  \"categories\": [],\n  \"command\": \"cat\",\n")) << manifest;
  EXPECT_FALSE(manifest.ends_with("\n"));

  // Two tree hashes are kept apart. `content_hash` covers the source folder as alice wrote it,
  // while `snapshot_tree_sha256` covers the version folder, which also holds the generated
  // manifest.
  auto source_tree = hash_snapshot_tree(alice.workspace + "/wc");
  ASSERT_TRUE(source_tree.has_value());
  auto version = rows("SELECT v.content_hash, x.usage, x.status FROM versions v JOIN contributions x ON "
                      "x.id=v.contribution_id WHERE v.id=?1",
                      {answer["version_id"].get<std::string>()});
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0]["content_hash"], source_tree->sha256);
  EXPECT_EQ(version[0]["usage"], "command: cat");
  auto published_events = events({"tool.published"});
  ASSERT_EQ(published_events.size(), 1u);
  const Json& data = published_events[0]["data"];
  auto version_tree = hash_snapshot_tree(v1);
  ASSERT_TRUE(version_tree.has_value());
  EXPECT_EQ(data["snapshot_tree_sha256"], version_tree->sha256);
  EXPECT_EQ(data["manifest_sha256"], sha256_hex(manifest));
  EXPECT_EQ(data["snapshot_fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(data["source_provenance"]["source_content_hash"], source_tree->sha256);

  // A description does not make a new version. With the same files, name and command the answer is
  // the old version id and no second event is written, yet the contribution's row takes the new
  // text.
  Json again = published(alice, {{"path", "wc"}, {"name", "Word Count"}, {"command", "cat"}, {"description", "Counts"}});
  EXPECT_EQ(again["unchanged"], true);
  EXPECT_EQ(again["version_id"], answer["version_id"]);
  EXPECT_FALSE(fs::exists(shared("shared/tools/word-count/v2")));
  EXPECT_EQ(events({"tool.published"}).size(), 1u);
  EXPECT_EQ(rows("SELECT description FROM contributions WHERE id=?1", {answer["contribution_id"].get<std::string>()})[0]
                ["description"],
            "Counts");
}

// The name leads both agents to one contribution. Bob is refused without `expected_version`,
// accepted when he gives the id of v1, and refused again with that same id once his own v2 is
// current.
TEST_F(PublishTest, AnotherAgentUpdatesOnlyWithTheExactCurrentVersion) {
  write_text(alice.workspace + "/wc/run.sh", "wc -w\n");
  Json first = published(alice, {{"path", "wc"}, {"name", "Word Count"}, {"command", "cat"}});
  write_text(bob.workspace + "/mine/run.sh", "wc -l\n");
  Json params = {{"path", "mine"}, {"name", "Word Count"}, {"command", "cat"}};

  auto refused = publish(bob, params);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "forbidden");
  EXPECT_TRUE(refused.error().message.starts_with("`Word Count` already exists.")) << refused.error().message;

  params["expected_version"] = first["version_id"];
  Json second = published(bob, params);
  EXPECT_EQ(second["version"], 2);

  // New content, so that the refusal cannot be mistaken for an unchanged republication. The params
  // still carry the id of v1.
  write_text(bob.workspace + "/mine/run.sh", "wc -c\n");
  auto stale = publish(bob, params);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "version_conflict");
  EXPECT_EQ(stale.error().message, "Expected version " + first["version_id"].get<std::string>() +
                                       "; actual current version is " + second["version_id"].get<std::string>() +
                                       ". Inspect and deliberately rebase or publish a fork.");
}

// A lone file is not published bare: it goes into a version folder under its own name, beside a
// manifest whose `artifact_file` names it.
TEST_F(PublishTest, ASingleFileIsAnArtifactAndAReadOnlyFolderStaysReadOnly) {
  write_text(alice.workspace + "/notes.txt", "notes\n");
  Json file = published(alice, {{"path", "notes.txt"}, {"name", "Notes"}});
  EXPECT_EQ(file["path"], "shared/artifacts/notes/v1");
  EXPECT_EQ(file["kind"], "artifact");
  EXPECT_EQ(file["status"], "draft");
  Json manifest = Json::parse(read_regular_text(shared("shared/artifacts/notes/v1/quorvane.tool.json")));
  EXPECT_EQ(manifest["artifact_file"], "notes.txt");
  EXPECT_FALSE(manifest.contains("command"));
  EXPECT_EQ(read_regular_text(shared("shared/artifacts/notes/v1/notes.txt")), "notes\n");

  write_text(alice.workspace + "/frozen/data.csv", "a,b\n");
  // An ordinary account cannot create a file in a folder that is already 0555, yet the version has
  // to end with that mode and still contain the manifest. Both folders get 0755 back at the end,
  // because the entries of a 0555 folder cannot be removed by an ordinary account either.
  ASSERT_EQ(::chmod((alice.workspace + "/frozen").c_str(), 0555), 0);
  Json frozen = published(alice, {{"path", "frozen"}, {"name", "Frozen"}});
  std::string folder = shared(frozen["path"].get<std::string>());
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::exists(folder + "/quorvane.tool.json"));
  ::chmod((alice.workspace + "/frozen").c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
}

TEST_F(PublishTest, SetIdBitsNeverReachAVersionFolderThoughTheSourceHashCountsThem) {
  std::string source = alice.workspace + "/suid";
  write_text(source + "/bin/tool", "#!/bin/sh\n");
  write_text(alice.workspace + "/lone.sh", "#!/bin/sh\n");
  // The expected modes below are these without the set-id digit: 04755 and 02755 become 0755,
  // 02775 becomes 0775 and 06755 becomes 0755. The ordinary permission bits, the group's write bit
  // included, must survive.
  for (auto [path, mode] : {std::pair{source + "/bin/tool", 04755}, {source + "/bin", 02755}, {source, 02775},
                            {alice.workspace + "/lone.sh", 06755}})
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0) << path;
  Json folder = published(alice, {{"path", "suid"}, {"name", "Suid"}, {"command", "bin/tool"}});
  Json file = published(alice, {{"path", "lone.sh"}, {"name", "Lone"}});
  std::string tool = shared(folder["path"].get<std::string>()), artifact = shared(file["path"].get<std::string>());
  for (auto [path, mode] : {std::pair{tool, 0775u}, {tool + "/bin", 0755u}, {tool + "/bin/tool", 0755u},
                            {artifact + "/lone.sh", 0755u}}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask 07777 keeps the set-id and sticky bits in the comparison. With 0777 a bit that had
    // been carried over would go unnoticed.
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }
  // The source's hash counts the bits it has on disk, the version folder's the bits it was given.
  auto source_tree = hash_snapshot_tree(source);
  auto version_tree = hash_snapshot_tree(tool);
  ASSERT_TRUE(source_tree && version_tree);
  EXPECT_EQ(rows("SELECT content_hash FROM versions WHERE id=?1", {folder["version_id"].get<std::string>()})[0]
                ["content_hash"],
            source_tree->sha256);
  EXPECT_EQ(events({"tool.published"})[0]["data"]["snapshot_tree_sha256"], version_tree->sha256);
  // Nor do they count in the recorded mode: the file without them is the version already published.
  ASSERT_EQ(::chmod((alice.workspace + "/lone.sh").c_str(), 0755), 0);
  Json again = published(alice, {{"path", "lone.sh"}, {"name", "Lone"}});
  EXPECT_EQ(again["unchanged"], true) << again;
}

TEST_F(PublishTest, RefusalsRecordNothing) {
  write_text(alice.workspace + "/wc/run.sh", "wc\n");
  write_text(bob.workspace + "/theirs/run.sh", "wc\n");
  write_text(alice.workspace + "/piped/run.sh", "wc\n");
  // Opening a FIFO for reading normally waits until a writer appears, so a publication that
  // treated it as a plain file could hang here instead of failing. One FIFO lies among the content
  // and another takes the manifest's place; the two are told apart by code, `invalid` and `io`.
  ASSERT_EQ(::mkfifo((alice.workspace + "/piped/pipe").c_str(), 0600), 0);
  write_text(bob.workspace + "/secret.json", R"({"name":"stolen"})");
  write_text(alice.workspace + "/piped-manifest/run.sh", "wc\n");
  ASSERT_EQ(::mkfifo((alice.workspace + "/piped-manifest/quorvane.tool.json").c_str(), 0600), 0);
  write_text(alice.workspace + "/linked/run.sh", "wc\n");
  // The link lies in alice's own folder and only its target belongs to bob. The path looks allowed
  // by itself, so the refusal has to come from where the link leads.
  ASSERT_EQ(::symlink((bob.workspace + "/secret.json").c_str(), (alice.workspace + "/linked/quorvane.tool.json").c_str()), 0);
  const RefusalCase cases[] = {
      {"another agent's workspace", {{"path", bob.workspace + "/theirs"}, {"name", "x"}}, "invalid"},
      {"a FIFO in the folder", {{"path", "piped"}, {"name", "x"}}, "invalid"},
      {"a FIFO for a manifest", {{"path", "piped-manifest"}, {"name", "x"}}, "io"},
      {"a schema that breaks its draft", {{"path", "wc"}, {"name", "x"}, {"input_schema", {{"type", 5}}}}, "invalid_contract"},
      {"an unknown parent", {{"path", "wc"}, {"name", "x"}, {"parents", {"ctb_unknown"}}}, "lineage_not_found"},
      {"a manifest linked outside", {{"path", "linked"}, {"name", "x"}}, "invalid"},
      {"no path", {{"name", "x"}}, "invalid"},
  };
  expect_refusals(alice, cases);
  // Counted once after the whole table, so a row left by any case that ran would show here.
  EXPECT_EQ(count("SELECT 1 FROM versions"), 0u);
  EXPECT_EQ(events({"tool.published"}).size(), 0u);
  EXPECT_FALSE(fs::exists(shared("shared/tools/x")));

  set_full_access();
  // With full access the place of the source is no longer the obstacle. The shared folder is
  // refused because it contains the place its own version would be written to, so a copy would
  // take in its own target.
  auto overlap = publish(alice, {{"path", shared("shared")}, {"name", "Everything"}, {"command", "cat"}});
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().code, "publication_source_overlap");
  EXPECT_EQ(count("SELECT 1 FROM versions"), 0u);
}

TEST_F(PublishTest, FullAccessStillKeepsTheOwnersPrivateStateAndManifestsAreBounded) {
  write_text(data_dir() + "/owner-notes/run.sh", "cat\n");
  write_text(data_dir() + "/owner.json", R"({"token":"owner-secret"})");
  write_text(alice.workspace + "/pointer/run.sh", "cat\n");
  ASSERT_EQ(::symlink((data_dir() + "/owner.json").c_str(), (alice.workspace + "/pointer/quorvane.tool.json").c_str()), 0);
  write_text(alice.workspace + "/big/run.sh", "cat\n");
  // The JSON is valid and 14 bytes long, and the spaces bring the file to 14 bytes over
  // `kMaxSourceManifestBytes`. Its size is therefore what sets it apart from an acceptable
  // manifest.
  write_text(alice.workspace + "/big/quorvane.tool.json",
             "{\"name\":\"big\"}" + std::string(kMaxSourceManifestBytes, ' '));
  set_full_access();
  // The code tells the reasons apart: whatever leads into the data folder is `forbidden`, directly
  // or through a link, while a manifest that is too long is `invalid`.
  const RefusalCase cases[] = {
      {"a folder of the data folder", {{"path", data_dir() + "/owner-notes"}, {"name", "x"}}, "forbidden"},
      {"a manifest linked into the data folder", {{"path", "pointer"}, {"name", "x"}}, "forbidden"},
      {"a manifest over the bound", {{"path", "big"}, {"name", "x"}}, "invalid"},
  };
  expect_refusals(alice, cases);
  EXPECT_EQ(count("SELECT 1 FROM versions"), 0u);
}

// Another account's key in its private folder: full machine access reaches what the agent's account
// reaches, which a daemon running as root must not widen.
TEST_F(PublishTest, FullAccessPublishesOnlyWhatTheAgentCouldReadItself) {
  // Giving files to another account needs root, so an ordinary account skips the test before
  // anything is created.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account's files";
  constexpr uid_t kOther = 4242;
  // A sibling of the data folder and not a child, since inside it the refusals could come from the
  // rule on the owner's private state instead. The local name hides the fixture's own `home` in
  // this test. The folder is cleared first in case an interrupted run left it behind.
  std::string home = data_dir() + "-other";
  fs::remove_all(home);
  write_text(home + "/private/id_key", "PRIVATE KEY\n");
  write_text(home + "/open/secret/id_key", "PRIVATE KEY\n");
  write_text(home + "/open/secret/readme.txt", "hello\n");
  write_text(home + "/open/plain.txt", "plain\n");
  // Two ways to be unreadable: `private` is closed at 0700 and shuts off what lies in it, while
  // `open/secret` can be entered by anyone and just its `id_key` is closed at 0600. The readable
  // `readme.txt` beside that key shows that a folder is refused as a whole and not published
  // without the key.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
           {home, 0755}, {home + "/private", 0700}, {home + "/private/id_key", 0600}, {home + "/open", 0755},
           {home + "/open/secret", 0755}, {home + "/open/secret/id_key", 0600},
           {home + "/open/secret/readme.txt", 0644}, {home + "/open/plain.txt", 0644}}) {
    ASSERT_EQ(::chown(path.c_str(), kOther, kOther), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  set_full_access();
  struct Case {
    const char* label;
    std::string path;
  };
  const Case refused[] = {
      {"a key in the account's private folder", home + "/private/id_key"},
      {"the private folder itself", home + "/private"},
      {"a private key in a folder anyone reads", home + "/open/secret/id_key"},
      {"a folder holding a private key", home + "/open/secret"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto answer = publish(alice, {{"path", c.path}, {"name", "Key"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "forbidden") << answer.error().message;
    // `forbidden` is also the code for sources in the data folder, so the message has to show that
    // the agent's own read rights were the reason.
    EXPECT_NE(answer.error().message.find("cannot be read with the rights of the agent"), std::string::npos)
        << answer.error().message;
  }
  EXPECT_EQ(count("SELECT 1 FROM versions"), 0u);
  EXPECT_TRUE(fs::is_empty(shared("shared/artifacts")));
  // What the account shows everyone is still published.
  Json plain = published(alice, {{"path", home + "/open/plain.txt"}, {"name", "Plain"}});
  EXPECT_EQ(read_regular_text(shared(plain["path"].get<std::string>() + "/plain.txt")), "plain\n");
  fs::remove_all(home);
}

// Publication adds to the shared folder, whose bound it checks before anything is placed.
TEST_F(PublishTest, APublicationPastTheSharedFoldersBoundIsRefusedNamingTheSetting) {
  // The first file's 1000 bytes leave 800 below the bound for its manifest. The second file would
  // bring the contents alone to 2000 bytes, which is past 1800 whatever the manifests add.
  ASSERT_TRUE(write([&](Conn& c) { return set_setting(c, "limits", Json{{"max_shared_bytes_per_economy", 1800}}); }));
  write_text(alice.workspace + "/one.txt", std::string(1000, 'a'));
  write_text(alice.workspace + "/two.txt", std::string(1000, 'b'));
  Json one = published(alice, {{"path", "one.txt"}, {"name", "One"}});
  auto refused = publish(alice, {{"path", "two.txt"}, {"name", "Two"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "limit_reached");
  EXPECT_NE(refused.error().message.find("(setting limits.max_shared_bytes_per_economy)"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(count("SELECT 1 FROM versions"), 1u);
  EXPECT_FALSE(fs::exists(shared("shared/artifacts/two")));
  // A republication of what is kept already adds nothing.
  Json again = published(alice, {{"path", "one.txt"}, {"name", "One"}});
  EXPECT_EQ(again["unchanged"], true);
}

TEST_F(PublishTest, AnEndedTurnCopiesNothing) {
  write_text(alice.workspace + "/wc/run.sh", "wc\n");
  // Ends the turn in the store alone; the fixture's alice is not touched. The refusal therefore
  // depends on the publication reading the turn's state from its row.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE turns SET status='completed' WHERE id=?1", {alice.turn});
  }).has_value());
  auto refused = publish(alice, {{"path", "wc"}, {"name", "Word Count"}, {"command", "cat"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "turn_not_running");
  EXPECT_FALSE(fs::exists(shared("shared/tools/word-count")));
}

TEST_F(PublishTest, LinksPlantedUnderSharedAreRefusedAndLeftoverFoldersReplaced) {
  write_text(alice.workspace + "/wc/run.sh", "wc\n");
  write_text(bob.workspace + "/precious/keep.txt", "keep\n");
  // A link at the next version's place must not make the publication delete what it points to.
  fs::create_directories(shared("shared/tools/word-count"));
  ASSERT_EQ(::symlink((bob.workspace + "/precious").c_str(), shared("shared/tools/word-count/v1").c_str()), 0);
  auto at_version = publish(alice, {{"path", "wc"}, {"name", "Word Count"}, {"command", "cat"}});
  ASSERT_FALSE(at_version.has_value());
  EXPECT_EQ(at_version.error().code, "invalid") << at_version.error().message;
  EXPECT_EQ(read_regular_text(bob.workspace + "/precious/keep.txt"), "keep\n");

  // Nor a link standing for the whole contribution folder.
  ASSERT_EQ(::symlink((bob.workspace + "/precious").c_str(), shared("shared/tools/evil").c_str()), 0);
  auto at_folder = publish(alice, {{"path", "wc"}, {"name", "Evil"}, {"command", "cat"}});
  ASSERT_FALSE(at_folder.has_value());
  EXPECT_EQ(read_regular_text(bob.workspace + "/precious/keep.txt"), "keep\n");
  EXPECT_FALSE(fs::exists(bob.workspace + "/precious/quorvane.tool.json"));
  EXPECT_EQ(count("SELECT 1 FROM versions"), 0u);

  // A real folder left by an uncommitted publication is replaced by the new snapshot.
  ASSERT_TRUE(fs::remove(shared("shared/tools/word-count/v1")));
  // No version row belongs to this folder, so the next number is still 1 and the place must be
  // reused. The stale subfolder is then set to 0555, which keeps an ordinary account from
  // unlinking `old.txt` until the mode is changed, so the replacement has to cope with read-only
  // leftovers too.
  write_text(shared("shared/tools/word-count/v1/stale/old.txt"), "old\n");
  ::chmod(shared("shared/tools/word-count/v1/stale").c_str(), 0555);
  Json answer = published(alice, {{"path", "wc"}, {"name", "Word Count"}, {"command", "cat"}});
  EXPECT_EQ(answer["version"], 1);
  EXPECT_FALSE(fs::exists(shared("shared/tools/word-count/v1/stale")));
  EXPECT_EQ(read_regular_text(shared("shared/tools/word-count/v1/run.sh")), "wc\n");
}

// Every file below the folder, by relative path, and every staged copy left in the run folder.
std::vector<std::string> files_below(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  // Folders are listed as entries of their own, as `sub` next to `sub/data.txt`. Links to folders
  // are listed but not entered, and a folder that cannot be opened gives an empty list because the
  // error code form of the constructor does not throw.
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
    found.push_back(fs::relative(it->path(), folder).string());
  // Directory iteration has no fixed order, and callers compare the result with an exact list.
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<std::string> staged_copies() {
  std::vector<std::string> found;
  // The names are paths relative to the run folder, so the prefix matches a staged copy at the top
  // level and also whatever lies inside it.
  for (const auto& name : files_below(private_run_dir()))
    if (name.starts_with("publication_")) found.push_back(name);
  return found;
}

// Keeps a hook installed for as long as the object lives. The destructor clears it even when a
// failed ASSERT leaves the test early, so it cannot reach a later publication. Keep one object
// alive at a time: the destructor sets the hook to null without regard to who installed it.
class PublicationSeam {
 public:
  explicit PublicationSeam(std::function<void(std::string_view)> hook) { set_publication_hook_for_testing(hook); }
  ~PublicationSeam() { set_publication_hook_for_testing(nullptr); }
};

// The source is opened once, beneath its place; what is swapped on its path afterwards is either not
// followed or refuses the whole publication, and the owner's token is never copied.
TEST_F(PublishTest, APathSwappedForALinkToTheDataFolderNeverCopiesPrivateState) {
  write_text(data_dir() + "/token", "owner-secret");
  struct Case {
    const char* label;
    // The one stage at which the swap is made; the hook returns at once for the others.
    const char* stage;
    std::string swapped;  // below the source folder, "" for the folder itself
    const char* code;     // nullptr: published from the bytes first opened
  } cases[] = {
      {"the folder after its hash", "hashed", "", nullptr},
      {"a folder inside after the hash", "hashed", "/sub", "publication_source"},
      {"the folder before it is opened", "resolved", "", "publication_source"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own source and contribution name, so the link left by one swap is not met
    // by the next case.
    std::string name = "swap" + std::to_string(++n);
    std::string source = alice.workspace + "/" + name;
    write_text(source + "/run.sh", "run\n");
    write_text(source + "/sub/data.txt", "data\n");
    std::string swapped = source + c.swapped;
    // The rename keeps the original tree intact under another name. A folder opened before the
    // swap still leads to the old files, while a new lookup by path arrives in the data folder.
    // That difference is what separates the three outcomes in the table.
    PublicationSeam seam([&](std::string_view stage) {
      if (stage != c.stage) return;
      fs::rename(swapped, swapped + ".moved");
      fs::create_directory_symlink(data_dir(), swapped);
    });
    auto answer = publish(alice, {{"path", name}, {"name", name}});
    if (c.code) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, c.code) << answer.error().message;
      EXPECT_FALSE(fs::exists(shared("shared/artifacts/" + name)));
    } else {
      ASSERT_TRUE(answer) << answer.error().text();
      std::string version = shared((*answer)["path"].get<std::string>());
      // The list is exact, so a name picked up from the data folder would fail it just as a
      // missing source file would.
      EXPECT_EQ(files_below(version), (std::vector<std::string>{"quorvane.tool.json", "run.sh", "sub", "sub/data.txt"}));
      EXPECT_EQ(read_regular_text(version + "/sub/data.txt"), "data\n");
    }
  }
  // Searches by name over the whole shared folder after the three cases: `token` is the file put
  // into the data folder at the start, and no source contains a file called that.
  for (const auto& file : files_below(shared("shared"))) EXPECT_FALSE(file.ends_with("token")) << file;
  EXPECT_EQ(staged_copies(), std::vector<std::string>{});
}

// Reading, hashing and copying run before the write transaction: an owner's write commits while the
// copy is held, and a copy whose transaction does not commit is removed.
TEST_F(PublishTest, AnOwnerWriteCommitsWhileAPublicationsCopyIsHeld) {
  // 8 << 20 is 8388608 bytes, so the copy held at the `copied` stage is a large one.
  write_text(alice.workspace + "/large/blob.bin", std::string(8 << 20, 'x'));
  write_text(alice.workspace + "/large/run.sh", "cat\n");
  // The write runs on a thread of its own and is joined at once, so it is over before the hook
  // returns and the publication goes on. It could not commit if the publication already held the
  // write transaction at that stage. The join also makes it correct to read `outcome` afterwards,
  // which still says `not run` if the thread never set it.
  auto owner_write = [&](const std::string& sql, const SqlParams& params) {
    std::string outcome = "not run";
    std::thread([&] {
      auto committed = write([&](Conn& c) { return execute(c, sql, params); });
      outcome = committed ? "committed" : committed.error().text();
    }).join();
    EXPECT_EQ(outcome, "committed");
  };
  {
    PublicationSeam seam([&](std::string_view stage) {
      if (stage == "copied") owner_write("UPDATE agents SET wants_turn=1 WHERE id=?1", {bob.id});
    });
    auto answer = publish(alice, {{"path", "large"}, {"name", "Large"}});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(read_regular_text(shared("shared/artifacts/large/v1/run.sh")), "cat\n");
  }
  EXPECT_EQ(rows("SELECT wants_turn FROM agents WHERE id=?1", {bob.id})[0]["wants_turn"], 1);

  // Changed content makes a v2 due; otherwise the second call could be answered as unchanged.
  write_text(alice.workspace + "/large/run.sh", "cat -n\n");
  {
    PublicationSeam seam([&](std::string_view stage) {
      // The turn is still running when the copy is made and ends right after it. A check of the
      // turn made only before copying would let this version through, so the state has to be
      // looked at again before the commit.
      if (stage == "copied") owner_write("UPDATE turns SET status='completed' WHERE id=?1", {alice.turn});
    });
    auto ended = publish(alice, {{"path", "large"}, {"name", "Large"}});
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "turn_not_running");
  }
  EXPECT_FALSE(fs::exists(shared("shared/artifacts/large/v2")));
  EXPECT_EQ(count("SELECT 1 FROM versions"), 1u);
  EXPECT_EQ(staged_copies(), std::vector<std::string>{});
}

// Supplies a job binding made by hand for calling the scope check and the provenance builder
// without a publication. The sources fall into three groups: the project in `cwd`, a job's report
// below the fixture's home, and `elsewhere`, which the binding does not mention.
class JobBindingTest : public PublishTest {
 protected:
  void SetUp() override {
    PublishTest::SetUp();
    std::string pattern = (fs::temp_directory_path() / "quorvane-job-XXXXXX").string();
    // `mkdtemp` replaces the X characters in the string's own buffer, so `pattern` holds the real
    // folder name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // A temporary folder may itself be reached through a link. The tests compare paths as text, so
    // they start from the resolved form.
    outside = fs::canonical(pattern).string();
    cwd = outside + "/project";
    artifacts = fs::canonical(home.path()).string() + "/jobs/job1/artifacts";
    write_text(cwd + "/src/main.c", "int main(){}\n");
    write_text(artifacts + "/report.txt", "report\n");
    write_text(outside + "/elsewhere/x.txt", "x\n");
    // `files` mixes both forms of a reference, a plain path and an object with a `path`.
    // `gone.txt` is not created, so the binding also carries a reference to a file that does not
    // exist.
    binding = {{"economy_id", economy},
               {"cwd", cwd},
               {"artifact_workspace", home.file("job-out")},
               {"job_id", "job1"},
               {"context_revision", 3},
               {"files", {artifacts + "/report.txt", {{"path", home.file("gone.txt")}}}}};
    // `fs::canonical` fails on a missing path, so the folder is made first and the resolved path
    // then replaces the one entered above.
    fs::create_directories(home.file("job-out"));
    binding["artifact_workspace"] = fs::canonical(home.file("job-out")).string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside, ec);
    PublishTest::TearDown();
  }
  Result<std::string> scope(const std::string& source, const Json& b) {
    return check_publication_source_scope(source, economy, alice.workspace, b);
  }
  std::string outside, cwd, artifacts;
  Json binding;
};

TEST_F(JobBindingTest, BoundFoldersAndSuppliedFilesAreThePlacesAJobPublishesFrom) {
  // The returned root depends on what allowed the source: `cwd/src` gives back `cwd`, whereas a
  // supplied file gives back its own path and opens up nothing beside it.
  EXPECT_EQ(scope(cwd + "/src", binding).value_or(""), cwd) << "the place is the root it is opened beneath";
  EXPECT_EQ(scope(artifacts + "/report.txt", binding).value_or(""), artifacts + "/report.txt")
      << "a supplied job artifact in the data folder";
  auto elsewhere = scope(outside + "/elsewhere", binding);
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().code, "forbidden");
  EXPECT_EQ(elsewhere.error().message,
            "Publication source is outside this job's bound repository, cwd, artifact workspace and supplied file "
            "references");

  Json no_artifacts = binding;
  // The member is required even though the source is `cwd` and does not need the artifact
  // workspace.
  no_artifacts.erase("artifact_workspace");
  EXPECT_EQ(scope(cwd, no_artifacts).error().message, "Job artifact workspace is missing");

  Json alias = binding;
  // The entry names the report but claims `main.c` as its resolved path. The source is `cwd` and
  // not this entry, so one reference that disagrees with itself refuses the whole binding.
  alias["files"] = Json::array({{{"path", artifacts + "/report.txt"}, {"canonical_path", cwd + "/src/main.c"}}});
  EXPECT_EQ(scope(cwd, alias).error().code, "context_identity");

  // The project keeps its contents under a new name and `cwd` becomes a link to it. The source
  // asked for is the supplied report, which has not moved, and the call is still refused because
  // the bound `cwd` no longer resolves to itself.
  fs::rename(cwd, outside + "/moved");
  ASSERT_EQ(::symlink((outside + "/moved").c_str(), cwd.c_str()), 0);
  auto moved = scope(artifacts + "/report.txt", binding);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().code, "context_identity");
  EXPECT_EQ(moved.error().message, "The bound cwd now resolves to a different path; no substitute was selected");
}

TEST_F(JobBindingTest, ProvenanceRecordsHowSuppliedReferencesMeetTheSource) {
  std::string report = artifacts + "/report.txt";
  // The same digest in upper case, so the match expected below holds only if the comparison
  // ignores case.
  std::string upper = sha256_hex("report\n");
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  binding["files"] = Json::array({{{"path", report}, {"sha256", upper}, {"role", "input"}},
                                  {{"path", cwd}, {"observed_sha256", "abc"}},
                                  {{"path", home.file("gone.txt")}}});
  Json params = {{"path", report}};
  auto file = read([&](Conn& c) {
    return build_publication_provenance(c, ProvenanceRequest{report, alice.id, alice.turn, params}, binding,
                                        sha256_hex("report\n"), std::nullopt);
  });
  ASSERT_TRUE(file.has_value()) << file.error().text();
  // One of the three references is recorded: the report itself. `cwd` does not contain the report
  // and `gone.txt` is another path. That entry carries `sha256` but no `observed_sha256`, so the
  // first comparison is true and the second is null, not false.
  ASSERT_EQ((*file)["supplied_references"].size(), 1u);
  const Json& ref = (*file)["supplied_references"][0];
  EXPECT_EQ(ref["relation"], "source_is_supplied_reference");
  EXPECT_EQ(ref["requested_hash_matches_source"], true);
  EXPECT_TRUE(ref["context_observed_hash_matches_source"].is_null());
  EXPECT_EQ((*file)["job_id"], "job1");
  EXPECT_EQ((*file)["context_revision"], 3);
  EXPECT_EQ((*file)["relative_path_base"], cwd);
  EXPECT_EQ((*file)["source_hash_kind"], "file_sha256");

  std::string inner = cwd + "/src";
  auto folder = read([&](Conn& c) {
    // The source is now a folder inside the supplied `cwd`, while `params` still names the report.
    // The reference does carry an observed hash, `abc`, but it belongs to the whole directory and
    // `h` to a part of it. The two cannot be compared, so the result is null and not a mismatch.
    return build_publication_provenance(c, ProvenanceRequest{inner, alice.id, alice.turn, params}, binding, "h",
                                        std::nullopt);
  });
  ASSERT_TRUE(folder.has_value());
  ASSERT_EQ((*folder)["supplied_references"].size(), 1u);
  const Json& within = (*folder)["supplied_references"][0];
  EXPECT_EQ(within["relation"], "source_is_within_supplied_directory");
  EXPECT_TRUE(within["requested_hash_matches_source"].is_null());
  EXPECT_TRUE(within["context_observed_hash_matches_source"].is_null());
  EXPECT_EQ((*folder)["source_hash_kind"], "quorvane_tree_sha256");
}

}  // namespace
}  // namespace quorvane
