/*
 * Checks that two renderings of one sandbox policy, a macOS profile text and a bwrap command line,
 * grant the same access to the same paths and agree on the network. For each kind of launch the
 * test reads the prepared profile into a View and the confined command's arguments into a
 * BwrapView, then asks both about every collected path. Both answer on one scale, 0 for none, 1
 * for read and 2 for write, so the numbers compare directly. macOS paths are translated or dropped
 * while the profile is parsed, before any comparison.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <unistd.h>

#include "platform/paths.h"
#include "process/sandbox_policy.h"
#include "support/temp_home.h"
#include "process/command_builders.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// One rendering's account of the file system: what is allowed, and what a hidden folder takes back.
struct View {
  // A path under write counts as readable too, since its clause grants both; it is not repeated
  // under read.
  std::vector<std::string> read, write;
  std::vector<std::string> hidden, hidden_read, hidden_write;  // the profile's deny rules with their exceptions
  bool network = false;
};

// An empty set contains nothing, so a profile without deny rules hides nothing.
bool within_any(const std::string& p, const std::vector<std::string>& set) {
  return std::any_of(set.begin(), set.end(), [&](const std::string& s) { return path_within(p, s); });
}

// macOS-only paths drop out; the others map to where Linux keeps them.
std::optional<std::string> to_linux(const std::string& p) {
  if (p.starts_with("/Library/") || p.starts_with("/Applications/") || p == "/private/var/db/xcode_select_link" ||
      p == "/dev/fd")
    return std::nullopt;
  // On macOS /etc is a link into /private, so "/private/etc/hosts" becomes "/etc/hosts".
  if (p.starts_with("/private/etc/")) return p.substr(std::string("/private").size());
  return p;
}

std::vector<std::string> quoted_paths(const std::string& clause) {
  // Matches at any nesting depth, so paths inside inner forms of a clause are found as well, in
  // the order they are written. Callers rely on that order.
  static const std::regex rule(R"re(\((?:subpath|literal) "([^"]*)"\))re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(clause.begin(), clause.end(), rule), end; it != end; ++it)
    if (auto p = to_linux((*it)[1])) out.push_back(*p);
  return out;
}

// The top-level clauses of the profile text.
std::vector<std::string> clauses(const std::string& text) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Parentheses inside a quoted path must not change the depth, or a folder name holding one
    // would split or merge clauses.
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    // The start is noted only when the depth was 0 before this parenthesis, and a clause is cut
    // only when the depth falls back to 0. For "(a (b)) (c)" the depth runs 1, 2, 1, 0, which
    // yields "(a (b))", and then "(c)" follows on its own.
    if (c == '(' && depth++ == 0) start = i;
    if (c == ')' && --depth == 0) out.push_back(text.substr(start, i - start + 1));
  }
  return out;
}

View profile_view(const std::string& text) {
  View v;
  for (const auto& c : clauses(text)) {
    // This test has to come before the plain read one: a read-write clause also starts with
    // "(allow file-read* " and would otherwise be filed as read only.
    if (c.starts_with("(allow file-read* file-write* ")) {
      for (auto& p : quoted_paths(c)) v.write.push_back(p);
    } else if (c.starts_with("(allow file-read* ")) {
      for (auto& p : quoted_paths(c)) v.read.push_back(p);
    } else if (c.starts_with("(deny file-read-data (require-all ")) {
      auto paths = quoted_paths(c);
      // The first path in a deny clause is the hidden folder and the ones after it are its
      // exceptions.
      v.hidden.push_back(paths.front());
      v.hidden_read.insert(v.hidden_read.end(), paths.begin() + 1, paths.end());
    } else if (c.starts_with("(deny file-write* (require-all ")) {
      auto paths = quoted_paths(c);
      // Only the exceptions are kept here; the hidden folder itself is taken from the read clause,
      // so both deny clauses are expected to name the same one.
      v.hidden_write.insert(v.hidden_write.end(), paths.begin() + 1, paths.end());
    } else if (c == "(allow network-outbound)") {
      v.network = true;
    }
  }
  return v;
}

// Under bwrap the nearest mount over a path decides: a bind shows it, an empty file system hides it.
struct BwrapView {
  std::vector<std::pair<std::string, int>> entries;  // 0 hidden, 1 read, 2 write
  bool network = true;
  // Picks the longest mount path that covers p; on equal length the later entry wins, as a later
  // mount covers an earlier one. With /d hidden and /d/a bound for reading, /d/a/f gives 1 and
  // /d/b gives 0. A path under no mount does not exist inside, hence 0.
  int access(const std::string& p) const {
    int best = -1;
    size_t depth = 0;
    for (const auto& [path, kind] : entries)
      if (path_within(p, path) && (best < 0 || path.size() >= depth)) best = kind, depth = path.size();
    return best < 0 ? 0 : best;
  }
};

BwrapView bwrap_view(const Command& c) {
  BwrapView v;
  const auto& a = c.args;
  // Whatever follows "--" is the confined program's own command line and must not be read as
  // mounts.
  for (size_t i = 0; i < a.size() && a[i] != "--"; ++i) {
    if (a[i] == "--unshare-net") v.network = false;
    if (a[i] == "--tmpfs") v.entries.push_back({a[i + 1], 0});
    // Binds and symlinks take a source and then a destination; the destination, two places on, is
    // the path seen inside. A tmpfs has only a destination.
    if (a[i] == "--ro-bind-try" || a[i] == "--ro-bind") v.entries.push_back({a[i + 2], 1});
    if (a[i] == "--bind-try" || a[i] == "--dev-bind") v.entries.push_back({a[i + 2], 2});
    if (a[i] == "--symlink") v.entries.push_back({a[i + 2], 1});
  }
  return v;
}

// What the profile lets the program read (1) or write (2) at p.
int profile_access(const View& v, const std::string& p) {
  bool hidden = within_any(p, v.hidden);
  bool read = within_any(p, v.read) || within_any(p, v.write);
  if (hidden && !within_any(p, v.hidden_read)) read = false;
  bool write = within_any(p, v.write) && !(hidden && !within_any(p, v.hidden_write));
  return write && read ? 2 : read ? 1 : 0;
}

class SandboxPolicyRenderings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved first, so a link in the temporary path cannot give the same folder two spellings.
    data = fs::canonical(home.path()).string();
    eco = data + "/economies/eco_a";
    fs::create_directories(eco + "/shared/tools/t/v1");
    fs::create_directories(eco + "/agents/a1/work");
    fs::create_directories(data + "/jobs/job_1/artifacts");
    fs::create_directories(data + "/jobs/job_2/artifacts");
    std::ofstream(data + "/jobs/job_2/artifacts/given.txt") << "g";
    std::ofstream(data + "/token") << "t";
    std::ofstream(data + "/jobs/job_2/notes.txt") << "n";
    std::string tmpl = "/tmp/quorvane-policy-XXXXXX";
    // mkdtemp fills in the template in place; the result is copied into project. This folder lies
    // outside the data folder, so TearDown removes it separately.
    project = ::mkdtemp(tmpl.data());
    fs::create_directories(project + "/docs");
    std::ofstream(project + "/input.txt") << "i";
  }
  void TearDown() override { fs::remove_all(project); }
  testing::TempHome home;
  std::string data, eco, project;
};

TEST_F(SandboxPolicyRenderings, ProfileAndBwrapAllowTheSamePathsForEveryKindOfLaunch) {
  std::string tool = eco + "/shared/tools/t/v1";
  std::string work = eco + "/agents/a1/work";
  std::string artifacts = data + "/jobs/job_1/artifacts";
  std::string given = data + "/jobs/job_2/artifacts/given.txt";
  // Outputs are declared before they exist: neither out.md nor new/o.md is created by SetUp.
  auto output = [](const std::string& p) { return Json{{"path", p}, {"role", "output"}, {"canonical_path", p}}; };
  Json binding{{"cwd", project},
               {"artifact_workspace", artifacts},
               {"economy_id", "eco_a"},
               {"files", Json::array({project + "/input.txt", given, data + "/jobs/job_2/notes.txt", Json{{"path", project + "/docs"}},
                                      output(project + "/out.md"), output(artifacts + "/new/o.md")})}};
  Json tool_binding{{"cwd", tool}, {"artifact_workspace", artifacts}, {"economy_id", "eco_a"}};
  struct Case {
    const char* name;
    // Building is deferred to the loop, so a failure is reported under its case's name.
    std::function<Result<PreparedCommand>()> build;
    // No expected value is given with a probe; the test asks for agreement alone.
    std::vector<std::string> probes;  // paths whose access both renderings must agree on
  } cases[] = {
      {"shared-code command, offline",
       [&] { return build_shared_code_command("true", tool, eco, {work}, false, false, std::nullopt); },
       {data + "/token", data + "/economies", eco + "/agents", work + "/f", tool + "/run.sh", "/etc/passwd"}},
      {"script turn, online with roots",
       [&] { return build_shared_code_command("true", work, eco, {work, eco + "/shared"}, false, true, std::nullopt); },
       {data + "/token", eco + "/shared/x", eco + "/agents/a2", work + "/f", "/home"}},
      {"job command with files and outputs",
       [&] { return build_job_command("true", project, binding, false, true); },
       {data + "/token", given, data + "/jobs/job_2/notes.txt", data + "/jobs/job_2/artifacts/other", artifacts + "/x", project + "/x",
        project + "/out.md", project + "/docs/d", eco + "/shared"}},
      {"job command in a tool folder, offline",
       [&] { return build_job_command("true", tool, tool_binding, false, false); },
       {data + "/token", tool + "/x", artifacts + "/x", data + "/jobs/job_2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = c.build();
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(prepared->profile && prepared->sandbox);
    auto text = read_regular_file(prepared->profile->path);
    ASSERT_TRUE(text);
    View profile = profile_view(*text);
    // Uses the same prepared command the profile came from, so both renderings describe one
    // policy.
    auto confined = sandbox_command(*prepared->sandbox, prepared->command);
    ASSERT_TRUE(confined) << confined.error().text();
    BwrapView bwrap = bwrap_view(*confined);
    EXPECT_EQ(profile.network, bwrap.network);

    // Mounts with no counterpart in the profile. They are skipped only as paths gathered from
    // bwrap's entries; the same path named by a probe or by the profile is still compared.
    std::set<std::string> linux_only = {"/sbin", "/lib", "/lib32", "/lib64", "/etc/ld.so.cache", "/etc/alternatives",
                                        "/dev/zero", prepared->input_folder};
    std::vector<std::string> paths = c.probes;
    // Paths allowed by either side join the probes, so a grant present in one rendering alone
    // shows up as a mismatch.
    for (const auto* list : {&profile.read, &profile.write}) paths.insert(paths.end(), list->begin(), list->end());
    for (const auto& [path, kind] : bwrap.entries)
      if (!linux_only.contains(path)) paths.push_back(path);
    // bwrap binds a device node writable or not at all (its read-only bind cannot be opened as a device);
    // the node's own permission bits decide who writes it.
    std::set<std::string> device_nodes = {"/dev/random", "/dev/urandom"};
    for (const auto& p : paths) {
      if (device_nodes.contains(p)) {
        // The two sides differ here by design, so each is held to its exact value instead of being
        // compared.
        EXPECT_EQ(profile_access(profile, p), 1) << p;
        EXPECT_EQ(bwrap.access(p), 2) << p;
        continue;
      }
      EXPECT_EQ(profile_access(profile, p), bwrap.access(p)) << p;
    }
  }
}

}  // namespace
}  // namespace quorvane
