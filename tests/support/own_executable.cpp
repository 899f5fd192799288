// The test program is not the quorvane executable: hidden modes (the sandbox relay, the exec with a
// parent-death signal) are served by the real one. Should the test program still be started in the exec
// mode, it serves that mode itself instead of running every test again.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

const bool own_executable_set = [] {
  auto args = own_arguments();
  if (args.size() > 1 && args[1] == quorvane::kParentDeathExecMode)
    quorvane::run_parent_death_exec(std::vector<std::string>(args.begin() + 2, args.end()));
  quorvane::set_own_executable(QUORVANE_BIN);
  return true;
}();

}  // namespace
