#pragma once
// A fresh folder outside the system's temporary folder, for peers that refuse to keep state there
// (Codex will not sandbox a CODEX_HOME under /tmp). Under the build tree unless that lies in the
// temporary folder itself; else, for root, under /var/cache, which a native CLI's layer shows as it
// hides every home; else under the user's cache folder.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorvane::testing {

inline std::string make_folder_outside_temp(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path temp = fs::weakly_canonical(fs::temp_directory_path(ec), ec);
  fs::path base = fs::weakly_canonical(fs::path(QUORVANE_BIN).parent_path() / "test-homes", ec);
  auto [end, _] = std::mismatch(temp.begin(), temp.end(), base.begin(), base.end());
  if (end == temp.end()) {
    const char* home = ::getenv("HOME");
    base = ::geteuid() == 0 ? fs::path("/var/cache/quorvane-test-homes")
                            : fs::path(home && *home ? home : "/root") / ".cache" / "quorvane-test-homes";
  }
  fs::create_directories(base, ec);
  std::string tmpl = (base / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return "";
  return tmpl;
}

// Removes a folder the test made, with all it holds, when it goes out of scope.
struct RemovedAtEnd {
  std::string path;
  ~RemovedAtEnd() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace quorvane::testing
