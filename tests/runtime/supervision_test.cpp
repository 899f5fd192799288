/*
 * Runs execute_runtime_child against a shell script steered by FAKE_RUNTIME_ variables and checks
 * how the end of a run becomes a RuntimeOutcome. Standard output lines that parse as JSON go to an
 * event handler that fills in the outcome, while standard error goes to a capture file and is
 * reported through a progress sink. The fixture's run() records what both callbacks receive; two
 * later tests plug in the real Codex and Claude handlers instead. A child is admitted against its
 * turn in the store and registered under the turn id while it runs, which is how a stop from
 * another thread finds it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "process/child_registry.h"
#include "runtime/claude_events.h"
#include "runtime/codex_events.h"
#include "runtime/selection.h"
#include "runtime/supervision.h"
#include "scheduler/progress/turn_notes.h"
#include "scheduler/progress/turn_progress.h"
#include "store/query.h"
#include "support/process_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::process_exists;

// What a run handed to its handler and its sink.
struct Recorded {
  // Both callbacks lock this before appending. The tests read and clear the vectors without it,
  // which is sound only because they do so after run() has returned.
  std::mutex mu;
  std::vector<Json> events;
  std::vector<std::pair<std::string, Json>> reports;
};

class SupervisionTest : public testing::ProcessFixture {
 protected:
  // Stores the turn that launch() names, with the same capability. It has to be in state
  // "running", since admission refuses a child for a turn that is not.
  void SetUp() override {
    ProcessFixture::SetUp();
    add_economy("eco_a");
    add_turn("trn_run", "eco_a", "running", "cap");
  }

  static Command fake(std::map<std::string, std::string> env) {
    Command c;
    c.program = QUORVANE_SOURCE_DIR "/tests/fixtures/fake_runtime.sh";
    for (auto& [k, v] : env) command_set_env(c, k, v);
    return c;
  }

  // Builds the launch for the stored turn. The codex adapter supplies the name in the expected
  // error texts and the rule that exit 0 counts as success only with a final output.
  TurnLaunch launch(std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    TurnLaunch l;
    l.turn_id = "trn_run";
    l.capability = "cap";
    l.role = "worker";
    l.prompt = "hello prompt";
    l.adapter = RuntimeAdapter::codex;
    l.time_limit = limit;
    return l;
  }

  RuntimeOutcome run(Command command, const TurnLaunch& l, std::optional<std::string> last_message = std::nullopt) {
    // Stands in for a real adapter handler: a "final" event sets final_output, which decides
    // whether a codex run is ok. The defaults passed to value() let events without a type or text
    // through without an exception.
    RunEventHandler handler = [this](const Json& event, RuntimeOutcome& outcome, const ProgressSink&) {
      std::lock_guard lock(recorded.mu);
      recorded.events.push_back(event);
      if (event.value("type", "") == "final") outcome.final_output = event.value("text", "");
    };
    ProgressSink sink = [this](const std::string& kind, const std::string&, Json details) {
      std::lock_guard lock(recorded.mu);
      recorded.reports.emplace_back(kind, std::move(details));
    };
    return execute_runtime_child(std::move(command), l, sink, last_message, handler,
                                 ChildAdmission::turn(*store));
  }

  // Waits for content and not just for the file, because the file can exist before the number is
  // written. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
  int read_pid(const std::string& path) {
    EXPECT_TRUE(eventually([&] { return fs::exists(path) && fs::file_size(path) > 0; }));
    int pid = 0;
    std::ifstream(path) >> pid;
    return pid;
  }

  // directory_iterator throws if the run folder does not exist, so call this only after a run has
  // created it, or check first. The order of the files is unspecified.
  std::vector<std::string> capture_files() {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(home->file("run")))
      if (e.path().extension() == ".stderr") files.push_back(e.path().string());
    return files;
  }

  Recorded recorded;
};

TEST_F(SupervisionTest, JsonLinesReachTheHandlerAndStandardErrorIsKeptPrivately) {
  RuntimeOutcome outcome =
      run(fake({{"FAKE_RUNTIME_FINAL", "the answer"}, {"FAKE_RUNTIME_STDERR", "provider said hi"}}), launch());
  EXPECT_TRUE(outcome.ok);  // codex: exit 0 with a final output
  EXPECT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.final_output, "the answer");

  // The plain line never reaches the handler; the invalid UTF-8 one is read lossily and reading goes on.
  ASSERT_EQ(recorded.events.size(), 3u);
  EXPECT_EQ(recorded.events[0]["prompt"], "hello prompt");
  EXPECT_EQ(recorded.events[0]["home"], data_dir());
  // Each invalid byte sequence became U+FFFD, which is the three bytes EF BF BD in UTF-8; the line
  // holds two of them.
  EXPECT_EQ(recorded.events[1]["text"], "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(recorded.events[2]["type"], "final");
  EXPECT_FALSE(has_runtime_child("trn_run"));

  auto files = capture_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(fs::path(files[0]).filename().string().starts_with("trn_run-capture_"));
  EXPECT_EQ(read_regular_file(files[0]).value(), "provider said hi");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // Provider diagnostics may hold private text, so only the owner may read or write the capture.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(recorded.reports.size(), 1u);
  EXPECT_EQ(recorded.reports[0].first, "native_evidence");
  const Json& evidence = recorded.reports[0].second;
  EXPECT_EQ(evidence["type"], "provider_stderr");
  EXPECT_EQ(evidence["path"], files[0]);
  // "provider said hi" is 16 bytes long, so the evidence counts the whole capture.
  EXPECT_EQ(evidence["bytes"], 16);
  EXPECT_EQ(evidence["complete"], true);
}

TEST_F(SupervisionTest, ExitAndLastMessageDecideTheOutcome) {
  struct Case {
    const char* name;
    std::string final_line;
    std::string exit_code;
    std::optional<std::string> last_message;  // file content, when a file is named
    bool ok;
    std::string final_output;
  };
  // The file's text is trimmed, so "  from the file \n" answers as "from the file". A file of
  // nothing but white space trims to empty and leaves the streamed answer in place.
  std::vector<Case> cases = {
      {"silent success is no success", "", "0", std::nullopt, false, ""},
      {"the last-message file answers", "", "0", std::string("  from the file \n"), true, "from the file"},
      {"a blank file changes nothing", "streamed", "0", std::string(" \n\t"), true, "streamed"},
  };
  for (const auto& c : cases) {
    recorded.events.clear();
    std::optional<std::string> path;
    if (c.last_message) {
      // The length of the final line keeps the names apart: the second row uses last-00.txt and
      // the third last-08.txt.
      path = home->file("last-" + std::string(c.exit_code) + std::to_string(c.final_line.size()) + ".txt");
      std::ofstream(*path) << *c.last_message;
    }
    RuntimeOutcome outcome = run(fake({{"FAKE_RUNTIME_FINAL", c.final_line}, {"FAKE_RUNTIME_EXIT", c.exit_code}}),
                                 launch(), path);
    EXPECT_EQ(outcome.ok, c.ok) << c.name;
    EXPECT_EQ(outcome.final_output, c.final_output) << c.name;
    // The last-message file is removed by the run, even when it was blank and its content was not
    // used.
    if (path) {
      EXPECT_FALSE(fs::exists(*path)) << c.name;
    }
  }
  // An empty standard error still leaves its (empty) capture file, and no evidence.
  EXPECT_EQ(capture_files().size(), cases.size());
  EXPECT_TRUE(recorded.reports.empty());
}

TEST_F(SupervisionTest, NonZeroExitQuotesTheEndOfStandardError) {
  std::string noise(1500, 'n');
  RuntimeOutcome outcome =
      run(fake({{"FAKE_RUNTIME_EXIT", "3"}, {"FAKE_RUNTIME_STDERR", noise + "rate limit reached"}}), launch());
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_TRUE(outcome.transient);
  ASSERT_TRUE(outcome.error);
  // The error quotes the last 1200 characters. Standard error holds 1500 + 18 = 1518, so the
  // 18-character message survives whole behind 1182 of the n's.
  std::string tail = std::string(1200 - 18, 'n') + "rate limit reached";
  EXPECT_EQ(*outcome.error, "codex exited with 3: " + tail + " (stderr diagnostics: " + capture_files()[0] + ")");
}

TEST_F(SupervisionTest, ARecordedStopCancelsTheRunAndKillsItsWholeGroup) {
  std::string pidfile = home->file("member.pid");
  // run() blocks the test's own thread until the child ends, so the stop has to come from another.
  // Waiting for the pid file first ensures that the child is up and registered when kill_child
  // looks for it.
  std::thread stopper([&] {
    int member = read_pid(pidfile);
    EXPECT_TRUE(has_runtime_child("trn_run"));
    EXPECT_TRUE(kill_child("trn_run"));
    // The pid belongs to a member of the child's group, so its end shows that the stop reached
    // beyond the leader.
    EXPECT_TRUE(eventually([&] { return !process_exists(member); }));
  });
  RuntimeOutcome outcome = run(fake({{"FAKE_RUNTIME_MODE", "hang"}, {"FAKE_RUNTIME_PIDFILE", pidfile}}), launch());
  stopper.join();
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error.value_or(""), kStoppedRunError);
  EXPECT_FALSE(has_runtime_child("trn_run"));
}

// Until its key is unregistered a stop may still signal the child's group, so its id must stay reserved.
TEST_F(SupervisionTest, TheLeaderIsReapedOnlyAfterItsKeyIsUnregistered) {
  std::vector<std::pair<std::string, bool>> seen;
  // An exited child keeps its process id until it is waited for. Finding the id still present at
  // this moment therefore means that the leader has not been reaped yet.
  set_unregister_observer([&](const std::string& key, pid_t pgid) { seen.emplace_back(key, process_exists(pgid)); });
  RuntimeOutcome outcome = run(fake({{"FAKE_RUNTIME_FINAL", "done"}}), launch());
  // The observer holds a reference to the local vector, so it has to be removed before the test
  // returns.
  set_unregister_observer(nullptr);
  EXPECT_FALSE(has_runtime_child("trn_run"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "trn_run");
  EXPECT_TRUE(seen[0].second) << "the leader was reaped while its key was still registered";
}

TEST_F(SupervisionTest, ASignalNobodyRecordedIsAFailureNotACancel) {
  // The child ends by a signal here too, but without a stop recorded through kill_child. That
  // record, not the signal, is what makes a run count as cancelled.
  RuntimeOutcome outcome = run(fake({{"FAKE_RUNTIME_MODE", "die"}}), launch());
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_FALSE(outcome.ok);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->starts_with("codex exited with signal: ")) << *outcome.error;
}

TEST_F(SupervisionTest, TheTimeLimitStopsTheGroupAsATransientFailure) {
  std::string pidfile = home->file("member.pid");
  RuntimeOutcome outcome = run(fake({{"FAKE_RUNTIME_MODE", "hang"}, {"FAKE_RUNTIME_PIDFILE", pidfile}}),
                               launch(std::chrono::seconds(1)));
  EXPECT_EQ(outcome.error.value_or(""), "codex exceeded its 1 second limit and was stopped");
  EXPECT_TRUE(outcome.transient);
  EXPECT_FALSE(outcome.cancelled);
  EXPECT_FALSE(outcome.ok);
  // The pid file outlives the run, so the member can still be looked up after the limit has
  // stopped the group.
  int member = read_pid(pidfile);
  EXPECT_TRUE(eventually([&] { return !process_exists(member); }));
}

TEST_F(SupervisionTest, AProcessThatLeftTheGroupCannotHoldTheRunOpen) {
  std::string pidfile = home->file("detached.pid");
  RuntimeOutcome outcome =
      run(fake({{"FAKE_RUNTIME_MODE", "detach"}, {"FAKE_RUNTIME_PIDFILE", pidfile}}), launch());
  // The detached process is outside the group, so stopping the group does not reach it, and its
  // open pipe ends mean that end of file never comes. The run has to return without waiting for
  // either, and the test ends the process itself.
  int detached = read_pid(pidfile);
  EXPECT_TRUE(process_exists(detached));  // still holding the pipes when the run answered
  ::kill(detached, SIGKILL);
  ASSERT_EQ(recorded.events.size(), 1u);
  EXPECT_EQ(recorded.events[0]["type"], "detached");
  EXPECT_FALSE(has_runtime_child("trn_run"));
}

TEST_F(SupervisionTest, ATurnThatNoLongerRunsStartsNoChild) {
  // The capability matches, so the turn's "cancelled" state is what admission refuses. The refusal
  // is reported as a cancelled outcome with an error.
  add_turn("trn_over", "eco_a", "cancelled", "cap");
  TurnLaunch l = launch();
  l.turn_id = "trn_over";
  RuntimeOutcome outcome = run(fake({}), l);
  EXPECT_EQ(outcome.error.value_or(""),
            "could not start the codex runtime: The originating turn/job is no longer running.");
  EXPECT_TRUE(outcome.cancelled);
  EXPECT_TRUE(recorded.events.empty());
  EXPECT_FALSE(has_runtime_child("trn_over"));
}

// A line nested past the JSON depth limit is no JSON line: it never reaches the handler.
TEST_F(SupervisionTest, ADeeplyNestedLineIsNotJson) {
  RuntimeOutcome outcome = run(fake({{"FAKE_RUNTIME_MODE", "deep"}}), launch());
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.final_output, "after the deep line");
  ASSERT_EQ(recorded.events.size(), 1u);
  EXPECT_EQ(recorded.events[0]["type"], "final");
}

// Standard error is kept to its first 64 MiB, in memory and on disk; a standard output line longer
// than 16 MiB is never parsed. Either stops the run with "output_limit".
TEST_F(SupervisionTest, OutputPastItsBoundsStopsTheRun) {
  struct Case {
    const char* mode;
    size_t bytes;
    const char* error_start;
    // Size of the standard error capture afterwards. The flood writes 72 MiB and 64 MiB are kept;
    // the long line goes to standard output, so its capture is empty.
    size_t capture_bytes;
  };
  const Case cases[] = {
      {"flood_stderr", (size_t{64} << 20) + (size_t{8} << 20), "output_limit: The runtime's standard error passed 64 MiB",
       size_t{64} << 20},
      {"long_line", (size_t{16} << 20) + 1, "output_limit: The runtime wrote a standard output line longer than 16 MiB",
       0},
  };
  for (const auto& c : cases) {
    recorded.events.clear();
    recorded.reports.clear();
    // The folder does not exist before the first run. Old captures are cleared so that the check
    // below can expect exactly one.
    if (fs::exists(home->file("run")))
      for (const auto& f : capture_files()) fs::remove(f);
    RuntimeOutcome outcome =
        run(fake({{"FAKE_RUNTIME_MODE", c.mode}, {"FAKE_RUNTIME_BYTES", std::to_string(c.bytes)}}), launch());
    EXPECT_FALSE(outcome.ok) << c.mode;
    EXPECT_FALSE(outcome.transient) << c.mode;
    ASSERT_TRUE(outcome.error) << c.mode;
    EXPECT_TRUE(outcome.error->starts_with(c.error_start)) << *outcome.error;
    EXPECT_TRUE(recorded.events.empty()) << c.mode;
    auto files = capture_files();
    ASSERT_EQ(files.size(), 1u) << c.mode;
    EXPECT_EQ(fs::file_size(files[0]), c.capture_bytes) << c.mode;
    EXPECT_FALSE(has_runtime_child("trn_run")) << c.mode;
  }
  // A last-message file past the line bound is not read.
  std::string last = home->file("last-big.txt");
  // One byte past 16 MiB. The run fails although a final answer was streamed, and the file is
  // still removed.
  std::ofstream(last) << std::string((size_t{16} << 20) + 1, 'm');
  RuntimeOutcome big_last = run(fake({{"FAKE_RUNTIME_FINAL", "streamed"}}), launch(), last);
  EXPECT_FALSE(big_last.ok);
  ASSERT_TRUE(big_last.error);
  EXPECT_EQ(*big_last.error, "output_limit: The runtime's last message passed 16 MiB.");
  EXPECT_FALSE(fs::exists(last));

  // Just under the bounds, the run goes on as usual.
  recorded.events.clear();
  RuntimeOutcome fits = run(fake({{"FAKE_RUNTIME_MODE", "long_line"}, {"FAKE_RUNTIME_BYTES", "1000000"}}), launch());
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.final_output, "after the long line");
  // The long line, now within the bound, is one event and the final line after it is the other.
  EXPECT_EQ(recorded.events.size(), 2u);
}

// With the real Codex handler and progress sink: a flooding line stores nothing, and a long message
// that fits the line bound is stored as a public note cut to its fixed size.
TEST_F(SupervisionTest, LongCodexMessagesDoNotGrowTheStore) {
  // SQLite in write-ahead mode puts new pages in the -wal file before they reach the main one, so
  // both are counted. A missing -wal file sets ec and counts as zero.
  auto db_bytes = [&] {
    std::error_code ec;
    auto wal = fs::file_size(store->path() + "-wal", ec);
    return fs::file_size(store->path()) + (ec ? 0 : wal);
  };
  // The sink wants a shared_ptr, but the fixture owns the store. The empty deleter keeps the sink
  // from destroying it.
  ProgressSink sink = make_progress_sink(std::shared_ptr<Store>(store.get(), [](Store*) {}),
                                         TurnProgressScope{"eco_a", "agt_1", "trn_run", "worker"});
  RunEventHandler codex = handle_codex_event;
  auto run_codex = [&](size_t bytes) {
    return execute_runtime_child(fake({{"FAKE_RUNTIME_MODE", "long_line"}, {"FAKE_RUNTIME_BYTES", std::to_string(bytes)}}),
                                 launch(), sink, std::nullopt, codex, ChildAdmission::turn(*store));
  };
  auto before = db_bytes();
  RuntimeOutcome flood = run_codex(size_t{20} << 20);
  ASSERT_TRUE(flood.error);
  EXPECT_TRUE(flood.error->starts_with("output_limit: ")) << *flood.error;
  EXPECT_LT(db_bytes() - before, size_t{1} << 20);

  RuntimeOutcome fits = run_codex(size_t{1} << 20);
  EXPECT_FALSE(fits.error) << *fits.error;
  // Still measured from before the flood, so the 2 MiB allowance covers both runs together.
  EXPECT_LT(db_bytes() - before, size_t{2} << 20);
  auto notes = store->read_pooled([](Conn& c) {
    return query_json(c, "SELECT data FROM events WHERE kind='turn.public_message' ORDER BY seq");
  });
  ASSERT_TRUE(notes);
  // One note for two runs: the flooding line left none.
  ASSERT_EQ(notes->size(), 1u);
  const Json& data = (*notes)[0]["data"];
  // The note records the full length, 1048576 bytes, while its text is cut to
  // kPublicMessageMaxBytes and closed with an ellipsis.
  EXPECT_EQ(data["bytes"], size_t{1} << 20);
  EXPECT_EQ(data["text"], std::string(kPublicMessageMaxBytes, 'o') + "\u2026");
}

// A CLI that has given its final event but does not exit: its turn ends with what it reported, and
// nothing of it is left running.
TEST_F(SupervisionTest, AFinalEventEndsTheRunOfACliThatLingers) {
  struct Case {
    RuntimeAdapter adapter;
    std::string final_event;
    RunEventHandler handler;
  };
  std::vector<Case> cases = {
      {RuntimeAdapter::codex,
       R"({"type":"turn.completed","usage":{"input_tokens":9,"cached_input_tokens":0,"output_tokens":2}})",
       handle_codex_event},
      {RuntimeAdapter::claude, R"({"type":"result","subtype":"success","is_error":false,"result":"Done."})",
       handle_claude_event},
  };
  for (const auto& c : cases) {
    const std::string name(runtime_adapter_name(c.adapter));
    // A file per adapter, so the second row cannot read the pid left by the first.
    std::string pidfile = home->file(name + ".pid");
    // Long enough that the final event, not the limit, has to end the run; hitting the limit would
    // also leave an error, which is checked to be absent.
    TurnLaunch l = launch(std::chrono::minutes(5));
    l.adapter = c.adapter;
    Command command =
        fake({{"FAKE_RUNTIME_MODE", "linger"}, {"FAKE_RUNTIME_LINE", c.final_event}, {"FAKE_RUNTIME_PIDFILE", pidfile}});
    RuntimeOutcome outcome = execute_runtime_child(std::move(command), l, [](const std::string&, const std::string&, Json) {},
                                                   std::nullopt, c.handler, ChildAdmission::turn(*store));
    EXPECT_TRUE(outcome.completed()) << name << ": " << outcome.error.value_or("");
    EXPECT_FALSE(outcome.error) << name << ": " << *outcome.error;
    // The Claude result event carries the answer text. The Codex event carries only usage, so its
    // input token count shows that it was handled.
    if (c.adapter == RuntimeAdapter::claude) EXPECT_EQ(outcome.final_output, "Done.");
    else EXPECT_EQ(outcome.tokens_in, 9);
    int member = read_pid(pidfile);
    EXPECT_TRUE(eventually([&] { return !process_exists(member); })) << name;
  }
}

TEST(LastCharacters, CountsCharactersNotBytes) {
  EXPECT_EQ(last_characters("abc", 5), "abc");
  // The é takes two bytes, so the word has five characters in six bytes. Counting four bytes from
  // the end would start in the middle of the é; counting characters keeps it whole.
  EXPECT_EQ(last_characters("h\xC3\xA9llo", 4), "\xC3\xA9llo");
  EXPECT_EQ(last_characters("", 3), "");
}

}  // namespace
}  // namespace quorvane
