#include "bench/bench.h"

namespace quorvane {

Result<void> run_bench_core(const CliFlags&) { return fail("not_configured", "This build does not include the benchmarks yet."); }
Result<void> run_bench_tasks(const std::vector<std::string>&, const CliFlags&) {
  return fail("not_configured", "This build does not include the benchmarks yet.");
}
Result<void> run_bench_quorvanes(const CliFlags&) {
  return fail("not_configured", "This build does not include the benchmarks yet.");
}

}  // namespace quorvane
