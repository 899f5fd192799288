#include "bench/bench.h"

namespace quorvane {

Result<void> run_bench_tasks(const std::vector<std::string>&, const CliFlags&) {
  return fail("not_configured",
              "`bench tasks` is not built yet; it arrives with \"The task-suite benchmark: `bench tasks`, task "
              "admission and observation\".");
}

}  // namespace quorvane
