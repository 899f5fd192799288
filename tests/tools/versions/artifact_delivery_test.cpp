/*
 * Checks delivery of a published artifact as a single file in the economy's shared folder,
 * comparing the bytes on disk with versions, authors, edges, events, receipts and the private
 * journal. A delivery changes both files and database rows, which cannot commit as one, so the
 * tests look at both sides after a success, a refusal or a rollback. The recovery tests plant a
 * journal entry, its backup and a destination file by hand, then close and reopen the store,
 * because opening it runs the sweep. Everything the sweep should see must therefore be in place
 * before the reopen.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "shared_tools_fixture.h"
#include "store/artifact_delivery.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::SharedToolsTest;
using testing::ToolsAgent;

class ArtifactDeliveryTest : public SharedToolsTest {
 protected:
  // Keeps the error for tests that expect a refusal; the next helper is for calls that must
  // succeed.
  Result<Json> deliver(const ToolsAgent& a, const Json& params) { return call(as(a), "quorvane_artifact_deliver", params); }
  Json delivered(const ToolsAgent& a, const Json& params) { return call_ok(as(a), "quorvane_artifact_deliver", params); }
  // The folder is asked of the store through a connection, so this works only while a store is
  // open.
  std::string journal_dir() {
    return write([](Conn& c) { return delivery_journal_dir(c); }).value();
  }
  // Names in the journal folder, sorted; empty when it does not exist.
  std::set<std::string> journal_names() {
    std::set<std::string> names;
    std::error_code ec;
    // With an error code passed in, a folder that cannot be opened gives an end iterator instead
    // of an exception, so the loop simply does not run.
    for (const auto& e : fs::directory_iterator(journal_dir(), ec)) names.insert(e.path().filename().string());
    return names;
  }
  // Counts across all economies and statuses, so a receipt left by a failed delivery would show up
  // too.
  size_t delivery_receipts() { return rows("SELECT id FROM receipts WHERE tool='artifact_deliver'").size(); }
  std::string artifacts(const std::string& name) { return in_economy("shared/artifacts/" + name); }
  // Publishes hello.txt of alice's workspace with the given content as the artifact "hello".
  Json publish_hello(const std::string& content) {
    // Calling this again with other content publishes the same name once more, and a later
    // delivery by that name picks up the newer content.
    put_file(alice.workspace + "/hello.txt", content);
    return publish(alice, "hello.txt", "hello");
  }
};

using Author = std::tuple<std::string, double, std::string>;

// A set makes the comparison independent of row order. Shares are compared exactly, which suits
// copied values that went through no arithmetic.
std::set<Author> authors_of(const std::vector<Json>& rows) {
  std::set<Author> out;
  for (const auto& r : rows) out.emplace(r["agent_id"].get<std::string>(), r["share"].get<double>(), r["kind"].get<std::string>());
  return out;
}

TEST_F(ArtifactDeliveryTest, AnAgentDeliversACopyThatKeepsTheOriginalAuthorsOncePerRequest) {
  Json source = publish_hello("hello\n");
  // The same parameters, request id included, are sent again at the end to test the repeat.
  const Json params = {{"id", "hello"}, {"destination", "hello-copy.txt"}, {"request_id", "d1"}};
  Json answer = delivered(bob, params);
  std::string target = artifacts("hello-copy.txt");
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["path"], target);
  EXPECT_EQ(answer["note"],
            "Delivered without modifying the published version. Copied work retains its original authors.");
  EXPECT_EQ(file_bytes(target), "hello\n");
  // The published file must be unchanged after the copy, since the recorded version keeps pointing
  // at it.
  EXPECT_EQ(file_bytes(in_economy("shared/artifacts/hello/v1/hello.txt")), "hello\n");

  std::string version = answer["version_id"], source_version = source["version_id"];
  auto recorded = rows("SELECT v.change_kind, v.parent_version, v.content_ref, v.content_hash, x.kind, x.name, x.path "
                       "FROM versions v JOIN contributions x ON x.id=v.contribution_id WHERE v.id=?1",
                       {version});
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["change_kind"], "copy");
  // The new version descends from the published one, and its content_ref names the published file,
  // not the copy. Only the contribution's path names the destination.
  EXPECT_EQ(recorded[0]["parent_version"], source_version);
  EXPECT_EQ(recorded[0]["content_ref"], "shared/artifacts/hello/v1/hello.txt");
  EXPECT_EQ(recorded[0]["content_hash"], sha256_hex("hello\n"));
  EXPECT_EQ(recorded[0]["kind"], "artifact");
  EXPECT_EQ(recorded[0]["path"], "shared/artifacts/hello-copy.txt");

  const char* authors_sql = "SELECT agent_id, share, kind FROM version_authors WHERE version_id=?1";
  std::set<Author> expected = authors_of(rows(authors_sql, {source_version}));
  // Without this guard, a source with no author rows would let the comparison pass with the copier
  // alone.
  ASSERT_FALSE(expected.empty());
  // The copier joins with share 0.0, so the original authors' shares stay as they were.
  expected.emplace(bob.id, 0.0, "copier");
  EXPECT_EQ(authors_of(rows(authors_sql, {version})), expected);
  // Copying gives no credit for the work: bob gets no 'built' or 'changed' edge. The link runs
  // between the two contributions instead.
  EXPECT_EQ(rows("SELECT 1 FROM edges WHERE from_id=?1 AND to_id=?2 AND rel IN ('built','changed')",
                 {bob.id, answer["contribution_id"].get<std::string>()})
                .size(),
            0u);
  EXPECT_EQ(rows("SELECT 1 FROM edges WHERE from_id=?1 AND rel='copied_from' AND to_id=?2",
                 {answer["contribution_id"].get<std::string>(), source["contribution_id"].get<std::string>()})
                .size(),
            1u);
  auto delivered_events = events({"artifact.delivered"});
  ASSERT_EQ(delivered_events.size(), 1u);
  EXPECT_EQ(delivered_events[0]["agent_id"], bob.id);
  EXPECT_EQ(delivered_events[0]["subject"], answer["contribution_id"]);
  EXPECT_EQ(delivered_events[0]["data"],
            (Json{{"path", target}, {"version_id", version}, {"source_version", source_version}}));
  auto receipt = rows("SELECT kind, status, summary FROM receipts WHERE id=?1", {answer["receipt_id"].get<std::string>()});
  ASSERT_EQ(receipt.size(), 1u);
  EXPECT_EQ(receipt[0]["kind"], "read");
  EXPECT_EQ(receipt[0]["status"], "success");
  EXPECT_EQ(receipt[0]["summary"], target);

  // The repeat is answered from the first receipt. The counts below stay at one, so it added
  // neither a receipt nor an event.
  Json repeat = delivered(bob, params);
  EXPECT_EQ(repeat["duplicate_delivery"], true);
  EXPECT_EQ(repeat["receipt"]["id"], answer["receipt_id"]);
  EXPECT_EQ(delivery_receipts(), 1u);
  EXPECT_EQ(events({"artifact.delivered"}).size(), 1u);
  EXPECT_TRUE(journal_names().empty());
}

TEST_F(ArtifactDeliveryTest, ALaterDeliveryReplacesTheLastDeliveredContentAndLeavesNoBackup) {
  // h.txt already exists at the second delivery, but it still holds what the first one registered,
  // so it may be replaced. A hand-written file would be refused.
  publish_hello("one\n");
  delivered(bob, {{"id", "hello"}, {"destination", "h.txt"}, {"request_id", "d1"}});
  publish_hello("two\n");
  Json second = delivered(bob, {{"id", "hello"}, {"destination", "h.txt"}, {"request_id", "d2"}});
  EXPECT_EQ(file_bytes(artifacts("h.txt")), "two\n");
  // Both deliveries went to the same destination, so they are two versions of one contribution,
  // not two contributions.
  EXPECT_EQ(rows("SELECT seq FROM versions WHERE contribution_id=?1", {second["contribution_id"].get<std::string>()})
                .size(),
            2u);
  // An empty folder shows that no entry or backup stayed there after the replacement.
  EXPECT_TRUE(journal_names().empty());
}

TEST_F(ArtifactDeliveryTest, RefusalsLeaveTheDestinationAndRecordNothing) {
  publish_hello("hello\n");
  // Two files in one artifact make the choice ambiguous, so this one cannot be delivered without
  // `file`.
  put_file(alice.workspace + "/pair/a.txt", "a");
  put_file(alice.workspace + "/pair/b.txt", "b");
  publish(alice, "pair", "pair");
  put_file(alice.workspace + "/leaky/a.txt", "a");
  put_file(alice.workspace + "/leaky/b.txt", "b");
  publish(alice, "leaky", "leaky");
  put_file(alice.workspace + "/wc/run.sh", "wc\n");
  ASSERT_TRUE(tools_publish(*store, as(alice), economy, {{"path", "wc"}, {"name", "wc"}, {"command", "cat"}}));
  put_file(artifacts("mine.txt"), "hand-written");
  fs::create_directories(artifacts("folder"));
  // What a program with full machine access could leave: the owner's token under names agents reach.
  std::string token = data_dir() + "/token";
  put_file(token, "owner-secret");
  // The refusal message quotes the resolved path, so the folder is made canonical before the file
  // name is added.
  std::string published_a = fs::canonical(in_economy("shared/artifacts/leaky/v1")).string() + "/a.txt";
  // The old file has to go first, because a hard link cannot be created over an existing name.
  fs::remove(published_a);
  // A hard link is a second name for the same file, not a pointer to it, so resolving the path
  // does not reveal the token. The refusal has to recognise the file itself.
  fs::create_hard_link(token, published_a);
  std::string linked_destination = fs::canonical(artifacts("")).string() + "/linked.txt";
  fs::create_hard_link(token, linked_destination);
  const std::string never_read = " is Quorvane's private owner state and is never read for agents, jobs or tools";
  struct Case {
    const char* label;
    Json params;
    std::string code, message;
  };
  // The cases share one set-up and run in order, so none may leave anything behind. Many aim at
  // x.txt, and the check after the loop that it does not exist covers them all.
  const Case cases[] = {
      {"a path", {{"id", "hello"}, {"destination", "../x"}}, "invalid", "use one filename, not a path"},
      {"dot dot", {{"id", "hello"}, {"destination", ".."}}, "invalid", "use one filename, not a path"},
      {"no destination", {{"id", "hello"}}, "invalid", "missing required field `destination`"},
      {"no id", {{"destination", "x.txt"}}, "invalid", "missing required field `id`"},
      {"hand-written file", {{"id", "hello"}, {"destination", "mine.txt"}}, "destination_exists",
       "The existing file is not an unchanged registered delivery alias. It was left intact."},
      {"folder", {{"id", "hello"}, {"destination", "folder"}}, "invalid", "the destination is not a regular deliverable file"},
      {"a tool", {{"id", "wc"}, {"destination", "x.txt"}}, "invalid",
       "deliver a published artifact folder, not an executable tool or private object"},
      {"unknown", {{"id", "nope"}, {"destination", "x.txt"}}, "not_found",
       "No tool named nope in this economy. Search with quorvane_tools_search, or build it."},
      {"two payload files", {{"id", "pair"}, {"destination", "x.txt"}}, "invalid",
       "supply `file` when the published artifact contains more than one file"},
      {"file climbing out", {{"id", "pair"}, {"destination", "x.txt"}, {"file", "../../hello/v1/hello.txt"}}, "invalid",
       "deliver a regular file from this published artifact"},
      {"a published file that is the token", {{"id", "leaky"}, {"destination", "x.txt"}, {"file", "a.txt"}},
       "forbidden", published_a + never_read},
      {"the token standing at the destination", {{"id", "hello"}, {"destination", "linked.txt"}}, "forbidden",
       linked_destination + never_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = deliver(bob, c.params);
    ASSERT_FALSE(refused) << refused->dump();
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // The owner is a caller without an agent's turn, so this call bypasses the helper, which takes
  // an agent.
  auto owner_call = call(owner(), "quorvane_artifact_deliver", {{"id", "hello"}, {"destination", "x.txt"}});
  ASSERT_FALSE(owner_call);
  EXPECT_EQ(owner_call.error().message, "agents deliver artifacts during their turn");
  EXPECT_EQ(file_bytes(artifacts("mine.txt")), "hand-written");
  EXPECT_FALSE(fs::exists(artifacts("x.txt")));
  EXPECT_EQ(delivery_receipts(), 0u);
  EXPECT_TRUE(journal_names().empty());

  // The same artifact is delivered once `file` names one of its two files, so the earlier refusals
  // came from the parameters and not from the artifact.
  auto named = delivered(bob, {{"id", "pair"}, {"destination", "b-copy.txt"}, {"file", "b.txt"}});
  EXPECT_EQ(file_bytes(artifacts("b-copy.txt")), "b");
}

// A delivery copies from the published version folder; one changed on disk since its publication is refused
// before anything is written at the destination.
TEST_F(ArtifactDeliveryTest, AVersionFolderChangedSincePublicationIsNotDelivered) {
  publish_hello("hello\n");
  const std::string folder = fs::canonical(in_economy("shared/artifacts/hello/v1")).string();
  // Only the file is rewritten; the ledger still describes "hello\n". The mismatch between the two
  // is what the delivery has to notice.
  put_file(folder + "/hello.txt", "changed behind the ledger's back\n");
  auto refused = deliver(bob, {{"id", "hello"}, {"destination", "copy.txt"}});
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_EQ(refused.error().code, "tool_snapshot_changed");
  EXPECT_EQ(refused.error().message, folder + " (hello v1) changed on disk since it was published; nothing was delivered");
  EXPECT_FALSE(fs::exists(artifacts("copy.txt")));
  // The refusal leaves no trace in the ledger either: no receipt and no pending journal entry.
  EXPECT_EQ(delivery_receipts(), 0u);
  EXPECT_TRUE(journal_names().empty());
}

// A trigger makes the version insert fail after the copy: the transaction rolls back, and the settlement
// puts the destination back as it was.
TEST_F(ArtifactDeliveryTest, ADeliveryThatDoesNotCommitLeavesNoCopiedFile) {
  publish_hello("one\n");
  // This delivery must succeed before the trigger exists, so that kept.txt is a registered copy
  // that a later delivery may replace.
  delivered(bob, {{"id", "hello"}, {"destination", "kept.txt"}, {"request_id", "d1"}});
  publish_hello("two\n");
  // The trigger comes after both publications, because it would refuse their version rows as well.
  // Its text comes back as the error message.
  ASSERT_TRUE(write([](Conn& c) {
    return execute(c, "CREATE TRIGGER refuse_versions BEFORE INSERT ON versions BEGIN SELECT RAISE(ABORT,'versions "
                      "refused'); END");
  }));
  struct Case {
    std::string destination, before;
  };
  // The first case has nothing at the destination, so the copy must vanish. The second must get
  // "one\n" back after "two\n" was copied over it.
  const Case cases[] = {{"new.txt", "<none>"}, {"kept.txt", "one\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    // Both cases use one request id. The second still reaches the failing insert, so the
    // rolled-back first attempt left nothing that would answer as a duplicate.
    auto failed = deliver(bob, {{"id", "hello"}, {"destination", c.destination}, {"request_id", "again"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "storage");
    EXPECT_EQ(failed.error().message, "versions refused");
    EXPECT_EQ(file_bytes(artifacts(c.destination)), c.before);
    EXPECT_TRUE(journal_names().empty());
  }
  // The single receipt and event belong to the delivery made before the trigger.
  EXPECT_EQ(delivery_receipts(), 1u);
  EXPECT_EQ(events({"artifact.delivered"}).size(), 1u);
  // No name starting with a dot may remain in the shared folder, so a working file hidden beside
  // the destination would be caught here.
  for (const auto& e : fs::directory_iterator(in_economy("shared/artifacts")))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(ArtifactDeliveryTest, AnEndedTurnDeliversNothing) {
  publish_hello("hello\n");
  // The turn is ended in the database while bob still calls with the same identity, so the refusal
  // must come from the stored status.
  ASSERT_TRUE(write([&](Conn& c) { return execute(c, "UPDATE turns SET status='done' WHERE id=?1", {bob.turn}); }));
  auto refused = deliver(bob, {{"id", "hello"}, {"destination", "x.txt"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "turn_not_running");
  EXPECT_FALSE(fs::exists(artifacts("x.txt")));
}

// Journal entries left by a stop before the settlement, swept when the store opens again.
class DeliveryRecoveryTest : public ArtifactDeliveryTest {
 protected:
  // The base set-up runs first because finding the folder needs an open store. The path is then
  // kept in a member, since after a failed reopen there is no store to ask.
  void SetUp() override {
    ArtifactDeliveryTest::SetUp();
    dir = journal_dir();
    ASSERT_TRUE(create_private_dir(dir));
    fs::create_directories(artifacts(""));
  }
  // Writes the entry (and its backup when given) as a delivery writes them.
  std::string pending(const DeliveryJournalEntry& entry, const std::optional<std::string>& backup) {
    // The name is fixed, so only one entry can be pending at a time and each case must clear what
    // it leaves. The backup's path is derived from the entry's path.
    std::string path = dir + "/delivery_test.json";
    EXPECT_TRUE(atomic_write(path, delivery_journal_text(entry)));
    if (backup) put_file(delivery_backup_path(path), *backup);
    return path;
  }
  // The old store is released before the new one opens, as in a restart. If the open fails,
  // `store` stays empty, and nothing may read or write through it until a later reopen succeeds.
  Result<void> reopen() {
    store.reset();
    auto opened = open_store(home.file("quorvane.db"));
    if (!opened) return fail(opened.error());
    store = std::move(*opened);
    return {};
  }
  std::string dir;
};

TEST_F(DeliveryRecoveryTest, TheSweepRollsBackUncommittedDeliveriesAndSetsConflictsAside) {
  const std::string delivered_bytes = "delivered", previous_bytes = "previous";
  // The entry stores hashes, not contents. The sweep can tell by them whether the destination
  // holds the delivered bytes, the previous bytes or something else.
  const std::string hash = sha256_hex(delivered_bytes), previous = sha256_hex(previous_bytes);
  enum class Outcome { settled, conflict };
  struct Case {
    const char* label;
    std::optional<std::string> destination;  // the file there at the stop
    std::optional<std::string> previous_hash;
    std::optional<std::string> backup;
    bool receipt_succeeded;
    bool later_version;
    Outcome outcome;
    std::string reason;  // of a conflict
    std::string after;   // the destination after the open
  };
  const std::string changed = "Delivery recovery preserved a file changed after the pending delivery. Its private "
                              "journal needs owner inspection.";
  // Without a receipt, delivered bytes are undone: removed if there was no previous file, or
  // replaced by the backup. Previous bytes already in place are left alone. "hand edit" matches
  // neither hash, so it is a conflict, and so is a missing file where "previous" was expected.
  const Case cases[] = {
      {"uncommitted new file", delivered_bytes, std::nullopt, std::nullopt, false, false, Outcome::settled, "", "<none>"},
      {"uncommitted replacement", delivered_bytes, previous, previous_bytes, false, false, Outcome::settled, "",
       previous_bytes},
      {"copy never made", previous_bytes, previous, previous_bytes, false, false, Outcome::settled, "", previous_bytes},
      {"nothing before or after", std::nullopt, std::nullopt, std::nullopt, false, false, Outcome::settled, "", "<none>"},
      {"committed delivery", delivered_bytes, previous, previous_bytes, true, false, Outcome::settled, "",
       delivered_bytes},
      {"edited by hand", "hand edit", std::nullopt, std::nullopt, false, false, Outcome::conflict, changed, "hand edit"},
      {"removed by hand", std::nullopt, previous, previous_bytes, false, false, Outcome::conflict, changed, "<none>"},
      {"later delivery registered", delivered_bytes, std::nullopt, std::nullopt, false, true, Outcome::conflict,
       "A later registered delivery was preserved instead of rolling back an older pending delivery.",
       delivered_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The database carries over from case to case, but the destination folder must start empty, or
    // an earlier d.txt would decide the next outcome.
    fs::remove_all(artifacts(""));
    fs::create_directories(artifacts(""));
    if (c.destination) put_file(artifacts("d.txt"), *c.destination);
    // A new id for each case keeps the successful receipt of one case from vouching for the entry
    // of another.
    std::string receipt = new_id("rcp").value();
    // The receipt row is what marks a delivery as committed. In the other cases the entry names a
    // receipt that does not exist.
    if (c.receipt_succeeded) {
      ASSERT_TRUE(write([&](Conn& conn) {
        return execute(conn,
                       "INSERT INTO receipts(id,request_id,economy_id,kind,tool,status,started_at) "
                       "VALUES(?1,?1,?2,'read','artifact_deliver','success',1)",
                       {receipt, economy});
      }));
    }
    // The file and hashes equal those of the first case, which is rolled back. Only this
    // registered contribution at the same path turns the outcome into a conflict.
    if (c.later_version) plant_contribution(c.label, "shared/artifacts/d.txt", "shared/artifacts/d.txt");
    std::string entry = pending({"d.txt", economy, hash, c.previous_hash, std::nullopt, receipt}, c.backup);
    // Two names the sweep must pass over: one that is nothing but the suffix, and one already set
    // aside as a conflict. Both must keep their bytes.
    put_file(dir + "/.json", "not json");
    put_file(dir + "/stray.conflict", "kept");
    // Events pile up across the cases, so each case compares with the count taken just before its
    // own reopen.
    size_t conflicts_before = events({"artifact.delivery_recovery_conflict"}).size();

    auto opened = reopen();
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(file_bytes(artifacts("d.txt")), c.after);
    // The entry's own name is gone in both outcomes: a settled one is deleted, a conflict is kept
    // under another name.
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(file_bytes(dir + "/.json"), "not json");
    EXPECT_EQ(file_bytes(dir + "/stray.conflict"), "kept");
    auto conflicts = events({"artifact.delivery_recovery_conflict"});
    if (c.outcome == Outcome::settled) {
      EXPECT_FALSE(fs::exists(delivery_backup_path(entry)));
      EXPECT_EQ(conflicts.size(), conflicts_before);
      continue;
    }
    std::string kept = delivery_conflict_path(entry);
    EXPECT_TRUE(fs::exists(kept));
    // A conflict keeps its backup when there was one, so the previous content stays available to
    // the owner.
    EXPECT_EQ(fs::exists(delivery_backup_path(entry)), c.backup.has_value());
    ASSERT_EQ(conflicts.size(), conflicts_before + 1);
    EXPECT_TRUE(conflicts.back()["economy_id"].is_null());
    EXPECT_EQ(conflicts.back()["data"]["journal"], kept);
    EXPECT_EQ(conflicts.back()["data"]["reason"], c.reason);
    // The next case uses the same names, so leftovers would spoil its checks. Removing a file that
    // does not exist is not an error.
    fs::remove(kept);
    fs::remove(delivery_backup_path(entry));
    // The planted contribution would turn any case added after this one into a conflict.
    if (c.later_version) {
      ASSERT_TRUE(write([](Conn& conn) { return execute(conn, "DELETE FROM contributions"); }));
    }
  }
}

TEST_F(DeliveryRecoveryTest, AnEntryThatCannotBeSettledFailsTheOpen) {
  const std::string delivered_bytes = "delivered";
  struct Case {
    const char* label;
    std::optional<std::string> backup;
    std::string code, message;
  };
  // In both cases the destination holds uncommitted delivered bytes, so the sweep needs the
  // previous content. It finds no backup, or one whose hash is not that of "previous".
  const Case cases[] = {
      {"backup deleted", std::nullopt, "io", ""},
      {"backup changed", "tampered", "invalid", "delivery recovery backup is not intact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put_file(artifacts("d.txt"), delivered_bytes);
    std::string entry = pending({"d.txt", economy, sha256_hex(delivered_bytes), sha256_hex("previous"), std::nullopt,
                                 "rcp_missing"},
                                c.backup);
    auto opened = reopen();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(opened.error().message, c.message);
    }
    // A failed open changes nothing: the entry is still pending and the delivered bytes stay, so
    // the evidence is intact for the next open.
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_EQ(file_bytes(artifacts("d.txt")), delivered_bytes);
    fs::remove(entry);
    fs::remove(delivery_backup_path(entry));
    // With the entry and backup gone the store opens again, which shows that they alone blocked it
    // and gives the next case a working store.
    ASSERT_TRUE(reopen());
  }
}

}  // namespace
}  // namespace quorvane
