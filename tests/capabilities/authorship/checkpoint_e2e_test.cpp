// A script worker on a real daemon writes files; each of its turns records what changed as draft
// versions of contributions it authored.

#include <gtest/gtest.h>

#include <filesystem>

#include "economy/records/economy.h"
#include "support/daemon_fixture.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

using CheckpointEndToEndTest = testing::DaemonTest;

// Runs one worker through three turns and checks what each leaves behind: two new files, then
// nothing, then one changed file. The script takes its notes text from notes_content, so rewriting
// that file between turns is how the test changes the worker's output. Each stage waits for the
// turn to complete before reading the database, since the daemon does the work on its own time.
TEST_F(CheckpointEndToEndTest, AWorkersTurnsRecordItsNewAndChangedFiles) {
  auto owner_caller = owner();
  Json created = owner_caller.result("economy.create", {{"outcome", "Write notes"}, {"start", false}});
  std::string economy = created["economy"]["id"];
  // The script and its input sit in the economy's shared folder, yet they must not be recorded:
  // only two contributions are expected below.
  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/checkpoint_writer.sh", scripts + "/checkpoint_writer.sh");
  ASSERT_TRUE(atomic_write(scripts + "/notes_content", "first notes\n"));
  Json spawned = owner_caller.result("agent.spawn", {{"name", "Writer"},
                                                     {"runtime", "script"},
                                                     {"script", "sh " + scripts + "/checkpoint_writer.sh"},
                                                     {"task", "Write the notes."}});
  std::string worker = spawned["id"];
  ASSERT_FALSE(worker.empty()) << spawned;

  // Ordered by queue time, so index 0, 1 and 2 stand for the first, second and third turn.
  auto completed_turns = [&] {
    return rows("SELECT id FROM turns WHERE agent_id=?1 AND status='completed' ORDER BY queued_at", {worker});
  };
  // Waits up to 90 seconds for n completed turns. It returns the result because a gtest ASSERT
  // cannot be used in a lambda that returns a value; the caller asserts on it, and a failure
  // prints the turns and the daemon log.
  auto finished = [&](size_t n) {
    bool done = testing::eventually([&] { return completed_turns().size() >= n; }, 90000);
    EXPECT_TRUE(done) << Json(rows("SELECT status,error,final_output FROM turns WHERE agent_id=?1", {worker}))
                      << "\ndaemon: " << daemon->log();
    return done;
  };
  // Gives null when the event is absent, so the comparison fails cleanly instead of indexing an
  // empty result.
  auto versions_recorded = [&](const std::string& turn) {
    auto ended = rows("SELECT data FROM events WHERE kind='turn.completed' AND subject=?1", {turn});
    return ended.empty() ? Json() : ended[0]["data"]["versions_recorded"];
  };
  ASSERT_TRUE(finished(1));
  std::string first = completed_turns()[0]["id"];
  // One version each for notes.md and r.csv.
  EXPECT_EQ(versions_recorded(first), 2);

  std::string notes_path = "agents/" + worker + "/notes.md";
  std::string csv_path = "shared/artifacts/" + worker + "/r.csv";
  // Sorting by path puts "agents/..." before "shared/...", so the notes are row 0 and the CSV row
  // 1.
  auto contributions = rows("SELECT id,kind,status,path,name FROM contributions WHERE economy_id=?1 ORDER BY path",
                            {economy});
  ASSERT_EQ(contributions.size(), 2u) << Json(contributions);
  EXPECT_EQ(contributions[0]["path"], notes_path);
  EXPECT_EQ(contributions[0]["kind"], "document");
  EXPECT_EQ(contributions[0]["status"], "draft");
  EXPECT_EQ(contributions[1]["path"], csv_path);
  EXPECT_EQ(contributions[1]["kind"], "dataset");
  // File contents are stored under their SHA-256, in a folder named after its first two hex
  // digits, so the test can work out the path from the text alone.
  EXPECT_EQ(read_regular_file(home->file("objects/" + sha256_hex("first notes\n").substr(0, 2) + "/" +
                                         sha256_hex("first notes\n")))
                .value_or(""),
            "first notes\n");
  EXPECT_TRUE(fs::exists(home->file("objects/" + sha256_hex("a,b\n1,2\n").substr(0, 2) + "/" + sha256_hex("a,b\n1,2\n"))));
  for (const auto& c : contributions) {
    std::string id = c["id"];
    auto authors = rows("SELECT va.agent_id,va.kind FROM version_authors va JOIN versions v ON v.id=va.version_id "
                        "WHERE v.contribution_id=?1",
                        {id});
    // Exactly one author row, marked direct: the worker is credited and nobody else.
    EXPECT_EQ(Json(authors), (Json{{{"agent_id", worker}, {"kind", "direct"}}})) << id;
    EXPECT_EQ(rows("SELECT 1 FROM edges WHERE from_id=?1 AND rel='built' AND to_id=?2", {worker, id}).size(), 1u);
    EXPECT_EQ(rows("SELECT 1 FROM events WHERE kind='contribution.version' AND subject=?1", {id}).size(), 1u);
  }
  // A file in the worker's own folder is tracked under the worker's id, with a path relative to
  // that folder.
  EXPECT_EQ(rows("SELECT 1 FROM checkpoints WHERE agent_id=?1 AND rel_path='notes.md'", {worker}).size(), 1u);
  // A shared file is tracked under the economy's id in the same agent_id column, with "shared:"
  // before its path.
  EXPECT_EQ(rows("SELECT 1 FROM checkpoints WHERE agent_id=?1 AND rel_path=?2", {economy, "shared:" + csv_path}).size(),
            1u);

  // The same files again record nothing.
  owner_caller.result("agent.wake", {{"agent", worker}, {"task", "Again."}});
  ASSERT_TRUE(finished(2));
  // The turn completes and reports 0, so writing the same content again does not make a new
  // version.
  EXPECT_EQ(versions_recorded(completed_turns()[1]["id"]), 0);

  // Changed notes are the contribution's second version.
  ASSERT_TRUE(atomic_write(scripts + "/notes_content", "second notes\n"));
  owner_caller.result("agent.wake", {{"agent", worker}, {"task", "Revise."}});
  ASSERT_TRUE(finished(3));
  std::string third = completed_turns()[2]["id"];
  // Only the notes differ this time, while the CSV is the same as before and adds nothing.
  EXPECT_EQ(versions_recorded(third), 1);
  auto update = rows("SELECT v.seq,v.change_kind,v.turn_id FROM versions v JOIN contributions c ON "
                     "c.id=v.contribution_id WHERE c.path=?1 ORDER BY v.seq DESC",
                     {notes_path});
  ASSERT_EQ(update.size(), 2u);
  // Newest first, so row 0 is version 2, tied to the turn that made it.
  EXPECT_EQ(update[0], (Json{{"seq", 2}, {"change_kind", "update"}, {"turn_id", third}}));
  // A later version adds a "changed" edge, where the first one added "built".
  EXPECT_EQ(rows("SELECT 1 FROM edges WHERE from_id=?1 AND rel='changed'", {worker}).size(), 1u);
}

}  // namespace
}  // namespace quorvane
