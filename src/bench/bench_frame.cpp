/*
 * Gives a benchmark run its surroundings: a new data folder at the start, percentile figures from
 * the samples, and a printed report with clean-up at the end. The folder path returned at the
 * start has to be handed back to the last step, which deletes it. Figures enter a summary rounded
 * to three decimals, so a ratio against a floor is taken from rounded values.
 */
#include "bench/bench_frame.h"

#include <fcntl.h>
#include <stdlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane {

Result<std::string> temp_bench_home(std::string_view label) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(error_from_io(ec.value(), "temporary folder"));
  auto id = new_id("b");
  if (!id) return fail(id.error());
  std::string folder = (temp / fmt::format("quorvane-bench-{}-{}", label, *id)).string();
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder));
  ::setenv("QUORVANE_HOME", folder.c_str(), 1);
  return folder;
}

Json latency_summary(std::string_view metric, std::vector<double>& samples, double target_p95_ms) {
  size_t n = samples.size();
  double p50 = 0, p95 = 0, p99 = 0;
  // With no samples the percentiles stay 0, and the verdict only asks whether the target is zero
  // or more.
  bool meets = target_p95_ms >= 0;
  if (n > 0) {
    std::stable_sort(samples.begin(), samples.end());
    // Picks an existing sample by nearest zero-based index, with no interpolation: for 20 samples
    // p95 is round(18.05), index 18, and p50 is round(9.5), index 10.
    auto at = [&](double p) { return samples[static_cast<size_t>(std::round(static_cast<double>(n - 1) * p))]; };
    p50 = at(0.5);
    p95 = at(0.95);
    p99 = at(0.99);
    // Compares the unrounded p95, so 50.0004 misses a target of 50 although the report shows 50.
    meets = p95 <= target_p95_ms;
  }
  return Json{{"meets_target", meets},
              {"metric", metric},
              {"n", n},
              {"p50_ms", finite_or_null(round_millis(p50))},
              {"p95_ms", finite_or_null(round_millis(p95))},
              {"p99_ms", finite_or_null(round_millis(p99))},
              {"target_p95_ms", finite_or_null(target_p95_ms)}};
}

void add_floor(Json& summary, std::string_view floor, std::vector<double>& floor_samples) {
  // The target of 0 only fills the parameter, as the floor's own verdict and target are not copied
  // out.
  Json floor_summary = latency_summary(floor, floor_samples, 0);
  auto p95_of = [](const Json& s) {
    auto it = s.find("p95_ms");
    return it != s.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  double figure_p95 = p95_of(summary);
  double floor_p95 = p95_of(floor_summary);
  summary["floor"] = floor;
  summary["floor_p50_ms"] = floor_summary["p50_ms"];
  summary["floor_p95_ms"] = floor_summary["p95_ms"];
  summary["p95_over_floor"] = floor_p95 > 0 ? finite_or_null(round_millis(figure_p95 / floor_p95)) : Json();
}

Result<void> finish_bench_report(const Json& report, const CliFlags& flags, const std::string& folder) {
  std::string text = report.dump(2, ' ', false, Json::error_handler_t::replace);
  if (auto out = flags.find("out"); out != flags.end()) {
    int fd = ::open(out->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(error_from_io(errno, out->second));
    UniqueFd file(fd);
    if (!write_all(file.get(), text)) return fail(error_from_io(errno, out->second));
    // release() gives up ownership first so the descriptor is closed once, and the result is
    // checked because a write error can surface only at close.
    if (::close(file.release()) != 0) return fail(error_from_io(errno, out->second));
  }
  print_text(text + "\n");
  std::fflush(stdout);
  if (!flags.contains("keep")) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  return {};
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

double round_millis(double ms) { return std::round(ms * 1000.0) / 1000.0; }

}  // namespace quorvane
