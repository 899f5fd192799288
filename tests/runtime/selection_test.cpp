/*
 * Checks how a runtime is found, chosen and given its environment. A fixture replaces PATH and
 * HOME with empty folders, and the tests then install small fake CLIs or a sign-in file and ask
 * for the resolved adapter, the status report or the selection for a role. Selection is tried from
 * stored settings and from the runtime pinned to a job, where a pin that cannot be met is an
 * error. The last two tests build a child command and check which variables it carries, one of
 * them by running it.
 */
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/launch.h"
#include "runtime/selection.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A machine with a chosen set of runtimes installed: an empty PATH folder and home, plus fakes on demand.
struct RuntimeMachine : ::testing::Test {
  testing::TempHome home;
  testing::EnvGuard env;
  std::string bin = home.file("bin");

  void SetUp() override {
    fs::create_directories(bin);
    fs::create_directories(home.file("user"));
    env.set("PATH", bin);
    env.set("HOME", home.file("user"));
    // Each of these could steer the lookup or count as a sign-in, so a value from the developer's
    // own shell would change the results.
    for (const char* v : {"QUORVANE_CODEX", "QUORVANE_CLAUDE", "CODEX_HOME", "CODEX_API_KEY"}) env.unset(v);
  }
  // The fake prints nothing, so the runtime is found but has no version unless a test rewrites the
  // file.
  std::string install(const std::string& name) {
    std::string path = bin + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // The file goes to the default place under HOME, even when a test has pointed CODEX_HOME
  // elsewhere.
  void sign_in() {
    fs::create_directories(home.file("user/.codex"));
    std::ofstream(home.file("user/.codex/auth.json")) << "{}";
  }
};

TEST_F(RuntimeMachine, ResolvesAdapterNames) {
  struct Case {
    bool codex, signed_in, claude;
    const char* name;
    RuntimeAdapter want;
  } cases[] = {
      {false, false, false, "auto", RuntimeAdapter::unavailable},
      {true, false, false, "auto", RuntimeAdapter::unavailable},  // installed but not signed in
      {true, false, true, "auto", RuntimeAdapter::claude},
      {true, true, true, "auto", RuntimeAdapter::codex},
      {true, false, false, "codex", RuntimeAdapter::codex},  // only auto consults credentials
      {false, false, false, "codex", RuntimeAdapter::unavailable},
      {false, false, true, "claude", RuntimeAdapter::claude},
      {false, false, false, "claude", RuntimeAdapter::unavailable},
      {false, false, false, "script", RuntimeAdapter::script},
      {false, false, false, "heuristic", RuntimeAdapter::heuristic},
      {true, true, true, "CODEX", RuntimeAdapter::codex},  // not a name: handled like auto
      {false, false, true, "", RuntimeAdapter::claude},
  };
  for (const auto& c : cases) {
    // The folders are rebuilt for each case, or a runtime installed by an earlier row would still
    // be found.
    fs::remove_all(bin);
    fs::create_directories(bin);
    fs::remove_all(home.file("user/.codex"));
    if (c.codex) install("codex");
    if (c.claude) install("claude");
    if (c.signed_in) sign_in();
    EXPECT_EQ(resolve_runtime_adapter(c.name), c.want)
        << c.name << " codex=" << c.codex << " signed_in=" << c.signed_in << " claude=" << c.claude;
  }
}

TEST_F(RuntimeMachine, CredentialsAndOverrides) {
  EXPECT_FALSE(codex_signed_in());
  env.set("OPENAI_API_KEY", "sk");  // this Codex refuses it
  EXPECT_FALSE(codex_signed_in());
  env.set("CODEX_API_KEY", "");
  EXPECT_TRUE(codex_signed_in());
  // The key has to go first: it counts as a sign-in by itself and would hide the effect of
  // CODEX_HOME.
  env.unset("CODEX_API_KEY");
  env.set("CODEX_HOME", home.file("elsewhere"));
  sign_in();  // in ~/.codex, which CODEX_HOME overrides
  EXPECT_FALSE(codex_signed_in());

  // An override naming a folder or nothing falls back to the search; a link resolves to its target.
  std::string real = install("codex");
  env.set("QUORVANE_CODEX", home.path());
  // The Codex lookup is compared with the resolved path here, while the Claude one below must
  // return the path just as it stands under PATH.
  EXPECT_EQ(find_codex_binary(), fs::canonical(real).string());
  std::string link = home.file("codex-link");
  fs::create_symlink(real, link);
  env.set("QUORVANE_CODEX", link);
  EXPECT_EQ(find_codex_binary(), fs::canonical(real).string());
  env.set("QUORVANE_CLAUDE", home.file("missing"));
  // Neither the override nor PATH offers a Claude binary at this point. Once one is installed, the
  // same bad override no longer matters and the search finds it.
  EXPECT_EQ(find_claude_binary(), std::nullopt);
  std::string claude = install("claude");
  EXPECT_EQ(find_claude_binary(), claude);
}

TEST_F(RuntimeMachine, StatusReportNamesTheVersionFoundAndTheOneNeeded) {
  // The report is compared as text, so the order of the keys counts along with the values. A
  // runtime that is not installed keeps its entry, with null for path and version.
  EXPECT_EQ(runtime_status_json().dump(),
            R"({"auto_choice":null,"claude":{"efforts":["low","medium","high","xhigh","max"],"minimum_version":"2.1.348",)"
            R"("path":null,"version":null},"codex":{"efforts":["minimal","low","medium","high","xhigh"],)"
            R"("minimum_version":"0.177.3","path":null,"signed_in":false,"version":null}})");
  std::string claude = install("claude");
  // Rewriting an existing file keeps its mode, so the fake stays executable. The report takes just
  // "2.1.350" from the printed line.
  std::ofstream(claude) << "#!/bin/sh\necho '2.1.350 (Claude Code)'\n";
  std::string codex = install("codex");  // prints no version
  auto status = runtime_status_json();
  // Codex is installed as well but not signed in, so auto settles on Claude.
  EXPECT_EQ(status["auto_choice"], "claude");
  EXPECT_EQ(status["claude"]["path"], claude);
  EXPECT_EQ(status["claude"]["version"], "2.1.350");
  EXPECT_EQ(status["codex"]["path"], fs::canonical(codex).string());
  EXPECT_EQ(status["codex"]["version"], nullptr);
}

// The lookup is kept between calls; each change to what it found, or to where it would find more, shows
// at the next call. A folder on PATH that does not exist yet is among them.
TEST_F(RuntimeMachine, StatusSeesEachChangeAtTheNextCall) {
  std::string later = home.file("later/bin");
  env.set("PATH", bin + ":" + later);
  auto write_claude = [](const std::string& path, const char* version) {
    std::ofstream(path) << "#!/bin/sh\necho '" << version << " (Claude Code)'\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  // The steps build on one another: each starts from the files its predecessor left, so they
  // cannot be reordered or run alone.
  struct Step {
    const char* what;
    std::function<void()> change;
    Json claude_path, claude_version, auto_choice;
  };
  std::string in_bin = bin + "/claude", in_later = later + "/claude";
  std::vector<Step> steps = {
      {"nothing installed", [] {}, nullptr, nullptr, nullptr},
      {"a missing PATH folder appears with claude in it",
       [&] {
         fs::create_directories(later);
         write_claude(in_later, "2.1.350");
       },
       in_later, "2.1.350", "claude"},
      {"the binary is rewritten in place", [&] { write_claude(in_later, "2.1.351"); }, in_later, "2.1.351", "claude"},
      {"an earlier PATH folder gains claude", [&] { write_claude(in_bin, "2.1.400"); }, in_bin, "2.1.400", "claude"},
      {"it is removed again", [&] { fs::remove(in_bin); }, in_later, "2.1.351", "claude"},
      {"codex is installed and signed in (~/.codex did not exist)",
       [&] {
         install("codex");
         sign_in();
       },
       in_later, "2.1.351", "codex"},
      {"signing out", [&] { fs::remove(home.file("user/.codex/auth.json")); }, in_later, "2.1.351", "claude"},
      {"the whole folder goes", [&] { fs::remove_all(home.file("later")); }, nullptr, nullptr, nullptr},
  };
  for (const auto& step : steps) {
    // Without this call the lookup after the change might be the first one, and a stale remembered
    // answer would go unnoticed.
    runtime_status_json();  // what was there before, remembered
    step.change();
    Json status = runtime_status_json();
    EXPECT_EQ(status["claude"]["path"], step.claude_path) << step.what;
    EXPECT_EQ(status["claude"]["version"], step.claude_version) << step.what;
    EXPECT_EQ(status["auto_choice"], step.auto_choice) << step.what;
    // The direct lookup must agree with the report about whether Claude is there at all.
    EXPECT_EQ(find_claude_binary().has_value(), !step.claude_path.is_null()) << step.what;
  }
}

TEST_F(RuntimeMachine, SelectsFromTheRuntimeSettingAndJobPins) {
  auto store = open_store(home.file("quorvane.db")).value();
  auto set = [&](const Json& value) {
    ASSERT_TRUE(store->write_transaction([&](Conn& c) { return set_setting(c, "runtime", value); }));
  };
  install("claude");
  // No setting at all: auto, with no model or effort whatever is found.
  auto none = select_runtime(*store, "worker");
  EXPECT_EQ(none.adapter, RuntimeAdapter::claude);
  EXPECT_EQ(none.model, "");

  set({{"worker", {{"adapter", "claude"}, {"claude_model", "m"}, {"claude_effort", "high"}, {"codex_model", "x"}}},
       {"harness", {{"adapter", "script"}, {"claude_model", "m"}}},
       {"evaluator", {{"adapter", ""}}}});
  auto worker = select_runtime(*store, "worker");
  EXPECT_EQ(worker.adapter, RuntimeAdapter::claude);
  EXPECT_EQ(worker.model, "m");
  EXPECT_EQ(worker.effort, "high");
  auto harness = select_runtime(*store, "harness");
  EXPECT_EQ(harness.adapter, RuntimeAdapter::script);
  EXPECT_EQ(harness.model, "");
  EXPECT_EQ(select_runtime(*store, "evaluator").adapter, RuntimeAdapter::claude);  // "" reads as auto

  // The binding of job_1 holds one usable pin, one for a runtime that is not installed and one
  // whose adapter is a number. Job_2 is already completed, which is what its lookup below depends
  // on.
  ASSERT_TRUE(store->write_transaction([](Conn& c) {
    return execute(c,
                   "INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,binding,context,created_at,updated_at)"
                   " VALUES('job_1','agent','r','h','e','running',?1,'{}',1,1),"
                   " ('job_2','agent','r2','h','e','completed','{}','{}',1,1)",
                   {R"({"runtime":{"evaluator":{"adapter":"codex","model":"gpt"},"worker":{"adapter":7},)"
                    R"("harness":{"adapter":"claude","effort":"low"}}})"});
  }));
  // The stored setting gives the harness the script adapter, so getting Claude with effort "low"
  // shows that the job's pin wins.
  auto pinned = select_job_runtime(*store, std::string("job_1"), "harness");
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_EQ(pinned->adapter, RuntimeAdapter::claude);
  EXPECT_EQ(pinned->effort, "low");
  // Claude is installed and could do the work, yet the pinned Codex is not replaced by it: the
  // caller gets an error instead of a silent change of runtime.
  auto missing_codex = select_job_runtime(*store, std::string("job_1"), "evaluator");
  ASSERT_FALSE(missing_codex);
  EXPECT_EQ(missing_codex.error().code, "runtime");
  EXPECT_EQ(missing_codex.error().message, "Pinned codex runtime is unavailable for job job_1; no fallback selected.");
  // An adapter of the wrong type is reported just like a missing one; the number 7 is not turned
  // into a name.
  auto numeric = select_job_runtime(*store, std::string("job_1"), "worker");
  ASSERT_FALSE(numeric);
  EXPECT_EQ(numeric.error().message, "missing required field `adapter`");
  // A job that is no longer running gives job_cancelled even if it completed normally, an unknown
  // id gives not_found, and no job at all falls back to the stored setting.
  EXPECT_EQ(select_job_runtime(*store, std::string("job_2"), "worker").error().code, "job_cancelled");
  EXPECT_EQ(select_job_runtime(*store, std::string("job_9"), "worker").error().code, "not_found");
  EXPECT_EQ(select_job_runtime(*store, std::nullopt, "worker")->adapter, RuntimeAdapter::claude);
}

TEST(RuntimeChildEnv, CarriesTheTurnAndRefusesFullMachineWithoutNetwork) {
  TurnLaunch launch;
  launch.turn_id = "turn_1";
  launch.role = "worker";
  auto command = runtime_child_env(RuntimeAdapter::codex, "/usr/bin/true", launch);
  ASSERT_TRUE(command);
  EXPECT_EQ(command_env_value(*command, "QUORVANE_TURN"), "turn_1");
  EXPECT_EQ(command_env_value(*command, "QUORVANE_ROLE"), "worker");
  EXPECT_EQ(command_env_value(*command, "QUORVANE_BIN"), current_binary_path());
  // Full-machine mode cannot be combined with a network ban, so the pair is refused when the
  // command is built, before a child exists.
  launch.full_machine = true;
  launch.network = false;
  auto refused = runtime_child_env(RuntimeAdapter::codex, "/usr/bin/true", launch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "runtime_isolation_unavailable");
}

// A runtime keeps its own key and loses the decision route's and the other runtime's; the child really
// starts without them.
TEST(RuntimeChildEnv, EachRuntimeLosesTheKeysOnlyOthersUse) {
  testing::EnvGuard env;
  const std::vector<std::string> keys = {"OPENAI_API_KEY",    "CODEX_API_KEY",        "PLUMTIDE_API_KEY",
                                         "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
  // Each value is non-empty and made from its key's name, so a key missing from the child's output
  // was removed and not merely unset beforehand.
  for (const auto& key : keys) env.set(key, "secret-" + key);
  struct Case {
    RuntimeAdapter adapter;
    std::string kept;
  } cases[] = {
      {RuntimeAdapter::claude, "ANTHROPIC_API_KEY ANTHROPIC_AUTH_TOKEN CLAUDE_CODE_OAUTH_TOKEN "},
      {RuntimeAdapter::codex, "CODEX_API_KEY "},
  };
  for (const auto& c : cases) {
    TurnLaunch launch;
    // The program is env itself, which prints the environment it was given, so the check sees what
    // a started child really receives.
    auto command = runtime_child_env(c.adapter, "/usr/bin/env", launch);
    ASSERT_TRUE(command);
    auto run = run_captured(*command);
    ASSERT_TRUE(run) << run.error().text();
    std::string seen;
    // A key counts only at the start of a line, after a line break or at the very beginning of the
    // output. Otherwise a longer variable name ending in the same letters would pass for it.
    for (const auto& key : keys)
      if (run->out.find("\n" + key + "=") != std::string::npos || run->out.starts_with(key + "=")) seen += key + " ";
    EXPECT_EQ(seen, c.kept) << runtime_adapter_name(c.adapter);
  }
}

}  // namespace
}  // namespace quorvane
