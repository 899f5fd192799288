/*
 * Checks how load_tool_version finds a version of a tool or service, and that required_str accepts
 * nothing but a non-empty string. add_version() publishes a version and, unless told otherwise,
 * writes the tool.published event from which the recorded tree hash is later read. Publishing
 * again at the same path adds a version to the same contribution, and the latest one becomes
 * current. Tests therefore publish in the order they want the versions numbered.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/versions.h"
#include "capabilities/search/tool_versions.h"
#include "store/events.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

struct ToolVersionsTest : testing::StoreTest {
  std::string economy;

  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = testing::create_test_economy(c, "one", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }

  // Records a new version of the contribution at the path, with a tool.published event carrying the
  // given data members (none at all when data is null).
  RecordedVersion add_version(const std::string& kind, const std::string& path, const std::string& hash,
                              const Json& published = Json::object()) {
    // All versions at one path share this reference, so the tests tell them apart by content hash
    // and version number.
    const std::string content_ref = path + "/v";
    auto v = write([&](Conn& c) -> Result<RecordedVersion> {
      VersionInput in;
      in.economy_id = economy;
      in.kind = kind;
      in.name = path;
      in.path = path;
      in.content_hash = hash;
      in.content_ref = content_ref;
      in.agent_id = kUnresolvedAuthor;
      in.status = "working";
      auto recorded = record_published_version(c, in, std::nullopt);
      if (!recorded) return fail(recorded.error());
      // A null value skips the event altogether, while an empty object still writes one that names
      // the version but has no tree hash.
      if (!published.is_null()) {
        Json data = published;
        // The version id exists only once the version is recorded, so it is added here and cannot
        // be supplied by the caller.
        data["version_id"] = recorded->version_id;
        if (auto ev = emit_event(c, economy, "tool.published", std::nullopt, recorded->contribution_id, data); !ev)
          return fail(ev.error());
      }
      return recorded;
    });
    EXPECT_TRUE(v) << v.error().text();
    // If the write failed, the caller gets a record with empty ids after the failed expectation,
    // and lookups made with them will fail as well.
    return v.value_or(RecordedVersion{});
  }
};

TEST_F(ToolVersionsTest, ReadsTheExactOrCurrentVersionWithItsNewestRecordedTreeHash) {
  // Both calls use the same path, so v1 and v2 are versions 1 and 2 of one contribution, and
  // v1.contribution_id is used below to look up either of them.
  RecordedVersion v1 = add_version("tool", "shared/tools/t", "h1", {{"snapshot_tree_sha256", "old"}});
  RecordedVersion v2 = add_version("tool", "shared/tools/t", "h2", {{"snapshot_tree_sha256", "t2"}});
  // A later publication event of the first version wins over its earlier one.
  ASSERT_TRUE(write([&](Conn& c) {
    // The events now run old, t2, t1, and the newest of them belongs to the first version. Looking
    // up v1 must give t1 and v2 must still give t2, so the hash has to be chosen by version id and
    // not merely as the contribution's latest.
    return emit_event(c, economy, "tool.published", std::nullopt, v1.contribution_id,
                      Json{{"version_id", v1.version_id}, {"snapshot_tree_sha256", "t1"}});
  }));

  auto first = load_tool_version(*store, v1.contribution_id, v1.version_id);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ((*first)["tool_id"], v1.contribution_id);
  EXPECT_EQ((*first)["economy_id"], economy);
  EXPECT_EQ((*first)["kind"], "tool");
  EXPECT_EQ((*first)["claimed_status"], "working");
  // The later event about v1 did not make it current again; the current version follows from
  // publishing, not from events.
  EXPECT_EQ((*first)["current_version_id"], v2.version_id);
  EXPECT_EQ((*first)["version_id"], v1.version_id);
  EXPECT_EQ((*first)["version"], 1);
  EXPECT_EQ((*first)["content_hash"], "h1");
  EXPECT_EQ((*first)["content_ref"], "shared/tools/t/v");
  EXPECT_EQ((*first)["parent_version"], nullptr);
  EXPECT_EQ((*first)["recorded_snapshot_tree_sha256"], "t1");
  for (const char* member : {"name", "description", "path", "change_kind", "turn_id", "created_at"})
    EXPECT_TRUE(first->contains(member)) << member;

  // Without a version id the contribution's current version is loaded, which is the second one.
  auto current = load_tool_version(*store, v1.contribution_id, std::nullopt);
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ((*current)["version_id"], v2.version_id);
  EXPECT_EQ((*current)["version"], 2);
  EXPECT_EQ((*current)["recorded_snapshot_tree_sha256"], "t2");
}

TEST_F(ToolVersionsTest, ALegacyPublicationHasNoRecordedTreeHash) {
  // These are the two ways for a hash to be unrecorded: an event without the member, and no event
  // at all. Both versions still load, with null in its place.
  RecordedVersion without_member = add_version("service", "shared/tools/s", "h", Json::object());
  RecordedVersion without_event = add_version("tool", "shared/tools/u", "h", Json());
  for (const RecordedVersion& v : {without_member, without_event}) {
    auto row = load_tool_version(*store, v.contribution_id, v.version_id);
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ((*row)["recorded_snapshot_tree_sha256"], nullptr);
  }
}

TEST_F(ToolVersionsTest, OnlyAVersionOfThatToolOrServiceIsFound) {
  RecordedVersion tool = add_version("tool", "shared/tools/t", "h");
  RecordedVersion other = add_version("tool", "shared/tools/o", "h");
  RecordedVersion dataset = add_version("dataset", "shared/data/d", "h");
  RecordedVersion bare = add_version("tool", "shared/tools/bare", "h");
  // bare keeps its version row and loses just the pointer to it, so a lookup without a version id
  // has nothing to follow.
  ASSERT_TRUE(write([&](Conn& c) {
    return execute(c, "UPDATE contributions SET current_version=NULL WHERE id=?1", {bare.contribution_id});
  }));
  // named is the id expected in the message: the version id when one was asked for, otherwise the
  // tool id. The first case pairs two ids that both exist but do not belong together. The dataset
  // is refused with and without a version, since its kind is neither tool nor service.
  struct Case {
    std::string tool;
    std::optional<std::string> version;
    std::string named;
  } cases[] = {
      {tool.contribution_id, other.version_id, other.version_id},
      {dataset.contribution_id, dataset.version_id, dataset.version_id},
      {dataset.contribution_id, std::nullopt, dataset.contribution_id},
      {bare.contribution_id, std::nullopt, bare.contribution_id},
      {"ctb_missing", std::nullopt, "ctb_missing"},
  };
  for (const Case& k : cases) {
    auto row = load_tool_version(*store, k.tool, k.version);
    ASSERT_FALSE(row) << k.named;
    EXPECT_EQ(row.error().code, "not_found");
    EXPECT_EQ(row.error().message, "tool version " + k.named + " does not exist");
  }
}

TEST(RequiredStr, OnlyANonEmptyStringMemberCounts) {
  const Json value = {{"text", "a"}, {"empty", ""}, {"number", 1}, {"null", nullptr}};
  EXPECT_EQ(required_str(value, "text").value_or(""), "a");
  // A missing member, a null, a number and an empty string all give the same error, which names
  // the key.
  for (const char* key : {"empty", "number", "null", "absent"}) {
    auto r = required_str(value, key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().code, "invalid");
    EXPECT_EQ(r.error().message, std::string(key) + " is required");
  }
  // An array has no members to look up, so it is refused with an error result, even though one of
  // its elements equals the key.
  EXPECT_FALSE(required_str(Json::array({"text"}), "text"));
}

}  // namespace
}  // namespace quorvane
