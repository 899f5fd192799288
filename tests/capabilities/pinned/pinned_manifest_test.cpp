/*
 * Checks how a published tool version is read back from its folder on disk. A test publishes a
 * tool, takes its row with load_tool_version, and passes that row to load_pinned_manifest, which
 * gives the manifest, the resolved folder and an identity that tells whether the folder still
 * matches its publication. Altered files only change the reported integrity as long as the
 * manifest is still readable, while unusable rows, manifests and redirected paths are refused. The
 * last test feeds a loaded manifest to pinned_dependency_evidence, which compares declared files
 * with their pins.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/pinned/pinned_manifest.h"
#include "capabilities/pinned/pinned_tool_fixture.h"
#include "capabilities/search/tool_versions.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Helpers for taking a version's row and for altering what its publication left in the event log
// or on disk.
struct PinnedManifestTest : testing::PinnedToolTest {
  // The row carries the hash recorded at publication, so it has to be read after any change to the
  // publication event. A failed load is reported, and an empty object lets the test continue.
  Json row_of(const Json& published) {
    auto row = load_tool_version(*store, published["contribution_id"], published["version_id"].get<std::string>());
    EXPECT_TRUE(row) << row.error().text();
    return row.value_or(Json::object());
  }
  // Makes the publication look like a legacy one, which recorded no snapshot tree hash.
  void forget_recorded_tree(const Json& published) {
    // The event is matched by tool and not by version, so this affects every published version of
    // the tool.
    ASSERT_TRUE(write([&](Conn& c) {
      return execute(c,
                     "UPDATE events SET data=json_remove(data,'$.snapshot_tree_sha256') WHERE kind='tool.published' "
                     "AND subject=?1",
                     {published["contribution_id"].get<std::string>()});
    }));
  }
  // Replaces the version folder's manifest with the text (a link, a FIFO or nothing when told).
  void replace_manifest(const Json& published, const std::string& text) {
    // Removing the old entry first means the text goes into a new regular file. Writing straight
    // to the path would follow a link to its target, or block on a FIFO. A file that is already
    // missing is no error.
    fs::remove(folder_of(published) + "/quorvane.tool.json");
    testing::write_test_file(folder_of(published) + "/quorvane.tool.json", text);
  }
};

TEST_F(PinnedManifestTest, APublishedVersionLoadsWithAMatchingIdentity) {
  Json published = publish("echo", {{"name", "Echo"}, {"command", "cat"}});
  Json row = row_of(published);
  auto pinned = load_pinned_manifest(*store, row);
  ASSERT_TRUE(pinned) << pinned.error().text();
  // The loader answers resolved paths, so the expected folder has to be resolved too before the
  // two can be compared.
  const std::string folder = canonical_path(folder_of(published)).value_or("");
  EXPECT_EQ(pinned->source_path, folder);
  EXPECT_EQ(pinned->manifest["command"], "cat");
  const Json& identity = pinned->identity;
  EXPECT_EQ(identity["integrity"], "matches publication");
  // Each hash has its own counterpart: the folder tree against the publication event, the content
  // hash against the version row, and the manifest against the file on disk.
  EXPECT_EQ(identity["snapshot_tree_sha256"], row["recorded_snapshot_tree_sha256"]);
  EXPECT_EQ(identity["raw_content_sha256"], row["content_hash"]);
  EXPECT_EQ(identity["manifest_sha256"], sha256_file(folder + "/quorvane.tool.json").value_or(""));
  // content_ref is relative to the economy folder, while source_path on the next line is the
  // absolute folder it led to.
  EXPECT_EQ(identity["content_ref"], published["path"]);
  EXPECT_EQ(identity["source_path"], folder);
  EXPECT_EQ(identity["external_references"], Json::array());
}

TEST_F(PinnedManifestTest, IntegritySaysWhetherTheFolderStillMatchesItsPublication) {
  Json changed = publish("changed", {{"name", "Changed"}, {"command", "cat"}});
  // One extra byte in README leaves the manifest readable, so loading succeeds and only the tree
  // hash differs. The temporary stream closes at the end of the statement, which puts the byte on
  // disk before the load.
  std::ofstream(folder_of(changed) + "/README", std::ios::app) << "x";
  Json legacy = publish("legacy", {{"name", "Legacy"}, {"command", "cat"}});
  // This folder is left untouched, yet with no recorded hash to compare it with, the answer must
  // be unknown and not a match.
  forget_recorded_tree(legacy);
  struct Case {
    Json published;
    std::string integrity;
  } cases[] = {{changed, "changed since publication"},
               {legacy, "unknown: legacy publication did not record snapshot identity"}};
  for (const Case& k : cases) {
    Json row = row_of(k.published);
    auto pinned = load_pinned_manifest(*store, row);
    ASSERT_TRUE(pinned) << pinned.error().text();
    EXPECT_EQ(pinned->identity["integrity"], k.integrity);
    EXPECT_EQ(pinned->identity["recorded_snapshot_tree_sha256"], row["recorded_snapshot_tree_sha256"]);
  }
  EXPECT_EQ(row_of(legacy)["recorded_snapshot_tree_sha256"], nullptr);
}

TEST_F(PinnedManifestTest, AnUnusableRowFolderOrManifestIsRefused) {
  Json published = publish("broken", {{"name", "Broken"}, {"command", "cat"}});
  // Resolved once while the folder is intact, because two expected messages begin with this path.
  const std::string manifest = canonical_path(folder_of(published)).value_or("") + "/quorvane.tool.json";
  Json row = row_of(published);
  Json no_ref = row;
  // The first three cases damage only a copy of the row; the folder is still good, so the refusal
  // must come from the row's values.
  no_ref.erase("content_ref");
  Json empty_economy = row;
  empty_economy["economy_id"] = "";
  Json outside = row;
  // Climbs three levels up from the economy folder, so the resolved path no longer lies in it.
  outside["content_ref"] = "../../..";
  // What arrange does to the disk lasts into the following cases, so their order matters: mkfifo
  // fails if the name is taken, and works only because the "missing" case before it has removed
  // the manifest.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    Json row;
    std::string code, message;  // a message ending in ':' is a prefix
  } cases[] = {
      {"no content_ref", [] {}, no_ref, "invalid", "content_ref is required"},
      {"empty economy_id", [] {}, empty_economy, "invalid", "economy_id is required"},
      {"outside storage", [] {}, outside, "invalid",
       "Economy folder must not be redirected into private state or another folder"},
      {"array", [&] { replace_manifest(published, "[1]"); }, row, "invalid", "quorvane.tool.json must contain an object"},
      {"string", [&] { replace_manifest(published, "\"s\""); }, row, "invalid",
       "quorvane.tool.json must contain an object"},
      {"empty", [&] { replace_manifest(published, ""); }, row, "invalid_tool_manifest", ""},
      {"syntax", [&] { replace_manifest(published, "{\n  \"a\": }"); }, row, "invalid_tool_manifest", ""},
      {"missing", [&] { fs::remove(manifest); }, row, "tool_snapshot_unavailable", manifest + ":"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }, row, "tool_snapshot_unavailable",
       manifest + ":"},
  };
  for (const Case& k : cases) {
    k.arrange();
    auto pinned = load_pinned_manifest(*store, k.row);
    ASSERT_FALSE(pinned) << k.name;
    EXPECT_EQ(pinned.error().code, k.code) << k.name;
    // For a missing or unopenable manifest only the path and colon are fixed; the wording of the
    // cause after them is left open.
    if (k.message.ends_with(':')) {
      EXPECT_TRUE(pinned.error().message.starts_with(k.message + " ")) << k.name << ": " << pinned.error().message;
    } else if (!k.message.empty()) {
      EXPECT_EQ(pinned.error().message, k.message) << k.name;
    }
  }
}

// A manifest that no longer parses names its file and version, and says the folder changed only when its
// publication recorded what the folder held.
TEST_F(PinnedManifestTest, AManifestThatIsNotJsonNamesItsFileAndVersion) {
  Json cut = publish("cut", {{"name", "Cut"}, {"command", "cat"}});
  Json legacy = publish("legacy_cut", {{"name", "Legacy cut"}, {"command", "cat"}});
  // Both folders get the same damage below, so the recorded tree hash is the only thing that can
  // make their messages differ.
  forget_recorded_tree(legacy);
  struct Case {
    Json published;
    std::string tool;
    bool changed;
  } cases[] = {{cut, "Cut", true}, {legacy, "Legacy cut", false}};
  for (const Case& k : cases) {
    replace_manifest(k.published, "{\"name\": \"broken\n");
    const std::string manifest = canonical_path(folder_of(k.published)).value_or("") + "/quorvane.tool.json";
    auto pinned = load_pinned_manifest(*store, row_of(k.published));
    ASSERT_FALSE(pinned) << k.tool;
    EXPECT_EQ(pinned.error().code, "invalid_tool_manifest") << k.tool;
    const std::string& message = pinned.error().message;
    EXPECT_TRUE(message.starts_with(manifest + " (" + k.tool + " v1) is not valid JSON (line 2): ")) << message;
    // The JSON library's own opening words, with their position, must not be repeated after the
    // line number already given.
    EXPECT_EQ(message.find("parse error at"), std::string::npos) << message;
    // Compares two booleans, so the ending must be present for the tool with a recorded hash and
    // absent for the legacy one.
    EXPECT_EQ(message.ends_with("; the published version was changed on disk"), k.changed) << message;
  }
}

TEST_F(PinnedManifestTest, AManifestLinkedIntoPrivateStateIsNeverRead) {
  Json published = publish("linked", {{"name", "Linked"}, {"command", "cat"}});
  const std::string hidden = home.file("secrets/manifest.json");
  // The hidden text is a valid JSON object with a command, so a loader that followed the link
  // would succeed; the refusal cannot be mistaken for a parse error.
  testing::write_test_file(hidden, R"({"command":"private"})");
  fs::remove(folder_of(published) + "/quorvane.tool.json");
  fs::create_symlink(hidden, folder_of(published) + "/quorvane.tool.json");
  Json row = row_of(published);

  auto refused = load_pinned_manifest(*store, row);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "forbidden");

  // Wider machine access must not open private state, so the same row is refused with the same
  // code as before.
  set_full_machine_access(true);
  auto still = load_pinned_manifest(*store, row);
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().code, "forbidden");
}

TEST_F(PinnedManifestTest, DependencyEvidenceReportsEachDeclaredPin) {
  const std::string lock_text = "pinned 1\n";
  const std::string hidden = home.file("secrets/dep.txt");
  testing::write_test_file(hidden, "secret dep\n");
  // The lock file is declared once as a lockfile and twice as a dependency, with the right hash
  // and with another one. left-pad gives a name but no path, and the last entry points outside the
  // version folder.
  Json published = publish("deps",
                           {{"name", "Deps"},
                            {"command", "cat"},
                            {"lockfiles", {"deps.lock"}},
                            {"dependencies",
                             {{{"path", "deps.lock"}, {"sha256", sha256_hex(lock_text)}},
                              {{"path", "deps.lock"}, {"sha256", std::string(64, '0')}},
                              {{"name", "left-pad"}},
                              {{"path", hidden}}}}},
                           {{"deps.lock", lock_text}});
  auto pinned = load_pinned_manifest(*store, row_of(published));
  ASSERT_TRUE(pinned) << pinned.error().text();

  auto evidence = pinned_dependency_evidence(*store, pinned->manifest, pinned->source_path, economy);
  ASSERT_TRUE(evidence) << evidence.error().text();
  // One lockfile and four dependencies give five items, lockfiles first. Fatal on failure, because
  // the loop below indexes all five.
  ASSERT_EQ(evidence->size(), 5u) << *evidence;
  struct Expected {
    std::string kind, status;
    Json satisfied;  // null when the entry declares no pin
  } expected[] = {{"lockfiles", "observed", nullptr},
                  {"dependencies", "observed", true},
                  {"dependencies", "mismatch", false},
                  {"dependencies", "unknown: declaration only", nullptr},
                  {"dependencies", "unavailable", nullptr}};
  for (size_t i = 0; i < 5; ++i) {
    const Json& item = (*evidence)[i];
    EXPECT_EQ(item["kind"], expected[i].kind) << item;
    EXPECT_EQ(item["status"], expected[i].status) << item;
    // The default of null lets an item leave the key out when nothing was compared; false is kept
    // for a pin that was compared and differed.
    EXPECT_EQ(item.value("declared_pin_satisfied", Json()), expected[i].satisfied) << item;
  }
  // A lockfile entry declares no pin, but the hash of what was found is still reported.
  EXPECT_EQ((*evidence)[0]["observed_sha256"], sha256_hex(lock_text));

  // Full machine access reads no more of the host: a declared path must lie inside the version folder.
  set_full_machine_access(true);
  auto full = pinned_dependency_evidence(*store, pinned->manifest, pinned->source_path, economy);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ((*full)[4]["status"], "unavailable") << (*full)[4];
  EXPECT_TRUE((*full)[4]["observed_sha256"].is_null());
}

}  // namespace
}  // namespace quorvane
