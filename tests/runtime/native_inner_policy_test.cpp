/*
 * Checks that one inner policy gives the same file access whether it is rendered for Codex or for
 * Claude. For each kind of launch, native_inner_policy builds the policy and both renderings are
 * made from it; two small models, codex_access and claude_access, then work out the access at a
 * path from each rendering. The test compares them over fixed paths and over the paths that the
 * renderings name. No sandbox is run, so the result is only as good as the two models' picture of
 * each tool's rules.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "runtime/claude_settings.h"
#include "runtime/codex_workspace.h"
#include "runtime/native_inner_policy.h"
#include "support/process_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Access at a path: 0 hidden, 1 read, 2 read and write.
using Access = int;

// An empty list contains nothing and gives false.
bool within_any(const std::string& p, const Json& list) {
  return std::any_of(list.begin(), list.end(), [&](const Json& s) { return path_within(p, s.get<std::string>()); });
}

// Codex: the nearest listed path decides; nothing listed falls to ":root", which is "deny".
Access codex_access(const PermissionMap& map, const std::string& p) {
  // Starts as hidden, so a path that no entry covers stays denied.
  Access best = 0;
  size_t depth = 0;
  bool found = false;
  for (const auto& [path, access] : map) {
    // Names such as ":root" are not paths and are skipped. Among the entries that contain p the
    // longest wins: with the data folder denied, the economy "read" and the agent folder "write",
    // a file in the agent folder gets 2, and one elsewhere in the economy gets 1.
    if (!path.starts_with('/') || !path_within(p, path) || (found && path.size() < depth)) continue;
    found = true, depth = path.size();
    best = access == "write" ? 2 : access == "read" ? 1 : 0;
  }
  return best;
}

// The paths of the permission rules of one tool, "Read(//x)" and "Read(//x/**)" alike.
Json rule_paths(const Json& rules, const std::string& tool) {
  Json out = Json::array();
  for (const auto& rule : rules) {
    std::string r = rule.get<std::string>();
    if (!r.starts_with(tool + "(/")) continue;
    std::string path = r.substr(tool.size() + 2, r.size() - tool.size() - 3);
    if (path.ends_with("/**")) path.resize(path.size() - 3);
    out.push_back(path);
  }
  return out;
}

// Claude: its sandbox reads all but the denied folders, where only the allowed lists open again, and
// writes the working folder and the allowed list; the permission rules take back what they name.
Access claude_access(const Json& settings, const std::string& cwd, const std::string& p) {
  const Json& fsys = settings["filesystem"];
  const Json& rules = settings["permissions"]["deny"];
  // A "Read" deny rule beats any allowed list. Without one, a path is hidden only if it is under
  // denyRead and neither allowed list opens it again; a writable folder counts as readable.
  bool read = !within_any(p, rule_paths(rules, "Read")) &&
              (!within_any(p, fsys["denyRead"]) || within_any(p, fsys["allowRead"]) || within_any(p, fsys["allowWrite"]));
  bool write = (path_within(p, cwd) || within_any(p, fsys["allowWrite"])) && !within_any(p, fsys["denyWrite"]) &&
               !within_any(p, rule_paths(rules, "Edit"));
  // Write access without read access counts as hidden, since the scale has no value for it.
  return read && write ? 2 : read ? 1 : 0;
}

// Creates more folders than the launches use: the second economy and the third job are there to be
// probed as places that belong to nobody in the test.
class NativeInnerPolicyRenderings : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    data = fs::canonical(home->path()).string();
    eco = fs::canonical(add_economy("eco_a")).string();
    add_economy("eco_b");
    agent = eco + "/agents/agt_1";
    for (const auto& folder : {agent + "/work", eco + "/shared/artifacts/agt_1", eco + "/shared/tools", data + "/run/sys_1",
                               data + "/jobs/job_1/artifacts", data + "/jobs/job_1/work", data + "/jobs/job_2/artifacts",
                               data + "/jobs/job_3/artifacts"})
      fs::create_directories(folder);
    // The one file of job_2 that the bound job is given. Its neighbours, such as notes.txt, must
    // stay out of reach.
    given = data + "/jobs/job_2/artifacts/given.txt";
    std::ofstream(given) << "g";
    std::ofstream(data + "/jobs/job_2/notes.txt") << "n";
    std::ofstream(data + "/token") << "t";
  }
  std::string data, eco, agent, given;
};

TEST_F(NativeInnerPolicyRenderings, CodexAndClaudeGrantTheSameAccessPathByPath) {
  auto worker = [&](bool network) {
    TurnLaunch l;
    l.turn_id = "trn_1";
    l.role = "worker";
    l.cwd = agent;
    l.roots = {eco + "/shared/artifacts/agt_1", agent};
    l.network = network;
    return l;
  };
  // Starts from the worker launch, then takes away the roots and moves to a run folder.
  auto system = [&] {
    TurnLaunch l = worker(true);
    l.role = "system";
    l.cwd = data + "/run/sys_1";
    l.roots.clear();
    return l;
  };
  auto job = [&](bool network) {
    TurnLaunch l = worker(network);
    std::string artifacts = data + "/jobs/job_1/artifacts";
    // Uses one path for both fields, so the declared and the resolved location agree.
    auto entry = [](const char* role, const std::string& p) { return Json{{"role", role}, {"path", p}, {"canonical_path", p}}; };
    l.cwd = data + "/jobs/job_1/work";
    l.roots = {};
    // The outputs include one in the job's own artifacts and one in the economy's shared folder,
    // and the context file comes from another job. This makes single-file grants meet folders with
    // different access.
    l.job_binding = TurnJobBinding{"job_1", "eco_a", eco, artifacts, l.cwd,
                                   {entry("context", given), entry("output", artifacts + "/report.md"),
                                    entry("output", eco + "/shared/artifacts/agt_1/out.md")},
                                   std::nullopt, 1, 1};
    return l;
  };
  // Probed for every launch. Some of these paths do not exist, which is fine because both models
  // decide by the path alone.
  const std::vector<std::string> everywhere = {
      data + "/token", data + "/run/x", data + "/economies/eco_b/f", data + "/jobs", data + "/new-entry",
      eco + "/shared/x", eco + "/shared/tools/t", eco + "/agents/agt_2", agent + "/work/f",
      eco + "/shared/artifacts/agt_1/f", data + "/jobs/job_2/notes.txt", data + "/jobs/job_3/artifacts/a"};
  struct Case {
    const char* name;
    std::function<TurnLaunch()> launch;
    std::vector<std::string> probes;
  } cases[] = {
      {"worker turn, online", [&] { return worker(true); }, {}},
      {"worker turn, offline", [&] { return worker(false); }, {}},
      {"system turn", system, {data + "/run/sys_1/f", data + "/run/other"}},
      {"job-bound turn with context files and declared outputs, offline",
       [&] { return job(false); },
       {given, data + "/jobs/job_2/artifacts/other", data + "/jobs/job_1/artifacts/report.md",
        data + "/jobs/job_1/artifacts/x", data + "/jobs/job_1/work/x", data + "/jobs/job_1/prompt.md",
        eco + "/shared/artifacts/agt_1/out.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnLaunch launch = c.launch();
    auto policy = native_inner_policy(launch);
    ASSERT_TRUE(policy) << policy.error().text();
    PermissionMap codex = codex_permission_map(*policy, false);
    auto claude = claude_sandbox_settings(*policy, data + "/run/trn_1-bash-env.sh");
    ASSERT_TRUE(claude) << claude.error().text();

    // The network setting has to show in Claude's settings too: all domains when it is on, and
    // anything but that list when it is off.
    EXPECT_EQ((*claude)["network"]["allowedDomains"] == Json::array({"*"}), launch.network);
    std::vector<std::string> probes = everywhere;
    probes.insert(probes.end(), c.probes.begin(), c.probes.end());
    // Adding the paths each rendering names catches a grant that stands in just one of them, even
    // if the fixed list does not cover it.
    for (const auto& [path, access] : codex)
      if (path.starts_with('/')) probes.push_back(path);
    for (const char* list : {"allowRead", "allowWrite", "denyWrite"})
      for (const auto& p : (*claude)["filesystem"][list]) probes.push_back(p.get<std::string>());
    for (const auto& p : probes) {
      if (p.ends_with("-bash-env.sh")) continue;  // the file Claude's shell sources, a fact of Claude alone
      // The Codex result is the reference. The step below lowers only a 2 to 1, so a path hidden
      // from Codex must be hidden from Claude as well.
      Access expected = codex_access(codex, p);
      // Claude's settings keep the whole shared folder write-denied, also where a root inside it is
      // listed writable; Codex lets such a root be written.
      if (path_within(p, policy->write_denied) && expected == 2) expected = 1;
      EXPECT_EQ(expected, claude_access(*claude, policy->cwd, p)) << p;
    }
  }
}

}  // namespace
}  // namespace quorvane
