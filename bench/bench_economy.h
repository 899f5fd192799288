#pragma once
// A temporary data folder with one economy and one agent's workspace, made once per benchmark program
// and set as QUORVANE_HOME; home is empty when it could not be made.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "bench_home.h"

struct BenchEconomy {
  std::string home, economy, workspace;
  BenchEconomy() {
    namespace fs = std::filesystem;
    home = make_bench_home();
    if (home.empty()) return;
    economy = home + "/economies/eco_bench";
    workspace = economy + "/agents/agt_bench";
    fs::create_directories(workspace);
    fs::create_directories(home + "/run");
  }
  ~BenchEconomy() {
    std::error_code ec;
    if (!home.empty()) std::filesystem::remove_all(home, ec);
  }
};

inline BenchEconomy& bench_economy() {
  static BenchEconomy instance;
  return instance;
}
