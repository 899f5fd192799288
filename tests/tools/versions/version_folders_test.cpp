/*
 * Checks how a published tool's folder is named, read and traced back to its database record. The
 * first tests call the naming and file helpers directly, on literals and on a temporary folder.
 * RecordedVersionTest first stores an economy, an agent, one version and two publish events,
 * keeping their ids in members. Its test then turns those ids into absolute paths, and the lookup
 * must lead from a path back to the same ids. Paths that fit no stored version must give an empty
 * answer, not an error.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/versions.h"
#include "economy/records/agents.h"
#include "store/events.h"
#include "support/store_fixture.h"
#include "tools/versions/version_folders.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Lower-casing comes before the ASCII filter: "İ" becomes "i" plus a combining dot, and the dot
// turns into the hyphen of "i-stanbul". Each run of other characters gives one hyphen, so "é " in
// "Résumé Parser" leaves just one. Hyphens at the ends go, and a name with nothing left becomes
// "tool".
TEST(VersionFolders, SlugsAreShortLowerCaseAsciiRuns) {
  std::string sixty_one(61, 'x');
  // The space becomes the 60th character of the slug, so the cut at 60 drops "z" and leaves the
  // hyphen last. The expected slug keeps it, which pins that ends are trimmed before the cut, not
  // after.
  std::string hyphen_at_sixty = std::string(59, 'y') + " z";
  struct {
    std::string name, slug;
  } cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"***", "tool"},
      {"", "tool"},
      {"Résumé Parser", "r-sum-parser"},
      {"İstanbul", "i-stanbul"},
      {"snake_case--Name", "snake-case-name"},
      {"\u00a0Word Count 2\u3000", "word-count-2"},
      {sixty_one, std::string(60, 'x')},
      {hyphen_at_sixty, std::string(59, 'y') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify_name(c.name), c.slug) << c.name;
}

TEST(VersionFolders, PathsRebuiltFromComponents) {
  // The number is the index of the first component used. The root "/" must not be followed by a
  // second slash, and an index equal to the count gives empty text.
  std::vector<std::string> parts = {"/", "data", "shared", "v1"};
  EXPECT_EQ(path_from_components(parts, 0), "/data/shared/v1");
  EXPECT_EQ(path_from_components(parts, 1), "data/shared/v1");
  EXPECT_EQ(path_from_components(parts, 3), "v1");
  EXPECT_EQ(path_from_components(parts, 4), "");
}

TEST(VersionFolders, OptionalFilesAndPayloadNames) {
  testing::TempHome home;
  std::string folder = home.file("v1");
  fs::create_directories(folder + "/sub");
  std::ofstream(folder + "/a.txt") << "alpha";
  std::ofstream(folder + "/quorvane.tool.json") << "{}";
  ASSERT_EQ(::symlink("a.txt", (folder + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);

  // The subfolder, the link, the pipe and the manifest quorvane.tool.json are all left out, even
  // though the link points to a listed file.
  EXPECT_EQ(payload_file_names(folder), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(payload_file_names(folder + "/missing"), std::vector<std::string>{});

  // The result has two layers: the outer one fails on a read error, the inner one is empty when
  // the file does not exist. Absence is therefore a success.
  auto present = read_optional_file(folder + "/a.txt");
  ASSERT_TRUE(present) << present.error().text();
  EXPECT_EQ(*present, std::optional<std::string>("alpha"));
  auto absent = read_optional_file(folder + "/none.txt");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(*absent, std::nullopt);
  // Something that exists but is no regular file is an error rather than an absence. A plain
  // blocking open of the pipe would hang here, as nothing writes to it.
  for (const char* refused : {"/pipe", "/sub"}) {
    auto r = read_optional_file(folder + refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().code, "io") << refused;
  }
}

struct RecordedVersionTest : testing::StoreTest {
  std::string economy, agent, version_id, contribution_id;
  // Resolved through links, because the temporary folder may itself be reached by one and the
  // paths compared must have a single spelling.
  std::string economies = fs::canonical(home.path()).string() + "/economies";
  void SetUp() override {
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = testing::create_test_economy(c, "one", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      auto a = spawn_agent(c, economy, AgentSpec{.name = "Maker"});
      if (!a) return fail(a.error());
      agent = (*a)["id"].get<std::string>();
      VersionInput in;
      in.economy_id = economy;
      in.kind = "tool";
      in.name = "word count";
      in.path = "shared/tools/word-count";
      in.content_hash = "abc";
      in.content_ref = "shared/tools/word-count/v1";
      in.agent_id = agent;
      in.status = "draft";
      auto v = record_published_version(c, in, std::nullopt);
      if (!v) return fail(v.error());
      version_id = v->version_id;
      contribution_id = v->contribution_id;
      // Both events name the same version and differ only in the tree hash, so the lookup has to
      // choose by order: "new" is emitted last and must win.
      for (const char* tree : {"old", "new"}) {
        auto ev = emit_event(c, economy, "tool.published", agent, contribution_id,
                             Json{{"version_id", version_id}, {"snapshot_tree_sha256", tree}});
        if (!ev) return fail(ev.error());
      }
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
  }
  // A failed lookup is reported here and then reads as no version, so a caller expecting nothing
  // still fails on an error.
  std::optional<Json> at(const std::string& path) {
    auto r = read([&](Conn& c) { return recorded_version_at_path(c, path); });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::nullopt);
  }
};

TEST_F(RecordedVersionTest, AVersionFolderAnswersItsVersionWithTheNewestTreeHashAndAuthors) {
  auto found = at(economies + "/" + economy + "/shared/tools/word-count/v1");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["version_id"], version_id);
  EXPECT_EQ((*found)["contribution_id"], contribution_id);
  EXPECT_EQ((*found)["economy_id"], economy);
  EXPECT_EQ((*found)["name"], "word count");
  EXPECT_EQ((*found)["kind"], "tool");
  EXPECT_EQ((*found)["content_hash"], "abc");
  EXPECT_EQ((*found)["recorded_snapshot_tree_sha256"], "new");
  ASSERT_EQ((*found)["recorded_authors"].size(), 1u);
  EXPECT_EQ((*found)["recorded_authors"][0]["agent_id"], agent);
  // Redundant separators and "." name the same folder.
  EXPECT_TRUE(at(economies + "//" + economy + "/./shared/tools/word-count/v1/"));

  // In turn: too few components, an unrecorded version, an unknown economy, a wrong parent folder,
  // a component that is not UTF-8, and a path outside the home.
  for (const std::string& none : {economies, economies + "/" + economy, economies + "/" + economy + "/shared/tools/word-count/v2",
                                  economies + "/other/shared/tools/word-count/v1",
                                  fs::canonical(home.path()).string() + "/elsewhere/" + economy + "/shared/tools/word-count/v1",
                                  economies + "/" + economy + "/shared/tools/\xff/v1",
                                  std::string("/tmp")})
    EXPECT_EQ(at(none), std::nullopt) << none;
}

}  // namespace
}  // namespace quorvane
