// The test program is not the quorvane executable: children are handed the real one, so hidden modes (the
// sandbox relay, the exec with a parent-death signal) and commands such as the MCP server are served by it.
// Should the test program still be started in the exec mode, it serves that mode itself instead of running
// every test again.

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.h"
#include "util/files.h"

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

const bool binary_path_set = [] {
  auto args = own_arguments();
  if (args.size() > 1 && args[1] == quorvane::kParentDeathExecMode)
    quorvane::run_parent_death_exec(std::vector<std::string>(args.begin() + 2, args.end()));
  quorvane::set_current_binary_path(QUORVANE_BIN);
  return true;
}();

}  // namespace
