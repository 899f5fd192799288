/*
 * Exercises a scan that turns files in an agent's workspace and the economy's shared artifacts
 * folder into contributions, versions and checkpoints. Each store test puts real files on disk,
 * runs the scan inside a write call, then compares the returned entries with the table rows.
 * Within a test the order of scans matters, because a scan is judged against the checkpoints left
 * by earlier ones. The last test needs no store and checks only how a file name maps to a
 * contribution kind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "authorship/checkpoints.h"
#include "authorship/objects.h"
#include "economy/agents.h"
#include "economy/economy.h"
#include "support/store_fixture.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh economy with two agents. The second one, other, shows what a scan for
// the first leaves alone and what the two share.
struct CheckpointsTest : testing::StoreTest {
  std::string economy, agent, other, workspace, artifacts;
  void SetUp() override {
    // A failure at any step returns its error through write, so the assertion below reports the
    // cause before a test uses an empty id.
    auto made = write([&](Conn& c) -> Result<void> {
      auto e = testing::create_test_economy(c, "eco", "o");
      if (!e) return fail(e.error());
      economy = e->id;
      auto a = spawn_agent(c, economy, AgentSpec{.name = "A"});
      if (!a) return fail(a.error());
      agent = (*a)["id"].get<std::string>();
      workspace = (*a)["workspace"].get<std::string>();
      auto b = spawn_agent(c, economy, AgentSpec{.name = "B"});
      if (!b) return fail(b.error());
      other = (*b)["id"].get<std::string>();
      return {};
    });
    ASSERT_TRUE(made) << made.error().text();
    artifacts = economy_dir(economy) + "/shared/artifacts";
  }
  // Creates missing parent folders first, so tests can name nested paths freely. It returns void
  // because gtest allows fatal assertions only in void functions.
  void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(atomic_write(path, content));
  }
  // Hands back the raw result so that failure tests can inspect the error; tests that expect
  // success use scanned.
  Result<std::vector<Json>> scan(const std::string& who, const std::string& turn = "turn_1") {
    return write([&](Conn& c) { return scan_workspace_checkpoints(c, economy, who, turn); });
  }
  // Sorts by path because the tests pick entries by position. It returns a value, so it uses
  // EXPECT, and a failed scan yields an empty list after being reported.
  std::vector<Json> scanned(const std::string& who, const std::string& turn = "turn_1") {
    auto r = scan(who, turn);
    EXPECT_TRUE(r) << r.error().text();
    auto entries = r.value_or(std::vector<Json>{});
    std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    return entries;
  }
  std::vector<std::string> paths(const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["path"].get<std::string>());
    return out;
  }
  // If no row matches, at(0) throws and the test fails there instead of reading past the end.
  Json version_of(const Json& entry) {
    return rows("SELECT * FROM versions WHERE id=?1", {entry["version_id"].get<std::string>()}).at(0);
  }
};

TEST_F(CheckpointsTest, NewFilesBecomeDraftVersionsAndWhatIsSkippedNeverAppears) {
  std::string rel = "agents/" + agent;
  put(workspace + "/notes.md", "my notes");
  put(workspace + "/src/main.py", "print(1)");
  put(workspace + "/Makefile", "all:");
  put(artifacts + "/" + agent + "/r.csv", "a,b\n1,2\n");
  put(artifacts + "/notes.txt", "nobody's");
  put(artifacts + "/" + other + "/theirs.md", "theirs");
  // A plain file sitting where agent folders sit; it is expected to yield no entry, unlike
  // notes.txt beside it.
  put(artifacts + "/ag_stray", "looks like a folder of an agent");
  put(home.file("secret"), "never copied");
  for (const char* skipped : {".git/config", "node_modules/x/index.js", "target/a.o", "__pycache__/m.pyc",
                              "build/out.bin", "dist/app.js", "venv/bin/py", ".hidden/file.txt", ".env",
                              "Library/Caches/c.db", "deep/node_modules/y.js"})
    put(workspace + "/" + skipped, std::string("skipped ") + skipped);
  // Links to files and to folders, in the workspace and among the artifacts, must not pull in
  // content from outside them.
  fs::create_symlink(home.file("secret"), workspace + "/link.txt");
  fs::create_directories(home.file("elsewhere"));
  put(home.file("elsewhere/inside.txt"), "behind a folder link");
  fs::create_directory_symlink(home.file("elsewhere"), workspace + "/linked");
  fs::create_symlink(home.file("secret"), artifacts + "/stolen.txt");
  // Opening a pipe for reading blocks until a writer appears, so the scan has to pass over it
  // without a plain open.
  ASSERT_EQ(::mkfifo((workspace + "/pipe").c_str(), 0600), 0);
  // Shows that Library as a whole is not skipped, though Library/Caches/c.db above is.
  put(workspace + "/Library/kept.md", "library file");

  auto entries = scanned(agent);
  // The comparison is by byte, so capitals come first: Library, Makefile, notes.md, src. The
  // indexes 2, 4 and 5 used below depend on this order.
  EXPECT_EQ(paths(entries), (std::vector<std::string>{rel + "/Library/kept.md", rel + "/Makefile", rel + "/notes.md",
                                                      rel + "/src/main.py", "shared/artifacts/" + agent + "/r.csv",
                                                      "shared/artifacts/notes.txt"}));
  Json notes = entries[2];
  EXPECT_TRUE(notes["created"]);
  EXPECT_FALSE(notes.contains("authorship"));
  Json contribution = rows("SELECT * FROM contributions WHERE id=?1", {notes["contribution_id"].get<std::string>()}).at(0);
  EXPECT_EQ(contribution["kind"], "document");
  EXPECT_EQ(contribution["name"], "notes.md");
  EXPECT_EQ(contribution["status"], "draft");
  EXPECT_EQ(contribution["description"], "");
  Json version = version_of(notes);
  EXPECT_EQ(version["change_kind"], "create");
  EXPECT_EQ(version["turn_id"], "turn_1");
  EXPECT_EQ(version["content_ref"], "object:" + sha256_hex("my notes"));
  EXPECT_EQ(read_regular_file(object_path(sha256_hex("my notes"))).value_or(""), "my notes");

  Json csv = entries[4];
  // The author comes from the agent id in the folder name under shared/artifacts.
  EXPECT_EQ(csv["authorship"], "agent folder");
  Json csv_row = rows("SELECT kind,name FROM contributions WHERE id=?1", {csv["contribution_id"].get<std::string>()}).at(0);
  EXPECT_EQ(csv_row, (Json{{"kind", "dataset"}, {"name", "r.csv"}}));
  EXPECT_EQ(rows("SELECT agent_id FROM version_authors WHERE version_id=?1", {csv["version_id"].get<std::string>()})
                .at(0)["agent_id"],
            agent);
  // A file directly in shared/artifacts names no agent, so its author row holds the word
  // unresolved and no edge points to its contribution.
  Json loose = entries[5];
  EXPECT_EQ(loose["authorship"], "unresolved");
  EXPECT_EQ(rows("SELECT agent_id FROM version_authors WHERE version_id=?1", {loose["version_id"].get<std::string>()})
                .at(0)["agent_id"],
            "unresolved");
  EXPECT_TRUE(rows("SELECT 1 FROM edges WHERE to_id=?1", {loose["contribution_id"].get<std::string>()}).empty());
  // Four workspace files plus r.csv make five; the sixth entry, notes.txt, has no known builder.
  EXPECT_EQ(rows("SELECT 1 FROM edges WHERE from_id=?1 AND rel='built'", {agent}).size(), 5u);

  auto checkpoints = rows("SELECT agent_id,rel_path,hash,size FROM checkpoints ORDER BY rel_path");
  ASSERT_EQ(checkpoints.size(), 6u);
  // Shared files are keyed by the economy id and a shared: prefix, workspace files by the agent id
  // and a path relative to the workspace. In this sort shared: comes before src/main.py, which
  // puts notes.txt at 4.
  EXPECT_EQ(checkpoints[4], (Json{{"agent_id", economy},
                                  {"rel_path", "shared:shared/artifacts/notes.txt"},
                                  {"hash", sha256_hex("nobody's")},
                                  {"size", 8}}));
  EXPECT_EQ(checkpoints[2]["rel_path"], "notes.md");
  EXPECT_EQ(checkpoints[2]["agent_id"], agent);
  // The skipped content must be missing from the object store too, not just from the entries.
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("never copied"))));
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("behind a folder link"))));
  EXPECT_EQ(events({"contribution.version"}).size(), 6u);
}

TEST_F(CheckpointsTest, OnlyChangedContentIsRecordedAgain) {
  put(workspace + "/notes.md", "v1");
  put(artifacts + "/notes.txt", "loose");
  ASSERT_EQ(scanned(agent).size(), 2u);
  EXPECT_TRUE(scanned(agent, "turn_2").empty());
  // The checkpoint sits under the economy id, so a scan for another agent finds the one already
  // written.
  EXPECT_TRUE(scanned(other, "turn_3").empty()) << "a shared file is tracked once per economy";
  put(workspace + "/notes.md", "v1");  // rewritten with the same content
  EXPECT_TRUE(scanned(agent, "turn_2").empty());

  put(workspace + "/notes.md", "v2");
  auto changed = scanned(agent, "turn_4");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed[0]["created"]);
  Json v2 = version_of(changed[0]);
  EXPECT_EQ(v2["seq"], 2);
  EXPECT_EQ(v2["change_kind"], "update");
  EXPECT_EQ(v2["turn_id"], "turn_4");
  EXPECT_EQ(rows("SELECT 1 FROM edges WHERE from_id=?1 AND rel='changed'", {agent}).size(), 1u);
  EXPECT_EQ(rows("SELECT hash FROM checkpoints WHERE agent_id=?1 AND rel_path='notes.md'", {agent}).at(0)["hash"],
            sha256_hex("v2"));

  // A lost checkpoint answers the current version again and writes the checkpoint anew.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "DELETE FROM checkpoints WHERE rel_path='notes.md'"); }));
  auto again = scanned(agent, "turn_5");
  ASSERT_EQ(again.size(), 1u);
  // The content still matches v2, so the entry carries the existing version id.
  EXPECT_EQ(again[0]["version_id"], changed[0]["version_id"]);
  EXPECT_FALSE(again[0]["created"]);
  EXPECT_EQ(rows("SELECT 1 FROM checkpoints WHERE rel_path='notes.md'").size(), 1u);
}

TEST_F(CheckpointsTest, SameContentAtAnotherPathIsACopy) {
  put(workspace + "/a.md", "same words");
  ASSERT_EQ(scanned(agent).size(), 1u);
  // SetUp keeps only the first agent's workspace, so this path is built from the economy folder.
  std::string other_workspace = economy_dir(economy) + "/agents/" + other;
  put(other_workspace + "/b.md", "same words");
  auto copy = scanned(other, "turn_2");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(version_of(copy[0])["change_kind"], "copy");
  auto authors = rows("SELECT agent_id,kind,share FROM version_authors WHERE version_id=?1 ORDER BY kind",
                      {copy[0]["version_id"].get<std::string>()});
  // The credit stays with the first author: agent has share 1.0 as direct, while other is listed
  // as copier with 0.0.
  EXPECT_EQ(authors, (std::vector<Json>{{{"agent_id", other}, {"kind", "copier"}, {"share", 0.0}},
                                        {{"agent_id", agent}, {"kind", "direct"}, {"share", 1.0}}}));
}

// A missing workspace folder counts as having no files, not as an error.
TEST_F(CheckpointsTest, AMissingWorkspaceStillScansTheSharedFiles) {
  fs::remove_all(workspace);
  put(artifacts + "/" + agent + "/out.json", "{}");
  auto entries = scanned(agent);
  EXPECT_EQ(paths(entries), (std::vector<std::string>{"shared/artifacts/" + agent + "/out.json"}));
}

TEST_F(CheckpointsTest, AFailureEndsTheScan) {
  put(workspace + "/notes.md", "words");
  // A plain file cannot hold children, so storing the object fails even for root, whom permission
  // bits would not stop.
  put(home.file("objects"), "a plain file where the objects folder belongs");
  auto failed = scan(agent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_TRUE(rows("SELECT 1 FROM versions").empty());

  // Unlike a missing folder, an agent id with no row is an error.
  auto missing = scan("ag_nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "storage");
  EXPECT_EQ(missing.error().message, "Query returned no rows");
}

TEST(ContributionKindTest, TheLowerCasedExtensionDecides) {
  struct Case {
    const char* name;
    const char* kind;
  };
  // Case is ignored and the last extension wins: notes.txt.bak is a file, not a document. A bare c
  // still counts as code, while Makefile does not.
  for (const auto& c : std::vector<Case>{{"src/Main.CPP", "code"}, {"c", "code"}, {"Makefile", "file"},
                                         {"README.md", "document"}, {"data/x.JSONL", "dataset"},
                                         {"logo.svg", "image"}, {"archive.tar.gz", "file"}, {"trailing.", "file"},
                                         {"notes.txt.bak", "file"}, {"v1.2/readme", "file"}})
    EXPECT_EQ(contribution_kind_for_file(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace quorvane
