#pragma once
// A temporary data folder with one economy and one agent's workspace, made once per benchmark program
// and set as QUORVANE_HOME; home is empty when it could not be made.

#include <stdlib.h>

#include <filesystem>
#include <string>

struct BenchEconomy {
  std::string home, economy, workspace;
  BenchEconomy() {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "quorvane-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    home = tmpl;
    ::setenv("QUORVANE_HOME", home.c_str(), 1);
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
