/*
 * Runs the checkpoint scan over real files and checks what it leaves in the store's tables and in
 * the object folder. Tests place files with put, scan on behalf of an agent and turn, and compare
 * the returned entries with versions, authors, edges and checkpoints. The tests on bounds, byte
 * limits and rollback also call the scan's separate steps, which go in the order prepare, record
 * inside a write, release. A hash hook reports which files a scan reads, and lets a test change a
 * file or hold the scan midway. The rules for reading bounds from settings and for naming a
 * contribution's kind are tested without a store.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/checkpoints.h"
#include "capabilities/authorship/disk_use.h"
#include "capabilities/authorship/objects.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "platform/paths.h"
#include "server/attachments.h"
#include "store/store.h"
#include "support/store_fixture.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Gives each test one economy with two agents. Tests scan mostly as the first; the second shows
// what another agent's scan sees, and owns files the first agent's scan must leave out.
struct CheckpointsTest : testing::StoreTest {
  std::string economy, agent, other, workspace, artifacts;
  void SetUp() override {
    // Both agents and the economy are made in one write, so a failure at any step is returned
    // through the lambda and stops the test at the assertion below.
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
  void put(const std::string& path, const std::string& content) {
    // Parent folders are made first, so tests can name nested paths such as src/main.py directly.
    // A failed assertion here ends put but not the calling test, which goes on with the failure
    // recorded.
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(atomic_write(path, content));
  }
  // Hands back the raw result, for tests that expect an error. Tests that expect success use
  // scanned instead.
  Result<std::vector<Json>> scan(const std::string& who, const std::string& turn = "turn_1") {
    return scan_workspace_checkpoints(*store, economy, who, turn);
  }
  // Reports a failed scan as a test failure and then returns an empty list. Callers that go on to
  // index the entries therefore need to know the count first.
  std::vector<Json> scanned(const std::string& who, const std::string& turn = "turn_1") {
    auto r = scan(who, turn);
    EXPECT_TRUE(r) << r.error().text();
    auto entries = r.value_or(std::vector<Json>{});
    // Sorting by path frees the tests from the order in which the scan walks folders, so they can
    // address entries by index.
    std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return a["path"] < b["path"]; });
    return entries;
  }
  std::vector<std::string> paths(const std::vector<Json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["path"].get<std::string>());
    return out;
  }
  Json version_of(const Json& entry) {
    // at(0) throws when the entry names a version that was not stored, which fails the test with a
    // clear cause.
    return rows("SELECT * FROM versions WHERE id=?1", {entry["version_id"].get<std::string>()}).at(0);
  }
  // Hooks set by some tests capture that test's local variables by reference, so the hook must be
  // gone before another test scans.
  void TearDown() override { set_checkpoint_hash_hook_for_testing(nullptr); }
  // Counts the files each scan hashes from now on.
  std::shared_ptr<std::vector<std::string>> count_hashing() {
    // The hook holds shared ownership of the list and the mutex, so both stay alive as long as it
    // is installed, even if the caller drops its copy. The lock covers calls from other threads;
    // tests read the list after the scan has returned.
    auto hashed = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    set_checkpoint_hash_hook_for_testing([hashed, mu](const std::string& path) {
      std::lock_guard lock(*mu);
      hashed->push_back(path);
    });
    return hashed;
  }
  // Folds seconds and nanoseconds into one integer so that two times compare with a single
  // operator: 2 s and 5 ns become 2000000005.
  static int64_t ns(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }
  // Waits until the clock files are stamped with has passed the file's change time, so a scan may take the
  // file's identity as proof of its content.
  static void until_clock_passes(const std::string& path) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    for (;;) {
      struct timespec now{};
      ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
      // The comparison must be strict. While the clock still equals the change time, another write
      // could receive the very same stamp and go unnoticed.
      if (ns(now) > ns(st.st_ctim)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Rewrites the file in place (same inode), then sets its modification time back to what it was.
  static void rewrite_in_place_keeping_mtime(const std::string& path, const std::string& content) {
    // The state before the rewrite is kept both to restore the times and to prove that inode and
    // size did not move. The new content must therefore have the same length as the old.
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    {
      // The stream is closed at the end of this block, so its buffered write reaches the file
      // before the times are set back. Written later, it would move the modification time again.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << content;
    }
    // utimensat takes the access time first and the modification time second. It cannot set the
    // change time, which moves forward with this very call and is the one trace left of the
    // rewrite.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat now{};
    ASSERT_EQ(::stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, st.st_ino);
    ASSERT_EQ(now.st_size, st.st_size);
    ASSERT_EQ(ns(now.st_mtim), ns(st.st_mtim));
  }
};

// Mixes files to be recorded with files, links and special entries to be left out, then follows
// the recorded ones through each table the scan writes.
TEST_F(CheckpointsTest, NewFilesBecomeDraftVersionsAndWhatIsSkippedNeverAppears) {
  std::string rel = "agents/" + agent;
  put(workspace + "/notes.md", "my notes");
  put(workspace + "/src/main.py", "print(1)");
  put(workspace + "/Makefile", "all:");
  put(artifacts + "/" + agent + "/r.csv", "a,b\n1,2\n");
  put(artifacts + "/notes.txt", "nobody's");
  // Lies in the second agent's folder, so the first agent's scan must not claim it, while the
  // loose notes.txt beside the folders is picked up.
  put(artifacts + "/" + other + "/theirs.md", "theirs");
  put(artifacts + "/ag_stray", "looks like a folder of an agent");
  // Lies outside the workspace and the artifacts and serves as a link target. Its text must not
  // turn up as an object, which would show that a link had been followed.
  put(home.file("secret"), "never copied");
  // Each path tests a skipped folder or dot name, one of them nested below another folder, since
  // node_modules must be skipped at depth too.
  for (const char* skipped : {".git/config", "node_modules/x/index.js", "target/a.o", "__pycache__/m.pyc",
                              "build/out.bin", "dist/app.js", "venv/bin/py", ".hidden/file.txt", ".env",
                              "Library/Caches/c.db", "deep/node_modules/y.js"})
    put(workspace + "/" + skipped, std::string("skipped ") + skipped);
  fs::create_symlink(home.file("secret"), workspace + "/link.txt");
  fs::create_directories(home.file("elsewhere"));
  put(home.file("elsewhere/inside.txt"), "behind a folder link");
  fs::create_directory_symlink(home.file("elsewhere"), workspace + "/linked");
  fs::create_symlink(home.file("secret"), artifacts + "/stolen.txt");
  // Opening a pipe for reading normally blocks until a writer appears, so a scan that tried to
  // read this entry like a regular file could hang.
  ASSERT_EQ(::mkfifo((workspace + "/pipe").c_str(), 0600), 0);
  // Shows that it is Library/Caches that is skipped and not Library as a whole.
  put(workspace + "/Library/kept.md", "library file");

  auto entries = scanned(agent);
  // Upper case sorts before lower case, so Library and Makefile come ahead of notes.md. The
  // indexes used below follow from this order: 2 is notes.md, 4 is r.csv and 5 is the loose
  // notes.txt.
  EXPECT_EQ(paths(entries), (std::vector<std::string>{rel + "/Library/kept.md", rel + "/Makefile", rel + "/notes.md",
                                                      rel + "/src/main.py", "shared/artifacts/" + agent + "/r.csv",
                                                      "shared/artifacts/notes.txt"}));
  Json notes = entries[2];
  EXPECT_TRUE(notes["created"]);
  // A file in the agent's own workspace carries no authorship member. Shared files do, stating how
  // the author was found.
  EXPECT_FALSE(notes.contains("authorship"));
  Json contribution = rows("SELECT * FROM contributions WHERE id=?1", {notes["contribution_id"].get<std::string>()}).at(0);
  EXPECT_EQ(contribution["kind"], "document");
  EXPECT_EQ(contribution["name"], "notes.md");
  EXPECT_EQ(contribution["status"], "draft");
  EXPECT_EQ(contribution["description"], "");
  Json version = version_of(notes);
  EXPECT_EQ(version["change_kind"], "create");
  EXPECT_EQ(version["turn_id"], "turn_1");
  // The reference is built from the hash of the content, and the object file under that hash must
  // hold the same bytes.
  EXPECT_EQ(version["content_ref"], "object:" + sha256_hex("my notes"));
  EXPECT_EQ(read_regular_file(object_path(sha256_hex("my notes"))).value_or(""), "my notes");

  Json csv = entries[4];
  EXPECT_EQ(csv["authorship"], "agent folder");
  Json csv_row = rows("SELECT kind,name FROM contributions WHERE id=?1", {csv["contribution_id"].get<std::string>()}).at(0);
  EXPECT_EQ(csv_row, (Json{{"kind", "dataset"}, {"name", "r.csv"}}));
  EXPECT_EQ(rows("SELECT agent_id FROM version_authors WHERE version_id=?1", {csv["version_id"].get<std::string>()})
                .at(0)["agent_id"],
            agent);
  Json loose = entries[5];
  // A loose shared file says nothing about who wrote it. Its author is stored as the literal word
  // unresolved instead of crediting the agent whose scan came across it.
  EXPECT_EQ(loose["authorship"], "unresolved");
  EXPECT_EQ(rows("SELECT agent_id FROM version_authors WHERE version_id=?1", {loose["version_id"].get<std::string>()})
                .at(0)["agent_id"],
            "unresolved");
  EXPECT_TRUE(rows("SELECT 1 FROM edges WHERE to_id=?1", {loose["contribution_id"].get<std::string>()}).empty());
  // Six files were recorded, but the loose one gets no edge, which leaves five for the agent.
  EXPECT_EQ(rows("SELECT 1 FROM edges WHERE from_id=?1 AND rel='built'", {agent}).size(), 5u);

  auto checkpoints = rows("SELECT agent_id,rel_path,hash,size FROM checkpoints ORDER BY rel_path");
  ASSERT_EQ(checkpoints.size(), 6u);
  // A loose shared file is tracked under the economy's id with a shared: prefix, so one row serves
  // every agent's scan. Workspace rows use the agent's id and a path relative to the workspace, as
  // notes.md shows.
  EXPECT_EQ(checkpoints[4], (Json{{"agent_id", economy},
                                  {"rel_path", "shared:shared/artifacts/notes.txt"},
                                  {"hash", sha256_hex("nobody's")},
                                  {"size", 8}}));
  EXPECT_EQ(checkpoints[2]["rel_path"], "notes.md");
  EXPECT_EQ(checkpoints[2]["agent_id"], agent);
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("never copied"))));
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("behind a folder link"))));
  EXPECT_EQ(events({"contribution.version"}).size(), 6u);
}

// Follows one file through repeated scans: unchanged, rewritten with equal bytes, changed, and
// with its checkpoint lost.
TEST_F(CheckpointsTest, OnlyChangedContentIsRecordedAgain) {
  put(workspace + "/notes.md", "v1");
  put(artifacts + "/notes.txt", "loose");
  ASSERT_EQ(scanned(agent).size(), 2u);
  EXPECT_TRUE(scanned(agent, "turn_2").empty());
  EXPECT_TRUE(scanned(other, "turn_3").empty()) << "a shared file is tracked once per economy";
  put(workspace + "/notes.md", "v1");  // rewritten with the same content
  EXPECT_TRUE(scanned(agent, "turn_2").empty());

  put(workspace + "/notes.md", "v2");
  auto changed = scanned(agent, "turn_4");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed[0]["created"]);
  Json v2 = version_of(changed[0]);
  // The changed file stays the same contribution and gains its second version; the edge from the
  // agent is now changed instead of built.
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
  EXPECT_EQ(again[0]["version_id"], changed[0]["version_id"]);
  EXPECT_FALSE(again[0]["created"]);
  EXPECT_EQ(rows("SELECT 1 FROM checkpoints WHERE rel_path='notes.md'").size(), 1u);
}

// Authorship follows content: when a second agent holds identical bytes, the first author keeps
// the full share.
TEST_F(CheckpointsTest, SameContentAtAnotherPathIsACopy) {
  put(workspace + "/a.md", "same words");
  ASSERT_EQ(scanned(agent).size(), 1u);
  std::string other_workspace = economy_dir(economy) + "/agents/" + other;
  put(other_workspace + "/b.md", "same words");
  auto copy = scanned(other, "turn_2");
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(version_of(copy[0])["change_kind"], "copy");
  auto authors = rows("SELECT agent_id,kind,share FROM version_authors WHERE version_id=?1 ORDER BY kind",
                      {copy[0]["version_id"].get<std::string>()});
  // Ordered by kind, copier comes before direct. The copying agent is named with share 0 and the
  // original author with share 1, so copying moves no credit.
  EXPECT_EQ(authors, (std::vector<Json>{{{"agent_id", other}, {"kind", "copier"}, {"share", 0.0}},
                                        {{"agent_id", agent}, {"kind", "direct"}, {"share", 1.0}}}));
}

TEST_F(CheckpointsTest, AMissingWorkspaceStillScansTheSharedFiles) {
  // A workspace folder that is gone counts as empty and not as an error, so the shared part of the
  // scan still runs.
  fs::remove_all(workspace);
  put(artifacts + "/" + agent + "/out.json", "{}");
  auto entries = scanned(agent);
  EXPECT_EQ(paths(entries), (std::vector<std::string>{"shared/artifacts/" + agent + "/out.json"}));
}

TEST_F(CheckpointsTest, AFailureEndsTheScan) {
  put(workspace + "/notes.md", "words");
  // With a plain file in the place of the folder, no object can be stored. The scan must fail as a
  // whole instead of recording versions whose content was not kept.
  put(home.file("objects"), "a plain file where the objects folder belongs");
  auto failed = scan(agent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "io");
  EXPECT_TRUE(rows("SELECT 1 FROM versions").empty());

  // An unknown agent fails on the lookup in the store, so the error is the store's own and not one
  // about files.
  auto missing = scan("ag_nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "storage");
  EXPECT_EQ(missing.error().message, "Query returned no rows");
}

// A checkpoint keeps device, inode, modification time and change time next to the hash. When these
// still match, a scan skips reading the file; the hook's list shows which files were read.
TEST_F(CheckpointsTest, AFileKeepingItsIdentityIsNotReadAgainButAMovedChangeTimeIsSeen) {
  std::string notes = workspace + "/notes.md";
  put(notes, "aaaa");
  put(artifacts + "/notes.txt", "loose");
  // Without these waits the first scan might find the stamps too fresh to count as proof, and the
  // second scan would read the files again.
  until_clock_passes(notes);
  until_clock_passes(artifacts + "/notes.txt");
  auto hashed = count_hashing();
  ASSERT_EQ(scanned(agent).size(), 2u);
  EXPECT_EQ(hashed->size(), 2u);
  for (const Json& row : rows("SELECT dev,ino,mtime_ns,ctime_ns FROM checkpoints"))
    for (const auto& item : row.items()) EXPECT_TRUE(item.value().is_number_integer()) << item.key();

  hashed->clear();
  // The second agent's scan finds the loose shared file by the economy's row, so it has nothing to
  // read either.
  EXPECT_TRUE(scanned(agent, "turn_2").empty());
  EXPECT_TRUE(scanned(other, "turn_3").empty());
  EXPECT_TRUE(hashed->empty()) << "unchanged files are not read";

  // Same size, same inode, modification time set back: only the change time tells.
  rewrite_in_place_keeping_mtime(notes, "bbbb");
  until_clock_passes(notes);
  auto changed = scanned(agent, "turn_4");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(version_of(changed[0])["seq"], 2);
  EXPECT_EQ(read_regular_file(object_path(sha256_hex("bbbb"))).value_or(""), "bbbb");
  // Only the rewritten file is read; the untouched shared file still matches its stored identity.
  EXPECT_EQ(*hashed, (std::vector<std::string>{notes}));

  // A touched file is read once, found unchanged, and learns its new identity.
  hashed->clear();
  // A null times argument sets both times to now. The content is the same, but the change time
  // moves, so the stored identity no longer matches.
  ASSERT_EQ(::utimensat(AT_FDCWD, notes.c_str(), nullptr, 0), 0);
  until_clock_passes(notes);
  EXPECT_TRUE(scanned(agent, "turn_5").empty());
  EXPECT_EQ(hashed->size(), 1u);
  // The count stays at one because the scan before stored the new identity although it recorded no
  // version.
  EXPECT_TRUE(scanned(agent, "turn_6").empty());
  EXPECT_EQ(hashed->size(), 1u);

  // Checkpoints without an identity (written before identities were kept) are read once more.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE checkpoints SET dev=NULL,ino=NULL"); }));
  hashed->clear();
  EXPECT_TRUE(scanned(agent, "turn_7").empty());
  // Both checkpoints lost their identity, the shared one included, so two files are read. The scan
  // after that reads none, and the count stays at two.
  EXPECT_EQ(hashed->size(), 2u);
  EXPECT_TRUE(scanned(agent, "turn_8").empty());
  EXPECT_EQ(hashed->size(), 2u);
  // One version each for aaaa, the loose file and bbbb. Touching files and clearing identities
  // added none.
  EXPECT_EQ(rows("SELECT 1 FROM versions").size(), 3u);
}

TEST_F(CheckpointsTest, FilesPastTheBoundsAreLeftForALaterScan) {
  // Three files of 10 bytes and one of 4 make 34 bytes in all; the expected numbers below are
  // parts of this sum.
  put(workspace + "/a.md", "0123456789");
  put(workspace + "/b.md", "abcdefghij");
  put(workspace + "/c.md", "ABCDEFGHIJ");
  put(workspace + "/small.md", "tiny");
  struct Case {
    const char* name;
    ScanBounds bounds;
    // left_bytes of -1 means the amount is not checked. With two of four files taken it depends on
    // which two the scan met first: 20 bytes if both are large, 14 if one is small.md.
    int64_t recorded, left_files, left_bytes;
  };
  // Under nine bytes just small.md fits, and a file too large does not end the scan, so three
  // files with 30 bytes are left. A bound of zero files leaves all four with 34 bytes.
  for (const Case& c : std::vector<Case>{{"two files", {2, INT64_MAX}, 2, 2, -1},
                                         {"nine bytes", {100, 9}, 1, 3, 30},
                                         {"nothing at all", {0, INT64_MAX}, 0, 4, 34}}) {
    // Clearing the checkpoints makes all four files candidates again in each case.
    ASSERT_TRUE(write([&](Conn& conn) { return execute(conn, "DELETE FROM checkpoints"); }));
    PreparedCheckpoints prepared = prepare_workspace_checkpoints(*store, economy, agent, "turn_1", c.bounds);
    ASSERT_FALSE(prepared.error) << c.name << ": " << prepared.error->text();
    EXPECT_EQ(static_cast<int64_t>(prepared.files.size()), c.recorded) << c.name;
    EXPECT_EQ(prepared.left_files, c.left_files) << c.name;
    if (c.left_bytes >= 0) {
      EXPECT_EQ(prepared.left_bytes, c.left_bytes) << c.name;
    }
    Json limited = scan_limited_json(prepared);
    EXPECT_EQ(limited["files"], c.left_files) << c.name;
    EXPECT_EQ(limited["max_files"], c.bounds.max_files) << c.name;
    EXPECT_EQ(limited["settings"], "limits.scan_max_files, limits.scan_max_bytes") << c.name;
    // Nothing was recorded, so false tells the release that the prepared objects gained no version
    // from this scan.
    release_workspace_checkpoints(*store, prepared, false);
  }
  // A bounded scan records what fits; the next scan records the rest.
  ASSERT_TRUE(write([&](Conn& conn) { return execute(conn, "DELETE FROM checkpoints"); }));
  auto first = scan_workspace_checkpoints(*store, economy, agent, "turn_1", ScanBounds{3, INT64_MAX});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->size(), 3u);
  EXPECT_EQ(scanned(agent, "turn_2").size(), 1u);
  EXPECT_TRUE(scanned(agent, "turn_3").empty());
  // With nothing left behind there is no limit to report, and the result is null instead of an
  // object with zeros.
  EXPECT_TRUE(scan_limited_json(prepare_workspace_checkpoints(*store, economy, agent, "t", {})).is_null());
}

// The bytes of every object file in the data folder.
int64_t object_store_bytes() {
  int64_t total = 0;
  // If the folder does not exist yet, the error code keeps the iterator from throwing on
  // construction; the loop then has nothing to visit and the total is 0.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(data_dir() + "/objects", ec))
    if (entry.is_regular_file()) total += static_cast<int64_t>(entry.file_size());
  return total;
}

// One byte changed in a large file copies the whole file into the object store every turn; the
// economy's bounds stop that growth (and the growth of its workspaces and shared artifacts) with a
// refusal naming the setting, while what fits is still recorded.
TEST_F(CheckpointsTest, WhatAnEconomyKeepsStopsAtItsByteBounds) {
  // Runs one full scan in its three steps and returns how many files were recorded together with
  // the refusal, which is null when nothing was refused. The release comes after the write has
  // ended, because it must be told whether the recording was committed.
  auto run = [&](const std::string& turn, ScanBounds bounds) {
    PreparedCheckpoints prepared = prepare_workspace_checkpoints(*store, economy, agent, turn, bounds);
    auto recorded = write([&](Conn& c) { return record_workspace_checkpoints(c, prepared); });
    release_workspace_checkpoints(*store, prepared, recorded.has_value());
    EXPECT_TRUE(recorded) << recorded.error().text();
    return std::pair{recorded.value_or(std::vector<Json>{}).size(), scan_refused_json(prepared)};
  };
  auto expect_refused = [](const Json& refused, std::string_view member, int64_t files) {
    ASSERT_TRUE(refused.is_object()) << refused;
    EXPECT_EQ(refused["error"]["code"], "limit_reached") << refused;
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("(setting limits." + std::string(member) + ")"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused["files"], files) << refused;
  };

  ScanBounds objects;
  // Room for exactly three objects of 1000 bytes.
  objects.max_object_bytes = 3000;
  std::string first(1000, 'a');
  for (int turn = 1; turn <= 5; ++turn) {
    SCOPED_TRACE(turn);
    std::string content = first;
    // Changing the first byte gives each turn a new hash and so a new 1000-byte object. Turn 1
    // starts with a and equals first, turn 2 starts with b, and so on. The fourth would bring the
    // store to 4000 bytes, so turns 4 and 5 are refused.
    content[0] = static_cast<char>('a' + turn - 1);
    put(workspace + "/data.bin", content);
    auto [recorded, refused] = run("turn_" + std::to_string(turn), objects);
    if (turn <= 3) {
      EXPECT_EQ(recorded, 1u);
      EXPECT_TRUE(refused.is_null()) << refused;
    } else {
      EXPECT_EQ(recorded, 0u);
      expect_refused(refused, "max_object_bytes_per_economy", 1);
    }
    EXPECT_LE(object_store_bytes(), 3000);
  }
  // The owner's own writes are no agent's keeping: an upload still goes in.
  bool sent = false;
  // The callback is asked for content piece by piece until it returns an empty view. The flag
  // makes it hand over the text once and then report the end.
  auto uploaded = store_upload(data_dir(), "owner.bin", [&]() -> Result<std::string_view> {
    if (sent) return std::string_view();
    sent = true;
    return std::string_view(first);
  });
  ASSERT_TRUE(uploaded) << uploaded.error().text();
  // Content the economy keeps already adds nothing, so it is still recorded.
  put(workspace + "/data.bin", first);
  EXPECT_EQ(run("turn_6", objects).first, 1u);
  EXPECT_EQ(object_store_bytes(), 3000);

  // Past the economy's bound on workspaces, the agent holding most (by the blocks its files take, the other
  // agent's by its last scan) has nothing of its own recorded.
  put(economy_dir(economy) + "/agents/" + other + "/theirs.md", std::string(600, 'o'));
  // This scan also notes how much the second agent holds. The later scan by the first agent relies
  // on that figure instead of measuring the other workspace again.
  auto theirs = scan_workspace_checkpoints(*store, economy, other, "turn_o", {});
  ASSERT_TRUE(theirs) << theirs.error().text();
  ScanBounds workspaces;
  // One byte puts the economy over its bound whatever it holds, so what decides is which agent
  // holds the most: here the first, with 2500 bytes in two files against 600.
  workspaces.max_workspace_bytes = 1;
  put(workspace + "/more.md", std::string(1500, 'm'));
  auto [recorded, refused] = run("turn_7", workspaces);
  EXPECT_EQ(recorded, 0u);
  // The agent is refused as a whole: both its files, the unchanged one too, are left unrecorded.
  expect_refused(refused, "max_workspace_bytes_per_economy", 2);
  workspaces.max_workspace_bytes = INT64_MAX;
  // With the bound lifted just more.md is recorded; data.bin was refused along with it but has not
  // changed since turn 6.
  EXPECT_EQ(run("turn_8", workspaces).first, 1u);
  auto held = measure_agent_disk_use(workspace, artifacts + "/" + agent);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_GE(held->workspace_bytes, 2500);
  // The scan stores the agent's measured use, and the row must agree with a fresh measurement of
  // the same folders.
  EXPECT_EQ(rows("SELECT bytes FROM kept_bytes WHERE economy_id=?1 AND place='workspace' AND owner=?2",
                 {economy, agent})[0]["bytes"],
            held->workspace_bytes);

  // The agent's artifact folder counts by the blocks its files take, the rest of the shared artifacts by length.
  put(artifacts + "/" + agent + "/a.csv", std::string(1000, 'c'));
  struct stat own_csv{};
  ASSERT_EQ(::stat((artifacts + "/" + agent + "/a.csv").c_str(), &own_csv), 0);
  ScanBounds shared;
  // st_blocks counts units of 512 bytes. The bound leaves 500 bytes beyond a.csv, so b.csv with
  // its 1000 bytes does not fit. If a.csv takes 4096 bytes on disk, the bound is 4596 and both
  // together need 5096.
  shared.max_shared_bytes = static_cast<int64_t>(own_csv.st_blocks) * 512 + 500;
  EXPECT_EQ(run("turn_9", shared).first, 1u);
  put(artifacts + "/b.csv", std::string(1000, 'd'));
  std::tie(recorded, refused) = run("turn_10", shared);
  EXPECT_EQ(recorded, 0u);
  expect_refused(refused, "max_shared_bytes_per_economy", 1);

  // The setting gives the bounds.
  ScanBounds from_setting = scan_bounds(Json{{"max_object_bytes_per_economy", 7}, {"max_shared_bytes_per_economy", 8},
                                             {"max_workspace_bytes_per_economy", 9}});
  EXPECT_EQ(from_setting.max_object_bytes, 7);
  EXPECT_EQ(from_setting.max_shared_bytes, 8);
  EXPECT_EQ(from_setting.max_workspace_bytes, 9);
  // Without a setting of its own, the bound per agent takes the economy's workspace bound. The
  // next check shows that an explicit value of 4 wins over the 9.
  EXPECT_EQ(from_setting.max_agent_bytes, 9);
  EXPECT_EQ(scan_bounds(Json{{"max_workspace_bytes_per_economy", 9}, {"max_workspace_bytes_per_agent", 4}})
                .max_agent_bytes,
            4);
  // The default is 64 GiB. The operand is made 64 bits wide before the shift because the result, 2
  // to the power of 36, does not fit a 32-bit int.
  EXPECT_EQ(scan_bounds(Json::object()).max_object_bytes, int64_t{64} << 30);
}

TEST(ScanBoundsTest, OnlyWholeNumbersOfAtLeastZeroSetABound) {
  struct Case {
    Json limits;
    int64_t files, bytes;
  };
  // Missing, null, negative, fractional and text values fall back to the defaults, each bound on
  // its own: 2.5 is dropped while 7.0 beside it counts as 7. Zero is a real bound, and values too
  // large for a signed 64-bit number are cut to its maximum.
  for (const Case& c : std::vector<Case>{
           {Json::object(), kDefaultScanMaxFiles, kDefaultScanMaxBytes},
           {nullptr, kDefaultScanMaxFiles, kDefaultScanMaxBytes},
           {{{"scan_max_files", 5}, {"scan_max_bytes", 0}}, 5, 0},
           {{{"scan_max_files", "5"}, {"scan_max_bytes", -1}}, kDefaultScanMaxFiles, kDefaultScanMaxBytes},
           {{{"scan_max_files", 2.5}, {"scan_max_bytes", 7.0}}, kDefaultScanMaxFiles, 7},
           {{{"scan_max_files", 1e300}, {"scan_max_bytes", 18446744073709551615ull}}, INT64_MAX, INT64_MAX}}) {
    ScanBounds bounds = scan_bounds(c.limits);
    EXPECT_EQ(bounds.max_files, c.files) << c.limits;
    EXPECT_EQ(bounds.max_bytes, c.bytes) << c.limits;
  }
}

TEST_F(CheckpointsTest, AFileChangedAfterItWasHashedFailsTheScanAndItsCopyGoes) {
  put(workspace + "/a.md", "first a");
  put(workspace + "/b.md", "first b");
  std::vector<std::string> seen;
  set_checkpoint_hash_hook_for_testing([&](const std::string& path) {
    seen.push_back(path);
    // By the second call the first file has been hashed. Appending to it now makes its size and
    // content disagree with that hash, whichever of the two files came first.
    if (seen.size() == 2) {
      std::ofstream out(seen[0], std::ios::binary | std::ios::app);
      out << " and more";
    }
  });
  auto failed = scan(agent);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "snapshot_changed");
  ASSERT_EQ(seen.size(), 2u);
  // The message names the file that changed, which is the first one seen.
  EXPECT_EQ(failed.error().message,
            seen[0] + " does not match its recorded content hash/size; no retrievable version was claimed");
  EXPECT_TRUE(rows("SELECT 1 FROM versions").empty());
  EXPECT_TRUE(rows("SELECT 1 FROM checkpoints").empty());
  // The failure undoes the whole scan: the object of the untouched file goes too, since no version
  // refers to it.
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("first a"))));
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("first b"))));
}

// Objects are files outside the database transaction, so a rollback or crash can leave some that
// no version names. This test covers both ways of removing them, the release and the sweep, and
// what each must spare.
TEST_F(CheckpointsTest, ObjectsNoCommittedVersionNeedsAreSweptButScansInFlightKeepTheirs) {
  put(workspace + "/kept.md", "recorded");
  ASSERT_EQ(scanned(agent).size(), 1u);
  std::string kept = object_path(sha256_hex("recorded"));

  // A rolled-back recording leaves nothing behind but what others reference.
  put(workspace + "/again.md", "recorded");
  put(workspace + "/lost.md", "rolled back");
  PreparedCheckpoints prepared = prepare_workspace_checkpoints(*store, economy, agent, "turn_2", {});
  ASSERT_FALSE(prepared.error);
  auto rolled = write([&](Conn& c) -> Result<void> {
    auto recorded = record_workspace_checkpoints(c, prepared);
    if (!recorded) return fail(recorded.error());
    // The recording succeeded, but returning an error rolls the write back and takes its rows
    // along.
    return fail("test", "the turn's transaction fails after the recording");
  });
  ASSERT_FALSE(rolled);
  release_workspace_checkpoints(*store, prepared, false);
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("rolled back"))));
  EXPECT_TRUE(fs::exists(kept));
  // Both files are removed so that the later scan finds just one.md and two.md as new and returns
  // two entries.
  fs::remove(workspace + "/again.md");
  fs::remove(workspace + "/lost.md");

  // Leftovers of a crash: an object no version names and a temporary copy; other entries stay.
  put(home.file("orphan-source"), "orphan");
  ASSERT_TRUE(snapshot_object(home.file("orphan-source"), sha256_hex("orphan"), 6));
  std::string orphan = object_path(sha256_hex("orphan"));
  // The leftover copy sits beside the object it was meant to become, under a hidden name made of
  // the hash and a suffix.
  std::string temp = fs::path(orphan).parent_path().string() + "/." + sha256_hex("orphan") + ".snapshot_x";
  put(temp, "half a copy");
  put(home.file("objects/deliveries/journal"), "delivery journal");
  put(fs::path(kept).parent_path().string() + "/notes", "not an object");
  put(home.file("pinned-source"), "pinned");
  ASSERT_TRUE(snapshot_object(home.file("pinned-source"), sha256_hex("pinned"), 6));
  // The optional lets the test end the pin at a chosen moment with reset, instead of at the end of
  // the scope.
  std::optional<ObjectPin> pin(std::in_place, sha256_hex("pinned"));

  // A scan held open after copying its first file.
  put(workspace + "/one.md", "in flight one");
  put(workspace + "/two.md", "in flight two");
  // entered tells the test that the scan has reached the second file; release lets the scan go on.
  // This handshake fixes the moment of the sweep without any sleeping.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  int calls = 0;
  set_checkpoint_hash_hook_for_testing([&](const std::string& path) {
    // kept.md may be read again if its stamps were too fresh at the first scan. It must not count,
    // or the scan would stop before either new file was copied.
    if (!path.ends_with("/one.md") && !path.ends_with("/two.md")) return;
    if (++calls == 2) {
      entered.set_value();
      released.wait();
    }
  });
  // The async policy gives the scan its own thread. A deferred call would not start before get,
  // and the wait on the next line would never end.
  auto in_flight = std::async(std::launch::async, [&] { return scan(agent, "turn_3"); });
  entered.get_future().wait();
  // Which file comes first depends on the scan's order, so the sum of both checks is used: exactly
  // one object is in place and not yet named by a version.
  int copied = fs::exists(object_path(sha256_hex("in flight one"))) + fs::exists(object_path(sha256_hex("in flight two")));
  EXPECT_EQ(copied, 1);

  auto swept = sweep_unreferenced_objects(*store);
  ASSERT_TRUE(swept) << swept.error().text();
  // Counts the orphan and the temporary copy. The pinned object and the scan's first object have
  // no version either, but they are in use and must stay.
  EXPECT_EQ(*swept, 2);
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(object_path(sha256_hex("pinned"))));
  EXPECT_TRUE(fs::exists(home.file("objects/deliveries/journal")));
  EXPECT_TRUE(fs::exists(fs::path(kept).parent_path().string() + "/notes"));
  EXPECT_EQ(fs::exists(object_path(sha256_hex("in flight one"))) + fs::exists(object_path(sha256_hex("in flight two"))),
            copied);

  release.set_value();
  auto finished = in_flight.get();
  ASSERT_TRUE(finished) << finished.error().text();
  // The sweep took nothing from the running scan: both files are recorded and their objects can be
  // read back.
  EXPECT_EQ(finished->size(), 2u);
  EXPECT_EQ(read_regular_file(object_path(sha256_hex("in flight one"))).value_or(""), "in flight one");
  EXPECT_EQ(read_regular_file(object_path(sha256_hex("in flight two"))).value_or(""), "in flight two");

  pin.reset();
  swept = sweep_unreferenced_objects(*store);
  ASSERT_TRUE(swept);
  // Without its pin the object is an ordinary leftover. The two in-flight objects now belong to
  // committed versions and are spared.
  EXPECT_EQ(*swept, 1);
  EXPECT_FALSE(fs::exists(object_path(sha256_hex("pinned"))));
  EXPECT_TRUE(fs::exists(kept));
}

TEST(ContributionKindTest, TheLowerCasedExtensionDecides) {
  struct Case {
    const char* name;
    const char* kind;
  };
  // The part after the last dot decides, so archive.tar.gz and notes.txt.bak are plain files. A
  // name without a dot is matched as a whole, which makes c code. A dot in a folder name, as in
  // v1.2/readme, lends the file no extension.
  for (const auto& c : std::vector<Case>{{"src/Main.CPP", "code"}, {"c", "code"}, {"Makefile", "file"},
                                         {"README.md", "document"}, {"data/x.JSONL", "dataset"},
                                         {"logo.svg", "image"}, {"archive.tar.gz", "file"}, {"trailing.", "file"},
                                         {"notes.txt.bak", "file"}, {"v1.2/readme", "file"}})
    EXPECT_EQ(contribution_kind_for_file(c.name), c.kind) << c.name;
}

}  // namespace
}  // namespace quorvane
