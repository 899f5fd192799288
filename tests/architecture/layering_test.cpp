#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders of src/ from the bottom up, as docs/architecture.md states them. A folder may include its
// own layer and the layers below; tools and the runtimes share a layer but never include each other.
const std::map<std::string, int>& layer_of_folder() {
  static const std::map<std::string, int> layers = [] {
    std::map<std::string, int> m;
    const std::vector<std::vector<std::string>> order = {
        {"util"},
        {"platform"},
        {"db"},
        {"economy", "ledger", "policy", "authorship", "capabilities", "comms", "jobs", "job_context",
         "memory", "review", "roles", "scarce", "update"},
        {"process", "contracts", "legacy_invocations", "legacy_import"},
        {"tools", "runtime", "runtime_sessions"},
        {"progress", "pinned_tools", "decision"},
        {"scheduler", "job_workers", "reviewer", "durable_invocations", "scarce_actions"},
        {"api"},
        {"server"},
        {"client"},
        {"cli", "mcp", "hooks", "bench"},
        {"main"},
    };
    for (size_t i = 0; i < order.size(); ++i)
      for (const auto& folder : order[i]) m[folder] = static_cast<int>(i);
    return m;
  }();
  return layers;
}

bool runtime_side(const std::string& folder) { return folder == "runtime" || folder == "runtime_sessions"; }

// Why `from` may not include `to`; none when it may. Folders missing from the table are refused too.
std::optional<std::string> layering_fault(const std::string& from, const std::string& to) {
  if (from == to) return std::nullopt;
  const auto& layers = layer_of_folder();
  auto a = layers.find(from), b = layers.find(to);
  if (a == layers.end()) return "src/" + from + "/ has no layer";
  if (b == layers.end()) return "src/" + to + "/ has no layer";
  if (b->second > a->second) return "goes up";
  if ((from == "tools" && runtime_side(to)) || (to == "tools" && runtime_side(from))) return "tools and runtime";
  return std::nullopt;
}

TEST(Layering, TheRuleRefusesUpwardAndSidewaysIncludes) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  const Case cases[] = {
      {"platform", "util", true},        {"platform", "runtime", false}, {"db", "tools", false},
      {"tools", "process", true},        {"process", "runtime", false},  {"tools", "runtime", false},
      {"runtime_sessions", "tools", false}, {"runtime", "runtime_sessions", true},
      {"economy", "jobs", true},         {"jobs", "runtime", false},     {"api", "cli", false},
      {"server", "mcp", false},          {"cli", "client", true},        {"main", "cli", true},
      {"cli", "no_such_folder", false},  {"no_such_folder", "util", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!layering_fault(c.from, c.to).has_value(), c.allowed) << c.from << " -> " << c.to;
}

TEST(Layering, EveryIncludeUnderSrcPointsDown) {
  const fs::path src = fs::path(QUORVANE_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_directory(src));
  const std::regex include_line(R"(^\s*#\s*include\s+"([^"/]+)/[^"]+")");
  std::vector<std::string> faults;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    ++files;
    const std::string from = fs::relative(entry.path(), src).begin()->string();
    const std::string shown = "src/" + fs::relative(entry.path(), src).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      auto fault = layering_fault(from, m[1].str());
      if (!fault) continue;
      const std::string target = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
      faults.push_back(shown + ":" + std::to_string(number) + " includes " + target + " (" + *fault + ")");
    }
  }
  EXPECT_GT(files, 100u);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

}  // namespace
