/*
 * Runs real shell children through confine_runtime_child and run_captured to see which parts of
 * the data folder, and of the machine around it, a confined runtime can read or write. Each test
 * builds a data folder, describes an inner command, wraps it while the current binary path points
 * into that folder, then runs it and compares its printed report. Reading the files again from the
 * test process shows whether the writes reached the real files. The tests cover the full-machine
 * view, the workspace view, the default data folder and a CLI installed under /tmp.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/private_state_sandbox.h"
#include "support/binary_path.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeConfinement, TheChildSeesNoPrivateStateOrOtherEconomiesButItsOwnFilesAndTheRestOfTheMachine) {
  testing::TempHome home;
  // The path is resolved first, so the files made here, the grants and the child's script name the
  // same real folder even if the temporary path runs through a link.
  std::string data = fs::canonical(home.path()).string();
  fs::create_directories(data + "/economies/eco_a");
  fs::create_directories(data + "/secrets");
  fs::create_directories(data + "/run/sys_1");
  std::ofstream(data + "/token") << "owner-token";
  std::ofstream(data + "/secrets/openai.key") << "sk";
  std::ofstream(data + "/owner.json") << "{}";
  std::ofstream(data + "/daemon.json") << R"({"port":1})";
  std::ofstream(data + "/quorvane.db") << "db";
  std::ofstream(data + "/economies/eco_a/notes") << "shared";
  std::ofstream(data + "/run/other-last.txt") << "other turn";
  // Both writable grants exist before the command is wrapped: this empty file and the folder
  // run/sys_1. The neighbour other-last.txt gets no grant and must stay hidden.
  std::ofstream(data + "/run/turn_1-last.txt") << "";
  fs::create_directories(data + "/economies/eco_b");
  std::ofstream(data + "/economies/eco_b/notes") << "theirs";
  fs::create_directories(data + "/host-requests");
  std::ofstream(data + "/host-requests/r.json") << "{}";
  std::ofstream(data + "/run/quorvane") << "our executable";
  fs::create_directories(data + "/attachments");
  std::ofstream(data + "/attachments/shot.png") << "png";
  // This link is later passed in the readable list, yet it leads to the token. The expected
  // "innocent: hidden" shows that listing a link does not expose the private file behind it.
  fs::create_symlink(data + "/token", data + "/innocent");
  // The target sits beside the data folder and carries its name to stay unique. TempHome does not
  // contain it, so the test removes it by hand at the end.
  std::string outside = data + "/../outside-" + fs::path(data).filename().string();

  Command inner;
  inner.program = "/bin/sh";
  // After the script text, "sh" becomes $0, the data folder $1 and the outside path $2. The loop
  // reports readability by cat's exit status alone and each write reports itself, so the whole
  // view comes back as text in a fixed order.
  inner.args = {"-c",
                "d=\"$1\"\n"
                "for f in token owner.json quorvane.db secrets/openai.key run/other-last.txt innocent daemon.json "
                "economies/eco_a/notes economies/eco_b/notes host-requests/r.json run/quorvane attachments/shot.png; do\n"
                "  if cat \"$d/$f\" >/dev/null 2>&1; then echo \"$f: readable\"; else echo \"$f: hidden\"; fi\n"
                "done\n"
                "echo answer > \"$d/run/turn_1-last.txt\" && echo 'own file: written'\n"
                "echo note > \"$d/run/sys_1/last.txt\" && echo 'own folder: written'\n"
                "echo x > \"$d/economies/eco_a/new\" && echo 'economy: written'\n"
                "echo x > \"$d/token\" 2>/dev/null || echo 'token: not writable'\n"
                "echo x > \"$d/run/quorvane\" 2>/dev/null || echo 'executable: not writable'\n"
                "echo x > \"$2\" && echo 'outside: written'\n",
                "sh", data, outside};
  inner.cwd = data + "/economies/eco_a";
  auto confined = [&] {
    // The guard lives just for the wrapping call, so the binary path is back to its former value
    // before the child runs. While it holds, run/quorvane counts as the running program, which is
    // why the child may read that file in an otherwise masked run folder but not write it.
    testing::BinaryPathGuard private_copy(data + "/run/quorvane");
    // The arguments after the economy folder are the job's artifacts folder (none here), the
    // writable grants and the readable ones. No list of writable roots is given, and the child can
    // then write outside the data folder.
    return confine_runtime_child(inner, data + "/economies/eco_a", std::nullopt,
                                 {data + "/run/turn_1-last.txt", data + "/run/sys_1"},
                                 {data + "/attachments/shot.png", data + "/innocent"});
  }();
  ASSERT_TRUE(confined) << confined.error().text();
  auto run = run_captured(*confined);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out,
            "token: hidden\nowner.json: hidden\nquorvane.db: hidden\nsecrets/openai.key: hidden\n"
            "run/other-last.txt: hidden\ninnocent: hidden\ndaemon.json: readable\neconomies/eco_a/notes: readable\n"
            "economies/eco_b/notes: hidden\nhost-requests/r.json: hidden\nrun/quorvane: readable\n"
            "attachments/shot.png: readable\n"
            "own file: written\nown folder: written\neconomy: written\ntoken: not writable\n"
            "executable: not writable\noutside: written\n")
      << run->err;
  // The child's own report could be true of a private copy, so the files are read again from
  // outside: granted writes must have reached the real files, and the token and executable must be
  // unchanged.
  EXPECT_EQ(read_regular_file(data + "/run/turn_1-last.txt").value_or(""), "answer\n");
  EXPECT_EQ(read_regular_file(data + "/run/sys_1/last.txt").value_or(""), "note\n");
  EXPECT_EQ(read_regular_file(data + "/economies/eco_a/new").value_or(""), "x\n");
  EXPECT_EQ(read_regular_file(data + "/token").value_or(""), "owner-token");
  EXPECT_EQ(read_regular_file(data + "/run/quorvane").value_or(""), "our executable");
  EXPECT_EQ(read_regular_file(outside).value_or(""), "x\n");
  fs::remove(outside);
}

// A job-bound native turn, in either mode, writes its own job's artifacts; its context stays read-only, and
// no other job of the data folder shows.
TEST(RuntimeConfinement, AJobBoundTurnSeesItsOwnJobAlone) {
  // Both modes share one script and one expected text: a job's view of the data folder must not
  // depend on how much of the rest of the machine is open.
  for (bool full_machine : {false, true}) {
    SCOPED_TRACE(full_machine ? "full machine" : "workspace");
    testing::TempHome home;
    std::string data = fs::canonical(home.path()).string();
    fs::create_directories(data + "/economies/eco_a/agents/ag_1");
    fs::create_directories(data + "/jobs/job_a/artifacts");
    fs::create_directories(data + "/jobs/job_b/artifacts");
    fs::create_directories(data + "/run");
    std::ofstream(data + "/jobs/job_a/context.json") << "{}";
    std::ofstream(data + "/jobs/job_b/artifacts/theirs.txt") << "theirs";
    // A second private file at the top of the data folder, under a name other than token, must be
    // masked as well.
    std::ofstream(data + "/token.rotated") << "old";
    std::ofstream(data + "/run/quorvane") << "our executable";
    Command inner;
    inner.program = "/bin/sh";
    // The tr call joins the listing into one line, so a lone job_a prints as "job_a " with a
    // trailing space. The write to context.json sits in a subshell because the shell reports a
    // failed redirection itself, and the outer 2>/dev/null must already be in force to swallow
    // that message.
    inner.args = {"-c",
                  "cd \"$1\"; ls -A jobs | tr '\\n' ' '; echo\n"
                  "echo made > jobs/job_a/artifacts/made.txt && echo 'artifacts: written'\n"
                  "cat jobs/job_a/context.json; echo\n"
                  "(echo x > jobs/job_a/context.json) 2>/dev/null || echo 'context: refused'\n"
                  "cat jobs/job_b/artifacts/theirs.txt 2>/dev/null || echo 'other job: hidden'\n"
                  "cat token.rotated 2>/dev/null || echo 'rotated: hidden'\n",
                  "sh", data};
    inner.cwd = data + "/economies/eco_a/agents/ag_1";
    auto confined = [&] {
      testing::BinaryPathGuard private_copy(data + "/run/quorvane");
      // The last argument picks the mode: nullopt leaves the machine open, while a list gives the
      // workspace view with those folders writable. It reads inner.cwd, so the working folder has
      // to be set before this call.
      return confine_runtime_child(
          inner, data + "/economies/eco_a", data + "/jobs/job_a/artifacts", {}, {},
          full_machine ? std::nullopt
                       : std::optional<std::vector<std::string>>({*inner.cwd, data + "/jobs/job_a/artifacts"}));
    }();
    ASSERT_TRUE(confined) << confined.error().text();
    auto run = run_captured(*confined);
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->out,
              "job_a \nartifacts: written\n{}\ncontext: refused\nother job: hidden\nrotated: hidden\n")
        << run->err;
    EXPECT_EQ(read_regular_file(data + "/jobs/job_a/artifacts/made.txt").value_or(""), "made\n");
  }
}

// Without QUORVANE_HOME the data folder is the standard one under HOME, and that is the folder masked.
TEST(RuntimeConfinement, TheDefaultDataFolderIsTheOneHidden) {
  testing::TempHome temp;
  testing::EnvGuard env;
  std::string home = fs::canonical(temp.path()).string();
  // Both variables would take precedence over HOME, so they are cleared. The guard is declared
  // after the temporary home and is therefore destroyed first, restoring the environment before
  // the folder goes.
  env.unset("QUORVANE_HOME");
  env.unset("XDG_DATA_HOME");
  env.set("HOME", home);
  std::string data = home + "/.local/share/quorvane/v1";
  // The rest means something only if data_dir() agrees. Were it to resolve elsewhere, the mask
  // would cover another folder and this test would be probing the wrong one.
  ASSERT_EQ(data_dir(), data);
  fs::create_directories(data + "/economies/eco_a");
  fs::create_directories(data + "/run");
  std::ofstream(data + "/token") << "owner-token";
  std::ofstream(data + "/quorvane.db") << "db";
  std::ofstream(data + "/economies/eco_a/notes") << "shared";
  std::ofstream(data + "/run/quorvane") << "our executable";

  Command inner;
  inner.program = "/bin/sh";
  inner.args = {"-c",
                "for f in token quorvane.db economies/eco_a/notes; do\n"
                "  if cat \"$1/$f\" >/dev/null 2>&1; then echo \"$f: readable\"; else echo \"$f: hidden\"; fi\n"
                "done\n",
                "sh", data};
  inner.cwd = data + "/economies/eco_a";
  auto confined = [&] {
    testing::BinaryPathGuard private_copy(data + "/run/quorvane");
    return confine_runtime_child(inner, data + "/economies/eco_a", std::nullopt, {});
  }();
  ASSERT_TRUE(confined) << confined.error().text();
  auto run = run_captured(*confined);
  ASSERT_TRUE(run) << run.error().text();
  // The readable notes file is the control: without it, a child that could open nothing at all
  // would pass as well.
  EXPECT_EQ(run->out, "token: hidden\nquorvane.db: hidden\neconomies/eco_a/notes: readable\n") << run->err;
}

// A CLI installed under /tmp, which the workspace view replaces with a private one, still runs: its npm
// folder (the link in .bin and the package it loads) is shown read-only, and nothing else of the host's /tmp.
TEST(RuntimeConfinement, ACliInstalledUnderAHiddenFolderStillRuns) {
  testing::TempHome home;
  std::string data = fs::canonical(home.path()).string();
  fs::create_directories(data + "/economies/eco_a/agents/ag_1");
  std::ofstream(data + "/run/quorvane") << "our executable";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array and not a string literal.
  char tmpl[] = "/tmp/quorvane-cli-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string install = tmpl;
  const std::string package = install + "/node_modules/fake-cli";
  fs::create_directories(package + "/lib");
  fs::create_directories(install + "/node_modules/.bin");
  std::ofstream(package + "/lib/said.txt") << "from the package\n";
  // The script finds its data through its own resolved path: .bin/fake-cli leads to
  // fake-cli/cli.sh, whose folder holds lib/said.txt. It prints that text only if both the link
  // and the package are visible. The second command probes a file next to node_modules, which
  // should not be.
  std::ofstream(package + "/cli.sh") << "#!/bin/sh\ncat \"$(dirname \"$(readlink -f \"$0\")\")/lib/said.txt\"\n"
                                        "cat " << install << "/beside.txt 2>/dev/null || echo 'beside: hidden'\n";
  fs::permissions(package + "/cli.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  std::ofstream(install + "/beside.txt") << "beside the install\n";
  // A relative link target is read from the link's own folder, so ../fake-cli means
  // node_modules/fake-cli.
  fs::create_symlink("../fake-cli/cli.sh", install + "/node_modules/.bin/fake-cli");

  Command inner;
  // The command names the link, not the script behind it, so showing the package alone would not
  // be enough to start it.
  inner.program = install + "/node_modules/.bin/fake-cli";
  inner.cwd = data + "/economies/eco_a/agents/ag_1";
  auto confined = [&] {
    testing::BinaryPathGuard private_copy(data + "/run/quorvane");
    // Passing a list of writable roots selects the workspace view, the one in which the host's
    // /tmp is replaced.
    return confine_runtime_child(inner, data + "/economies/eco_a", std::nullopt, {}, {},
                                 std::vector<std::string>{data + "/economies/eco_a/agents/ag_1"});
  }();
  ASSERT_TRUE(confined) << confined.error().text();
  auto run = run_captured(*confined);
  // The install folder is deleted before the result is checked, so a failed run does not leave it
  // behind in /tmp.
  fs::remove_all(install);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "from the package\nbeside: hidden\n") << run->err;
}

}  // namespace
}  // namespace quorvane
