/*
 * Tests bench tasks from listing a suite to finishing a run. Listings and full runs start the
 * built program as a process, the latter against a real daemon; refusals and broken steps call the
 * command inside the test against a scripted daemon, whose recorded calls show what was sent. A
 * run gets its own folder under bench, creates an economy without starting it, writes a record
 * named after the task, and only then may send the prompt. The failure tests break this chain at
 * one step and check that no prompt went out and that summary.json tells how far the run came.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands/scripted_daemon.h"
#include "support/daemon_fixture.h"
#include "support/helpers.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::quorvane_bin;
using testing::run_command;
using testing::TempHome;

// The built-in ids in the order of the listing. The order matters, because expected_categories is
// matched to them by position.
constexpr const char* kIds =
    "snake tetris breakout platformer chess-ui sudoku typing-game minesweeper pong-ai roguelike memory-match "
    "tower-defense todo-api url-shortener markdown-editor cli-csv rate-limiter cron-parser diff-tool bug-fix-repo "
    "refactor-legacy static-site-gen json-schema-validator kv-store chat-server image-resizer i18n-extractor "
    "accessibility-audit perf-optimize ci-pipeline compare-vector-dbs grant-deadlines competitor-pricing api-changelog "
    "legal-summary market-size paper-survey local-events product-specs regulation-tracker dataset-finder "
    "company-profile onboarding-guide rfc grant-proposal policy-doc user-manual postmortem lesson-plan press-release "
    "api-docs meeting-summary translation resume-tailor dashboard infographic slide-deck logo-set data-viz-story "
    "map-viz ui-mockups diagram chart-library photo-gallery scraper etl-pipeline data-cleaning backtester "
    "anomaly-detect forecast dedupe sql-analytics pdf-extract log-parser feature-store prediction-market-infra "
    "weekly-report invoice-processing email-triage file-organizer calendar-sync form-filler backup-script "
    "release-notes support-macros onboarding-flow research-ops self-improve knowledge-base tooling-library "
    "graphql-gateway mobile-pwa vendor-security due-diligence brand-site data-quality-monitor spreadsheet-reconcile "
    "word-puzzle plugin-system ops-runbooks";
// The ids expected in the heldout split; the rest are expected as dev. They are looked up in a
// set, so their order is free, but a misspelt id would simply match nothing here.
constexpr const char* kHeldOut =
    "chess-ui roguelike markdown-editor bug-fix-repo chat-server ci-pipeline legal-summary regulation-tracker "
    "grant-proposal press-release dashboard map-viz scraper forecast feature-store file-organizer support-macros "
    "tooling-library brand-site ops-runbooks";

// Splits on whitespace of any length, so the string constants above can be wrapped freely.
std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The category of each id: the first 90 in blocks, then the last ten one by one.
std::vector<std::string> expected_categories() {
  std::vector<std::string> out;
  // The counts add up to 90. A task added inside a block must raise that block's count, or the
  // categories after it shift against the ids.
  const std::pair<const char*, int> blocks[] = {{"game", 12},  {"software", 18},   {"browser-research", 12},
                                                {"document", 12}, {"visual", 10},  {"data-infra", 12},
                                                {"automation", 10}, {"continuous", 4}};
  for (auto [name, n] : blocks) out.insert(out.end(), n, name);
  for (const char* name : {"software", "software", "browser-research", "document", "visual", "data-infra",
                           "automation", "game", "software", "continuous"})
    out.push_back(name);
  return out;
}

using testing::read_text;

TEST(BenchTasks, ListsTheBuiltInSuiteWithoutADaemon) {
  TempHome home;
  auto ids = words_of(kIds);
  auto categories = expected_categories();
  auto held = words_of(kHeldOut);
  std::set<std::string> held_set(held.begin(), held.end());
  ASSERT_EQ(ids.size(), 100u);
  // All three spellings must print the same listing.
  for (const char* words : {"tasks", "tasks list", "tasks show"}) {
    auto run = run_command(quorvane_bin() + " bench " + words);
    ASSERT_EQ(run.status, 0) << words << run.err;
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One line for each of the 100 tasks, then an empty line and two closing lines.
    ASSERT_EQ(lines.size(), 103u) << words;
    for (size_t i = 0; i < 100; ++i) {
      const std::string& line = lines[i];
      std::string split = held_set.contains(ids[i]) ? "heldout" : "dev";
      // Columns are padded to 28, 12 and 9 characters, each followed by a space, so snake gets 23
      // spaces of padding. A longer category is not cut: browser-research has 16 characters, and
      // the min keeps 12 - 16 from wrapping round to a huge unsigned count.
      std::string head = ids[i] + std::string(28 - ids[i].size(), ' ') + " " + categories[i] +
                         std::string(12 - std::min<size_t>(12, categories[i].size()), ' ') + " " + split +
                         std::string(9 - split.size(), ' ') + " ";
      EXPECT_TRUE(line.starts_with(head)) << line;
      // Something must follow the columns, so no task is listed with an empty prompt.
      EXPECT_GT(line.size(), head.size()) << line;
      // Lengths are in bytes: at most 80 of the prompt, plus the ellipsis, which takes several
      // bytes itself.
      EXPECT_LE(line.size(), head.size() + 80 + std::string("…").size()) << line;
    }
    EXPECT_EQ(lines[100], "");
    EXPECT_EQ(lines[101],
              "100 tasks. Run with: quorvane bench tasks run --ids <id,id> [--split dev|heldout|all] "
              "[--timeout-min N|none]");
    EXPECT_EQ(lines[102],
              "Runs default to development tasks with no task deadline. An explicit timeout or cleanup failure halts "
              "the suite and preserves results.");
  }
  // Listing must neither start a daemon nor create a folder for runs.
  EXPECT_FALSE(fs::exists(home.file("daemon.json")));
  EXPECT_FALSE(fs::exists(home.file("bench")));
}

TEST(BenchTasks, ListingCutsLongPromptsOnACharacterBoundary) {
  TempHome home;
  std::string prompt = std::string(79, 'a') + "é and more";  // the 80th byte starts a two-byte character
  std::ofstream(home.file("s.json")) << to_json_text(Json{
      {"tasks", {{{"id", "x"}, {"category", "c"}, {"prompt", prompt}, {"split", "dev"}, {"check", "k"}},
                 {{"id", "y"}, {"category", 7}, {"prompt", "short"}, {"split", "dev"}, {"check", "k"}}}}});
  auto run = run_command(quorvane_bin() + " bench tasks --suite " + shell_quote(home.file("s.json")));
  ASSERT_EQ(run.status, 0) << run.err;
  // A cut after 80 bytes would keep only the first half of the é, so it moves back to 79 and the
  // ellipsis follows the last a.
  EXPECT_NE(run.out.find(" " + std::string(79, 'a') + "…\n"), std::string::npos) << run.out;
  // The category of this task is a number, and its column is left blank rather than the suite
  // being refused. The 28 spaces are 27 of padding after the one-letter id and the separator; 12
  // more fill the empty category.
  EXPECT_NE(run.out.find("y" + std::string(28, ' ') + std::string(12, ' ') + " dev       short\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\n2 tasks. Run with:"), std::string::npos);
}

// Runs the command in the test process, so that a test can script the daemon's replies and look at
// the requests it received.
class BenchTasksRun : public testing::ScriptedCommandTest {
 protected:
  std::string suite_file(const Json& tasks) {
    std::string path = home.file("suite.json");
    std::ofstream(path) << to_json_text(Json{{"tasks", tasks}});
    return path;
  }
  // The one run folder under <data>/bench.
  std::string run_dir() {
    // The name of the run folder is not known beforehand, so it is found by listing. The count is
    // only an EXPECT because the method must return a value; the empty string avoids reading the
    // front of an empty list.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(home.file("bench"))) found.push_back(e.path().string());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? "" : found.front();
  }
  Json summary() { return Json::parse(read_text(run_dir() + "/summary.json")); }
  // Runs the command with its standard error kept in `err`.
  Result<void> run_keeping_stderr(std::vector<std::string> args) {
    ::testing::internal::CaptureStderr();
    // Capture surrounds the whole call and ends before anything is asserted, so a failing test
    // does not leave standard error redirected.
    auto r = run(std::move(args));
    err = ::testing::internal::GetCapturedStderr();
    return r;
  }
  // The first line of standard error, parsed.
  Json error_line() { return Json::parse(err.substr(0, err.find('\n'))); }

  std::string err;
};

// Builds a task that a run accepts as it stands. Its split is dev, the default, so the tests need
// no --split to select it.
Json task(const std::string& id, const std::string& prompt = "do it") {
  return Json{{"id", id}, {"category", "c"}, {"prompt", prompt}, {"split", "dev"}, {"check", "k"}};
}

// Each row must be refused while the arguments and the suite are being checked: no request is sent
// and no run folder appears.
TEST_F(BenchTasksRun, RefusesBadArgumentsBeforeContactingTheDaemon) {
  std::string dup = suite_file({task("a"), task("a")});
  std::string blank = home.file("blank.json");
  // The first task is valid and the second has a prompt of blanks only, so one bad task is enough
  // to refuse the whole suite.
  std::ofstream(blank) << to_json_text(Json{{"tasks", {task("a"), task("b", " \t ")}}});
  std::string slash = home.file("slash.json");
  std::ofstream(slash) << to_json_text(Json{{"tasks", {task("a/b")}}});
  const char* excluded = "no matching tasks or requested ids excluded by split; heldout/all require an explicit --split";
  const char* nonneg = "timeout-min must be a nonnegative integer or none";
  // The large timeouts fail in different ways. 18446744073709551616 is 2^64 and does not fit in 64
  // bits, so it is no valid integer. 153722867280912931 fits, but times 60 it gives
  // 9223372036854775860, just over the signed 64-bit maximum of 9223372036854775807. 99999999999
  // would fit even in milliseconds and is still too large, so the limit is stricter than that.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--ids", "snake,nope"}, "unknown task id; no benchmark was started"},
      {{"--ids=", ""}, "unknown task id; no benchmark was started"},
      {{"--ids", "chess-ui"}, excluded},
      {{"--ids", "snake", "--split", "heldout"}, excluded},
      {{"--split", "test"}, "split must be dev (default), heldout or all"},
      {{"--timeout-min", "-1"}, nonneg},
      {{"--timeout-min="}, nonneg},
      {{"--timeout-min", "+"}, nonneg},
      {{"--timeout-min", "1.5"}, nonneg},
      {{"--timeout-min", "18446744073709551616"}, nonneg},
      {{"--timeout-min", "153722867280912931"}, "timeout-min is too large"},
      {{"--timeout-min", "99999999999"}, "timeout-min is too large"},
      {{"--suite", dup}, "task ids must be unique filename-safe letters, digits, hyphens or underscores"},
      {{"--suite", slash}, "task ids must be unique filename-safe letters, digits, hyphens or underscores"},
      {{"--suite", blank}, "task prompt must not be empty"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"bench", "tasks", "run"};
    // Empty words in a row are dropped, so the row with --ids= passes that word alone. An
    // explicitly empty list is thus an unknown id and does not mean every task.
    for (const auto& a : c.args)
      if (!a.empty()) args.push_back(a);
    auto r = run(args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, "invalid") << c.message;
    EXPECT_EQ(r.error().message, c.message);
    // The recorded calls are not cleared between rows, so a single request from any earlier row
    // would show here too.
    EXPECT_TRUE(calls.empty()) << c.message;
  }
  EXPECT_FALSE(fs::exists(home.file("bench")));
}

// An error reply does not prove that nothing was created, since the request may still take effect.
// The run therefore does not retry or go on to the second task; it stops and leaves a name by
// which the economy can be looked for.
TEST_F(BenchTasksRun, AFailedCreateLeavesTheMarkerAndStops) {
  daemon.refuse("economy.create", "internal", "boom");
  auto r = run_keeping_stderr({"bench", "tasks", "run", "--ids", "snake,tetris"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bench_creation_unknown");
  std::string dir = run_dir();
  // The run folder's name is part of the economy's name, which ties a possible leftover to this
  // run.
  std::string name = "bench: snake [" + fs::path(dir).filename().string() + "]";
  EXPECT_EQ(r.error().message, "Creation outcome unknown for " + name + ": boom; inspect " + dir +
                                   "/summary.json. No task launch was requested.");
  Json s = summary();
  EXPECT_EQ(s["status"], "creation_outcome_unknown");
  EXPECT_EQ(s["stopped_early"], true);
  EXPECT_EQ(s["error"], "boom");
  EXPECT_EQ(s["creating_task"]["correlated_name"], name);
  EXPECT_EQ(s["creating_task"]["start"], false);
  EXPECT_TRUE(s["creating_task"]["outcome"].get<std::string>().starts_with("unknown; request may commit"));
  // Both tasks remain in the plan although only the first was tried, and the results stay empty.
  EXPECT_EQ(s["planned_tasks"].size(), 2u);
  EXPECT_EQ(s["results"], Json::array());
  // A SHA-256 digest written in hexadecimal has 64 digits.
  EXPECT_EQ(s["binary_sha256"].get<std::string>().size(), 64u);
  Json line = error_line();
  EXPECT_EQ(line["summary_saved"], true);
  // The error line repeats the complete summary, so its contents can be read from standard error
  // as well as from the file.
  EXPECT_EQ(line["benchmark_creation_error"], s);
  auto creates = daemon.params_of("economy.create");
  // One request only: neither a second attempt for snake nor one for tetris.
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0], (Json{{"name", name}, {"outcome", s["planned_tasks"][0]["prompt"]}, {"start", false}}));
  EXPECT_TRUE(daemon.params_of("chat.send").empty());
}

// Here the request succeeds but carries an empty id, so there is nothing to stop or start by id.
// The run ends with the same code and status as after a refused request.
TEST_F(BenchTasksRun, AReplyWithoutAnIdentityIsTreatedAsUnknown) {
  daemon.reply("economy.create", Json{{"economy", {{"id", ""}}}});
  auto r = run_keeping_stderr({"bench", "tasks", "run", "--ids", "snake"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bench_creation_unknown");
  std::string dir = run_dir();
  EXPECT_EQ(r.error().message, "Creation returned no identity for bench: snake [" + fs::path(dir).filename().string() +
                                   "]; inspect " + dir + "/summary.json. No task launch was requested.");
  Json s = summary();
  EXPECT_EQ(s["status"], "creation_outcome_unknown");
  EXPECT_TRUE(s["error"].get<std::string>().starts_with("creation response returned no identity"));
  // The marker still holds the text that begins with prepared, unlike after an error reply, where
  // it begins with unknown.
  EXPECT_TRUE(s["creating_task"]["outcome"].get<std::string>().starts_with("prepared;"));
  EXPECT_EQ(error_line()["summary_saved"], true);
}

TEST_F(BenchTasksRun, AnUnwritableAdmissionRecordStopsThatEconomy) {
  // The run folder already exists when the request arrives, so the handler can place a directory
  // where the task's record belongs. Writing a file at that path then fails, just after the
  // economy was created.
  daemon.on("economy.create", [this](const Json&) {
    fs::create_directory(run_dir() + "/snake.json");
    return Json{{"result", {{"economy", {{"id", "e_1"}}}}}};
  });
  daemon.reply("economy.stop", Json{{"ok", true}});
  auto r = run_keeping_stderr({"bench", "tasks", "run", "--ids", "snake"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "bench_record_failed");
  EXPECT_TRUE(r.error().message.starts_with("Could not record e_1 at " + run_dir() + "/snake.json: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("; scoped stop: acknowledged")) << r.error().message;
  EXPECT_NE(out.find("▶ snake → economy e_1\n"), std::string::npos) << out;
  // The id is known this time, so the economy can be cleaned up: exactly one stop is sent, and it
  // names e_1.
  EXPECT_EQ(daemon.params_of("economy.stop"), (std::vector<Json>{Json{{"economy", "e_1"}}}));
  EXPECT_TRUE(daemon.params_of("chat.send").empty());
  Json s = summary();
  EXPECT_EQ(s["status"], "admission_record_failed");
  EXPECT_EQ(s["admission_cleanup"], (Json{{"response", {{"ok", true}}}}));
  // In contrast to the two tests above, the marker now knows the economy and states that it was
  // created but not started.
  EXPECT_EQ(s["creating_task"]["economy"], "e_1");
  EXPECT_EQ(s["creating_task"]["outcome"], "created_not_started");
  Json line = error_line();
  EXPECT_EQ(line["admission"]["economy"], "e_1");
  EXPECT_EQ(line["admission"]["status"], "created_not_started");
  EXPECT_EQ(line["cleanup"], s["admission_cleanup"]);
  EXPECT_EQ(line["summary_saved"], true);
}

// A real daemon in a temporary home, driven by the built program.
class BenchTasksDaemon : public ::testing::Test {
 protected:
  TempHome home;
  // Declared after home because it needs the path, and so destroyed first: the daemon goes before
  // its folder does.
  testing::DaemonProcess daemon{home.path()};

  Json run_summary() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(home.file("bench"))) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? Json() : Json::parse(read_text((found.front() / "summary.json").string()));
  }
};

// With no minutes allowed, the deadline has passed as soon as the economy exists. It must be
// stopped before its prompt is sent, and the timeout ends the suite, so tetris never gets a
// result.
TEST_F(BenchTasksDaemon, AZeroTimeoutStopsTheEconomyWithoutAPromptAndHalts) {
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  auto run = run_command(quorvane_bin() + " bench tasks run --ids snake,tetris --timeout-min 0");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Benchmark halted after"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("  timeout in "), std::string::npos) << run.out;
  Json s = run_summary();
  EXPECT_EQ(s["status"], "stopped_early");
  ASSERT_EQ(s["results"].size(), 1u) << s.dump(2);
  Json record = s["results"][0];
  EXPECT_EQ(record["status"], "timeout");
  EXPECT_EQ(record["outcome_status"], "timeout");
  EXPECT_EQ(record["cleanup"]["economy_stopped"], true) << record.dump(2);
  EXPECT_EQ(record["overview_before_stop"], nullptr);
  std::string economy = record["economy"];
  auto caller = testing::RpcCaller::owner(daemon);
  Json chat = caller.result("chat.page", {{"economy", economy}});
  // These words are looked for in the economy's chat as proof that the prompt was not delivered.
  EXPECT_EQ(chat.dump().find("Build a browser Snake"), std::string::npos) << chat.dump();
  // The task's own file and its entry in the summary must hold the same record.
  EXPECT_EQ(Json::parse(read_text(run_summary()["run"].get<std::string>() + "/snake.json")), record);
}

TEST_F(BenchTasksDaemon, AOneTaskSuiteSettlesAndFinishes) {
  ASSERT_TRUE(daemon.ready()) << daemon.log();
  auto caller = testing::RpcCaller::owner(daemon);
  Json heuristic = {{"adapter", "heuristic"}};
  // The worker, harness and evaluator are set together, as parts of one value, before the run
  // begins.
  caller.result("settings.set",
                       {{"key", "runtime"}, {"value", {{"worker", heuristic}, {"harness", heuristic}, {"evaluator", heuristic}}}});
  std::ofstream(home.file("one.json")) << to_json_text(Json{{"tasks", {task("only", "Write hello.txt")}}});
  auto run = run_command(quorvane_bin() + " bench tasks run --suite " + shell_quote(home.file("one.json")));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  Json s = run_summary();
  EXPECT_NE(run.out.find("Results: " + s["run"].get<std::string>() + "/summary.json\n"), std::string::npos) << run.out;
  EXPECT_EQ(s["status"], "finished_observation_pending_evaluation");
  ASSERT_EQ(s["results"].size(), 1u);
  // The run does not end at once even for a trivial task: it has to last at least 20 seconds, and
  // so does this test.
  EXPECT_GE(s["results"][0]["wall_s"].get<int64_t>(), 20);
  // Finishing is not a verdict. The run only observes the economy, and both the status and this
  // field leave the evaluation open.
  EXPECT_EQ(s["results"][0]["evaluation"]["result"], "pending independent evaluation");
}

}  // namespace
}  // namespace quorvane
