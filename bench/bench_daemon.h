#pragma once
// The daemon of the benchmark's own process on a temporary data folder; `error` says what failed.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_home.h"
#include "server/daemon.h"

struct BenchDaemon {
  std::string home;
  std::unique_ptr<quorvane::RunningDaemon> daemon;
  std::string error;

  BenchDaemon() {
    home = make_bench_home();
    if (home.empty()) {
      error = "mkdtemp failed";
      return;
    }
    ::setenv("QUORVANE_PORT", "0", 1);
    auto started = quorvane::start_daemon(false);
    if (!started) {
      error = started.error().message;
      return;
    }
    daemon = std::move(*started);
  }
  ~BenchDaemon() {
    daemon.reset();
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};
