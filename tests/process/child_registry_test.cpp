/*
 * Starts real, short-lived shells and follows them through the registry of running children:
 * admission against the stored turn, job or economy, lookup by key, killing, and the owner's wait,
 * unregister and reap. The fixture tests put rows in the store first and then ask for a child. The
 * registry is shared by the whole process, so tests use distinct keys and take out what they
 * register. The later tests work without the store and cover shutdown, selection of system work by
 * scope, the stream helpers and the sorting of error texts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "runtime/turn_children.h"
#include "store/query.h"
#include "support/helpers.h"
#include "support/process_fixture.h"

namespace quorvane {
namespace {

using testing::eventually;
using testing::process_exists;

// Both output streams are discarded, so a script needs no reader and cannot block on a full pipe.
Command quiet_shell(const std::string& script) {
  Command c = testing::sh_command(script);
  c.stdout_mode = StdioMode::null;
  c.stderr_mode = StdioMode::null;
  return c;
}

class ChildRegistryTest : public testing::ProcessFixture {
 protected:
  TurnLaunch launch(const std::string& turn, const std::string& capability) {
    TurnLaunch l;
    l.turn_id = turn;
    l.capability = capability;
    return l;
  }
  // The owner's end of a run: wait, unregister, reap.
  ExitStatus finish(const std::string& key, const Child& child) {
    auto status = wait_and_unregister_child(key, child.pid);
    EXPECT_TRUE(status);
    // EXPECT_TRUE does not end the test, so a failed wait yields a default status instead of
    // dereferencing an empty result.
    return status.value_or(ExitStatus{});
  }
};

TEST_F(ChildRegistryTest, RunningTurnWithItsCapabilityStartsAChildInItsOwnGroup) {
  add_economy("eco_a");
  add_turn("trn_ok", "eco_a", "running", "secret-cap");
  auto child = admit_turn_child(*store, launch("trn_ok", "secret-cap"), quiet_shell("exit 0"));
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_TRUE(has_runtime_child("trn_ok"));
  EXPECT_EQ(finish("trn_ok", *child).status_code(), 0);
  EXPECT_FALSE(has_runtime_child("trn_ok"));
}

TEST_F(ChildRegistryTest, AdmissionIsRefusedWithoutALiveTurnOrTheRightCapability) {
  add_economy("eco_a");
  add_turn("trn_done", "eco_a", "cancelled", "cap");
  add_turn("trn_revoked", "eco_a", "running", "");
  add_turn("trn_live", "eco_a", "running", "cap");
  add_job("job_old", "eco_a", "running", 2);
  add_turn("trn_fenced", "eco_a", "running", "cap");
  // The job stands at 2 but the turn is bound to it at 1, so this running turn is refused even
  // with its right capability.
  bind_turn_to_job("trn_fenced", "job_old", 1);
  // The pair of trn_revoked and an empty string equals what is stored, so a plain comparison would
  // admit it; an empty capability has to be refused in its own right.
  struct Case {
    std::string turn, presented;
  } cases[] = {{"trn_done", "cap"}, {"trn_revoked", ""}, {"trn_revoked", "cap"}, {"trn_live", "wrong"},
               {"trn_live", ""},    {"trn_fenced", "cap"}};
  std::string marker = home->file("started");
  for (const auto& c : cases) {
    auto child = admit_turn_child(*store, launch(c.turn, c.presented), quiet_shell("touch '" + marker + "'"));
    ASSERT_FALSE(child) << c.turn << " " << c.presented;
    EXPECT_EQ(child.error().code, "turn_cancelled");
    EXPECT_EQ(child.error().message, "The originating turn/job is no longer running.");
    EXPECT_FALSE(has_runtime_child(c.turn));
  }
  // A child started by mistake would need a moment to create the marker; checking at once could
  // miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A turn without a row is reported as a storage error, which keeps it distinct from a turn that
  // has ended.
  auto missing = admit_turn_child(*store, launch("trn_nope", "cap"), quiet_shell("true"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "storage");
}

TEST_F(ChildRegistryTest, JobBoundAdmissionAcknowledgesTheContextOnlyWhenTheChildStarts) {
  add_economy("eco_a");
  add_job("job_1", "eco_a", "running", 1);
  add_turn("trn_job", "eco_a", "running", "cap");
  bind_turn_to_job("trn_job", "job_1", 1);
  auto child = admit_turn_child(*store, launch("trn_job", "cap"), quiet_shell("exit 0"));
  ASSERT_TRUE(child) << child.error().text();
  finish("trn_job", *child);
  auto acked = store->read_pooled([](Conn& c) {
    return query_i64(c, "SELECT job_ack_context_revision FROM turns WHERE id='trn_job'");
  });
  // The outer check is for a failed read, the inner one for a query that gave no value.
  ASSERT_TRUE(acked && *acked);
  EXPECT_EQ(**acked, 1);
}

TEST_F(ChildRegistryTest, FailedAdmissionCommitStopsAndUnregistersTheChild) {
  add_economy("eco_a");
  add_turn("trn_c", "eco_a", "running", "cap");
  std::string marker = home->file("ran-on");
  fail_next_commits(true);
  auto child = admit_turn_child(*store, launch("trn_c", "cap"), quiet_shell("sleep 1; touch '" + marker + "'"));
  // Switched off before the assertions, since a failing ASSERT returns early and would leave
  // commits failing.
  fail_next_commits(false);
  ASSERT_FALSE(child);
  EXPECT_FALSE(has_runtime_child("trn_c"));
  // The script touches its marker after 1000 ms, so at 1300 ms a child that survived the failed
  // commit would have shown itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ChildRegistryTest, SystemChildIsAdmittedOnlyWhileItsScopeHolds) {
  add_economy("eco_a");
  // The scope is a snapshot. The same one is presented twice below: it is admitted while the
  // economy runs and refused once the stop event has been added after the capture.
  auto scope = store->read_pooled([](Conn& c) { return capture_system_scope(c, {"eco_a"}, {}); });
  ASSERT_TRUE(scope);
  auto child = admit_system_child(*store, *scope, quiet_shell("exit 0"), "sys_one");
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ(count_job_system_work("job_x"), 0u);
  EXPECT_EQ(system_work_keys_for_economy("eco_a", INT64_MAX).size(), 1u);
  finish("sys_one", *child);
  EXPECT_TRUE(system_work_keys_for_economy("eco_a", INT64_MAX).empty());
  add_event("eco_a", "economy.stopped", "eco_a");
  auto refused = admit_system_child(*store, *scope, quiet_shell("exit 0"), "sys_two");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The owning economy was stopped; this system review was cancelled.");
  EXPECT_FALSE(has_runtime_child("sys_two"));
}

TEST_F(ChildRegistryTest, KillChildTermsThenKillsTheWholeGroupAndLeavesTheKeyToItsOwner) {
  EXPECT_FALSE(kill_child("never_registered"));
  // The leader ignores SIGTERM and has a background member: only the final SIGKILL ends both.
  auto child = spawn_registered_child(quiet_shell("trap '' TERM; sleep 30 & wait"), "trn_kill", std::nullopt);
  ASSERT_TRUE(child);
  // Lets the shell install its trap; a SIGTERM arriving earlier would end it and the elapsed time
  // would prove nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(kill_child("trn_kill"));
  // The leader ignores SIGTERM, so a quicker return would mean that SIGKILL came without the grace
  // period.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(75));
  EXPECT_TRUE(has_runtime_child("trn_kill"));
  ExitStatus status = finish("trn_kill", *child);
  EXPECT_EQ(status.signal, SIGKILL);
  // The group id is the leader's pid. ESRCH means that no member is left, the background sleep
  // included, which may take a moment after the leader is reaped.
  EXPECT_TRUE(eventually([&] { return signal_group(child->pid, 0) == ESRCH; }));
}

TEST_F(ChildRegistryTest, KillChildWaitsForAMonitoredCommandsSupervisor) {
  auto monitor = std::make_shared<CommandMonitor>();
  auto child = spawn_registered_with("sys-command_t", std::nullopt, monitor, [] {
    auto c = spawn_process(quiet_shell("sleep 30"));
    return c ? Result<Child>(std::move(*c)) : fail(error_from_io(c.error()));
  });
  ASSERT_TRUE(child);
  // Plays the command's owner. It waits for the exit without reaping, so the pid stays reserved
  // until the key is out of the registry; reaping first could let a kill by that key reach a
  // reused pid. The monitor is released last, after the child is fully collected.
  std::thread supervisor([&] {
    while (!monitor->cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wait_child_nowait(child->pid, true);
    unregister_child("sys-command_t");
    reap_child(child->pid);
    release_command_monitor("sys-command_t", monitor);
  });
  EXPECT_TRUE(kill_child("sys-command_t"));
  {
    // Checked before the join, so it is kill_child that must have waited for the supervisor; the
    // lock is needed because that thread may still be running.
    std::lock_guard lock(monitor->mu);
    EXPECT_TRUE(monitor->done);
  }
  supervisor.join();
  EXPECT_FALSE(has_runtime_child("sys-command_t"));
}

TEST(ChildRegistryShutdown, ClosingRefusesEveryLaterChild) {
  // The body runs in a separate process, so the closed registry does not affect other tests. The
  // exit code carries the result back.
  EXPECT_EXIT(
      {
        auto keys = close_child_registry();
        auto child = spawn_registered_child(quiet_shell("true"), "late", std::nullopt);
        bool ok = !child && child.error().code == "turn_cancelled" &&
                  child.error().message == "Quorvane is shutting down" && !has_runtime_child("late");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ChildRegistryWork, CollectorsSelectByScopeAndBound) {
  // sys_a captures trn_1 at 4 and trn_2 at 0. sys_b captures only trn_2, at 9, and requires it to
  // be running. Both share the economy at 0 and the job.
  SystemScope two_turns;
  two_turns.economies = {{"eco_a", 0}};
  two_turns.turns = {{"trn_1", "eco_a", 4}, {"trn_2", "eco_a", 0}};
  two_turns.jobs = {{"job_1", 1}};
  SystemScope requiring = two_turns;
  requiring.requires_running = true;
  requiring.turns = {{"trn_2", "eco_a", 9}};
  auto a = spawn_registered_child(quiet_shell("exit 0"), "sys_a", two_turns);
  auto b = spawn_registered_child(quiet_shell("exit 0"), "sys_b", requiring);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(count_turn_system_work("trn_1"), 1u);
  EXPECT_EQ(count_turn_system_work("trn_2"), 2u);
  EXPECT_EQ(count_job_system_work("job_1"), 2u);
  EXPECT_TRUE(system_work_keys_for_turn("trn_1", 4).empty());  // captured at the bound: not selected
  EXPECT_EQ(system_work_keys_for_turn("trn_1", 5), std::vector<std::string>{"sys_a"});
  // sys_a captured trn_2 at 0, below the bound of 9; sys_b captured it at exactly 9 and stays out.
  EXPECT_EQ(system_work_keys_for_turn("trn_2", 9), std::vector<std::string>{"sys_a"});
  EXPECT_EQ(system_work_keys_requiring_turn("trn_2"), std::vector<std::string>{"sys_b"});
  EXPECT_TRUE(system_work_keys_requiring_turn("trn_1").empty());
  EXPECT_EQ(system_work_keys_for_economy("eco_a", 1).size(), 2u);
  wait_and_unregister_child("sys_a", a->pid);
  wait_and_unregister_child("sys_b", b->pid);
  EXPECT_EQ(count_job_system_work("job_1"), 0u);
}

TEST(ChildStreams, StdinWriterDeliversEverythingAndStderrReaderKeepsAllBytes) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "cat >&2"};
  c.stdin_mode = StdioMode::pipe;
  c.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(c);
  ASSERT_TRUE(child);
  // Larger than a default Linux pipe buffer of 64 KiB, so cat stalls unless stderr is drained
  // while stdin is still being written. That is why the writer has its own thread; it also takes
  // over the descriptor, whose closing gives cat its end of input.
  std::string text(300000, 'p');
  std::thread writer(write_child_stdin, text, std::move(child->stdin_fd));
  StderrCapture captured = capture_child_stderr(std::move(child->stderr_fd));
  writer.join();
  reap_child(child->pid);
  EXPECT_EQ(captured.bytes, text);
  EXPECT_FALSE(captured.read_error);
}

TEST(TransientErrors, MatchTheKnownFragmentsInAnyCase) {
  // Fragments match anywhere in the text, not as whole words: 14290 counts as transient because it
  // contains 429.
  struct Case {
    const char* text;
    bool transient;
  } cases[] = {{"HTTP 429 Too Many Requests", true},
               {"error 14290 in batch", true},
               {"Connection reset by peer", true},
               {"The service is Temporarily unavailable", true},
               {"Stream Disconnected before completion", true},
               {"request TIMED OUT", true},
               {"Invalid API key provided", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(is_transient_runtime_error(c.text), c.transient) << c.text;
}

}  // namespace
}  // namespace quorvane
