/*
 * Runs the setup, open and daemon commands inside the test process and checks both what they print
 * and which requests they send to a scripted daemon. A test scripts the replies it needs, calls
 * run(), then compares `out` and `calls`, which hold the results of the latest run only. The
 * replies installed in SetUp stay in force until a test replaces them. For `open`, a shell script
 * named xdg-open is put in a temporary folder at the front of PATH, and the files it leaves beside
 * itself show whether it ran, what page it got and when it ended.
 */
#include "cli/commands/setup_commands.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cli/commands/scripted_daemon.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane {
namespace {

using Calls = std::vector<std::pair<std::string, Json>>;

// setup, open and daemon in this process against a stand-in daemon.
class SetupCommands : public testing::ScriptedCommandTest {
 protected:
  void SetUp() override {
    ScriptedCommandTest::SetUp();
    // The handler returns the request's parameters under `sent`, so a report that includes the
    // creation result also proves exactly which parameters were sent.
    daemon.on("economy.create", [](const Json& p) { return Json{{"result", {{"economy", {{"id", "eco_1"}}}, {"sent", p}}}}; });
    daemon.reply("daemon.stop", "stopping");
    daemon.reply("quorvane_open", Json{{"code", "c0de"}, {"url", "http://127.0.0.1:1/?code=c0de"}});
  }
  std::string port() const { return std::to_string(daemon.fake.owner_port()); }
};

// The two states differ in every member the commands report. A null auto_choice is printed as
// `none connected`, and a null next_step becomes an empty last line in the text output.
const Json kNoEconomies = {{"economies", Json::array()}, {"ready", false}, {"next_step", "Connect a runtime."},
                           {"runtime", {{"auto_choice", nullptr}}}};
const Json kOneEconomy = {{"economies", {{{"id", "eco_0"}}}}, {"ready", true},
                          {"runtime", {{"auto_choice", "codex"}}}, {"next_step", nullptr}};

TEST_F(SetupCommands, CreatesOnlyWhenAskedAndReportsTheStateBeforeIt) {
  // `--create` creates an economy only if the status lists none, while `--outcome` creates one
  // even beside an existing economy. A trailing `--outcome` without a value is sent as the text
  // `true`. A status that is not an object must still give a report, with zero economies.
  struct Case {
    const char* name;
    Json status;
    std::vector<std::string> args;
    Json create;  // the economy.create parameters, or null when nothing is created
  } cases[] = {
      {"create with none", kNoEconomies, {"setup", "--create", "--json"}, {{"name", "My economy"}, {"outcome", ""}}},
      {"create with one", kOneEconomy, {"setup", "--create", "--json"}, nullptr},
      {"outcome with one", kOneEconomy, {"setup", "--outcome", "Ship it", "--json"}, {{"outcome", "Ship it"}}},
      {"bare outcome", kNoEconomies, {"setup", "--json", "--outcome"}, {{"outcome", "true"}}},
      {"nothing asked", kNoEconomies, {"setup", "--json"}, nullptr},
      {"status is not an object", Json("odd"), {"setup", "--json"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.reply("status", c.status);
    ASSERT_TRUE(run(c.args));
    // The order matters: status is read first, creation comes next if it is wanted, and the code
    // for the link is requested last. The report therefore counts economies as they were before
    // creation: `create with none` reports 0 together with a created economy.
    Calls expected = {{"status", Json::object()}};
    if (!c.create.is_null()) expected.emplace_back("economy.create", c.create);
    expected.emplace_back("quorvane_open", Json::object());
    EXPECT_EQ(calls, expected);
    auto report = parse_json(out);
    ASSERT_TRUE(report) << out;
    // A status without an economies array counts as zero. The other expected members go through
    // the same json_member lookup, so the `odd` status needs no special case.
    const Json& economies = json_member(c.status, "economies");
    Json created = c.create.is_null() ? Json(nullptr) : Json{{"economy", {{"id", "eco_1"}}}, {"sent", c.create}};
    EXPECT_EQ(*report, (Json{{"created", created},
                             {"daemon", {{"port", daemon.fake.owner_port()}}},
                             {"data", data_dir()},
                             {"economies", economies.is_array() ? economies.size() : 0},
                             {"installed", true},
                             {"next_step", json_member(c.status, "next_step")},
                             {"ready", json_member(c.status, "ready")},
                             {"runtime", json_member(c.status, "runtime")},
                             {"ui", "http://127.0.0.1:" + port() + "/?code=c0de"},
                             {"version", "1.0.4"}}));
    EXPECT_EQ(report->size(), 10u);
  }
}

TEST_F(SetupCommands, TextLinesForPeople) {
  daemon.reply("status", kNoEconomies);
  ASSERT_TRUE(run({"setup"}));
  EXPECT_EQ(out, "Quorvane 1.0.4 is installed. Workspace: http://127.0.0.1:" + port() +
                     "/ (run `quorvane open` for a link)\nModel runtime: none connected\nConnect a runtime.\n");
  daemon.reply("status", kOneEconomy);
  ASSERT_TRUE(run({"setup", "--outcome", "x"}));
  EXPECT_EQ(out, "Quorvane 1.0.4 is installed. Workspace: http://127.0.0.1:" + port() +
                     "/ (run `quorvane open` for a link)\nModel runtime: codex\n\n");

  // A refused creation ends the command with the daemon's own message and nothing printed, so a
  // user never sees the installed line followed by a failure.
  daemon.refuse("economy.create", "invalid", "outcome too long");
  auto refused = run({"setup", "--outcome", "x"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "outcome too long");
  EXPECT_EQ(out, "");
}

TEST_F(SetupCommands, DaemonReportsOrStops) {
  // Written out as raw text and not built as Json, so member order, spacing and the final newline
  // are pinned too. Plain `daemon`, `daemon status` and `daemon --json` must all print this same
  // line, and `daemon stop` must not ask for a code.
  const std::string report = R"({"port":)" + port() + R"(,"ui":"http://127.0.0.1:)" + port() + "/?code=c0de\"}\n";
  for (std::vector<std::string> args : {std::vector<std::string>{"daemon"}, {"daemon", "status"}, {"daemon", "--json"}}) {
    ASSERT_TRUE(run(args));
    EXPECT_EQ(out, report);
    EXPECT_EQ(calls, (Calls{{"quorvane_open", Json::object()}}));
  }
  ASSERT_TRUE(run({"daemon", "stop"}));
  EXPECT_EQ(out, "stopping\n");
  EXPECT_EQ(calls, (Calls{{"daemon.stop", Json::object()}}));
}

// The opener gets a page with one code; the printed link carries another, whatever the opener does.
TEST_F(SetupCommands, OpenPrintsALinkAndHandsAnotherToTheOpener) {
  std::string bin = home.file("opener-bin");
  std::filesystem::create_directories(bin);
  env.set("PATH", bin + ":/usr/bin:/bin");
  // With neither display variable set, `open` waits for the opener to finish, so the copied page
  // is complete by the time it is read below.
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  // Counts the codes handed out, so every request gets a different one. It is atomic so that the
  // handler may run on another thread than the checks that read it.
  std::atomic<int> minted = 0;
  daemon.on("quorvane_open", [&](const Json&) { return Json{{"result", {{"code", "c0de" + std::to_string(++minted)}}}}; });
  struct Case {
    const char* name;
    const char* script;  // none: no opener at all
  } cases[] = {
      {"opener succeeds", "#!/bin/sh\ncat \"$1\" > \"$0.page\"\n"},
      {"opener fails", "#!/bin/sh\ncat \"$1\" > \"$0.page\"\nexit 3\n"},
      {"no opener", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers of the previous case have to go: an old script would still be found on PATH, and
    // an old page would make the case without an opener look as if one had run.
    std::filesystem::remove(bin + "/xdg-open");
    std::filesystem::remove(bin + "/xdg-open.page");
    if (c.script) {
      ASSERT_TRUE(atomic_write(bin + "/xdg-open", c.script));
      ::chmod((bin + "/xdg-open").c_str(), 0755);
    }
    ASSERT_TRUE(run({"open"}));
    // Each run asks for two codes, the opener's first and the printed one second, even when there
    // is no opener. After the first case the counter is 2, so the page must hold c0de1 and the
    // printed link c0de2; the next case uses c0de3 and c0de4.
    const std::string opener_code = "c0de" + std::to_string(minted.load() - 1);
    const std::string printed_code = "c0de" + std::to_string(minted.load());
    EXPECT_EQ(out, "Open Quorvane: http://127.0.0.1:" + port() + "/?code=" + printed_code +
                       " (works once, within a minute; over SSH, forward the port first)\n");
    EXPECT_EQ(calls, (Calls{{"quorvane_open", Json::object()}, {"quorvane_open", Json::object()}}));
    auto page = read_regular_file(bin + "/xdg-open.page");
    EXPECT_EQ(page.has_value(), c.script != nullptr);
    if (page) {
      EXPECT_NE(page->find("http://127.0.0.1:" + port() + "/?code=" + opener_code + "\""), std::string::npos) << *page;
      EXPECT_EQ(page->find(printed_code), std::string::npos) << "the printed code is not the opener's: " << *page;
      EXPECT_EQ(page->find("feedface"), std::string::npos) << "never the token: " << *page;
    }
  }
}

// With a graphical session `open` returns while the opener still runs (where it runs the browser itself, for as
// long as the browser is open); without one it waits for it, as a text browser holds the terminal.
TEST_F(SetupCommands, OpenWaitsForTheOpenerOnlyWithoutADisplay) {
  std::string bin = home.file("opener-bin");
  std::filesystem::create_directories(bin);
  env.set("PATH", bin + ":/usr/bin:/bin");
  const std::string opener = bin + "/xdg-open";
  // Blocks until released (giving up after a minute, so that a wrong wait cannot hang the test).
  ASSERT_TRUE(atomic_write(opener, "#!/bin/sh\ntouch \"$0.started\"\ni=0\nwhile [ ! -e \"$0.release\" ] && [ $i -lt 1200 ]; "
                                   "do sleep 0.05; i=$((i+1)); done\ntouch \"$0.ended\"\n"));
  ::chmod(opener.c_str(), 0755);
  auto exists = [&](const char* suffix) { return std::filesystem::exists(opener + suffix); };
  // Polls for up to a minute, 1200 rounds of 50 ms, the same span after which the script gives up.
  // The final look counts a file that appeared during the last sleep.
  auto eventually = [&](const char* suffix) {
    for (int i = 0; i < 1200 && !exists(suffix); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return exists(suffix);
  };
  // The release file must be removed as well, or the next opener would find it and end at once
  // without ever blocking.
  auto reset = [&] {
    for (const char* suffix : {".started", ".release", ".ended"}) std::filesystem::remove(opener + suffix);
  };

  // Either variable alone must be enough to count as a graphical session, so both are cleared
  // before one is set.
  for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    SCOPED_TRACE(variable);
    reset();
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    env.set(variable, variable == std::string("DISPLAY") ? ":0" : "wayland-0");
    // If `open` waited here, it would return only after the script gave up and wrote `.ended`, and
    // the check below would fail. The start is polled for because `open` may return before the
    // script's first line has run.
    ASSERT_TRUE(run({"open"}));
    EXPECT_TRUE(eventually(".started"));
    EXPECT_FALSE(exists(".ended")) << "open returned before the opener ended";
    ASSERT_TRUE(atomic_write(opener + ".release", ""));
    // Waiting for the end keeps this opener from touching its files after the next reset has
    // removed them.
    EXPECT_TRUE(eventually(".ended"));
  }

  reset();
  env.unset("DISPLAY");
  // A variable that is set but empty counts as no display, so this run has to wait for the opener.
  env.set("WAYLAND_DISPLAY", "");
  std::atomic<bool> returned = false;
  // The command blocks until the opener ends, so it runs on its own thread while this one watches
  // and releases the script.
  std::thread open_thread([&] {
    (void)run({"open"});
    returned = true;
  });
  EXPECT_TRUE(eventually(".started"));
  // Once the opener has started, a command that did not wait would return almost at once; the
  // pause gives such a return time to show in the flag.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned) << "open waits for the opener without a display";
  // The release comes before the join, which would otherwise last until the script gave up. After
  // the join no polling is needed, as the command returns only once the opener has ended.
  ASSERT_TRUE(atomic_write(opener + ".release", ""));
  open_thread.join();
  EXPECT_TRUE(exists(".ended"));
}

// A daemon that answers no usable code fails the command before anything is opened or printed.
TEST_F(SetupCommands, AnAddressNeedsACodeFromTheDaemon) {
  std::string bin = home.file("opener-bin");
  std::filesystem::create_directories(bin);
  env.set("PATH", bin + ":/usr/bin:/bin");
  ASSERT_TRUE(atomic_write(bin + "/xdg-open", "#!/bin/sh\ntouch \"$0.ran\"\n"));
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  // Four replies without a usable code: none at all, one with capitals and markup characters, an
  // empty one and a number. Both `open` and `daemon` build an address from the code, so both must
  // fail with `protocol` and print nothing.
  for (Json reply : {Json::object(), Json{{"code", "C0DE\"><x"}}, Json{{"code", ""}}, Json{{"code", 7}}}) {
    daemon.reply("quorvane_open", reply);
    for (std::vector<std::string> args : {std::vector<std::string>{"open"}, {"daemon"}}) {
      auto done = run(args);
      ASSERT_FALSE(done) << reply << " " << args[0];
      EXPECT_EQ(done.error().code, "protocol");
      EXPECT_EQ(out, "");
    }
  }
  // A refusal by the daemon keeps its own message and is not turned into the protocol error. The
  // marker file is never removed in this test, so the single check at the end covers every `open`
  // above it.
  daemon.refuse("quorvane_open", "forbidden", "only the user can do this");
  EXPECT_EQ(run({"open"}).error().message, "only the user can do this");
  EXPECT_FALSE(std::filesystem::exists(bin + "/xdg-open.ran"));
}

}  // namespace
}  // namespace quorvane
