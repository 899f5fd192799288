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

// The files of src/server/ from the bottom up, each named without its extension: the HTTP server in four
// steps, the replies and request checks the routes share, the routes, the router that dispatches to them,
// the listeners that hand it requests, and the daemon that starts the listeners. A file may include its own
// header and the files of lower rows, never a file of its own row or above.
const std::vector<std::vector<std::string>> kServerFileOrder = {
    {"web_assets"},
    {"http_request"},
    {"http_parse"},
    {"http_connection"},
    {"http_server"},
    {"connection_limits"},
    {"replies"},
    {"request_auth"},
    {"data_files", "event_stream"},
    {"attachments", "artifact_links"},
    {"router"},
    {"listeners"},
    {"daemon"},
};

std::optional<size_t> server_row(const std::string& name) {
  for (size_t row = 0; row < kServerFileOrder.size(); ++row)
    for (const auto& member : kServerFileOrder[row])
      if (member == name) return row;
  return std::nullopt;
}

// Why src/server/`from` may not include src/server/`to`.h; none when it may.
std::optional<std::string> server_file_fault(const std::string& from, const std::string& to) {
  if (from == to) return std::nullopt;
  const auto a = server_row(from), b = server_row(to);
  if (!a) return "src/server/" + from + " has no place in the file order";
  if (!b) return "src/server/" + to + " has no place in the file order";
  if (*b > *a) return "goes up";
  if (*b == *a) return "sideways";
  return std::nullopt;
}

TEST(Layering, TheServerFileOrderKeepsTheRouterAboveWhatItDispatchesTo) {
  struct Case {
    std::string from, to;
    bool allowed;
  };
  const Case cases[] = {
      {"router", "daemon", false},
      {"router", "listeners", false},
      {"listeners", "router", true},
      {"daemon", "listeners", true},
      {"router", "replies", true},
      {"router", "request_auth", true},
      {"attachments", "data_files", true},
      {"data_files", "event_stream", false},
      {"http_server", "http_parse", true},
      {"http_parse", "http_server", false},
      {"http_request", "replies", false},
      {"router", "no_such_file", false},
      {"no_such_file", "http_request", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(!server_file_fault(c.from, c.to).has_value(), c.allowed) << c.from << " -> " << c.to;
  // No route file, reply file or http_* file reaches back up to the router.
  for (const auto& row : kServerFileOrder) {
    for (const auto& name : row) {
      if (name == "router" || name == "listeners" || name == "daemon") continue;
      EXPECT_TRUE(server_file_fault(name, "router").has_value()) << name << " may include router.h";
    }
  }
}

TEST(Layering, EveryServerFileHasAPlaceInTheOrderAndIncludesOnlyFilesBelowIt) {
  const fs::path server = fs::path(QUORVANE_SOURCE_DIR) / "src" / "server";
  ASSERT_TRUE(fs::is_directory(server));
  const std::regex server_include(R"(^\s*#\s*include\s+"server/([^"/]+)\.h")");
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(server)) {
    if (!entry.is_regular_file()) continue;
    const std::string file = entry.path().filename().string();
    const std::string name = entry.path().stem().string();
    present.insert(name);
    const auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") {
      ADD_FAILURE() << "src/server/" << file << " is neither a header nor a source file";
      continue;
    }
    if (!server_row(name)) {
      ADD_FAILURE() << "src/server/" << file << " has no place in the file order";
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, server_include)) continue;
      if (auto fault = server_file_fault(name, m[1].str()))
        ADD_FAILURE() << "src/server/" << file << ":" << number << " includes server/" << m[1].str() << ".h ("
                      << *fault << ")";
    }
  }
  for (const auto& row : kServerFileOrder)
    for (const auto& name : row)
      EXPECT_TRUE(present.contains(name)) << name << " is in the order but not in src/server/";
}

}  // namespace
