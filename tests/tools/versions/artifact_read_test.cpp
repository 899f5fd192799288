/*
 * Tests reading a contribution through the quorvane_artifact_read tool, and the receipt a read
 * leaves. A test publishes, scans or plants a contribution, reads it as the owner or as an agent,
 * and compares the answer with the bytes on disk and the rows in the receipts table. The content
 * reference decides where the bytes come from: a version folder, a stored object, a live workspace
 * file or a memory. Refused reads are expected to leave no receipt, so several tests end by
 * counting them. Files must be scanned before their checkpoint rows can be looked up.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "capabilities/authorship/checkpoints.h"
#include "capabilities/authorship/objects.h"
#include "shared_tools_fixture.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::SharedToolsTest;

// The fixture base supplies the economy, the agents alice and bob and the call helpers; this class
// adds two queries that the tests share.
class ArtifactReadTest : public SharedToolsTest {
 protected:
  // The contribution a checkpoint scan made of a workspace file, with its current version.
  std::vector<Json> checkpointed(const std::string& file) {
    // The pattern matches a path that ends in a slash and the file name, so the caller need not
    // know the folders before it. The join on current_version gives one row per matching
    // contribution, which is why callers assert a size of 1 before using row 0.
    return rows("SELECT x.id, v.id AS version_id, v.content_ref FROM contributions x JOIN versions v ON "
                "v.id=x.current_version WHERE x.path LIKE ?1",
                {"%/" + file});
  }
  // Counts rows for this tool alone, so receipts from publishing or other calls do not disturb the
  // number.
  size_t read_receipts() { return rows("SELECT id FROM receipts WHERE tool='quorvane_artifact_read'").size(); }
};

// Both calls carry request id rd1. The second must give back an equal answer without adding a
// receipt, so a caller can repeat a request whose answer it lost.
TEST_F(ArtifactReadTest, TheOwnerReadsAVersionFolderAndRecordsOneReceiptPerRequest) {
  put_file(alice.workspace + "/hello.txt", "hello\n");
  publish(alice, "hello.txt", "hello");
  const Json params = {{"id", "hello"}, {"request_id", "rd1"}};
  Json first = call_ok(owner(), "artifact.read", params);
  Json again = call_ok(owner(), "artifact.read", params);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first["name"], "hello");
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(first["status"], "draft");
  const Json& content = first["content"];
  std::string folder = in_economy("shared/artifacts/hello/v1");
  EXPECT_EQ(content["folder"], folder);
  // JSON arrays compare in order, so this fixes the listing order as well as its members. The
  // manifest stands beside the published file in the version folder.
  EXPECT_EQ(content["files"], Json::array({"hello.txt", "quorvane.tool.json"}));
  EXPECT_EQ(content["manifest"], file_bytes(folder + "/quorvane.tool.json"));

  auto receipts = rows("SELECT kind, tool, summary, agent_id, turn_id, economy_id, contribution_id, version_id, status "
                       "FROM receipts WHERE tool='quorvane_artifact_read'");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0]["kind"], "read");
  EXPECT_EQ(receipts[0]["summary"], "read hello");
  EXPECT_EQ(receipts[0]["status"], "success");
  // The owner is not an agent and has no turn, so both columns stay null while the economy and the
  // contribution are still recorded.
  EXPECT_TRUE(receipts[0]["agent_id"].is_null());
  EXPECT_TRUE(receipts[0]["turn_id"].is_null());
  EXPECT_EQ(receipts[0]["economy_id"], economy);
  EXPECT_EQ(receipts[0]["contribution_id"], first["contribution_id"]);
  EXPECT_FALSE(receipts[0]["version_id"].is_null());
}

TEST_F(ArtifactReadTest, CheckpointedWorkspaceFilesReadFromTheirObjectsAsTextOrHex) {
  // The explicit length keeps the zero byte, where a plain C string would end after one byte. The
  // byte ff cannot occur in UTF-8, so this file has to come back as hex ff00.
  put_file(alice.workspace + "/data.bin", std::string("\xff\x00", 2));
  // An empty file is valid text: the answer must hold an empty string and a byte count of 0, not
  // null.
  put_file(alice.workspace + "/empty.md", "");
  auto scanned = scan_workspace_checkpoints(*store, economy, alice.id, alice.turn);
  ASSERT_TRUE(scanned) << scanned.error().text();
  struct Case {
    std::string file;
    // Held as Json so that a case can expect null. The answer carries both keys, and the one that
    // does not apply is null.
    Json text, hex;
    std::string encoding;
    size_t bytes;
  };
  const Case cases[] = {{"data.bin", nullptr, "ff00", "hex", 2}, {"empty.md", "", nullptr, "utf-8", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto version = checkpointed(c.file);
    ASSERT_EQ(version.size(), 1u);
    std::string ref = version[0]["content_ref"];
    // The prefix object: is 7 characters long, so substr(7) below leaves just the object's name
    // for object_path.
    ASSERT_TRUE(ref.starts_with("object:")) << ref;
    // Bob reads what Alice's scan recorded, so the receipts checked at the end must name the
    // reader and his turn, not the author.
    Json answer = call_ok(as(bob), "quorvane_artifact_read", {{"id", version[0]["id"]}});
    const Json& content = answer["content"];
    EXPECT_EQ(content["file"], object_path(ref.substr(7)));
    EXPECT_EQ(content["text"], c.text);
    EXPECT_EQ(content["hex"], c.hex);
    EXPECT_EQ(content["encoding"], c.encoding);
    EXPECT_EQ(content["bytes"], c.bytes);
    // The expected hash is worked out afresh from the stored bytes, so the answer is checked
    // against the disk and not only against its own reference.
    EXPECT_EQ(content["sha256"], sha256_hex(file_bytes(object_path(ref.substr(7)))));
    EXPECT_EQ(content["truncated"], false);
  }
  auto bobs = rows("SELECT agent_id, turn_id FROM receipts WHERE tool='quorvane_artifact_read'");
  // The two reads carry no request id and concern different files, so each leaves its own receipt.
  ASSERT_EQ(bobs.size(), 2u);
  EXPECT_EQ(bobs[0]["agent_id"], bob.id);
  EXPECT_EQ(bobs[0]["turn_id"], bob.turn);
}

// A stored object is named by what it holds: one cut or overwritten on disk is refused, naming the object,
// contribution and version, while a legacy version's live file that changed is an edit and is read.
TEST_F(ArtifactReadTest, AStoredObjectThatNoLongerMatchesItsNameIsRefused) {
  struct Case {
    std::string label, file, damage;
    // When set, the object is shortened and damage is not used; otherwise damage replaces the
    // whole content.
    bool cut;
  };
  // The replacement has the same 12 bytes in length as the original, so a check of size alone
  // would not notice it. The cut case covers a change of length, from 12 bytes to 5.
  const Case cases[] = {{"cut", "cut.txt", "", true}, {"overwritten", "over.txt", "HELLO WORLD\n", false}};
  // Both files hold the same bytes, and objects are named by content, so the two versions share
  // one object. The second case overwrites what the first has cut, while the contribution and
  // version ids in the message still differ.
  for (const auto& c : cases) put_file(alice.workspace + "/" + c.file, "hello world\n");
  auto scanned = scan_workspace_checkpoints(*store, economy, alice.id, alice.turn);
  ASSERT_TRUE(scanned) << scanned.error().text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto version = checkpointed(c.file);
    ASSERT_EQ(version.size(), 1u);
    std::string ref = version[0]["content_ref"];
    ASSERT_TRUE(ref.starts_with("object:")) << ref;
    const std::string object = object_path(ref.substr(7));
    // Truncating or rewriting a file needs write permission, which a stored object may lack, so it
    // is added first.
    fs::permissions(object, fs::perms::owner_write, fs::perm_options::add);
    if (c.cut) fs::resize_file(object, 5);
    else put_file(object, c.damage);
    auto refused = call(as(bob), "quorvane_artifact_read", {{"id", version[0]["id"]}});
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().code, "object_damaged");
    // The message must carry the object's path and both ids, so that whoever reads it can find the
    // damaged file and what depends on it.
    for (const std::string& named :
         {object, version[0]["id"].get<std::string>(), version[0]["version_id"].get<std::string>()})
      EXPECT_NE(refused.error().message.find(named), std::string::npos) << refused.error().message;
  }
  EXPECT_EQ(read_receipts(), 0u);

  put_file(alice.workspace + "/live.txt", "edited since\n");
  // The recorded hash is that of other bytes than the file now holds. With a hash: reference the
  // file at the contribution's path is read as it stands, and the mismatch is no error.
  std::string live = plant_contribution("live", "agents/" + alice.id + "/live.txt", "hash:" + sha256_hex("before\n"));
  Json read = call_ok(as(bob), "quorvane_artifact_read", {{"id", live}});
  EXPECT_EQ(read["content"]["text"], "edited since\n");
}

TEST_F(ArtifactReadTest, MissingReferencesAndUnknownContentAreRefusedWithoutAReceipt) {
  // This contribution exists but its reference points to a memory that was not created. The lookup
  // by id succeeds and the refusal comes from the step after it.
  plant_contribution("remembered", "memory/m1", "memory:m1", "memory");
  struct Case {
    Json params;
    std::string code, message;
  };
  // Empty strings count as absent, so the second case gives the same error as no parameters. For
  // an unknown contribution the message repeats the value given, whether it came as id or as path.
  const Case cases[] = {
      {Json::object(), "invalid", "missing required field `path`"},
      {{{"id", ""}, {"path", ""}}, "invalid", "missing required field `path`"},
      {{{"id", "nope"}}, "not_found", "contribution nope does not exist"},
      {{{"path", "shared/none"}}, "not_found", "contribution shared/none does not exist"},
      {{{"id", "remembered"}}, "not_found", "memory m1 does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto refused = call(as(alice), "quorvane_artifact_read", c.params);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(read_receipts(), 0u);
}

// An agent can leave links in its workspace; reading follows them only while they stay inside the
// economy's folder (or the object store for objects) and out of private state.
TEST_F(ArtifactReadTest, PlantedLinksNeverReachFilesOutsideTheEconomy) {
  const std::string secret = "owner-token-secret";
  put_file(home.file("token"), secret);
  std::string agent_dir = "agents/" + alice.id;
  fs::create_directories(alice.workspace + "/folder");
  fs::create_symlink(home.file("token"), alice.workspace + "/leak");
  fs::create_symlink(home.path(), alice.workspace + "/home");
  // Here the folder itself is a real one inside the workspace and only the manifest in it is a
  // link, so checking the folder's own path would not be enough.
  fs::create_symlink(home.file("token"), alice.workspace + "/folder/quorvane.tool.json");
  put_file(alice.workspace + "/fine.txt", "fine");
  fs::create_symlink(alice.workspace + "/fine.txt", alice.workspace + "/alias");
  // Sixty-four lower-case hex digits have the shape of a SHA-256 name, so this case turns on the
  // link and not on a malformed name.
  std::string object_hash(64, 'a');
  fs::create_directories(fs::path(object_path(object_hash)).parent_path());
  fs::create_symlink(home.file("token"), object_path(object_hash));

  struct Case {
    std::string label, path, content_ref;
    bool allowed;
  };
  // With a hash: reference the path column leads to the file, while a reference without a prefix
  // is itself the place to read. The climbing and upper-case names test the form of the reference.
  // The last case shows that links as such are not refused.
  const Case cases[] = {
      {"live file through a link", agent_dir + "/leak", "hash:x", false},
      {"version folder through a link", "v", agent_dir + "/home", false},
      {"version folder's manifest through a link", "w", agent_dir + "/folder", false},
      {"stored object that is a link", "o1", "object:" + object_hash, false},
      {"object reference that climbs", "o2", "object:../../token", false},
      {"object reference in upper case", "o3", "object:" + std::string(64, 'A'), false},
      {"plain reference that climbs", "p", "../../token", false},
      {"link that stays in the economy", agent_dir + "/alias", "hash:y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = plant_contribution(c.label, c.path, c.content_ref);
    auto answer = call(as(alice), "quorvane_artifact_read", {{"id", id}});
    if (c.allowed) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->at("content").at("text"), "fine");
      continue;
    }
    ASSERT_FALSE(answer) << answer->dump();
    // A refusal must not give the content away either, for example by quoting what it read in its
    // message.
    EXPECT_EQ(answer.error().message.find(secret), std::string::npos);
  }
  // The one receipt belongs to the link that stays inside the economy; the seven refused reads
  // left none.
  EXPECT_EQ(read_receipts(), 1u);
}

}  // namespace
}  // namespace quorvane
