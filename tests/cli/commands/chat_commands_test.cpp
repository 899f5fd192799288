/*
 * Runs slash commands and whole chat sessions inside the test process and checks the requests
 * sent, the text printed and the state left behind. SetUp loads default replies, and a test
 * replaces the ones it needs before it runs a line. slash() runs one command on the shared state,
 * while chat() feeds a whole session through standard input. Both leave the printed text in out
 * and the requests of that run in calls. The next run overwrites both, so checks have to follow
 * directly after the run they are about.
 */
#include "cli/commands/chat_commands.h"

#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/commands/chat.h"
#include "cli/commands/scripted_daemon.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"

namespace quorvane {
namespace {

using Calls = std::vector<std::pair<std::string, Json>>;

// The chat's commands and loop in this process against a stand-in daemon with the replies they read.
class ChatCommands : public testing::ScriptedCommandTest {
 protected:
  // The base SetUp runs first because everything below configures the daemon it prepares. These
  // are defaults: a later reply() or refuse() for the same method in a test takes their place.
  void SetUp() override {
    ScriptedCommandTest::SetUp();
    Json checklist = Json::array({{{"id", "c1"}, {"state", "done"}, {"text", "Plan"}},
                                  {{"id", "c2"}, {"state", "open"}, {"text", "Build"}},
                                  {{"id", "c3"}, {"text", "Ship"}}});
    daemon.reply("checklist.list", checklist);
    // Toggle answers the same fixed list whatever it is asked, so the "checklist done" cases print
    // alike and differ just in the id they send.
    daemon.reply("checklist.toggle", checklist);
    daemon.reply("checklist.add", Json::array({{{"id", "c1"}, {"state", "open"}, {"text", "Test it"}}}));
    daemon.reply("settings.set", {{"ok", true}});
    // Answers eco_1 for whatever is asked except "gone", which gets an object without "selected".
    // A test can thus tell the economy the reply names from the one that was requested.
    daemon.on("economy.select", [](const Json& params) {
      return Json{{"result", params["economy"] == "gone" ? Json::object() : Json{{"selected", "eco_1"}}}};
    });
    // "started" is empty here, so this default names no turn for the chat to follow; the session
    // test replaces it with one that has a turn_id.
    daemon.reply("economy.create", {{"economy", {{"id", "eco_2"}}}, {"started", Json::object()}});
    daemon.reply("economy.pause", {{"status", "paused"}});
    daemon.reply("economy.resume", {{"status", "active"}, {"note", "Worker scheduling resumed."}});
    // One turn in each of three states, so /cancel has to pick the running t1 and the queued t3
    // and pass over the completed t2.
    daemon.reply("turn.list", Json::array({{{"id", "t1"}, {"status", "running"}},
                                           {{"id", "t2"}, {"status", "completed"}},
                                           {{"id", "t3"}, {"status", "queued"}}}));
    daemon.reply("turn.cancel", {{"cancelled", true}});
    daemon.reply("question.answer", {{"answered", true}, {"id", "q1"}});
    daemon.reply("memory.search", {{"memories", Json::array()}});
    daemon.reply("contributions.search", {{"results", Json::array({{{"name", "fmt"}, {"kind", "tool"}}})}});
    daemon.reply("agents.list", Json::array({{{"name", "ada"}, {"status", "idle"}, {"balance", 5}}}));
    daemon.reply("economy.get", {{"conversation_id", "conv_1"},
                                 {"economy", {{"id", "eco_1"}, {"name", "Snake"}, {"outcome", "Build a snake"}}}});
    daemon.reply("chat.new", {{"conversation_id", "conv_9"}});
    daemon.reply("chat.send", {{"turn_id", "turn_1"}, {"economy", "eco_1"}});
    // Each run of this callback adds one assistant message with a fresh id (m_1, m_2 and so on).
    // Its turn_id is turn_1, the id the chat.send reply hands out, which ties the message to the
    // turn being followed.
    daemon.serve_events([this] {
      daemon.add_events({{{"kind", "chat.message"},
                          {"subject", "conv_1"},
                          {"data", {{"id", "m_" + std::to_string(++replies)}, {"role", "assistant"},
                                    {"body", "Reply."}, {"data", {{"turn_id", "turn_1"}}}}}}});
    });
    // The upload route answers the record of the bytes it was sent.
    daemon.fake.rpc = [inner = daemon.fake.rpc](const testing::ReceivedCall& call) {
      // inner is a copy of the handler taken before the assignment replaces it. Calling
      // daemon.fake.rpc here instead would call this lambda again without end.
      if (!call.target.starts_with("/upload")) return inner(call);
      // The + 5 skips the length of "name=", and the rest of the target is taken as the name, so
      // this works as long as name is the last query parameter.
      std::string name = call.target.substr(call.target.find("name=") + 5);
      return Json{{"result", {{"id", "att_" + name}, {"mime", "text/plain"}, {"name", name}, {"path", "/x/" + name},
                              {"sha256", "00"}, {"size", call.body.size()}}}};
    };
    state.connection = daemon.connection();
    state.economy = "eco_1";
  }

  // Splits and runs one line, given without its leading slash. Output and requests are collected
  // before the result is returned, so a test can check them after a failure too.
  Result<void> slash(std::string_view line) {
    SlashLine s = split_slash_line(line);
    // sent() keeps growing over the test, so the count taken here marks where this command's own
    // requests begin. With 4 sent before and 6 after, calls receives the last 2.
    size_t before = daemon.sent().size();
    ::testing::internal::CaptureStdout();
    auto r = run_slash_command(s.command, s.first, s.rest, state);
    out = ::testing::internal::GetCapturedStdout();
    auto all = daemon.sent();
    calls.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return r;
  }

  // Runs the whole chat with these lines on standard input (no terminal: plain reading, no live view).
  Result<void> chat(const std::string& lines, std::optional<std::string> economy = std::nullopt) {
    std::istringstream input(lines);
    // input is a local, so std::cin must get its old buffer back before this function returns or
    // it would point at a destroyed one. Setting a buffer also clears the stream's end-of-file
    // state, which lets one test run chat() more than once.
    auto* saved = std::cin.rdbuf(input.rdbuf());
    size_t before = daemon.sent().size();
    ::testing::internal::CaptureStdout();
    // run_chat is given just the economy, not the fixture's state, so what slash() left in state
    // does not carry over into a session.
    auto r = run_chat(economy);
    out = ::testing::internal::GetCapturedStdout();
    std::cin.rdbuf(saved);
    auto all = daemon.sent();
    calls.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return r;
  }
  // Picks from the last run's calls the parameters sent to one method, in the order sent. An empty
  // result means the method was not called in that run.
  std::vector<Json> params_of(std::string_view method) const {
    std::vector<Json> found;
    for (const auto& [m, p] : calls)
      if (m == method) found.push_back(p);
    return found;
  }

  // Raised before use, so the first message is m_1 and no two messages in a test share an id.
  int replies = 0;
  // Kept across slash() calls within a test, so one command sees the economy and the attachments
  // an earlier one left.
  ChatState state;
};

// The first space ends the command, the second ends the first argument, and the rest stays as
// typed, further spaces included. A trailing space gives an empty first argument rather than none,
// so "new " and "new" differ.
TEST(ChatLine, SplitsAtSingleSpaces) {
  struct Case {
    std::string_view text;
    std::string command;
    std::optional<std::string> first, rest;
  } cases[] = {
      {"", "", std::nullopt, std::nullopt},
      {"help", "help", std::nullopt, std::nullopt},
      {"use eco_1", "use", "eco_1", std::nullopt},
      {"memory fast  parsers now", "memory", "fast", " parsers now"},
      {"new ", "new", "", std::nullopt},
      {"a  b", "a", "", "b"},
  };
  for (const auto& c : cases) {
    SlashLine s = split_slash_line(c.text);
    EXPECT_EQ(s.command, c.command) << c.text;
    EXPECT_EQ(s.first, c.first) << c.text;
    EXPECT_EQ(s.rest, c.rest) << c.text;
  }
  EXPECT_EQ(outcome_preview(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(outcome_preview(std::string(200, 'a')), std::string(120, 'a') + "…");
  // The limit counts bytes: 119 letters and a two-byte é make 121. Cutting at 120 would split the
  // é, so the cut moves back to 119 before the ellipsis is added.
  EXPECT_EQ(outcome_preview(std::string(119, 'a') + "é"), std::string(119, 'a') + "…") << "cut on a character";
}

TEST_F(ChatCommands, CommandsSendAndPrint) {
  // The third item comes from the daemon without a state and is expected to print as open.
  const std::string checklist = "  ☑ 1. Plan\n  ☐ 2. Build\n  ☐ 3. Ship\n";
  struct Case {
    std::string_view line;
    Calls calls;
    std::string out;
  } cases[] = {
      {"HELP", {}, "Unknown command /HELP. /help lists commands.\n"},
      {"", {}, "Unknown command /. /help lists commands.\n"},
      {"limits 3", {{"settings.set", {{"key", "limits"}, {"value", {{"max_active", 3}}}}}}, "Up to 3 turns run at once.\n"},
      {"checklist", {{"checklist.list", {{"economy", "eco_1"}}}}, checklist},
      {"checklist add Test it", {{"checklist.add", {{"economy", "eco_1"}, {"text", "Test it"}}}}, "  ☐ 1. Test it\n"},
      {"checklist done 1",
       {{"checklist.list", {{"economy", "eco_1"}}}, {"checklist.toggle", {{"economy", "eco_1"}, {"id", "c1"}, {"state", "done"}}}},
       checklist},
      {"checklist done 0",
       {{"checklist.list", {{"economy", "eco_1"}}}, {"checklist.toggle", {{"economy", "eco_1"}, {"id", "c1"}, {"state", "done"}}}},
       checklist},
      {"checklist done two",
       {{"checklist.list", {{"economy", "eco_1"}}}, {"checklist.toggle", {{"economy", "eco_1"}, {"id", "c1"}, {"state", "done"}}}},
       checklist},
      {"checklist done 3",
       {{"checklist.list", {{"economy", "eco_1"}}}, {"checklist.toggle", {{"economy", "eco_1"}, {"id", "c3"}, {"state", "done"}}}},
       checklist},
      {"checklist done 9",
       {{"checklist.list", {{"economy", "eco_1"}}}, {"checklist.toggle", {{"economy", "eco_1"}, {"id", nullptr}, {"state", "done"}}}},
       checklist},
      {"cancel",
       {{"turn.list", {{"economy", "eco_1"}, {"limit", 5}}}, {"turn.cancel", {{"turn", "t1"}}}, {"turn.cancel", {{"turn", "t3"}}}},
       "cancelled t1\ncancelled t3\n"},
      {"pause", {{"economy.pause", {{"economy", "eco_1"}}}}, "paused\n"},
      {"resume", {{"economy.resume", {{"economy", "eco_1"}}}}, "active Worker scheduling resumed.\n"},
      {"answer q1 grant_standing", {{"question.answer", {{"answer", "grant_standing"}, {"question_id", "q1"}}}},
       "{\"answered\":true,\"id\":\"q1\"}\n"},
      {"memory fast parsers", {{"memory.search", {{"economy", "eco_1"}, {"query", "fast parsers"}}}}, "  (none)\n"},
      {"memory parsers", {{"memory.search", {{"economy", "eco_1"}, {"query", "parsers "}}}}, "  (none)\n"},
      {"tools fast parsers", {{"contributions.search", {{"economy", "eco_1"}, {"query", "fast"}}}},
       "  fmt                          tool                                                                             \n"},
      {"agents", {{"agents.list", {{"economy", "eco_1"}, {"limit", 500}}}},
       "  ada                idle      5                                                           \n"},
      {"talk ada hello there",
       {{"chat.new", {{"agent", "ada"}, {"economy", "eco_1"}}},
        {"chat.send", {{"conversation", "conv_9"}, {"economy", "eco_1"}, {"text", "hello there"}}}},
       "\nReply.\n"},
  };
  // The cases share one state and run in order, so a command that changed the economy would also
  // upset the requests of the cases after it.
  for (const auto& c : cases) {
    auto r = slash(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().message;
    // Compares just as many requests as the case lists; min() keeps the range valid when fewer
    // were sent.
    Calls sent(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(calls.size(), c.calls.size())));
    EXPECT_EQ(sent, c.calls) << c.line;
    // /talk may send more requests while it waits for the reply, so its total is left open. For
    // the other commands an extra request is a failure.
    if (!c.line.starts_with("talk")) {
      EXPECT_EQ(calls.size(), c.calls.size()) << c.line;
    }
    EXPECT_EQ(out, c.out) << c.line;
  }
  EXPECT_EQ(state.economy, "eco_1") << "none of these changes the economy";
}

// The steps build on each other. state.economy goes from eco_1 to none with "use gone", then to
// eco_2 with "new", and the later refusal is checked against that eco_2.
TEST_F(ChatCommands, CommandsThatChangeTheChat) {
  auto bad = slash("limits x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid");
  EXPECT_EQ(bad.error().message, "/limits <max active turns>");
  EXPECT_TRUE(calls.empty());
  ASSERT_FALSE(slash("limits"));
  auto nobody = slash("talk");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "/talk <agent> <message>");
  EXPECT_TRUE(calls.empty()) << "no conversation is opened for nobody";
  for (std::string_view line : {"answer", "answer q1"}) {
    auto unanswered = slash(line);
    ASSERT_FALSE(unanswered) << line;
    EXPECT_EQ(unanswered.error().code, "invalid");
    EXPECT_EQ(unanswered.error().message,
              "/answer <id> approve_once|grant_standing|deny answers a decision; /answer <id> <your words> any other "
              "question");
    EXPECT_TRUE(calls.empty()) << "no question is answered";
  }
  // Unlike "x", these are numbers, so they get the range message instead of the usage line, and
  // are still refused before a request is sent.
  for (std::string_view line : {"limits 0", "limits -2"}) {
    auto refused = slash(line);
    ASSERT_FALSE(refused) << line;
    EXPECT_TRUE(refused.error().message.starts_with("max_active must be a whole number of at least 1"))
        << refused.error().message;
    EXPECT_TRUE(calls.empty()) << line;
  }

  // /help lists the chat's own commands, a line each, and points to the shell's.
  ASSERT_TRUE(slash("help"));
  EXPECT_NE(out.find("\n  /answer <id> <answer>   "), std::string::npos) << out;
  EXPECT_NE(out.find("\n  /questions "), std::string::npos) << out;
  EXPECT_EQ(out.find("quorvane new"), std::string::npos) << "the shell's usage is not repeated: " << out;
  EXPECT_TRUE(out.ends_with("Every shell command: quorvane help\n")) << out;


  ASSERT_TRUE(slash("use Snake"));
  // The name goes to the daemon as typed; the id printed next comes from the reply.
  EXPECT_EQ(calls, (Calls{{"economy.select", {{"economy", "Snake"}}}}));
  EXPECT_EQ(out, "Using eco_1\n");
  ASSERT_TRUE(slash("use gone"));
  EXPECT_EQ(out, "Using \n");
  EXPECT_EQ(state.economy, std::nullopt);

  ASSERT_TRUE(slash("new"));
  EXPECT_EQ(calls, (Calls{{"economy.create", {{"outcome", ""}}}, {"economy.select", {{"economy", "eco_2"}}}}));
  EXPECT_EQ(out, "");
  // The select reply still says eco_1, so eco_2 can only have come from the create reply.
  EXPECT_EQ(state.economy, "eco_2");

  std::ofstream(home.file("notes.txt")) << "hello";
  // This file exists under its full name, so the failure below comes from cutting the path at the
  // space and not from a missing file.
  std::ofstream(home.file("b c")) << "x";
  ASSERT_TRUE(slash("attach '" + home.file("notes.txt") + "'"));
  EXPECT_EQ(out, "Attached notes.txt (5 bytes)\n");
  ASSERT_TRUE(slash("attach \"" + home.file("notes.txt") + "\""));
  auto spaced = slash("attach " + home.file("b c"));
  ASSERT_FALSE(spaced) << "only the part before the space is the path";
  // Both quoted forms were accepted, and the same file attached twice gives two records. The
  // failed attach added none.
  ASSERT_EQ(state.pending_attachments.size(), 2u);
  EXPECT_EQ(state.pending_attachments[0]["name"], "notes.txt");
  EXPECT_EQ(state.pending_attachments[0]["size"], 5);

  daemon.refuse("economy.create", "invalid", "outcome is empty");
  auto refused = slash("new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "outcome is empty");
  EXPECT_EQ(state.economy, "eco_2");

  daemon.refuse("turn.cancel", "not_found", "no turn t1");
  ASSERT_FALSE(slash("cancel"));
  // The two requests are turn.list and the cancel of t1; t3 is not tried.
  EXPECT_EQ(calls.size(), 2u) << "the first failure stops the command";
  EXPECT_EQ(out, "");

  // With nothing to cancel, /cancel says so.
  daemon.reply("turn.list", Json::array({{{"id", "t2"}, {"status", "completed"}}}));
  ASSERT_TRUE(slash("cancel"));
  EXPECT_EQ(out, "Nothing is running or queued to cancel.\n");

  // The temporary home holds no opener program, so the command has to fall back on the printed
  // link.
  env.set("PATH", home.path());
  daemon.reply("quorvane_open", {{"code", "0123456789abcdef0123456789abcdef"}});
  ASSERT_TRUE(slash("open")) << "opening never fails, not even without an opener";
  EXPECT_EQ(out, "Open Quorvane: http://127.0.0.1:" + std::to_string(state.connection.port) +
                     "/?code=0123456789abcdef0123456789abcdef (works once, within a minute; over SSH, forward the port "
                     "first)\n");
}

// The first session has no economy: the first plain line becomes the outcome of a new one and
// takes the first attachment along, and the next plain line is a message to it.
TEST_F(ChatCommands, ChatStartsAnEconomyAndKeepsAttachmentsUntilASendSucceeds) {
  std::ofstream(home.file("notes.txt")) << "hello";
  daemon.reply("status", {{"ready", false}, {"next_step", "Install a runtime."}, {"selected_economy", nullptr}});
  daemon.reply("economy.create", {{"economy", {{"id", "eco_1"}}}, {"started", {{"turn_id", "turn_1"}}}});
  // With this refusal the session has to print the error, read on to /nope and still end with
  // success.
  daemon.refuse("chat.send", "storage", "disk full");
  std::string lines = "/attach " + home.file("notes.txt") + "\n   \nBuild a snake\n/attach " + home.file("notes.txt") +
                      "\nfirst\n/nope\n";
  ASSERT_TRUE(chat(lines));
  // Compares what comes before the first prompt mark, which is the banner, the daemon's next step
  // and the hint shown without an economy.
  EXPECT_EQ(out.substr(0, out.find("› ")),
            "Quorvane 1.0.4  http://127.0.0.1:" + std::to_string(state.connection.port) +
                "/ (run `quorvane open` for a link)\nInstall a runtime.\nDescribe an outcome to start your first economy. /help for commands.\n");
  EXPECT_NE(out.find("Attached notes.txt (5 bytes)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("disk full\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unknown command /nope. /help lists commands.\n"), std::string::npos) << out;
  auto created = params_of("economy.create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["outcome"], "Build a snake");
  EXPECT_EQ(created[0]["attachments"].size(), 1u);
  EXPECT_EQ(params_of("economy.select"), (std::vector<Json>{{{"economy", "eco_1"}}}));
  auto sent = params_of("chat.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["economy"], "eco_1");
  EXPECT_EQ(sent[0]["attachments"].size(), 1u) << "the record attached after the outcome went with the failed send";

  auto history = read_regular_file(home.file("cli_history"));
  ASSERT_TRUE(history);
  EXPECT_EQ(*history, "/attach " + home.file("notes.txt") + "\nBuild a snake\n/attach " + home.file("notes.txt") +
                          "\nfirst\n/nope\n")
      << "blank lines are not kept";

  daemon.reply("chat.send", {{"turn_id", "turn_1"}, {"economy", "eco_1"}});
  ASSERT_TRUE(chat("/attach " + home.file("notes.txt") + "\nagain\nonce more\n", "eco_1"));
  EXPECT_NE(out.find("Economy: Snake — Build a snake\n"), std::string::npos) << out;
  EXPECT_TRUE(params_of("economy.select").empty()) << "a given economy is not selected at start";
  sent = params_of("chat.send");
  // The first message carries the file and the second an empty array, so the field is sent even
  // when there is nothing attached.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["attachments"].size(), 1u);
  EXPECT_EQ(sent[1]["attachments"], Json::array()) << "a successful send empties the attachments";
}

TEST_F(ChatCommands, HistoryKeepsTheLastHundredLines) {
  std::string old;
  // The blank line after each entry checks that empty lines in an existing file do not count
  // towards the hundred.
  for (int i = 0; i < 150; ++i) old += "old " + std::to_string(i) + "\n\n";
  ASSERT_TRUE(atomic_write(home.file("cli_history"), old));
  daemon.reply("status", {{"ready", true}, {"selected_economy", nullptr}});
  ASSERT_TRUE(chat("/nope\n/nope\n"));
  auto history = read_regular_file(home.file("cli_history"));
  ASSERT_TRUE(history);
  std::istringstream lines(*history);
  std::vector<std::string> kept;
  for (std::string line; std::getline(lines, line);) kept.push_back(line);
  ASSERT_EQ(kept.size(), 100u);
  // One /nope leaves room for 99 old entries, which are 51 to 149. That puts "old 149" at index 98
  // and /nope at 99.
  EXPECT_EQ(kept.front(), "old 51");
  EXPECT_EQ(kept.back(), "/nope") << "a repeat of the last entry is not added again";
  EXPECT_EQ(kept[98], "old 149");
}

TEST_F(ChatCommands, AnUnknownEconomyEndsTheChatBeforeThePrompt) {
  // Status offers a selected economy that would work, so the test shows that the economy given by
  // name is the one looked up and that the chat does not fall back on the selected one.
  daemon.reply("status", {{"ready", true}, {"selected_economy", "eco_1"}});
  daemon.refuse("economy.get", "not_found", "economy nope not found");
  auto r = chat("hello\n", "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_found");
  EXPECT_EQ(params_of("economy.get"), (std::vector<Json>{{{"economy", "nope"}}}));
  EXPECT_TRUE(params_of("chat.send").empty());
}

}  // namespace
}  // namespace quorvane
