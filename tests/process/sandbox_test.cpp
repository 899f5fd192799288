/*
 * Starts real programs in the sandbox and checks, from what they print and what they leave on the
 * host, which files, devices, processes and ports they can reach. The fixture lays out a data
 * folder with two economies plus a file outside it; a test then builds a shell script of probes,
 * gives it to a command builder and passes the prepared command to a runner. Expected output is
 * compared as literal text, so the order of the probes and of the expected lines must change
 * together. Listener plays the host-side peer in the network test. The last test launches nothing
 * and checks the bwrap arguments made from a policy.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/paths.h"
#include "process/command_builders.h"
#include "process/sandbox_policy.h"
#include "support/helpers.h"
#include "support/process_fixture.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A loopback listener that answers every connection with "pong" (TCP, or Unix when a path is given).
class Listener {
 public:
  explicit Listener(const std::string& unix_path = "") {
    if (unix_path.empty()) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // The zeroed address asked for port 0, so the kernel picked a free port at bind; it has to
      // be read back here before port() can report it.
      socklen_t len = sizeof a;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(fd_, 8);
    // Started after listen, so accept4 works from the first pass. Connections are served one at a
    // time: one read of up to 64 bytes whose content is ignored, one reply, then close.
    thread_ = std::thread([this] {
      while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept goes back to the loop test, which is how the thread notices stop_ once
        // the destructor has shut the socket down.
        if (c < 0) continue;
        char buf[64];
        ::read(c, buf, sizeof buf);
        ::send(c, "pong\n", 5, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The flag is set before the shutdown, because the shutdown wakes the blocked accept4 and the
  // loop must then find stop_ true. The join comes before the members are destroyed, since the
  // thread uses them through this.
  ~Listener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Stays 0 for a Unix listener, which has no port.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor writes it while the accepting thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SandboxTest : public ::testing::Test {
 protected:
  // Creates one file for each kind of place the probes read: private state (token), the other
  // economy, the home folder and the run's own economy. A "no" from a probe therefore means the
  // sandbox hid the file, not that it was missing.
  void SetUp() override {
    data = fs::canonical(home.path()).string();
    eco = data + "/economies/eco_a";
    exec = eco + "/shared/tools/t/v1";
    fs::create_directories(exec);
    fs::create_directories(data + "/economies/eco_b");
    std::ofstream(data + "/token") << "secret";
    std::ofstream(data + "/economies/eco_b/file") << "b";
    std::ofstream(eco + "/file") << "a";
    const char* user_home = std::getenv("HOME");
    std::string home_tmpl = std::string(user_home ? user_home : "/root") + "/.quorvane-sandbox-test-XXXXXX";
    // mkstemp replaces the X's inside the string itself, so home_file can be copied from it only
    // after this call.
    int fd = ::mkstemp(home_tmpl.data());
    ::close(fd);
    home_file = home_tmpl;
    // Only named here, not created: the file appears if a probe manages to write it. The process
    // id keeps test processes running side by side off each other's path.
    outside = "/tmp/quorvane-sandbox-probe-" + std::to_string(::getpid());
  }
  // Both paths lie outside the temporary data folder, so they are removed by hand; removing a path
  // that does not exist is no error.
  void TearDown() override {
    fs::remove(home_file);
    fs::remove(outside);
  }

  // Each probe prints "<what>: yes" or "<what>: no".
  std::string probes(const std::string& writable) {
    // The write test runs in a subshell whose stderr is already discarded, so the shell's own
    // message about a failed open is dropped too. The devices are tested by counting three bytes,
    // which shows that they deliver data and not merely that their names exist. Paths are put
    // between single quotes, so none may contain one.
    return "r() { if cat \"$1\" >/dev/null 2>&1; then echo \"read $2: yes\"; else echo \"read $2: no\"; fi; }\n"
           "w() { if (echo x > \"$1\") 2>/dev/null; then echo \"write $2: yes\"; else echo \"write $2: no\"; fi; }\n"
           "r '" + data + "/token' token\n"
           "r '" + data + "/economies/eco_b/file' other-economy\n"
           "r '" + home_file + "' home\n"
           "r '" + eco + "/file' own-economy\n"
           "w '" + writable + "/f' writable\n"
           "w '" + eco + "/f' economy\n"
           "w '" + outside + "' outside\n"
           "w '" + data + "/economies/eco_b/f' other-economy\n"
           "if [ \"$(head -c 3 /dev/zero 2>/dev/null | wc -c)\" = 3 ]; then echo 'read zero: yes'; "
           "else echo 'read zero: no'; fi\n"
           "if [ \"$(head -c 3 /dev/urandom 2>/dev/null | wc -c)\" = 3 ]; then echo 'read urandom: yes'; "
           "else echo 'read urandom: no'; fi\n";
  }
  // Joins stdout and stderr, so an unexpected error message also breaks an exact comparison. A
  // failed launch records a test failure and gives an empty string.
  std::string run(PreparedCommand prepared) {
    auto out = run_tool_program(std::move(prepared), "", std::chrono::seconds(20), eco, LaunchOwner::none());
    EXPECT_TRUE(out) << out.error().text();
    return out ? testing::without_sanitizer_warnings(out->stdout_text + out->stderr_text) : "";
  }
  // /dev/tcp is a bash feature, hence the inner bash rather than the shell that runs the script.
  // The quoted EOS keeps the outer shell from expanding $r. The result is "label: " and the first
  // line of the reply, or "label: no" when the connection fails; each probe ends its own
  // here-document, so probes can be joined end to end.
  std::string connect_probe(int port, const std::string& label) {
    return "bash 2>/dev/null <<'EOS'\nif exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
           "; then echo ping >&3; read -r r <&3; echo \"" + label + ": $r\"; exec 3>&-; else echo \"" + label +
           ": no\"; fi\nEOS\n";
  }

  testing::TempHome home;
  // data is the resolved root of the private state, eco the folder of the economy the commands run
  // for, and exec a tool's version folder inside it.
  std::string data, eco, exec, home_file, outside;
};

TEST_F(SandboxTest, WorkspaceModeReadsOnlyItsProfileAndWritesOnlyItsFolders) {
  // This folder does not exist yet, so the "write writable: yes" below also shows that it is there
  // by the time the script runs.
  std::string writable = eco + "/agents/a1/work";
  // The two flags are full-machine mode and network access, both off here. The list before them
  // holds the folders the script may write to.
  auto prepared = build_shared_code_command(probes(writable), exec, eco, {writable}, false, false, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().text();
  ASSERT_TRUE(prepared->sandbox);
  EXPECT_FALSE(prepared->sandbox->host_view);
  EXPECT_EQ(run(std::move(*prepared)),
            "read token: no\nread other-economy: no\nread home: no\nread own-economy: yes\n"
            "write writable: yes\nwrite economy: no\nwrite outside: no\nwrite other-economy: no\nread zero: yes\nread urandom: yes\n");
  // Looks from the host's side: the script's own answers could not tell a write that reached the
  // host from one that landed in a folder private to the sandbox.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(writable + "/f"));
}

TEST_F(SandboxTest, FullMachineModeSeesTheHostButNeitherPrivateStateNorOtherProcesses) {
  std::string writable = eco + "/agents/a1/work";
  fs::create_directories(writable);
  // The test's own process id certainly exists on the host, so its absence from /proc shows that
  // the sandbox has a process view of its own. The last line prints the arguments, which reach the
  // program through a file named in the environment.
  std::string probe = probes(writable) + "if [ -e /proc/" + std::to_string(::getpid()) +
                      " ]; then echo 'host process: yes'; else echo 'host process: no'; fi\n"
                      "echo \"args: $(cat \"$QUORVANE_ARGS_FILE\")\"\n";
  auto prepared = build_shared_code_command(probe, exec, eco, {writable}, true, true, std::nullopt);
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_FALSE(prepared->profile);
  ASSERT_TRUE(prepared->sandbox);
  EXPECT_TRUE(prepared->sandbox->host_view);
  // Called directly rather than through run(), because this test passes arguments and compares
  // stdout alone.
  auto out = run_tool_program(std::move(*prepared), "{\"n\":1}", std::chrono::seconds(20), eco, LaunchOwner::none());
  // In this mode the probe may write the file, so it goes before the assertions, which can leave
  // the test early.
  fs::remove(outside);
  ASSERT_TRUE(out) << out.error().text();
  // Compared with workspace mode, the home file becomes readable and the economy and outside paths
  // become writable, while the token and the other economy stay closed.
  EXPECT_EQ(out->stdout_text,
            "read token: no\nread other-economy: no\nread home: yes\nread own-economy: yes\n"
            "write writable: yes\nwrite economy: yes\nwrite outside: yes\nwrite other-economy: no\n"
            "read zero: yes\nread urandom: yes\nhost process: no\nargs: {\"n\":1}\n")
      << out->stderr_text;
  // Full-machine mode with networking off is refused while the command is built, so nothing is
  // started.
  auto offline = build_shared_code_command("true", exec, eco, {}, true, false, std::nullopt);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message,
            "Full-machine mode uses normal account network access. Select workspace mode to disable tool networking.");
}

// A script turn's program in either mode: whatever it leaves running (in a session of its own, or
// ignoring SIGTERM) ends when the program ends and when its time limit stops it.
TEST_F(SandboxTest, WhatAScriptLeavesRunningEndsWithItsRunInEitherMode) {
  std::string writable = eco + "/agents/a1";
  fs::create_directories(writable);
  for (bool full_machine : {false, true}) {
    for (bool time_limited : {false, true}) {
      // A new marker for each of the four passes, so that the count at the end cannot pick up a
      // sleep from another pass.
      std::string marker = testing::unique_marker();
      // setsid takes the first sleep out of the script's process group, so a signal to that group
      // would miss it; the second inherits the ignored SIGTERM through exec. Both send their
      // output to /dev/null so that they do not hold the script's pipes open. The marker is part
      // of the duration argument, which makes each sleep recognisable by its command line.
      std::string script = "setsid sleep 4444." + marker + " >/dev/null 2>&1 &\n(trap '' TERM; exec sleep 4445." + marker +
                           ") >/dev/null 2>&1 &\necho started\n" + (time_limited ? "sleep 600\n" : "");
      auto prepared = build_shared_code_command(script, writable, eco, {writable}, full_machine, true, std::nullopt);
      ASSERT_TRUE(prepared) << prepared.error().text();
      // In the limited passes the script ends in sleep 600, so the limit of 1 has to stop it and
      // the result is an error; otherwise the script ends by itself after "started".
      auto out = run_script_program(std::move(*prepared), "", time_limited, 1, eco, nullptr, "", nullptr);
      std::string label = std::string(full_machine ? "full machine" : "workspace") + (time_limited ? ", limited" : "");
      if (time_limited) {
        ASSERT_FALSE(out) << label;
        EXPECT_EQ(out.error().code, "tool_timeout") << label;
      } else {
        ASSERT_TRUE(out) << label << ": " << out.error().text();
        EXPECT_EQ(out->stdout_text, "started\n") << label;
      }
      // Retried rather than checked once, since a killed process may take a moment to disappear.
      // The two counts are added so that both kinds of leftover must be gone.
      EXPECT_TRUE(testing::eventually([&] {
        return testing::live_processes_with("4444." + marker) + testing::live_processes_with("4445." + marker) == 0;
      })) << label;
    }
  }
}

// Under the system-call filter the everyday tools still copy, archive, commit and install, in either mode.
TEST_F(SandboxTest, EverydayToolsStillWorkUnderTheFilterInEitherMode) {
  std::string writable = eco + "/agents/a1";
  Command pip_check;
  pip_check.program = "/usr/bin/python3";
  pip_check.args = {"-c", "import setuptools, pip"};
  // Runs on the host, outside the sandbox, so a missing pip or setuptools skips that step instead
  // of looking like a fault of the filter.
  auto host_pip = run_captured(pip_check);
  bool pip = host_pip && host_pip->status.exited && host_pip->status.code == 0;
  // Each tool prints its line only if its whole && chain succeeded, so a blocked step shows up as
  // a missing line. HOME is moved below the working folder to give the tools a place to write. The
  // pip step uses no index and no build isolation, so it builds with the installed setuptools and
  // needs no network.
  const std::string script =
      "export HOME=\"$PWD/home\"; mkdir -p \"$HOME\"\n"
      "mkdir -p src && echo hello > src/a.txt && chmod 0750 src/a.txt\n"
      "cp -a src copied && echo \"cp: $(cat copied/a.txt)\"\n"
      "tar cf t.tar src && mkdir -p untarred && tar xpf t.tar -C untarred && echo \"tar: $(cat untarred/src/a.txt)\"\n"
      "git init -q repo && (cd repo && echo x > f && git add f && "
      "git -c user.name=a -c user.email=a@example.com commit -qm first && echo \"git: $(git log --format=%s)\")\n"
      "/usr/bin/npm --version >/dev/null && echo 'npm: ok'\n"
      "mkdir -p pkg && (cd pkg && /usr/bin/npm init -y >/dev/null) && test -f pkg/package.json && echo 'npm init: ok'\n"
      "/usr/bin/python3 -c \"open('py.txt', 'w').write('written')\" && echo \"python3: $(cat py.txt)\"\n" +
      std::string(pip ? "mkdir -p lib/hello && echo 'VALUE = 7' > lib/hello/__init__.py && printf 'from setuptools "
                        "import setup\\nsetup(name=\"hello\", version=\"1.0\", packages=[\"hello\"])\\n' > lib/setup.py\n"
                        "/usr/bin/python3 -m pip install -q --no-index --no-build-isolation --target site ./lib "
                        ">/dev/null 2>&1 && echo \"pip: $(PYTHONPATH=site /usr/bin/python3 -c 'import hello; "
                        "print(hello.VALUE)')\"\n"
                      : "");
  const std::string expected = "cp: hello\ntar: hello\ngit: first\nnpm: ok\nnpm init: ok\npython3: written\n" +
                               std::string(pip ? "pip: 7\n" : "");
  if (!pip) std::cout << "python3-pip or python3-setuptools is not installed: pip is not tried\n";
  for (bool full_machine : {false, true}) {
    SCOPED_TRACE(full_machine ? "full machine" : "workspace");
    // Both passes use the same folder, and leftovers would break the second: f would already be
    // committed with the same content, so git commit would find nothing to do and the "git: first"
    // line would be missing.
    fs::remove_all(writable);
    fs::create_directories(writable);
    // The network flag follows the mode because full-machine mode cannot be built without
    // networking; the workspace pass thus runs offline.
    auto prepared = build_shared_code_command(script, writable, eco, {writable}, full_machine, full_machine, std::nullopt);
    ASSERT_TRUE(prepared) << prepared.error().text();
    auto out = run_tool_program(std::move(*prepared), "", std::chrono::seconds(120), eco, LaunchOwner::none());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->stdout_text, expected) << out->stderr_text;
  }
}

TEST_F(SandboxTest, NetworkIsTheHostsNoneOrOnlyTheDaemonPortThroughTheRelay) {
  // Stands for an arbitrary service on the host's loopback. The same probe gets "pong" with the
  // network on and "no" with it off, so the offline result cannot come from a dead listener.
  Listener other;
  std::string probe = connect_probe(other.port(), "other-port");
  auto online = build_shared_code_command(probe, exec, eco, {}, false, true, std::nullopt);
  ASSERT_TRUE(online);
  EXPECT_EQ(run(std::move(*online)), "other-port: pong\n");
  auto offline = build_shared_code_command(probe, exec, eco, {}, false, false, std::nullopt);
  ASSERT_TRUE(offline);
  EXPECT_EQ(run(std::move(*offline)), "other-port: no\n");

  // Has to differ from the listener's port: if that happens to be 47999, 47998 is used. The test
  // opens no TCP listener on it, so the "pong" further down comes through the relay's Unix socket.
  int daemon_port = other.port() == 47999 ? 47998 : 47999;
  ASSERT_TRUE(atomic_write(data + "/daemon.json", "{\"port\":" + std::to_string(daemon_port) + "}"));
  // With no daemon behind the relay's socket the program is told so, not cut off without a word.
  {
    // Bound but never put into listening state, so a connection to it is refused. The socket's
    // file outlives the descriptor that closes at the end of this block, and is still there when
    // the command runs.
    UniqueFd unlistened(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", sandbox_relay_socket_path().c_str());
    ASSERT_EQ(::bind(unlistened.get(), reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  }
  auto unanswered = build_shared_code_command(connect_probe(daemon_port, "daemon-port"), exec, eco, {}, false, false,
                                              std::nullopt);
  ASSERT_TRUE(unanswered);
  // read -r strips just the newline, so the carriage return of the HTTP status line remains in the
  // expected text.
  EXPECT_EQ(run(std::move(*unanswered)), "daemon-port: HTTP/1.1 502 Bad Gateway\r\n");
  // Binding to a path that already exists fails, so the old socket file must go before the
  // listener below can take its place.
  fs::remove(sandbox_relay_socket_path());

  // The daemon's agent port: reachable through the relay, every other port still closed.
  Listener daemon_end(sandbox_relay_socket_path());
  // Both probes run in one script, which shows that opening the daemon's port does not open the
  // other one in the same sandbox.
  auto relayed = build_shared_code_command(connect_probe(daemon_port, "daemon-port") + probe, exec, eco, {}, false,
                                           false, std::nullopt);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(run(std::move(*relayed)), "daemon-port: pong\nother-port: no\n");
}

TEST_F(SandboxTest, JobCommandSeesItsBoundFilesButNoOtherPrivateState) {
  std::string project_tmpl = "/tmp/quorvane-project-XXXXXX";
  // mkdtemp fills in the X's in place and returns that same buffer, which is copied into project.
  std::string project = ::mkdtemp(project_tmpl.data());
  std::string artifacts = data + "/jobs/job_1/artifacts";
  fs::create_directories(artifacts);
  fs::create_directories(data + "/jobs/job_2/artifacts");
  std::ofstream(data + "/jobs/job_2/artifacts/given.txt") << "g";
  std::ofstream(data + "/jobs/job_2/artifacts/hidden.txt") << "h";
  std::ofstream(project + "/input.txt") << "i";
  // Plain strings are files to read; the object with the role "output" is one to write. given.txt
  // belongs to another job but is listed, while hidden.txt beside it is not, so access has to be
  // granted file by file and not by folder.
  Json binding{{"cwd", project},
               {"artifact_workspace", artifacts},
               {"economy_id", "eco_a"},
               {"files", Json::array({project + "/input.txt", data + "/jobs/job_2/artifacts/given.txt",
                                      Json{{"path", artifacts + "/report.md"},
                                           {"role", "output"},
                                           {"canonical_path", artifacts + "/report.md"}}})}};
  // The project takes the place of the writable folder in the common probes; the extra lines test
  // the listed and unlisted artifacts and the declared output.
  std::string script = probes(project) +
                       "r '" + data + "/jobs/job_2/artifacts/given.txt' given-artifact\n"
                       "r '" + data + "/jobs/job_2/artifacts/hidden.txt' other-artifact\n"
                       "w '" + artifacts + "/report.md' declared-output\n"
                       "echo \"home=$HOME cwd=$(pwd) files=$QUORVANE_CONTEXT_FILES_FILE\"\n";
  auto prepared = build_job_command(script, project, binding, false, false);
  ASSERT_TRUE(prepared) << prepared.error().text();
  std::string out = run(std::move(*prepared));
  fs::remove_all(project);
  // Searches for the text instead of comparing everything, because the script's last line holds a
  // file name that this test cannot know in full.
  EXPECT_NE(out.find("read token: no\nread other-economy: no\nread home: no\nread own-economy: yes\n"
                     "write writable: yes\nwrite economy: no\nwrite outside: no\nwrite other-economy: no\n"
                     "read zero: yes\nread urandom: yes\nread given-artifact: yes\nread other-artifact: no\nwrite declared-output: yes\n"),
            std::string::npos)
      << out;
  // HOME is the job's artifact folder while the working folder is the project. The path of the
  // file list is matched only up to "input_", as the rest of the name varies.
  EXPECT_NE(out.find("home=" + artifacts + " cwd=" + project + " files=" + data + "/run/input_"), std::string::npos)
      << out;
}

TEST(SandboxCommand, NestedMountsAreLaidParentFirstAndMaskedFoldersHideTheirContents) {
  testing::TempHome home;
  SandboxPolicy p;
  // The flag marks a writable mount. The entries are deliberately out of order: /w must be mounted
  // before /w/a, or the later parent would cover its child.
  p.mounts = {{"/w/a/b", false}, {"/w", false}, {"/w/a", true}, {"/w/a/c", false}, {"/d/e", false}};
  p.masked = {"/d"};
  p.network = SandboxNetwork::full;
  Command inner;
  inner.program = "/bin/true";
  inner.cwd = "/w";
  auto confined = sandbox_command(p, inner);
  ASSERT_TRUE(confined) << confined.error().text();
  const Command& c = *confined;
  // Each source as the policy names it, where the host id has it lent from the staging root.
  std::string joined;
  // Undoes the staging for the comparison: an argument equal to a staged path is shown as its
  // original path, so the same expected text holds with and without host_drop.
  for (const auto& a : c.args) {
    std::string shown = a;
    if (c.host_drop)
      for (const auto& source : c.host_drop->sources)
        if (a == source.staged) shown = source.path;
    joined += shown + " ";
  }
  // /d is first covered by an empty tmpfs and /d/e is then bound on top; the other way round the
  // tmpfs would hide it. /d turns read-only only afterwards, because the mount point for /d/e has
  // to be created in it. /w/a/b and /w/a/c get no mount of their own.
  EXPECT_NE(joined.find("--tmpfs /d --ro-bind-try /d/e /d/e --ro-bind-try /w /w --bind-try /w/a /w/a --remount-ro /d "
                        "--remount-ro / --chdir /w -- "
                        "/bin/true"),
            std::string::npos)
      << joined;
  EXPECT_EQ(joined.find("/w/a/b"), std::string::npos);  // readable already through the writable /w/a
  // SandboxNetwork::full keeps the host's network, so no separate network namespace may be
  // requested.
  EXPECT_EQ(joined.find("--unshare-net"), std::string::npos);
  std::string privilege;
  for (const auto& a : sandbox_privilege_args()) privilege += a + " ";
  // The system-call filter reaches bwrap as the command's one passed descriptor.
  EXPECT_TRUE(joined.starts_with("--die-with-parent " + privilege + "--seccomp 3 --unshare-pid ")) << joined;
  // --seccomp names a descriptor by number, so the command must carry an open one for bwrap to
  // read the filter from.
  ASSERT_TRUE(c.passed_fd && *c.passed_fd);
}

}  // namespace
}  // namespace quorvane
