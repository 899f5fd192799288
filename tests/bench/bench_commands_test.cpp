/*
 * Runs the built program's bench command as a child process and checks what a user would see of
 * it: exit status, both output streams, the saved report and what stays on disk. Each test owns a
 * TempHome and hands it over as TMPDIR, so the benchmark's folders land where the test can count
 * them by label. A run that fails is expected to leave its folder behind, and one that succeeds to
 * remove it unless asked to keep it. The tests of the quorvanes benchmark also scan /proc, so a
 * daemon that outlives the command makes them fail.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_home.h"
#include "util/error.h"
#include "util/text.h"
#include "support/helpers.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::quorvane_bin;
using testing::run_command;
using testing::TempHome;

// The folders a benchmark with this label left in the temporary folder.
std::vector<fs::path> bench_folders(const TempHome& tmp, const std::string& label) {
  // The hyphen after the label keeps it from matching a longer label with the same beginning.
  // Directory order is unspecified, so callers check the size before they use an element.
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    if (entry.path().filename().string().starts_with("quorvane-bench-" + label + "-")) found.push_back(entry.path());
  return found;
}

// `quorvane bench <words>` with the temporary folder inside the test's own.
std::string bench_command(const TempHome& tmp, const std::string& words) {
  // The assignment in front of the command sets TMPDIR for the child alone, not for the test
  // process. The words go in unquoted, so a caller has to quote the paths it puts there.
  return "TMPDIR=" + shell_quote(tmp.path()) + " " + quorvane_bin() + " bench " + words;
}

using testing::read_text;

// Processes whose environment holds an entry that starts with the text (a data folder's children).
std::vector<std::string> processes_with_env_prefix(const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename().string();
    // Entries of /proc with a name that is not all digits are not processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end during the scan or refuse to be read. The stream then yields no entries
    // and the process is passed over.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0'))
      if (var.starts_with(prefix)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // The command name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the search runs from the end. In "42 (a b) S 1" the last one is at index
        // 7 and the state letter at 9.
        size_t state = text.rfind(')');
        // A zombie has already ended and only waits for its parent to collect it, so it does not
        // count as left running.
        if (state != std::string::npos && state + 2 < text.size() && text[state + 2] != 'Z') found.push_back(pid);
        break;
      }
  }
  return found;
}

TEST(BenchCore, ReportsEveryPhaseAndSavesWhatItPrints) {
  TempHome tmp;
  std::string out = tmp.file("r.json");
  auto run = run_command(bench_command(tmp, "core --agents 30 --ops 7 --corpus 20 --out " + shell_quote(out)));
  ASSERT_EQ(run.status, 0) << run.err;
  std::string saved = read_text(out);
  // The file holds the report without a final newline; the printed copy adds one.
  EXPECT_EQ(run.out, saved + "\n");
  EXPECT_TRUE(bench_folders(tmp, "core").empty());

  // Order is checked on the raw text. A newline and exactly two spaces before the quote match
  // top-level members only, as nested ones are indented further. The opening brace takes position
  // 0, so even the first member is found beyond the initial value.
  size_t at = 0;
  for (const char* member : {"at", "benchmark", "hardware", "load", "memory", "method", "results", "script_access",
                             "spawn_ms_total", "version"}) {
    size_t found = saved.find("\n  \"" + std::string(member) + "\":");
    ASSERT_NE(found, std::string::npos) << member;
    EXPECT_GT(found, at) << member << " is out of order";
    at = found;
  }
  Json report = Json::parse(saved);
  EXPECT_EQ(report["benchmark"], "core");
  EXPECT_EQ(report["script_access"], "workspace");
  EXPECT_EQ(report["load"], Json::parse(R"({"logical_agents":30,"max_active":4,"memory_corpus_records":20,"operations":7})"));
  // The first two counts follow --ops 7. The 20 and the 36 do not depend on it: the next test asks
  // for 3 operations and expects the same two numbers.
  const std::pair<const char*, int> metrics[] = {
      {"internal control operation (goal update / board post / ledger grant)", 7},
      {"use-receipt capture", 7},
      {"state change visible to a live view", 20},
      {"memory retrieval first result (FTS, corpus above)", 50},
      {"dispatch after a slot frees, to the script's own start (script turns)", 36},
  };
  ASSERT_EQ(report["results"].size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const Json& result = report["results"][i];
    EXPECT_EQ(result["metric"], metrics[i].first);
    EXPECT_EQ(result["n"], metrics[i].second) << metrics[i].first;
    // Each figure carries its floor, measured in the same run, and the ratio of the two p95s.
    ASSERT_TRUE(result["floor"].is_string()) << result.dump();
    EXPECT_FALSE(result["floor"].get<std::string>().empty());
    double floor_p50 = result["floor_p50_ms"].get<double>();
    double floor_p95 = result["floor_p95_ms"].get<double>();
    EXPECT_GT(floor_p50, 0) << result.dump();
    EXPECT_GE(floor_p95, floor_p50) << result.dump();
    // The ratio is worked out again from the figures in the report, which may be rounded, hence
    // the small tolerance.
    EXPECT_NEAR(result["p95_over_floor"].get<double>(), result["p95_ms"].get<double>() / floor_p95, 0.001)
        << result.dump();
  }
  const Json& memory = report["memory"];
  EXPECT_GT(memory["db_bytes"].get<int64_t>(), 0);
  // Both sides are whole numbers, so the share of each of the 30 agents is rounded down.
  EXPECT_EQ(memory["per_logical_agent_bytes_db"], memory["db_bytes"].get<int64_t>() / 30);
  EXPECT_GT(memory["rss_start_kb"].get<int64_t>(), 0);
}

// Covers two readings of the command line as well: +3 is accepted as 3, and --keep counts by being
// present, so even the value false keeps the folder.
TEST(BenchCore, RunsWithoutLogicalAgentsAndKeepsTheFolderWhenAsked) {
  TempHome tmp;
  auto run = run_command(bench_command(tmp, "core --agents 0 --ops +3 --corpus 5 --keep false"));
  ASSERT_EQ(run.status, 0) << run.err;
  Json report = Json::parse(run.out);
  EXPECT_EQ(report["load"]["operations"], 3);
  EXPECT_EQ(report["memory"]["per_logical_agent_bytes_db"], 0);
  // A grant needs an agent: only the goal update and the post are timed; no receipt has an agent either.
  EXPECT_EQ(report["results"][0]["n"], 2);
  EXPECT_EQ(report["results"][1]["n"], 0);
  // With no samples the p95 is 0, which is within the target.
  EXPECT_EQ(report["results"][1]["meets_target"], true);
  // No receipt, no floor for it: the ratio is null rather than a division by zero.
  EXPECT_EQ(report["results"][1]["floor_p95_ms"], 0.0);
  EXPECT_TRUE(report["results"][1]["p95_over_floor"].is_null());
  EXPECT_GT(report["results"][0]["floor_p95_ms"].get<double>(), 0);
  EXPECT_EQ(report["results"][2]["n"], 20);
  EXPECT_EQ(report["results"][4]["n"], 36);
  auto kept = bench_folders(tmp, "core");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(fs::exists(kept[0] / "quorvane.db"));
}

// The folder named in --out does not exist, so the report cannot be saved. Saving has to come
// before printing for standard output to stay empty here.
TEST(BenchCore, UnwritableOutPrintsNothingAndKeepsTheFolder) {
  TempHome tmp;
  std::string out = tmp.file("missing/r.json");
  auto run = run_command(bench_command(tmp, "core --agents 2 --ops 0 --corpus 0 --script-full-access --out " + shell_quote(out)));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(out), std::string::npos) << run.err;
  EXPECT_EQ(bench_folders(tmp, "core").size(), 1u);
}

TEST(BenchQuorvanes, FailureAfterStartStopsTheDaemonAndKeepsItsLog) {
  TempHome tmp;
  auto run = run_command(bench_command(tmp, "quorvanes --fail-after-start"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  auto kept = bench_folders(tmp, "quorvanes");
  ASSERT_EQ(kept.size(), 1u);
  const std::string folder = kept[0].string();
  // The message is matched in two pieces because the text between them changes from run to run.
  EXPECT_TRUE(run.err.starts_with("quorvane: Injected failure after owned daemon ")) << run.err;
  EXPECT_NE(run.err.find(" started (data: " + folder + ")"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("benchmark cleanup"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(kept[0] / "daemon.log"));
  // The owner record must be gone once the daemon has stopped, while its log stays for whoever
  // looks into the failure.
  EXPECT_FALSE(fs::exists(kept[0] / "owner.json"));
  EXPECT_EQ(processes_with_env_prefix("QUORVANE_HOME=" + folder), std::vector<std::string>{});
}

TEST(BenchQuorvanes, ScenarioPassesEveryCheckAcrossARestart) {
  TempHome tmp;
  auto run = run_command(bench_command(tmp, "quorvanes"));
  // The folder's unique ending is not known here, so the search uses the part before it. It comes
  // ahead of the assertions that can end the test, so a leftover process is reported even when the
  // scenario failed.
  EXPECT_EQ(processes_with_env_prefix("QUORVANE_HOME=" + tmp.path() + "/quorvane-bench-quorvanes-"),
            std::vector<std::string>{});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const char* names[] = {
      "automatic authorship recorded on publish (scenario 4)",
      "author credited by harness after consumer's completed turn (scenario 5)",
      "consumer not debited for using the service (scenario 5)",
      "duplicate receipt delivery counted once; uses visible with outcomes (scenario 25)",
      "restart does not repeat a settlement (scenario 7)",
      "retired author's service stays usable and keeps earning (scenario 16)",
      "internal loan approved under standing rule",
      "report accepted with one disclosed fee; retry not charged again (scenario 41)",
      "confirmed report settles one reporter reward; replay pays nothing (scenario 37/41)",
      "report does not penalise or pause the target (scenario 39/40)",
      "categories state overlap and keep an unclassified bucket (scenario 26)",
      "credit series uses settlement time; earlier buckets unavailable, not zero",
  };
  std::string lines;
  for (const char* name : names) lines += std::string("PASS ") + name + "\n";
  // This must stop the test on a mismatch: the parse below skips exactly the length of these lines
  // and takes the rest as the report.
  ASSERT_TRUE(run.out.starts_with(lines)) << run.out;
  Json report = Json::parse(run.out.substr(lines.size()));
  EXPECT_EQ(report["benchmark"], "quorvanes");
  EXPECT_EQ(report["passed"], 12);
  EXPECT_EQ(report["total"], 12);
  EXPECT_EQ(report["script_access"], "workspace");
  EXPECT_TRUE(report["wall_ms"].is_number());
  // Index 4 is the restart check in the list above; its figures must be the same on both sides of
  // the restart.
  EXPECT_EQ(report["checks"][4]["detail"]["before"], report["checks"][4]["detail"]["after"]);
  EXPECT_TRUE(bench_folders(tmp, "quorvanes").empty());
}

}  // namespace
}  // namespace quorvane
