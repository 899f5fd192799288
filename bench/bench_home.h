#pragma once
// A fresh temporary data folder for a benchmark, set as QUORVANE_HOME.

#include <stdlib.h>

#include <filesystem>
#include <string>

// The folder made, or the empty path when none could be made.
inline std::string make_bench_home() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return {};
  ::setenv("QUORVANE_HOME", tmpl.c_str(), 1);
  return tmpl;
}
