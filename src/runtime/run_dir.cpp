#include "runtime/run_dir.h"

#include <filesystem>
#include <sys/stat.h>

#include "util/files.h"

namespace quorvane {

std::string private_run_dir() {
  std::string dir = (std::filesystem::path(data_dir()) / "run").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

}  // namespace quorvane
