/*
 * Runs real shell programs through the process runner and checks the outcome returned, the status
 * report filled in beside it, and that neither processes nor input files outlive the run. A launch
 * writes its input files, asks its owner whether it is still live, starts the program and waits
 * for its leader to end. The tests interrupt that path at several points with ended owners, a
 * failed commit, cancellation, and time, output and process limits. An owned launch is registered
 * under its owner's key, which a second thread uses to stop it. The last tests drive the registry
 * directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "platform/cgroup.h"
#include "process/child_registry.h"
#include "process/process_runner.h"
#include "runtime/script_adapter.h"
#include "store/events.h"
#include "support/helpers.h"
#include "support/process_fixture.h"
#include "support/run_cgroups.h"
#include "tools/versions/command_runs.h"
#include "tools/versions/receipts.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

using testing::sh_command;

// Only the command is set and the sandbox is left at its default, so these tests exercise the
// runner's own handling of processes and streams.
PreparedCommand prepared(const std::string& script) {
  PreparedCommand p;
  p.command = sh_command(script);
  return p;
}

class RunnerTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    economy = add_economy("eco_r");
  }
  // The scope is captured when this is called, so a test must call it before the event it means to
  // set off. If the capture fails, the failure is recorded and an empty scope lets the caller run
  // on.
  SystemScope scope_of(const std::vector<std::string>& economies) {
    auto s = store->read_pooled([&](Conn& c) { return capture_system_scope(c, economies, {}); });
    EXPECT_TRUE(s);
    return s.value_or(SystemScope{});
  }
  std::string economy;
};

TEST_F(RunnerTest, QuietSuccessReportsEmptyStreamsAndVerifiedDrain) {
  Json status;
  // The third argument is the time limit, and std::nullopt means that there is none.
  auto out = run_tool_program(prepared("exit 0"), "", std::nullopt, economy, LaunchOwner::none(), &status);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->status_code, 0);
  EXPECT_EQ(status["spawned"], true);
  EXPECT_EQ(status["complete"], true);
  EXPECT_EQ(status["group_drained"], true);
  EXPECT_EQ(status["leader_reaped"], true);
  EXPECT_EQ(status["exit_code"], 0);
  // A run reports either an exit code or a signal, and the other field is null; the signalled run
  // below shows the reverse.
  EXPECT_TRUE(status["exit_signal"].is_null());
  EXPECT_EQ(status["stdout_sha256"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(status["stdout_encoding"], "utf-8");
  // The hex copy is filled only when the text cannot carry the bytes exactly.
  EXPECT_TRUE(status["stdout_hex"].is_null());
  EXPECT_EQ(status["stdout_truncated"], false);
  const Json& stdin_report = status["input_transport"]["stdin"];
  // Zero of zero bytes counts as everything written, so an empty input does not look like a broken
  // transfer.
  EXPECT_EQ(stdin_report["bytes_written"], 0);
  EXPECT_EQ(stdin_report["all_bytes_written"], true);
  EXPECT_EQ(status["input_transport"]["file_cleanup"]["status"], "removed");
}

TEST_F(RunnerTest, InputReachesStandardInputAndTheArgsFileWhichIsRemovedAfterwards) {
  Json status;
  std::string input = R"({"n":1})";
  // The script prints its standard input, then the args file, then the economy folder. The echo
  // calls between them are needed because the input has no newline at its end.
  auto out = run_tool_program(prepared("cat; echo; cat \"$QUORVANE_ARGS_FILE\"; echo; echo \"$QUORVANE_ECONOMY_DIR\""),
                              input, std::nullopt, economy, LaunchOwner::none(), &status);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout_text, input + "\n" + input + "\n" + economy + "\n");
  std::string args_file = status["input_transport"]["args_file"]["path"];
  EXPECT_TRUE(args_file.starts_with(home->file("run/input_")));
  // The report keeps the path as a record of where the input was, although the file and its folder
  // are gone by the time the run returns.
  EXPECT_FALSE(std::filesystem::exists(args_file));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(args_file).parent_path()));
}

TEST_F(RunnerTest, SignalledLeaderAndInvalidUtf8AreReportedAsObserved) {
  Json status;
  // printf turns the octal escape into the single byte 0xFF, which is not valid UTF-8, and the
  // shell then kills itself, so the run has output but no exit code.
  auto out = run_tool_program(prepared("printf 'a\\377b'; kill -9 $$"), "", std::nullopt, economy,
                              LaunchOwner::none(), &status);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->status_code, -1);
  // The bad byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, while stdout_hex keeps the
  // original three bytes. The literal is split before "b" because b is a hex digit and would
  // otherwise be read as part of the escape.
  EXPECT_EQ(out->stdout_text, "a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(status["exit_code"].is_null());
  EXPECT_EQ(status["exit_signal"], 9);
  EXPECT_EQ(status["status_code"], -1);
  EXPECT_EQ(status["stdout_encoding"], "utf-8-lossy; exact bytes in stdout_hex");
  EXPECT_EQ(status["stdout_hex"], "61ff62");
}

TEST_F(RunnerTest, TimeLimitStopsTheWholeGroupBeforeAnswering) {
  // A limit of zero is a real limit that has already passed, and is not the same as having none.
  struct Case {
    std::chrono::nanoseconds limit;
    const char* message;
  } cases[] = {{500ms, "tool exceeded 0.5s and was stopped"}, {0s, "tool exceeded 0s and was stopped"}};
  for (const auto& c : cases) {
    Json status;
    // The script puts one sleep in the background and one in the foreground, so stopping the shell
    // alone would leave members of the group running.
    auto out = run_tool_program(prepared("sleep 30 & echo started; sleep 30"), "", c.limit, economy, LaunchOwner::none(),
                                &status);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "tool_timeout");
    EXPECT_EQ(out.error().message, c.message);
    // The leader's process id is also the id of its group, which is why the reported pid can be
    // used to look the group up.
    int pgid = status["pid"];
    auto drained = snapshot_process_groups(pgid);  // at most zombies waiting for their new parent remain
    ASSERT_TRUE(drained);
    EXPECT_TRUE(*drained);
    EXPECT_EQ(status["complete"], false);
    EXPECT_EQ(status["process_errors"][0], std::string("tool_timeout: ") + c.message);
  }
}

TEST_F(RunnerTest, TheRunEndsWhenItsLeaderExitsAndTakesItsBackgroundMembersAlong) {
  Json status;
  std::string marker = testing::unique_marker();
  // The background sleep inherits standard output and would hold it open for over an hour. The run
  // must therefore end with its leader and not wait for the end of the stream. The marker in the
  // sleep's argument lets the last check look for this process and no other.
  auto out = run_tool_program(prepared("sleep 4444." + marker + " & echo started"), "", std::nullopt, economy,
                              LaunchOwner::none(), &status);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout_text, "started\n");
  EXPECT_EQ(out->status_code, 0);
  EXPECT_EQ(status["complete"], true);
  EXPECT_EQ(testing::live_processes_with("4444." + marker), 0u);
}

TEST_F(RunnerTest, StoppingTheOwnerKeyCancelsTheRunAndRecordsTheDrainError) {
  add_receipt("rcpt_1", "eco_r", "running");
  Json status;
  // run_tool_program blocks this thread until the program ends, so the stop must come from
  // another. It first waits for the registration, since a stop for a key with no entries finds
  // nothing and answers 0.
  std::thread stopper([&] {
    ASSERT_TRUE(testing::eventually([] { return running_tool_process_count("rcpt_1") == 1; }));
    EXPECT_EQ(stop_tool_processes("rcpt_1"), 1u);
  });
  auto out = run_tool_program(prepared("sleep 30"), "", std::nullopt, economy,
                              LaunchOwner::receipt(*store, "rcpt_1", scope_of({"eco_r"}), receipt_launch_liveness("rcpt_1")),
                              &status);
  // The join comes before the first ASSERT, because destroying a std::thread that has not been
  // joined ends the whole test process.
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "turn_cancelled");
  EXPECT_EQ(status["process_errors"][0],
            "turn_cancelled: The owning work cancelled this process group; cleanup must verify its drain.");
  EXPECT_EQ(running_tool_process_count("rcpt_1"), 0u);
  // The cancellation must also be found in the store, as one event under the receipt's id, and not
  // only in the status handed back to the caller.
  auto events = store->read_pooled([](Conn& c) {
    EventFilter f;
    f.kinds = {"tool.process_drain_error"};
    return query_events(c, f);
  });
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]["subject"], "rcpt_1");
  EXPECT_EQ((*events)[0]["data"]["ownership_retained"], true);
}

// Watching a run's bounds costs the same whether it waits a moment or a while: its counter files are
// opened once, and read on each notice (v2) or on an interval that backs off (v1), never on a fixed beat.
TEST_F(RunnerTest, BoundFilesAreOpenedOncePerRunAndReadNoMoreForALongerWait) {
  QUORVANE_REQUIRE_RUN_CGROUPS();
  struct Use {
    uint64_t opens, reads;
    std::chrono::milliseconds took;
  };
  // The counters are read before and after, and the difference is taken as the run's own share.
  // This holds because the two runs here follow one another.
  auto run_sleeping = [&](const char* seconds) {
    BoundFileUse before = bound_file_use();
    auto started = std::chrono::steady_clock::now();
    Json status;
    auto out = run_tool_program(prepared(std::string("sleep ") + seconds), "", std::nullopt, economy,
                                LaunchOwner::none(), &status);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    EXPECT_TRUE(out) << out.error().text();
    EXPECT_EQ(status["resource_bounds"]["status"], "bounded") << status.dump();
    BoundFileUse after = bound_file_use();
    return Use{after.opens - before.opens, after.reads - before.reads, took};
  };
  Use brief = run_sleeping("0.3"), longer = run_sleeping("3");
  EXPECT_GT(brief.opens, 0u);
  EXPECT_EQ(longer.opens, brief.opens);
  if (run_cgroup_support().version == "v2") {
    // The second wait is ten times as long, but reads on notice must not grow with it; the fixed
    // allowance of 6 leaves room for a few extra notices.
    EXPECT_LE(longer.reads, brief.reads + 6) << brief.reads;
    return;
  }
  // v1: two counter files, read at 0, 5, 15, 35 ms... then every 250 ms, and once more at the end.
  auto reads_within = [](std::chrono::milliseconds length) {
    // Counts the read at 0 and then each step, doubling from 5 ms up to 250 ms. For 300 ms the
    // steps fall at 5, 15, 35, 75 and 155, so there are 6 passes and the bound is 2 * (6 + 1) =
    // 14. For 3000 ms there are 17 passes and the bound is 36.
    uint64_t passes = 1;
    std::chrono::milliseconds at{0}, step{5};
    while ((at += step) <= length) {
      ++passes;
      step = std::min<std::chrono::milliseconds>(step * 2, std::chrono::milliseconds(250));
    }
    return 2 * (passes + 1);
  };
  // The bound is worked out from the time measured and not from the sleep asked for, since a slow
  // start or end leaves room for more passes.
  for (const Use& use : {brief, longer}) EXPECT_LE(use.reads, reads_within(use.took)) << use.took.count() << " ms";
}

// A run held at its process bound does not end by itself; it ends with "resource_limit" long before its
// time limit. A run whose owner cancels it ends at once with "turn_cancelled".
TEST_F(RunnerTest, ARunHeldAtItsBoundOrCancelledEndsLongBeforeItsTimeLimit) {
  QUORVANE_REQUIRE_RUN_CGROUPS();
  // The bomb counts only forks that succeed and wants 64 of them, while its children sleep for an
  // hour. With at most 8 processes it cannot get there, so it keeps retrying and would never end
  // by itself.
  exec(R"(INSERT OR REPLACE INTO settings(key, value) VALUES('run_bounds', '{"processes":8}'))");
  std::string marker = testing::unique_marker();
  add_receipt("rcpt_bomb", "eco_r", "running");
  add_receipt("rcpt_wait", "eco_r", "running");
  // A bomb that keeps trying after each refused fork, then sleeps an hour.
  const std::string bomb = "python3 -c '\nimport os, time\nmade = 0\nwhile made < 64:\n    try:\n"
                           "        if os.fork() == 0:\n            time.sleep(3600)\n            os._exit(0)\n"
                           "        made += 1\n    except OSError:\n        time.sleep(0.01)\ntime.sleep(3600)\n' " +
                           marker;
  struct Case {
    std::string name, key, script, code;
    bool cancel;
  } cases[] = {
      {"fork bomb", "rcpt_bomb", bomb, "resource_limit", false},
      {"cancelled", "rcpt_wait", "sleep 3600." + marker, "turn_cancelled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The thread is started in both cases so that the join below is valid for each. For the bomb
    // it returns at once, because that run must be ended by its bound and not by a stop.
    std::thread stopper([&] {
      if (!c.cancel) return;
      ASSERT_TRUE(testing::eventually([&] { return running_tool_process_count(c.key) == 1; }));
      stop_tool_processes(c.key);
    });
    Json status;
    auto out = run_tool_program(prepared(c.script), "", 600s, economy,
                                LaunchOwner::receipt(*store, c.key, scope_of({"eco_r"}), receipt_launch_liveness(c.key)), &status);
    stopper.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, c.code) << out.error().text();
    EXPECT_EQ(testing::live_processes_with(marker), 0u);
    EXPECT_EQ(testing::live_processes_with("3600." + marker), 0u);
  }
}

TEST_F(RunnerTest, RefusedLaunchStartsNothingAndRemovesItsFiles) {
  add_receipt("rcpt_done", "eco_r", "failure");
  add_turn("trn_gone", "eco_r", "cancelled", "cap");
  std::string marker = home->file("ran");
  // Neither owner is live any more: the receipt has already failed and the turn is cancelled. Both
  // must give the same refusal, whichever kind of owner is asked.
  LaunchOwner owners[] = {
      LaunchOwner::receipt(*store, "rcpt_done", scope_of({"eco_r"}), receipt_launch_liveness("rcpt_done")),
      LaunchOwner::turn(*store, "trn_gone", script_turn_liveness("trn_gone"))};
  for (const auto& owner : owners) {
    Json status = Json{{"spawned", false}};
    auto out = run_tool_program(prepared("touch '" + marker + "'"), "{}", std::nullopt, economy, owner, &status);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, "turn_cancelled");
    EXPECT_EQ(out.error().message, "The originating turn or invocation was cancelled before launch");
    EXPECT_EQ(status["spawned"], false);
    // The refusal comes before the first attempt to start the program, so the counter stays at
    // zero.
    EXPECT_EQ(status["input_transport"]["spawn_attempts"], 0);
    // size() counts the members of the report, so a field added to the stdin report of a refused
    // launch has to be reflected here.
    EXPECT_EQ(status["input_transport"]["stdin"].size(), 2u);
    // The input files are already written when the owner is asked, so the refusal path has to
    // clean them up as well.
    EXPECT_EQ(status["input_transport"]["file_cleanup"]["status"], "removed");
    EXPECT_EQ(status["error"]["error"]["code"], "turn_cancelled");
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Every owned launch asks its owner's check, inside the admission's transaction and with the program's input,
// and the check alone decides whether the program starts; the kinds without a check ask nothing here.
TEST_F(RunnerTest, EachOwnedLaunchKindStartsOnlyWhenItsOwnersCheckSaysLive) {
  using Kind = LaunchOwner::Kind;
  // Holds what the check saw. A new one is made for each launch, so a count of 1 means once in
  // that launch and not once over the whole loop.
  struct Asked {
    int calls = 0;
    std::string input;
    bool in_transaction = false;
  };
  const std::string input = R"({"n":7})";
  const std::string marker = home->file("started");
  for (Kind kind : {Kind::none, Kind::turn, Kind::receipt, Kind::scarce_action, Kind::reconciliation,
                    Kind::system_command}) {
    for (bool live : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "kind " << static_cast<int>(kind) << (live ? ", live" : ", ended"));
      Asked asked;
      OwnerLiveness check = [&](Conn& c, std::string_view given) -> Result<void> {
        ++asked.calls;
        asked.input = std::string(given);
        asked.in_transaction = c.in_transaction();
        if (!live) return fail(cancelled_before_launch());
        return {};
      };
      // An owner is made by the factory for its kind, so this stays empty until the switch fills
      // it. A kind added to the loop's list also needs a case here, or *owner below would read an
      // empty optional.
      std::optional<LaunchOwner> owner;
      switch (kind) {
        // The test adds no rows for these ids, so a launch that goes through shows that the check
        // passed in was enough.
        case Kind::turn: owner = LaunchOwner::turn(*store, "trn_k", check); break;
        case Kind::receipt: owner = LaunchOwner::receipt(*store, "rcpt_k", scope_of({"eco_r"}), check); break;
        case Kind::scarce_action:
          owner = LaunchOwner::scarce_action(*store, "sca_k", scope_of({"eco_r"}), check);
          break;
        case Kind::reconciliation:
          owner = LaunchOwner::reconciliation(*store, "sca_k", scope_of({"eco_r"}), "sca_k:reconcile:op", check);
          break;
        case Kind::none: owner = LaunchOwner::none(); break;
        case Kind::system_command: owner = LaunchOwner::system_command(*store, scope_of({"eco_r"})); break;
      }
      std::filesystem::remove(marker);
      Json status;
      auto out = run_tool_program(prepared("cat > /dev/null; touch '" + marker + "'"), input, std::nullopt, economy,
                                  *owner, &status);
      // The none and system_command factories take no check, so the value of live has no effect on
      // them and the program starts both times.
      const bool asks = kind != Kind::none && kind != Kind::system_command;
      if (!asks) {
        EXPECT_EQ(asked.calls, 0);
        EXPECT_TRUE(out) << out.error().text();
        continue;
      }
      EXPECT_EQ(asked.calls, 1);
      EXPECT_EQ(asked.input, input);
      EXPECT_TRUE(asked.in_transaction);
      EXPECT_EQ(bool(out), live) << (out ? "" : out.error().text());
      EXPECT_EQ(std::filesystem::exists(marker), live);
      // The second condition matters only when the expectation above has failed: error() must not
      // be read from a launch that succeeded.
      if (!live && !out) {
        EXPECT_EQ(out.error().code, "turn_cancelled");
      }
    }
  }
}

TEST_F(RunnerTest, CommitFailureAfterSpawnStopsTheProgramAndReportsAnUncertainOutcome) {
  add_receipt("rcpt_c", "eco_r", "running");
  std::string marker = home->file("acted");
  Json status;
  // The failing commit is the one made after the program has started. By then the program may
  // already have acted, so the outcome is reported as uncertain and not as a launch that never
  // happened.
  fail_next_commits(true);
  auto out = run_tool_program(prepared("sleep 1; touch '" + marker + "'"), "", std::nullopt, economy,
                              LaunchOwner::receipt(*store, "rcpt_c", scope_of({"eco_r"}), receipt_launch_liveness("rcpt_c")),
                              &status);
  // Switched off again before any ASSERT can leave the test, so that later commits work.
  fail_next_commits(false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "invocation_uncertain");
  EXPECT_EQ(status["spawned"], true);
  EXPECT_EQ(status["complete"], false);
  EXPECT_EQ(running_tool_process_count("rcpt_c"), 0u);
  // The program would touch the marker one second after its start. Waiting 1.3 seconds past the
  // return is longer than that, so a missing marker means it was stopped and not merely late.
  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunnerTest, ArgumentListTooLongDropsTheLegacyVariableAndRetries) {
  // With its two quotes the input is 204,802 bytes, too long for one environment string on Linux
  // with 4 KiB pages, while the args file can hold it whole.
  std::string input = "\"" + std::string(200 * 1024, 'x') + "\"";
  Command c = sh_command("wc -c < \"$QUORVANE_ARGS_FILE\"; echo ${QUORVANE_ARGS:+still-set}");
  command_set_env(c, "QUORVANE_ARGS", input);
  Json status;
  auto out = run_system_command(std::move(c), input, std::nullopt, economy, LaunchOwner::none(), &status);
  ASSERT_TRUE(out) << out.error().text();
  // The first newline ends the byte count printed by wc. The second is an empty echo: the :+ form
  // yields text only if the variable is set and not empty, so the blank line shows that it was
  // dropped.
  EXPECT_EQ(out->stdout_text, std::to_string(input.size()) + "\n\n");
  const Json& transport = status["input_transport"];
  // The first attempt fails with the variable in place and the second succeeds without it.
  EXPECT_EQ(transport["spawn_attempts"], 2);
  EXPECT_EQ(transport["legacy_environment"]["eligible_for_file_fallback"], true);
  EXPECT_EQ(transport["legacy_environment"]["removed_after_spawn_e2big"], true);
  EXPECT_EQ(transport["legacy_environment"]["retained"], false);
}

TEST_F(RunnerTest, OutputPast64MiBStopsTheRunAndShowsTheCut) {
  Json status;
  // 70,000,000 bytes is more than the limit of 67,108,864, and the sleep afterwards would keep the
  // run alive, so an early return shows that the runner stopped it.
  auto out = run_tool_program(prepared("head -c 70000000 /dev/zero; sleep 30"), "", std::nullopt, economy,
                              LaunchOwner::none(), &status);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "output_limit");
  EXPECT_NE(out.error().message.find("standard output passed 64 MiB"), std::string::npos);
  // The reported count stays exactly at the limit, and stdout_truncated is what tells a cut stream
  // from one that just filled it.
  EXPECT_EQ(status["stdout_bytes"], kCapturedStreamLimit);
  EXPECT_EQ(status["stdout_truncated"], true);
  EXPECT_EQ(status["complete"], false);
}

TEST_F(RunnerTest, DecisionProviderIsCancelledThroughTheChildRegistry) {
  Command c = sh_command("sleep 30");
  std::thread killer([&] {
    // The test never sees the key the provider is registered under, so the thread looks it up
    // through the economy. If none turns up, the ASSERT returns from the thread before keys[0] is
    // read.
    std::vector<std::string> keys;
    ASSERT_TRUE(testing::eventually([&] {
      keys = system_work_keys_for_economy("eco_r", INT64_MAX);
      return keys.size() == 1;
    }));
    EXPECT_TRUE(kill_child(keys[0]));
    // There is no wait between the two calls: the entry must be gone by the time kill_child
    // returns.
    EXPECT_FALSE(has_runtime_child(keys[0]));
  });
  auto out = run_provider_command(std::move(c), "{}", std::nullopt, *store, scope_of({"eco_r"}));
  killer.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "The owning work cancelled its decision provider.");
}

TEST_F(RunnerTest, ProviderAnswerAfterItsEconomyStoppedYieldsTheScopeError) {
  std::thread stopper([&] {
    // The stop falls at about 100 ms, while the provider is still in its half-second sleep and far
    // from its 5 s limit. The provider then answers normally, and that answer must be dropped in
    // favour of the scope's error.
    std::this_thread::sleep_for(100ms);
    add_event("eco_r", "economy.stopped", "eco_r");
  });
  auto out = run_provider_command(sh_command("sleep 0.5; echo '{\"verdict\":\"execute\"}'"), "{}", 5s, *store,
                                  scope_of({"eco_r"}));
  stopper.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "turn_cancelled");
  EXPECT_EQ(out.error().message, "The owning economy was stopped; this system review was cancelled.");
}

TEST_F(RunnerTest, ExecutorGuardsRefuseUntilScarceActionsExist) {
  // No action with this id has been added, so the command is refused before anything starts. The
  // status is filled in even then, and callers can read "spawned" from it.
  CommandRun run = run_executor_command(*store, "sca_1", scope_of({"eco_r"}), "echo paid", "{}");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().code, "not_found");
  EXPECT_EQ(run.status["spawned"], false);
  EXPECT_EQ(reconcile_request_id("sca_1", "xop_2"), "sca_1:reconcile:xop_2");
}

TEST(ToolShutdown, StopAllRefusesEveryLaterLaunch) {
  // Stopping everything lasts for the rest of the process, so it runs in the child that
  // EXPECT_EXIT creates and leaves the other tests alone. _Exit skips exit handlers and static
  // destructors there and carries the verdict back as the exit code.
  EXPECT_EXIT(
      {
        stop_all_tool_processes();
        auto out = run_tool_program(prepared("true"), "", std::nullopt, "/tmp",
                                    LaunchOwner::none(), nullptr);
        // Owner "none" is never registered; a registered launch is refused.
        auto registered = register_tool_spawn("k", [] { return fail("io", "not reached"); });
        bool ok = out && !registered && registered.error().message == "Quorvane is shutting down";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ToolRegistry, StopAnswersTheCountAndUnregisterRemovesOnlyTheGivenGroup) {
  EXPECT_EQ(stop_tool_processes("nobody"), 0u);
  // The script is captured by value, so the launcher does not depend on the caller's string. The
  // exec in the scripts turns the shell into the sleep itself, so the child's pid is the sleeping
  // process.
  auto spawn = [](const std::string& script) {
    return [script]() -> Result<Child> {
      auto c = spawn_process(sh_command(script));
      if (!c) return fail(error_from_io(c.error()));
      return std::move(*c);
    };
  };
  auto a = register_tool_spawn("owner_two", spawn("exec sleep 30"));
  auto b = register_tool_spawn("owner_two", spawn("exec sleep 30"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(running_tool_process_count("owner_two"), 2u);
  // This thread plays the runner's part while the stop below is under way: it sees each child end,
  // takes it off the list and reaps it.
  std::thread owner([&] {
    for (auto* r : {&*a, &*b}) {
      // This wait leaves the ended child unreaped, which keeps its pid from being reused. The
      // entry is removed before the reap for that reason; the other way round, the registry could
      // briefly name a stranger's process.
      wait_child_nowait(r->first.pid, true);
      unregister_tool_process("owner_two", 999999);  // not in the list: nothing changes
      unregister_tool_process("owner_two", r->first.pid);
      reap_child(r->first.pid);
    }
  });
  EXPECT_EQ(stop_tool_processes("owner_two"), 2u);
  owner.join();
  // The entries have left the registry by now, but each result still holds its own, so the flag
  // can be read.
  EXPECT_TRUE(a->second->cancelled.load());
  EXPECT_TRUE(b->second->cancelled.load());
  EXPECT_EQ(running_tool_process_count("owner_two"), 0u);
  add_entry_error(*a->second, "SIGKILL failed: x");
  // The same message a second time is not added, so repeated failures to stop a group do not fill
  // the list.
  add_entry_error(*a->second, "SIGKILL failed: x");
  EXPECT_EQ(entry_errors(*a->second).size(), 1u);
}

// A launch reserves its entry before it checks its owner and starts its program with no lock held: a stop
// that lands in between marks the reservation, and the program is killed the moment it starts.
TEST(ToolRegistry, AStopBeforeAReservedProgramStartsKillsItOnceStarted) {
  auto spawn = [](const std::string& script) {
    return [script]() -> Result<Child> {
      auto c = spawn_process(sh_command(script));
      if (!c) return fail(error_from_io(c.error()));
      return std::move(*c);
    };
  };
  auto entry = reserve_tool_process("owner_reserved");
  ASSERT_TRUE(entry);
  // A reservation already counts as running although no process exists yet, which is what allows a
  // stop to find it.
  EXPECT_EQ(running_tool_process_count("owner_reserved"), 1u);
  std::thread stopper([] { EXPECT_EQ(stop_tool_processes("owner_reserved"), 1u); });
  // Waiting for the flag fixes the order this test is about: the stop has reached the reservation
  // before the program is started.
  ASSERT_TRUE(testing::eventually([&] { return (*entry)->cancelled.load(); }));
  auto child = start_reserved_tool_process("owner_reserved", *entry, spawn("exec sleep 30"));
  ASSERT_TRUE(child) << child.error().text();
  EXPECT_EQ((*entry)->pgid.load(), child->pid);
  auto ended = wait_child_nowait(child->pid, true);
  ASSERT_TRUE(ended && *ended);
  // The sleep was ended by the signal and did not run out its 30 seconds.
  EXPECT_FALSE((*ended)->exited);
  EXPECT_EQ((*ended)->signal, SIGKILL);
  unregister_tool_process("owner_reserved", child->pid);
  reap_child(child->pid);
  stopper.join();
  EXPECT_EQ(running_tool_process_count("owner_reserved"), 0u);

  // A reservation whose program cannot start leaves nothing registered.
  auto failing = reserve_tool_process("owner_failing");
  ASSERT_TRUE(failing);
  auto refused = start_reserved_tool_process("owner_failing", *failing, [] { return Result<Child>(fail("io", "no")); });
  EXPECT_FALSE(refused);
  // No unregister call is needed here: a start that fails gives up the reservation itself.
  EXPECT_EQ(running_tool_process_count("owner_failing"), 0u);
}

}  // namespace
}  // namespace quorvane
