#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders of src/ from the bottom up, as docs/architecture.md states them. A folder may include its
// own layer and the layers below, never a folder that includes it back.
const std::map<std::string, int>& layer_of_folder() {
  static const std::map<std::string, int> layers = [] {
    std::map<std::string, int> m;
    const std::vector<std::vector<std::string>> order = {
        {"util"},
        {"platform"},
        {"store"},
        {"economy/records", "economy/ledger", "economy/policy", "capabilities/authorship", "capabilities/search",
         "board/messages", "board/memory", "jobs/records", "jobs/rows", "jobs/context", "review/records",
         "api/tables", "scarce/records", "cli/update"},
        {"process", "tools/contracts", "tools/invocation_records", "legacy"},
        {"tools/versions", "runtime"},
        {"scheduler/progress", "capabilities/pinned", "scarce/decisions"},
        {"scheduler/turns", "jobs/workers", "review/reviewer", "tools/durable", "scarce/actions"},
        {"scheduler/dispatch"},
        {"api/methods"},
        {"server"},
        {"cli/client"},
        {"cli/commands", "mcp", "cli/hook", "bench"},
        {"main"},
    };
    for (size_t i = 0; i < order.size(); ++i)
      for (const auto& folder : order[i]) m[folder] = static_cast<int>(i);
    return m;
  }();
  return layers;
}

// Folders that never include each other, either way, though their layers would let one include the other:
// runtimes and tool versions share a layer; a launch asks its owner whether it is live rather than reading
// scarce actions itself.
const std::set<std::pair<std::string, std::string>> kApart = {{"tools/versions", "runtime"},
                                                              {"process", "scarce/records"}};

// Why `from` may not include `to`; none when it may. Folders missing from the table are refused too.
std::optional<std::string> layering_fault(const std::string& from, const std::string& to) {
  if (from == to) return std::nullopt;
  const auto& layers = layer_of_folder();
  auto a = layers.find(from), b = layers.find(to);
  if (a == layers.end()) return "src/" + from + "/ has no layer";
  if (b == layers.end()) return "src/" + to + "/ has no layer";
  if (b->second > a->second) return "goes up";
  if (kApart.contains({from, to}) || kApart.contains({to, from})) return "kept apart";
  return std::nullopt;
}

TEST(Layering, TheRuleRefusesUpwardAndSidewaysIncludes) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  const Case cases[] = {
      {"platform", "util", true},
      {"platform", "runtime", false},
      {"store", "tools/versions", false},
      {"tools/versions", "process", true},
      {"process", "runtime", false},
      {"tools/versions", "runtime", false},
      {"runtime", "tools/versions", false},
      {"process", "scarce/records", false},
      {"process", "jobs/rows", true},
      {"economy/records", "jobs/rows", true},
      {"jobs/records", "economy/records", true},
      {"jobs/records", "runtime", false},
      {"api/methods", "cli/commands", false},
      {"server", "mcp", false},
      {"cli/commands", "cli/client", true},
      {"main", "cli/commands", true},
      {"cli/commands", "no_such_folder", false},
      {"no_such_folder", "util", false},
      {"economy", "util", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!layering_fault(c.from, c.to).has_value(), c.allowed) << c.from << " -> " << c.to;
}

// Every include under src/ as (folder of the file, folder of the included file, where it is shown).
struct Include {
  std::string from, to, shown;
};

std::vector<Include> src_includes(size_t& files) {
  const fs::path src = fs::path(QUORVANE_SOURCE_DIR) / "src";
  const std::regex include_line(R"(^\s*#\s*include\s+"([^"]+)/[^"/]+")");
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    ++files;
    const fs::path relative = fs::relative(entry.path(), src);
    const std::string from = relative.parent_path().generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const std::string target = line.substr(line.find('"') + 1, line.rfind('"') - line.find('"') - 1);
      found.push_back({from, m[1].str(), "src/" + relative.generic_string() + ":" + std::to_string(number) +
                                             " includes " + target});
    }
  }
  return found;
}

TEST(Layering, EveryIncludeUnderSrcPointsDownAndNoTwoFoldersIncludeEachOther) {
  ASSERT_TRUE(fs::is_directory(fs::path(QUORVANE_SOURCE_DIR) / "src"));
  size_t files = 0;
  const auto includes = src_includes(files);
  EXPECT_GT(files, 100u);
  std::set<std::pair<std::string, std::string>> edges;
  for (const auto& include : includes) {
    if (include.from != include.to) edges.insert({include.from, include.to});
    if (auto fault = layering_fault(include.from, include.to)) ADD_FAILURE() << include.shown << " (" << *fault << ")";
  }
  for (const auto& include : includes)
    if (include.from < include.to && edges.contains({include.to, include.from}))
      ADD_FAILURE() << include.shown << " (src/" << include.to << "/ includes src/" << include.from << "/ too)";
}

}  // namespace
