// Two script workers coordinate over the board of a real daemon, each call through `quorvane call`
// with its turn's credentials: one posts a request, claims it and asks the other about it; the other
// is woken, finds the item in its prompt, reads, acknowledges, follows the thread and is refused the
// claim.

#include <gtest/gtest.h>

#include <filesystem>

#include "economy/records/economy.h"
#include "store/query.h"
#include "support/daemon_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

class BoardE2eTest : public testing::DaemonTest {
 protected:
  // Waits until the agent has `n` turns that ended; true when they all completed.
  bool turns_completed(const std::string& agent_id, size_t n) {
    bool ended = testing::eventually(
        [&] {
          return rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status NOT IN ('queued','running')", {agent_id})
                     .size() >= n;
        },
        90000);
    if (!ended) return false;
    return rows("SELECT 1 FROM turns WHERE agent_id=?1 AND status='completed'", {agent_id}).size() >= n;
  }
  std::string dump_turns() {
    return Json(rows("SELECT agent_id, status, error, final_output FROM turns ORDER BY queued_at")).dump() +
           "\ndaemon: " + daemon->log();
  }
};

TEST_F(BoardE2eTest, TwoWorkersPostReadAcknowledgeFollowAndClaim) {
  RpcCaller owner = RpcCaller::owner(*daemon);
  Json created = owner.result("economy.create", {{"outcome", "Build a lexer"}, {"start", false}});
  std::string economy = created["economy"]["id"];
  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/board_worker.sh", scripts + "/board_worker.sh");

  // The harness answers at once, so no turn of it waits on a model runtime.
  Json everyone = owner.result("agents.list", {{"include_system", true}});
  ASSERT_FALSE(everyone.empty());
  ASSERT_EQ(everyone[0]["role"], "harness");
  owner.result("agent.configure", {{"agent", everyone[0]["id"]},
                                   {"runtime", "script"},
                                   {"script", "cat >/dev/null; printf '{\"final\":\"Noted.\"}\\n'"}});

  Json reader = owner.result("agent.spawn", {{"name", "Reader"},
                                             {"runtime", "script"},
                                             {"script", "sh " + scripts + "/board_worker.sh reader"},
                                             {"task", "Get ready."}});
  std::string reader_id = reader["id"];
  ASSERT_TRUE(turns_completed(reader_id, 1)) << dump_turns();

  Json writer = owner.result("agent.spawn", {{"name", "Writer"},
                                             {"runtime", "script"},
                                             {"script", "sh " + scripts + "/board_worker.sh writer"},
                                             {"task", "Ask for a review."}});
  std::string writer_id = writer["id"];
  ASSERT_TRUE(turns_completed(writer_id, 1)) << dump_turns();
  ASSERT_TRUE(turns_completed(reader_id, 2)) << dump_turns();

  auto finals = rows("SELECT final_output FROM turns WHERE agent_id=?1 ORDER BY queued_at", {reader_id});
  EXPECT_EQ(finals.back()["final_output"], "listed=yes read=yes acknowledged=3 claimed=false") << dump_turns();

  auto threads = rows("SELECT id, kind, state, created_by FROM threads");
  ASSERT_EQ(threads.size(), 1u);
  std::string thread = threads[0]["id"];
  EXPECT_EQ(threads[0]["kind"], "request");
  EXPECT_EQ(threads[0]["state"], "claimed");
  EXPECT_EQ(threads[0]["created_by"], writer_id);
  auto claims = rows("SELECT agent_id FROM request_updates WHERE thread_id=?1", {thread});
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0]["agent_id"], writer_id);

  auto inbox = rows("SELECT reason, state FROM inbox WHERE agent_id=?1 ORDER BY event_seq", {reader_id});
  EXPECT_EQ(inbox, (std::vector<Json>{{{"reason", "economy feed"}, {"state", "handled"}},
                                      {{"reason", "economy feed"}, {"state", "handled"}},
                                      {{"reason", "recipient"}, {"state", "handled"}}}));
  EXPECT_EQ(rows("SELECT agent_id, target_kind, target FROM follows ORDER BY target_kind"),
            (std::vector<Json>{{{"agent_id", writer_id}, {"target_kind", "kind"}, {"target", "finding"}},
                               {{"agent_id", reader_id}, {"target_kind", "thread"}, {"target", thread}}}));

  Json listed = owner.result("board.list", {{"economy", economy}, {"text", "lexer"}});
  ASSERT_EQ(listed["threads"].size(), 1u);
  EXPECT_EQ(listed["threads"][0]["messages"], 3);
  EXPECT_EQ(listed["threads"][0]["latest"], "Can you review the lexer?");
}

}  // namespace
}  // namespace quorvane
