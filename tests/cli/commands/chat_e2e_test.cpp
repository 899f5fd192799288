// The interactive chat typed into the real executable inside tmux, against the daemon it starts in a
// temporary data folder, with a script harness.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/chat.h"
#include "cli/commands/real_daemon.h"
#include "support/helpers.h"
#include "support/tmux_chat.h"
#include "util/text.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

constexpr auto kScreenTimeout = 60s;

using testing::count_of;

using testing::screen_last_line;

class ChatEndToEnd : public testing::RealDaemon {
 protected:
  void SetUp() override {
    RealDaemon::SetUp();
    if (!find_executable("tmux")) GTEST_SKIP() << "tmux is not installed; scripts/setup installs it";
    // No model runtime, and a recording opener first on PATH.
    std::string bin_dir = home.file("bin");
    std::filesystem::create_directories(bin_dir);
    std::ofstream(bin_dir + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << home.file("opener-args")
                                         << "'\n";
    ::chmod((bin_dir + "/xdg-open").c_str(), 0755);
    env.set("PATH", bin_dir + ":/usr/bin:/bin");
    env.set("CODEX_HOME", home.file("no-codex"));
    env.set("LANG", "C.UTF-8");
    for (const char* name : {"QUORVANE_CODEX", "QUORVANE_CLAUDE", "OPENAI_API_KEY", "TMUX"}) env.unset(name);
    chat = std::make_unique<testing::TmuxChat>(home.path());
  }
  void TearDown() override {
    chat.reset();
    RealDaemon::TearDown();
  }

  std::unique_ptr<testing::TmuxChat> chat;
};

TEST_F(ChatEndToEnd, TypedChatFollowsTurnsShowsLiveRepliesAndEnds) {
  std::string old;
  for (int i = 0; i < 120; ++i) old += "old line " + std::to_string(i) + "\n";
  std::filesystem::create_directories(home.path());
  ASSERT_TRUE(atomic_write(home.file("cli_history"), old));

  chat->start();
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return screen_last_line(s) == "›"; })) << chat->screen();
  std::string first = chat->screen();
  auto owner = parse_json(read_regular_file(home.file("owner.json")).value_or("{}"));
  ASSERT_TRUE(owner && owner->is_object());
  EXPECT_TRUE(first.starts_with("Quorvane 1.0.4  http://127.0.0.1:" + std::to_string((*owner)["port"].get<int>()) +
                                "/ (run `quorvane open` for a link)\n"))
      << first;
  EXPECT_NE(first.find("\nDescribe an outcome to start your first economy. /help for commands.\n"), std::string::npos);

  // A typed outcome starts an economy and the chat follows its turn to the reply.
  chat->enter("Build a snake game", "No model runtime is connected, so this turn could not run.");
  auto overview = parse_json(run("status --json").out);
  ASSERT_TRUE(overview && overview->is_object());
  std::string economy = (*overview)["economy"]["id"];
  ASSERT_FALSE(economy.empty());

  // A reply to a message sent from another shell appears once above the waiting prompt, the half-typed line kept.
  give_harness_the_script(economy);
  if (HasFatalFailure()) return;
  chat->type("half typ");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return screen_last_line(s) == "› half typ"; })) << chat->screen();
  auto asked = run("ask Hello there --no-wait");
  ASSERT_EQ(asked.status, 0) << asked.err;
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) {
    return s.find("Hello from the script harness.") != std::string::npos && screen_last_line(s) == "› half typ";
  })) << chat->screen();
  chat->keys("C-c");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) {
    return s.find("› half typ^C\n") != std::string::npos && screen_last_line(s) == "›";
  })) << chat->screen();
  EXPECT_EQ(count_of(chat->screen(), "Hello from the script harness."), 1u) << chat->screen();
  // The failed first turn was said once, by the follower; the live view, which has shown the later reply by now,
  // did not repeat the harness's error message, and heads its messages with the conversation's name.
  EXPECT_EQ(count_of(chat->screen(), "No model runtime is connected"), 1u) << chat->screen();
  EXPECT_EQ(count_of(chat->screen(), "could not complete"), 0u) << chat->screen();
  EXPECT_NE(chat->screen().find("Harness: Hello from the script harness."), std::string::npos) << chat->screen();

  // Slash commands against the real daemon.
  chat->enter("/HELP", "Unknown command /HELP. /help lists commands.");
  chat->enter("/limits x", "/limits <max active turns>");
  chat->enter("/limits 3", "Up to 3 turns run at once.");
  chat->enter("/checklist add Test the game", "  ☐ 1. Test the game");
  chat->enter("/checklist done 1", "  ☑ 1. Test the game");
  chat->enter("/status", economy);
  chat->enter("/use " + economy, "Using " + economy);
  const std::string link_head = "Open Quorvane: http://127.0.0.1:" + std::to_string((*owner)["port"].get<int>()) + "/?code=";
  chat->enter("/open", link_head);
  auto opened = read_regular_file(home.file("opener-args"));
  ASSERT_TRUE(opened) << "the opener ran";
  EXPECT_EQ(opened->find(read_regular_file(home.file("token")).value_or("no token").substr(0, 48)), std::string::npos);
  ASSERT_TRUE(opened->starts_with(home.file("run/open_"))) << *opened;
  struct stat page{};
  ASSERT_EQ(::stat(trim(*opened).c_str(), &page), 0);
  EXPECT_EQ(page.st_mode & 0777, 0600);
  // The printed link carries a code of its own, not the one the opener's page spends.
  {
    const std::string shown = chat->screen();
    const size_t at = shown.find(link_head);
    ASSERT_NE(at, std::string::npos) << shown;
    const size_t start = at + link_head.size();
    const std::string code = shown.substr(start, shown.find(' ', start) - start);
    EXPECT_EQ(shown.substr(start + code.size(), 64), " (works once, within a minute; over SSH, forward the port first)");
    ASSERT_GE(code.size(), 32u) << shown;
    const std::string forwarding = read_regular_file(trim(*opened)).value_or("");
    EXPECT_NE(forwarding.find("/?code="), std::string::npos) << forwarding;
    EXPECT_EQ(forwarding.find(code), std::string::npos) << forwarding;
  }
  EXPECT_EQ(chat->screen().find(read_regular_file(home.file("token")).value_or("no token").substr(0, 48)), std::string::npos);

  std::ofstream(home.file("notes.txt")) << "twelve bytes";
  chat->type("/attach '" + home.file("notes.txt") + "'");
  chat->keys("Enter");
  ASSERT_TRUE(chat->wait_prompt_after("/attach '" + home.file("notes.txt") + "'", "")) << chat->screen();
  ASSERT_NE(chat->screen().find("Attached notes.txt (12 bytes)"), std::string::npos) << chat->screen();
  chat->enter("Here are my notes", "Hello from the script harness.");
  auto chat_page = parse_json(run("call chat.page '{}'").out);
  ASSERT_TRUE(chat_page);
  EXPECT_NE(chat_page->dump().find("notes.txt"), std::string::npos) << "the message carries the attachment";

  // A new economy, a talk to its harness, and a cancel of the running turn.
  chat->enter("/new Write a haiku", "No model runtime is connected");
  chat->enter("/use " + economy, "Using " + economy);
  give_harness_the_script(economy, "waiting_harness.sh");
  if (HasFatalFailure()) return;
  // Ctrl-C while a turn is followed returns to the prompt and the turn goes on; what was typed meanwhile is
  // not echoed onto the spinner line and waits, unsent, at the next prompt.
  chat->type("Wait for me");
  chat->keys("Enter");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return s.find(" working ") != std::string::npos; }))
      << chat->screen();
  chat->type("later");
  chat->keys("C-c");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) {
    return s.find("Stopped following; the turn goes on. Type /cancel to stop it.") != std::string::npos &&
           screen_last_line(s) == "› later";
  })) << chat->screen();
  EXPECT_EQ(count_of(chat->screen(), "later"), 1u) << "nothing typed onto the spinner: " << chat->screen();
  EXPECT_NE(run("turns").out.find("running"), std::string::npos) << "the turn goes on";
  chat->keys("C-u");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return screen_last_line(s) == "›"; })) << chat->screen();
  chat->enter("/cancel", "cancelled turn_");

  // After the daemon restarts on another port, the chat finds it again.
  std::string port_before = std::to_string((*parse_json(read_regular_file(home.file("owner.json")).value_or("{}")))["port"].get<int>());
  ASSERT_EQ(run("daemon stop").status, 0);
  ASSERT_TRUE(testing::wait_until([&] { return !std::filesystem::exists(home.file("owner.json")); }, kScreenTimeout));
  ASSERT_EQ(run("status").status, 0) << "a command starts a new daemon";
  std::string port_after = std::to_string((*parse_json(read_regular_file(home.file("owner.json")).value_or("{}")))["port"].get<int>());
  EXPECT_NE(port_after, port_before);
  chat->enter("/limits 2", "Up to 2 turns run at once.");

  // /quit ends the chat at once even while a turn of its economy runs.
  auto again = run("ask Still waiting --no-wait");
  ASSERT_EQ(again.status, 0) << again.err;
  ASSERT_TRUE(testing::wait_until([&] { return run("turns").out.find("running") != std::string::npos; }, kScreenTimeout));
  chat->type("/quit");
  chat->keys("Enter");

  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return s.find("[exit 0]") != std::string::npos; })) << chat->screen();
  std::ofstream(harness_workspace + "/release") << "";

  auto history = read_regular_file(home.file("cli_history"));
  ASSERT_TRUE(history);
  std::istringstream lines(*history);
  std::vector<std::string> kept;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(trim(line).empty());
    kept.push_back(line);
  }
  EXPECT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.back(), "/quit");
  EXPECT_NE(std::find(kept.begin(), kept.end(), "Build a snake game"), kept.end());
}

// Starts the chat on a new economy whose harness runs until harness_workspace holds "release".
class ChatFollowing : public ChatEndToEnd {
 protected:
  void SetUp() override {
    ChatEndToEnd::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(chat->start());
    ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return screen_last_line(s) == "›"; })) << chat->screen();
    chat->enter("Build a snake game", "No model runtime is connected");
    auto overview = parse_json(run("status --json").out);
    ASSERT_TRUE(overview && overview->is_object());
    economy = (*overview)["economy"]["id"];
    give_harness_the_script(economy, "waiting_harness.sh");
  }
  void TearDown() override {
    if (!harness_workspace.empty()) std::ofstream(harness_workspace + "/release") << "";
    ChatEndToEnd::TearDown();
  }
  void follow_a_waiting_turn() {
    chat->type("Wait for me");
    chat->keys("Enter");
    ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return s.find(" working ") != std::string::npos; }))
        << chat->screen();
  }
  // How many chat rows hold the text.
  int64_t chat_rows_with(const std::string& text) {
    auto store = open_store(home.file("quorvane.db"));
    EXPECT_TRUE(store) << store.error().message;
    if (!store) return -1;
    auto count = (*store)->read_pooled([&](Conn& c) {
      return query_i64(c, "SELECT count(*) FROM chat WHERE instr(body, ?1) > 0", {text});
    });
    EXPECT_TRUE(count) << count.error().message;
    return count ? count->value_or(-1) : -1;
  }

  std::string economy;
};

// What is typed while a turn is followed comes back on the prompt line when the turn ends: unsent, with
// an Enter sending nothing, and editable.
TEST_F(ChatFollowing, WhatIsTypedDuringTheTurnComesBackUnsent) {
  follow_a_waiting_turn();
  if (HasFatalFailure()) return;
  chat->type("draft one");
  chat->keys("Enter");
  chat->type("and two");
  std::ofstream(harness_workspace + "/release") << "";
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) {
    return s.find("Released.") != std::string::npos && screen_last_line(s) == "› draft one and two";
  })) << chat->screen();
  EXPECT_EQ(count_of(chat->screen(), "draft one"), 1u) << chat->screen();
  EXPECT_EQ(chat_rows_with("draft one"), 0) << "nothing typed during the turn was sent";

  chat->type(" more");
  chat->keys("Enter");
  ASSERT_TRUE(chat->wait_prompt_after("draft one and two more", "Released.")) << chat->screen();
  EXPECT_EQ(chat_rows_with("draft one and two more"), 1);
}

// A daemon stopped under a followed turn is said on a line of its own, and, once a daemon answers again,
// what became of the turn: whose it was, and that its agent goes on (recovery queued it).
TEST_F(ChatFollowing, ADaemonStoppedUnderTheTurnIsSaidInWords) {
  // A worker whose first turn fails at once, then runs the waiting script when talked to.
  ASSERT_EQ(run("spawn Builder Wait --runtime heuristic").status, 0);
  auto builder_failed = [&] {
    auto turns = parse_json(run("call turn.list '{}'").out);
    if (!turns || !turns->is_array()) return false;
    for (const Json& t : *turns)
      if (t.value("agent", "") == "Builder" && t["status"] == "failed") return true;
    return false;
  };
  ASSERT_TRUE(testing::wait_until(builder_failed, 30s)) << run("call turn.list '{}'").out;
  std::string builder_workspace;
  give_agent_the_script(economy, "Builder", "waiting_harness.sh", builder_workspace);
  if (HasFatalFailure()) return;

  chat->type("/talk Builder Wait for me");
  chat->keys("Enter");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return s.find(" working ") != std::string::npos; }))
      << chat->screen();
  ASSERT_EQ(run("daemon stop").status, 0);
  const std::string said = turn_interrupted_by_restart("Builder", true);
  EXPECT_EQ(said, "The daemon restarted; Builder's turn was interrupted and Builder resumes in a new turn; /status "
                  "shows it.");
  ASSERT_TRUE(chat->wait_screen([&](const std::string& s) {
    return s.find(said + "\n") != std::string::npos && screen_last_line(s) == "›";
  })) << chat->screen();
  std::string screen = chat->screen();
  auto lost = screen.find("\nLost the connection to the daemon (");
  ASSERT_NE(lost, std::string::npos) << screen;
  std::string lost_line = screen.substr(lost + 1, screen.find('\n', lost + 1) - lost - 1);
  EXPECT_TRUE(lost_line.ends_with(").")) << lost_line;
  EXPECT_EQ(screen.find('\n', lost + 1) + 1, screen.find(said)) << screen;
  std::ofstream(builder_workspace + "/release") << "";
}

TEST_F(ChatEndToEnd, CtrlDEndsTheChatWithStatusZero) {
  chat->start("chat");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return screen_last_line(s) == "›"; })) << chat->screen();
  chat->keys("C-d");
  ASSERT_TRUE(chat->wait_screen([](const std::string& s) { return s.find("[exit 0]") != std::string::npos; })) << chat->screen();
  EXPECT_FALSE(std::filesystem::exists(home.file("cli_history"))) << "nothing typed, nothing kept";
}

}  // namespace
}  // namespace quorvane
