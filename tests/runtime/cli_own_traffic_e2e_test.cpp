// The pinned Claude Code and Codex CLIs, run for real by a real daemon against the fake model services,
// make no network traffic of their own, and leave nothing of theirs in the agent's workspace when their
// turn is cancelled or their daemon is killed. The daemon runs in a mount namespace of its own whose
// /etc/resolv.conf names a loopback stub that counts every query, with a `git` that records every call
// first on PATH.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/settings.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/fake_messages_api.h"
#include "support/fake_responses_api.h"
#include "support/helpers.h"
#include "support/outside_temp.h"
#include "support/process_fixture.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::RpcCaller;

using testing::kRealTurnWaitMs;
// A loopback address of this test process's own, so that tests running side by side never share one.
const std::string kStubAddress = "127.53." + std::to_string(1 + ::getpid() % 250) + "." +
                                 std::to_string(1 + ::getpid() / 250 % 250);

// A DNS server on loopback port 53 that refuses every query and keeps the names asked for.
class ResolverStub {
 public:
  ResolverStub() {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, kStubAddress.c_str(), &at.sin_addr);
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      fd_.reset();
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ResolverStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ready() const { return static_cast<bool>(fd_); }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      unsigned char packet[1500];
      sockaddr_in from{};
      socklen_t from_size = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (n < 12) continue;
      std::string name;
      for (size_t i = 12; i < static_cast<size_t>(n) && packet[i] != 0 && i + packet[i] < static_cast<size_t>(n);
           i += packet[i] + 1)
        name += (name.empty() ? "" : ".") + std::string(reinterpret_cast<char*>(packet + i + 1), packet[i]);
      {
        std::lock_guard lock(mu_);
        names_.push_back(name);
      }
      packet[2] |= 0x80;                               // a response
      packet[3] = static_cast<unsigned char>(0x05);    // REFUSED
      ::sendto(fd_.get(), packet, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
  }

  UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> names_;
};

enum class Cli { claude, codex };

std::string cli_name(Cli cli) { return cli == Cli::claude ? "Claude" : "Codex"; }

class RealCli : public testing::ProcessFixture, public ::testing::WithParamInterface<Cli> {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "binding a resolv.conf needs a mount namespace, which needs root here";
    outside = testing::make_folder_outside_temp("own-traffic");
    ASSERT_FALSE(outside.empty());
    fs::create_directories(outside + "/bin");
    fs::create_directories(outside + "/home");
    std::ofstream(outside + "/resolv.conf") << "nameserver " << kStubAddress << "\noptions timeout:1 attempts:1\n";
    write_script(outside + "/serve.sh",
                 "#!/bin/sh\nexec unshare -m --propagation private sh -c 'mount --bind \"$0\" /etc/resolv.conf && "
                 "exec \"$@\"' '" + outside + "/resolv.conf' '" QUORVANE_BIN "' \"$@\"\n");
  }
  void TearDown() override {
    daemon.reset();
    claude_api.reset();
    codex_api.reset();
    std::error_code ec;
    if (!outside.empty()) fs::remove_all(outside, ec);
    ProcessFixture::TearDown();
  }

  static void write_script(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }

  // The model service that answers `match` with the replies (for one turn), the daemon in
  // its own resolver's view, and an economy whose harness runs on the CLI; answers the harness's workspace.
  std::string start(Cli cli, const std::string& match, const Json& replies) {
    return start(cli, Json::array({{{"match", match}, {"replies", replies}}}));
  }
  // The same for a script of entries {"match", "replies"}, one per turn, each taken by the first turn it matches.
  std::string start(Cli cli, const Json& script) {
    if (cli == Cli::claude) {
      claude_api = std::make_unique<testing::FakeMessagesApi>(outside, Json{{"conversations", script}});
      EXPECT_TRUE(claude_api->ready());
      env.set("QUORVANE_CLAUDE", testing::pinned_claude());
      env.set("ANTHROPIC_BASE_URL", claude_api->base_url());
      env.set("ANTHROPIC_API_KEY", "sk-ant-test-key");
      env.set("HOME", outside + "/home");
    } else {
      codex_api = std::make_unique<testing::FakeResponsesApi>(outside, Json{{"turns", script}});
      EXPECT_TRUE(codex_api->ready());
      fs::create_directories(outside + "/codex-home");
      env.set("QUORVANE_CODEX", QUORVANE_TEST_RUNTIMES_DIR "/codex");
      env.set("CODEX_HOME", outside + "/codex-home");
      env.set("CODEX_API_KEY", "sk-e2e");
      env.set("OPENAI_BASE_URL", codex_api->base_url());
    }
    const std::string adapter = cli == Cli::claude ? "claude" : "codex";
    auto set = store->write_transaction([&](Conn& c) {
      return set_setting(c, "runtime",
                         Json{{"harness", {{"adapter", adapter}, {"codex_model", "test-model"}}},
                              {"evaluator", {{"adapter", adapter}, {"codex_model", "test-model"}}}});
    });
    EXPECT_TRUE(set);
    daemon = std::make_unique<testing::DaemonProcess>(home->path(), testing::DaemonOptions{.program = outside + "/serve.sh"});
    EXPECT_TRUE(daemon->ready()) << daemon->log();
    if (!daemon->ready()) return "";
    Json created = ok("economy.create", {{"outcome", "Parse the input files"}, {"start", false}});
    harness = ok("agents.list", {{"include_system", true}})[0]["id"];
    if (cli == Cli::claude) ok("agent.configure", {{"agent", harness}, {"runtime", "claude"}});
    std::string workspace = rows("SELECT workspace FROM agents WHERE id=?1", {harness})[0]["workspace"];
    fs::create_directories(workspace);
    return workspace;
  }

  Json ok(std::string_view method, const Json& params = Json::object()) {
    return RpcCaller::owner(*daemon).result(method, params);
  }
  std::string status(const std::string& turn) {
    auto found = rows("SELECT status FROM turns WHERE id=?1", {turn});
    return found.empty() ? "" : found[0]["status"].get<std::string>();
  }
  bool ended(const std::string& turn) {
    std::string s = status(turn);
    return !s.empty() && s != "queued" && s != "running";
  }
  std::string diagnostics() {
    return Json(rows("SELECT id,status,error,final_output FROM turns")).dump() + "\n" + (daemon ? daemon->log() : "");
  }

  testing::EnvGuard env;
  std::string outside, harness;
  std::unique_ptr<testing::FakeMessagesApi> claude_api;
  std::unique_ptr<testing::FakeResponsesApi> codex_api;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_P(RealCli, ATurnMakesNoNetworkTrafficOfItsOwn) {
  const Cli cli = GetParam();
  ResolverStub resolver;
  ASSERT_TRUE(resolver.ready()) << "port 53 on " << kStubAddress << " is taken";
  env.set("PATH", outside + "/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  std::string workspace = start(cli, "QUIET-E2E", Json::array({{{"text", "Quiet."}}}));
  ASSERT_FALSE(workspace.empty());
  // The record lives where a turn may write: the harness's workspace, known once the economy exists.
  const std::string record = workspace + "/.git-calls";
  write_script(outside + "/bin/git", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\nexit 1\n");

  std::string turn = ok("chat.send", {{"text", "QUIET-E2E: say nothing."}})["turn_id"];
  ASSERT_TRUE(testing::eventually([&] { return ended(turn); }, kRealTurnWaitMs)) << diagnostics();
  EXPECT_EQ(status(turn), "completed") << diagnostics();
  EXPECT_EQ(read_regular_file(record).value_or(""), "") << cli_name(cli) << " called git";
  EXPECT_EQ(Json(resolver.names()), Json::array()) << cli_name(cli) << " asked the resolver";
}

// The evaluator's structured call, which runs to its own exit, asks the resolver nothing either: Codex
// would look up its analytics host before exiting.
TEST_P(RealCli, AStructuredCallMakesNoNetworkTrafficOfItsOwn) {
  const Cli cli = GetParam();
  ResolverStub resolver;
  ASSERT_TRUE(resolver.ready()) << "port 53 on " << kStubAddress << " is taken";
  Json verdicts = {{"turns",
                    {{{"turn_id", "turn_used"},
                      {"assessments",
                       {{{"contribution_id", "ctb_tool"},
                         {"used", true},
                         {"helped", true},
                         {"level", 2},
                         {"reason", "parsed the input"},
                         {"evidence", {"rc_used"}}}}}}}}};
  Json reply = cli == Cli::claude ? Json{{"structured", verdicts}} : Json{{"json", verdicts}};
  std::string workspace = start(cli, "Assess each turn independently", Json::array({reply}));
  ASSERT_FALSE(workspace.empty());
  // A completed worker turn that used another worker's tool, queued for its utility review.
  const std::string economy = rows("SELECT economy_id FROM agents WHERE id=?1", {harness})[0]["economy_id"];
  exec("INSERT INTO agents(id,economy_id,name,role,workspace,created_at) VALUES('ag_author','" + economy +
       "','Author','worker','/tmp',1),('ag_consumer','" + economy + "','Consumer','worker','/tmp',1)");
  exec("INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,status,created_at,updated_at) "
       "VALUES('ctb_tool','" + economy + "','ws','tool','Parser','ctb_tool','published',1,1)");
  exec("INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) "
       "VALUES('ver_tool','ctb_tool',1,'h1','object:x',1)");
  exec("INSERT INTO version_authors(version_id,agent_id,share,kind) VALUES('ver_tool','ag_author',1,'direct')");
  exec("INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,final_output,capability) "
       "VALUES('turn_used','" + economy + "','ag_consumer','worker','do the task','completed',1,'done','')");
  exec("INSERT INTO receipts(id,economy_id,agent_id,turn_id,kind,tool,contribution_id,version_id,status,started_at) "
       "VALUES('rc_used','" + economy + "','ag_consumer','turn_used','invoke','t','ctb_tool','ver_tool','success',1)");
  exec("INSERT INTO reviews(turn_id,economy_id,created_at) VALUES('turn_used','" + economy + "',1)");

  auto review = [&] { return Json(rows("SELECT status,evaluator,error FROM reviews WHERE turn_id='turn_used'")); };
  ASSERT_TRUE(testing::eventually([&] { return review()[0]["status"] == "done"; }, kRealTurnWaitMs))
      << review() << diagnostics();
  EXPECT_TRUE(review()[0]["evaluator"].get<std::string>().starts_with(cli == Cli::claude ? "claude:" : "codex:"))
      << review();
  // The call's children, which live in the data folder's run folder, are gone before the resolver is read.
  ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_holding(home->path() + "/run/").empty(); }));
  EXPECT_EQ(Json(resolver.names()), Json::array()) << cli_name(cli) << " asked the resolver";
}

// Every entry under a folder, links not followed: its path from the folder, its type and, for a file, its size.
std::vector<std::string> listing(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    const fs::file_status st = it->symlink_status(size_ec);
    std::string entry = fs::relative(it->path(), folder).string();
    if (fs::is_symlink(st)) entry += " link";
    else if (fs::is_directory(st)) entry += " folder";
    else if (fs::is_regular_file(st)) entry += " file " + std::to_string(fs::file_size(it->path(), size_ec));
    else entry += " other";
    found.push_back(entry);
  }
  std::sort(found.begin(), found.end());
  return found;
}

enum class Ending { cancel, stop, kill };

// A turn cancelled, one whose daemon was stopped and one whose daemon was killed leave, once the daemon
// is back and the resumed turn has ended, the workspace as a turn that ended by itself leaves it; what
// was already there, though it has a name the CLI uses, stays.
TEST_P(RealCli, NothingOfTheCliIsLeftInTheWorkspace) {
  const Cli cli = GetParam();
  const std::string marker = "86398." + std::to_string(::getpid());
  const std::string write = "echo started > started.txt";
  auto command = [&](const std::string& text) {
    return cli == Cli::claude
               ? Json{{"tool_use", {{"name", "Bash"}, {"input", {{"command", text}, {"description", "Run"}}}}}}
               : Json{{"shell", text}};
  };
  Json hang = Json::array({command(write + "; sleep " + marker)});
  if (cli == Cli::codex) hang.push_back({{"hang", true}});
  const Json resumed = {{"match", "Resume your previous work"}, {"replies", Json::array({{{"text", "Resumed."}}})}};
  // A turn's first request holds the prompts of the session's earlier turns too: each later prompt, and
  // a resumption, comes first, so that every turn takes its own entry.
  Json script = Json::array({{{"match", "KILL-E2E"}, {"replies", hang}},
                             resumed,
                             {{"match", "STOP-E2E"}, {"replies", hang}},
                             resumed,
                             {{"match", "CANCEL-E2E"}, {"replies", hang}},
                             {{"match", "DONE-E2E"}, {"replies", Json::array({command(write), {{"text", "Done."}}})}}});
  std::string workspace = start(cli, script);
  ASSERT_FALSE(workspace.empty());
  // The agent's own empty folder under a name the CLI would lay a stand-in on.
  const std::string own = cli == Cli::claude ? ".vscode" : ".codex";
  fs::create_directories(workspace + "/" + own);

  std::string done = ok("chat.send", {{"text", "DONE-E2E: write the file."}})["turn_id"];
  ASSERT_TRUE(testing::eventually([&] { return ended(done); }, kRealTurnWaitMs)) << diagnostics();
  ASSERT_EQ(status(done), "completed") << diagnostics();
  const std::vector<std::string> by_itself = listing(workspace);
  ASSERT_TRUE(std::ranges::count(by_itself, "started.txt file 8")) << Json(by_itself);

  for (Ending ending : {Ending::cancel, Ending::stop, Ending::kill}) {
    const std::string name = ending == Ending::cancel ? "CANCEL" : ending == Ending::stop ? "STOP" : "KILL";
    const std::string context = cli_name(cli) + " after a " + name;
    fs::remove(workspace + "/started.txt");
    std::string turn = ok("chat.send", {{"text", name + "-E2E: wait for it."}})["turn_id"];
    ASSERT_TRUE(testing::eventually(
        [&] { return fs::exists(workspace + "/started.txt") && !testing::live_processes_holding(marker).empty(); },
        kRealTurnWaitMs))
        << context << diagnostics();
    const std::vector<std::string> during = listing(workspace);
    if (ending == Ending::cancel) {
      ok("turn.cancel", {{"turn", turn}});
      ASSERT_TRUE(testing::eventually([&] { return ended(turn); }, 60000)) << context << diagnostics();
      EXPECT_EQ(status(turn), "cancelled");
    } else {
      if (ending == Ending::kill) {
        ::kill(daemon->pid(), SIGKILL);
        daemon->wait_exit();
      } else {
        ok("daemon.stop");
        EXPECT_EQ(daemon->wait_exit(60000), 0) << context << daemon->log();
      }
      ASSERT_TRUE(testing::eventually([&] { return testing::live_processes_holding(marker).empty(); }, 60000))
          << context;
      daemon = std::make_unique<testing::DaemonProcess>(home->path(),
                                                        testing::DaemonOptions{.program = outside + "/serve.sh"});
      ASSERT_TRUE(daemon->ready()) << daemon->log();
      // The turn the restart resumes, if any, has ended and nothing more is wanted.
      ASSERT_TRUE(testing::eventually(
          [&] {
            return ended(turn) &&
                   rows("SELECT id FROM turns WHERE status IN ('queued','running') UNION ALL "
                        "SELECT id FROM agents WHERE wants_turn=1")
                       .empty();
          },
          kRealTurnWaitMs))
          << context << diagnostics();
    }
    // The turn's record of what to remove is gone once its removal is done, and no process is left there.
    ASSERT_TRUE(testing::eventually([&] {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(home->path() + "/run", ec))
        if (e.path().filename().string().ends_with(".placeholders.json")) return false;
      return testing::live_processes_holding(workspace).empty();
    })) << context;
    EXPECT_EQ(Json(listing(workspace)), Json(by_itself)) << context << "; while it ran: " << Json(during);
  }
  EXPECT_TRUE(fs::is_directory(workspace + "/" + own));
}

INSTANTIATE_TEST_SUITE_P(Clis, RealCli, ::testing::Values(Cli::claude, Cli::codex),
                         [](const auto& info) { return cli_name(info.param); });

}  // namespace
}  // namespace quorvane
