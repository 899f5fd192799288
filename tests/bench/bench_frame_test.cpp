/*
 * Checks how latency samples become a summary, how machine facts are read out of Linux text files,
 * and how a benchmark's folder and report are handled from start to end. The first two parts
 * mostly feed fixed input to a function and compare exact results. The folder tests point TMPDIR
 * at a temporary folder first, because temp_bench_home creates its folder there and names it in
 * QUORVANE_HOME. finish_bench_report then takes that folder, saves and prints the report, and
 * removes the folder unless told to keep it.
 */
#include "bench/bench_frame.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/machine_facts.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The percentiles are the figures expected after rounding to three decimals, while meets is
// decided on the p95 before rounding.
struct SummaryCase {
  const char* name;
  std::vector<double> samples;  // in any order
  double target;
  double p50, p95, p99;
  bool meets;
};

// The expected values fit an index of (n - 1) times the percentile, rounded to the nearest whole
// number with halves going up. For 20 samples that gives 9.5, 18.05 and 18.81, so indices 10, 18
// and 19; since a ramp holds its own indices, these are also the values.
TEST(LatencySummary, PicksRoundedIndicesAndJudgesTheUnroundedP95) {
  auto ramp = [](size_t n) {
    std::vector<double> v;
    for (size_t i = n; i-- > 0;) v.push_back(static_cast<double>(i));  // descending: the summary must sort
    return v;
  };
  // With 20 samples the p95 is index 18. There 20.0004 is shown as 20.0 but is still above the
  // target of 20, whereas exactly 20 meets it.
  std::vector<double> near_target(20, 1.0);
  near_target[18] = 20.0004;
  near_target[19] = 30;
  std::vector<double> at_target = near_target;
  at_target[18] = 20;
  const SummaryCase cases[] = {
      {"empty", {}, 5, 0, 0, 0, true},
      {"two samples take the larger", {3.5, 1.25}, 5, 3.5, 3.5, 3.5, true},
      {"twenty", ramp(20), 18, 10, 18, 19, true},
      {"thirty-six", ramp(36), 30, 18, 33, 35, false},
      {"five hundred", ramp(500), 474, 250, 474, 494, true},
      {"just above the target rounds to it yet misses", near_target, 20, 1, 20.0, 30, false},
      {"equal to the target meets it", at_target, 20, 1, 20, 30, true},
      {"rounding to three decimals", {1.23456}, 2, 1.235, 1.235, 1.235, true},
      {"rounding down", {1.2344}, 2, 1.234, 1.234, 1.234, true},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so the summary gets a copy that it is free to sort.
    std::vector<double> samples = c.samples;
    Json s = latency_summary("op", samples, c.target);
    EXPECT_EQ(s["n"], c.samples.size());
    EXPECT_DOUBLE_EQ(s["p50_ms"].get<double>(), c.p50);
    EXPECT_DOUBLE_EQ(s["p95_ms"].get<double>(), c.p95);
    EXPECT_DOUBLE_EQ(s["p99_ms"].get<double>(), c.p99);
    EXPECT_EQ(s["meets_target"], c.meets);
    EXPECT_EQ(s["target_p95_ms"], c.target);
  }
  // The exact text pins the member names, their order and the way whole numbers are written, as
  // 20.0.
  std::vector<double> one{20.0004};
  EXPECT_EQ(latency_summary("op", one, 20).dump(),
            R"({"meets_target":false,"metric":"op","n":1,"p50_ms":20.0,"p95_ms":20.0,"p99_ms":20.0,"target_p95_ms":20.0})");
}

TEST(MachineFacts, ParsersReadTheirFiles) {
  // The first model name wins and its trailing space is dropped.
  EXPECT_EQ(cpuinfo_model_name("processor\t: 0\nmodel name\t: Intel(R) Xeon(R) @ 2.00GHz \nmodel name\t: other\n"),
            "Intel(R) Xeon(R) @ 2.00GHz");
  EXPECT_EQ(cpuinfo_model_name("processor\t: 0\nmodel\t: 85\n"), "");
  // The file counts in units of 1024 bytes: 16384 times 1024 is 16777216.
  EXPECT_EQ(meminfo_total_bytes("MemTotal:       16384 kB\nMemFree: 1 kB\n"), "16777216");
  EXPECT_EQ(meminfo_total_bytes("MemFree: 1 kB\n"), "");
  EXPECT_EQ(meminfo_total_bytes("MemTotal: lots kB\n"), "");
  EXPECT_EQ(os_release_version_id("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(os_release_version_id("VERSION_ID=3.19.1\n"), "3.19.1");
  EXPECT_EQ(os_release_version_id("ID=arch\n"), "");
  EXPECT_EQ(status_vm_rss_kb("Name:\tq\nVmHWM:\t  900 kB\nVmRSS:\t  812 kB\n"), 812);
  EXPECT_EQ(status_vm_rss_kb("Name:\tq\n"), 0);
  // A number with a stray letter is refused as a whole and gives 0, the same as a missing line; it
  // is not read as 12.
  EXPECT_EQ(status_vm_rss_kb("VmRSS:\t 12x kB\n"), 0);

  Json facts = machine_facts();
  EXPECT_EQ(facts.dump().substr(0, 9), R"({"cores":)");
  for (const char* member : {"cores", "cpu", "memory_bytes", "model", "os"}) EXPECT_TRUE(facts[member].is_string()) << member;
  // The facts hold numbers as text, so they are converted before the comparison.
  EXPECT_GT(std::stoll(facts["cores"].get<std::string>()), 0);
  EXPECT_GT(std::stoll(facts["memory_bytes"].get<std::string>()), 0);
  EXPECT_GT(process_rss_kb(), 0);
}

class BenchFolder : public ::testing::Test {
 protected:
  testing::TempHome temp;
  testing::EnvGuard env;
  void SetUp() override { env.set("TMPDIR", temp.path()); }
};

TEST_F(BenchFolder, EachBenchmarkGetsItsOwnFolderAsTheDataFolder) {
  auto first = temp_bench_home("core");
  ASSERT_TRUE(first) << first.error().message;
  // Checked before the second call, which may point the variable at another folder.
  EXPECT_EQ(std::getenv("QUORVANE_HOME"), *first);
  auto second = temp_bench_home("core");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).parent_path(), fs::path(temp.path()));
  EXPECT_TRUE(fs::path(*first).filename().string().starts_with("quorvane-bench-core-b_"));
  EXPECT_TRUE(fs::is_directory(*first));
}

TEST_F(BenchFolder, ReportIsSavedPrintedAndTheFolderRemovedUnlessKept) {
  Json report = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  std::string out = temp.file("r.json");
  struct Case {
    CliFlags flags;
    bool removed;
  };
  // The keep flag works by being present, so its value false still leaves the folder in place.
  // Only the first case writes the output file read after the loop.
  const Case cases[] = {{{{"out", out}}, true}, {{{"keep", "false"}}, false}, {{}, true}};
  for (const Case& c : cases) {
    auto folder = temp_bench_home("core");
    ASSERT_TRUE(folder);
    ::testing::internal::CaptureStdout();
    auto done = finish_bench_report(report, c.flags, *folder);
    std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(printed, report.dump(2) + "\n");
    EXPECT_EQ(fs::exists(*folder), !c.removed);
  }
  std::ifstream saved(out);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), report.dump(2));

  // When saving fails, nothing is printed and the folder survives, so the measured data is not
  // lost with the report.
  auto folder = temp_bench_home("core");
  ASSERT_TRUE(folder);
  ::testing::internal::CaptureStdout();
  auto refused = finish_bench_report(report, {{"out", temp.file("missing/r.json")}}, *folder);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "io");
  EXPECT_TRUE(fs::is_directory(*folder));
}

}  // namespace
}  // namespace quorvane
