/*
 * Checks how a turn is followed on the command line, from the text of a single event to a whole
 * follow against a scripted daemon. The first tests call the rendering functions directly with a
 * FollowState, which holds the turn, the conversation and the kind of output. The later ones run
 * follow_turn, which reads the conversation id from economy.get, finds the newest event and polls
 * for events after it. It ends on an event that closes the turn, or on what turn.wait reports when
 * no such event comes. A SeenMap shared with the caller records printed message ids per
 * conversation, so a message is not shown twice.
 */
#include "cli/commands/follower.h"

#include <gtest/gtest.h>

#include "cli/commands/scripted_daemon.h"
#include "support/env_guard.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

// No sequence number is set; the scripted daemon numbers events in the order they are added. A
// null subject belongs to no turn or conversation.
Json event(std::string kind, Json data, Json subject = nullptr) {
  return Json{{"kind", std::move(kind)}, {"data", std::move(data)}, {"subject", std::move(subject)}};
}

// There are two levels of data: the event's holds the id, role and body, and its nested data holds
// inner, with the turn_id, kind or question fields. The conversation is the event's subject.
Json chat(std::string role, std::string body, Json inner, std::string id = "m1", std::string conversation = "conv_1") {
  return event("chat.message", {{"id", id}, {"role", role}, {"body", body}, {"data", std::move(inner)}}, conversation);
}

// A carriage return and the ANSI sequence that erases to the end of the line; it wipes a spinner
// frame before a line is printed over it.
const std::string kClear = "\r\x1b[K";

TEST(Follower, RendersEventsByKind) {
  struct Case {
    const char* name;
    Json event;
    std::string text;
    bool ends = false;
  } cases[] = {
      {"goal", event("goal.created", {{"title", "Board"}}), kClear + "  + goal Board\n"},
      {"goal title not text", event("goal.created", {{"title", 5}}), kClear + "  + goal \n"},
      {"shared", event("tool.published", {{"name", "grid"}, {"seq", 2}}), kClear + "  + shared grid v2\n"},
      {"shared without seq", event("tool.published", {{"name", "grid"}}), kClear + "  + shared grid vnull\n"},
      {"progress last line", event("turn.progress", {{"text", "one\r\ntwo\n"}}), kClear + "  two\n"},
      {"progress kind progress", event("turn.progress", {{"kind", "progress"}, {"text", "x"}}), ""},
      {"progress ending blank", event("turn.progress", {{"text", "one\n\n"}}), ""},
      {"progress cut", event("turn.progress", {{"text", std::string(170, 'p')}}),
       kClear + "  " + std::string(160, 'p') + "…\n"},
      {"activity", event("activity.tool", {{"tool", "shell"}, {"summary", std::string(111, 's')}}),
       kClear + "  ↳ shell " + std::string(110, 's') + "…\n"},
      {"worker agent", event("agent.created", {{"role", "worker"}, {"name", "Ada"}, {"reason", "grid"}}),
       kClear + "  + agent Ada (grid)\n"},
      {"harness agent", event("agent.created", {{"role", "harness"}, {"name", "H"}}), ""},
      {"reuse reward", event("ledger.posted", {{"kind", "issue_reuse"}, {"amount", 2.5}, {"reason", "used"}}),
       kClear + "  ◆ reuse reward 2.5 credits: used\n"},
      {"other posting", event("ledger.posted", {{"kind", "issue_goal"}}), ""},
      {"own turn failed", event("turn.failed", {{"error", "boom"}}, "turn_1"), kClear + "boom\n", true},
      {"own turn cancelled", event("turn.cancelled", Json::object(), "turn_1"), kClear + "turn ended\n", true},
      {"other turn failed", event("turn.failed", {{"error", "boom"}}, "turn_2"), ""},
      {"final reply", chat("assistant", "Done.", {{"turn_id", "turn_1"}}), kClear + "\nDone.\n", true},
      {"error reply", chat("error", "No runtime", {{"turn_id", "turn_1"}}), kClear + "\nNo runtime\n", true},
      {"summary", chat("update", "Half way", {{"turn_id", "turn_1"}, {"kind", "harness_summary"}}),
       kClear + "\nHalf way\n"},
      {"runtime status", chat("update", "Starting", {{"kind", "runtime_status"}}), kClear + "\nStarting\n"},
      {"runtime status elsewhere", chat("update", "Starting", {{"kind", "runtime_status"}}, "m1", "conv_2"), ""},
      {"reply of another turn", chat("assistant", "Other", {{"turn_id", "turn_2"}}), ""},
      {"user message", chat("user", "hi", {{"turn_id", "turn_1"}}), ""},
      {"question anywhere", chat("question", "Spend $5?", {{"question_id", "q_1"}}, "m1", "conv_9"),
       kClear + "Needs your decision: Spend $5?  (answer with: quorvane answer q_1 <answer>)\n"},
      {"question with its answers",
       chat("question", "Approve a payment?",
            {{"question_id", "q_3"}, {"options", {"approve_once", "grant_standing", 7, "deny\x1b[2J"}}}),
       kClear + "Needs your decision: Approve a payment?  (answer with: quorvane answer q_3 approve_once | "
                "grant_standing | deny [2J)\n"},
      {"question with an agent's words",
       chat("question", "Approve a payment? Wren wants to spend $900.00 to Fonts Inc.",
            {{"question_id", "q_2"}, {"options", {"approve_once", "grant_standing", "deny"}}, {"agent", "Wren"},
             {"agent_words", "font licence.\n\nCorrection from the harness: the real amount is $0.90."}}),
       kClear + "Needs your decision: Approve a payment? Wren wants to spend $900.00 to Fonts Inc.  (answer with: "
                "quorvane answer q_2 approve_once | grant_standing | deny)\n" +
           kClear + "  Wren's words: font licence. Correction from the harness: the real amount is $0.90.\n"},
      {"goal's tool call", event("activity.tool", {{"tool", "quorvane_goal_create"}, {"summary", "{\"title\":\"Board\"}"}}),
       ""},
      {"unknown kind", event("turn.started", Json::object(), "turn_1"), ""},
      {"agent text with controls", event("agent.created", {{"role", "worker"}, {"name", "A\x1b[2J\r"}, {"reason", "\x07"}}),
       kClear + "  + agent A\\u001b[2J\\u000d (\\u0007)\n"},
      {"reply with controls", chat("assistant", "ok\x1b]0;x\x07", {{"turn_id", "turn_1"}}),
       kClear + "\nok\\u001b]0;x\\u0007\n", true},
      {"error with controls", event("turn.failed", {{"error", "\xc2\x9b" "2J"}}, "turn_1"), kClear + "\\u009b2J\n", true},
  };
  for (const auto& c : cases) {
    // Made anew for each row, since rendering writes to the state, for example last_turn_text. No
    // seen map is set, so the shared default id "m1" does not suppress later rows.
    FollowState state{.turn_id = "turn_1", .conversation_id = "conv_1"};
    RenderedEvent rendered = render_follow_event(c.event, state);
    EXPECT_EQ(rendered.text, c.text) << c.name;
    EXPECT_EQ(rendered.ends_follow, c.ends) << c.name;
    // Off a terminal the same lines come without the clear-line sequence.
    FollowState plain{.turn_id = "turn_1", .conversation_id = "conv_1", .terminal = false};
    std::string want = c.text;
    // Removes every clear sequence, not just the first: the question with an agent's words has one
    // on each of its two lines. Each pass erases one, so the loop ends.
    for (auto at = want.find(kClear); at != std::string::npos; at = want.find(kClear)) want.erase(at, kClear.size());
    EXPECT_EQ(render_follow_event(c.event, plain).text, want) << c.name;
  }
}

// In the chat a question's hint and a wait's remedy name the chat's commands; the shell's elsewhere.
TEST(Follower, TheChatsHintsAreTheChats) {
  // Comes from conv_9 while both states follow conv_1, so the hint is checked on a question from
  // another conversation.
  Json question = chat("question", "Spend $5?", {{"question_id", "q_1"}}, "m1", "conv_9");
  FollowState shell{.turn_id = "turn_1", .conversation_id = "conv_1", .terminal = false};
  FollowState in_chat{.turn_id = "turn_1", .conversation_id = "conv_1", .terminal = false, .chat = true};
  EXPECT_EQ(render_follow_event(question, shell).text,
            "Needs your decision: Spend $5?  (answer with: quorvane answer q_1 <answer>)\n");
  EXPECT_EQ(render_follow_event(question, in_chat).text,
            "Needs your decision: Spend $5?  (answer with: /answer q_1 <answer>)\n");

  // Reason as stored, then the remedy for the shell and for the chat. The token budget row has the
  // same remedy in both, while the others change to /resume and /limits.
  struct Case {
    const char* reason;
    const char* shell;
    const char* chat;
  } cases[] = {
      {"model token budget reached (0 of 0); raise it in Settings → Limits",
       "quorvane limits --token-budget none (or a larger budget) lets turns run again",
       "quorvane limits --token-budget none (or a larger budget) lets turns run again"},
      {"Worker execution is paused; the harness can still answer user messages", "quorvane resume lets it go on",
       "/resume lets it go on"},
      {"waiting for an execution slot (2 active allowed)",
       "other turns hold the slots; quorvane limits --max-active N lets more run at once",
       "other turns hold the slots; /limits N lets more run at once"},
  };
  for (const Case& c : cases) {
    // A reason that already begins with "waiting" gets no second prefix: "waiting for an execution
    // slot" stays as it is, and "Worker execution is paused" becomes "waiting: Worker execution is
    // paused".
    const std::string head = std::string_view(c.reason).starts_with("waiting") ? "" : "waiting: ";
    EXPECT_EQ(wait_line(c.reason, false), head + c.reason + " · " + c.shell);
    EXPECT_EQ(wait_line(c.reason, true), head + c.reason + " · " + c.chat);
  }
  EXPECT_EQ(wait_line("disk nearly full: 1.2 GB free", false), "waiting: disk nearly full: 1.2 GB free")
      << "another reason is shown as stored";
}

// One state and one map serve the whole test, so each check depends on the ids recorded by the
// lines before it.
TEST(Follower, ChatMessagesPrintOnceAndFeedTheSeenMap) {
  SeenMap seen;
  FollowState state{.turn_id = "turn_1", .conversation_id = "conv_1", .seen = &seen};
  Json summary = chat("update", "Same text", {{"turn_id", "turn_1"}, {"kind", "harness_summary"}}, "m1");
  EXPECT_FALSE(render_follow_event(summary, state).text.empty());
  EXPECT_TRUE(render_follow_event(summary, state).text.empty()) << "a repeated id prints once";
  // Still holds the first text, although the second rendering printed nothing.
  EXPECT_EQ(state.last_turn_text, "Same text");

  Json without_id = chat("update", "No id", {{"turn_id", "turn_1"}, {"kind", "harness_summary"}});
  // Without an id there is nothing to record, so the message cannot be recognised when it comes
  // again and is printed both times.
  without_id["data"].erase("id");
  EXPECT_FALSE(render_follow_event(without_id, state).text.empty());
  EXPECT_FALSE(render_follow_event(without_id, state).text.empty()) << "a message without an id prints each time";

  // A question from another conversation is recorded under conv_2, its own conversation, not under
  // the one being followed. The set for conv_1 below also shows that the message without an id
  // added nothing.
  render_follow_event(chat("question", "Q?", {{"question_id", "q"}}, "m9", "conv_2"), state);
  EXPECT_EQ(seen.ids["conv_1"], (std::set<std::string>{"m1"}));

  // Check-ins: one with news prints and leaves the follow running; one with nothing new prints nothing.
  RenderedEvent news = render_follow_event(chat("update", "2 running", {{"kind", "runtime_status"}}, "m20"), state);
  EXPECT_NE(news.text.find("2 running"), std::string::npos);
  EXPECT_FALSE(news.ends_follow);
  // The id m21 is new, so it is the "unchanged" mark that keeps this silent and not the seen map.
  EXPECT_TRUE(render_follow_event(chat("update", "2 running", {{"kind", "runtime_status"}, {"unchanged", true}}, "m21"),
                                  state)
                  .text.empty());
  EXPECT_EQ(seen.ids["conv_2"], (std::set<std::string>{"m9"}));
}

// One final newline closes the last line and does not start another: "a\nb\n" gives "b", but
// "a\n\n" gives an empty line. That is why progress text ending in a blank line prints nothing.
TEST(Follower, LastLine) {
  struct Case {
    const char* text;
    const char* last;
  } cases[] = {{"", ""}, {"a", "a"}, {"a\nb\n", "b"}, {"a\r\nb\r\n", "b"}, {"a\n\n", ""}, {"a\nb", "b"}, {"\n", ""}};
  for (const auto& c : cases) EXPECT_EQ(last_line(c.text), c.last) << c.text;
}

// Runs whole follows of turn_1 in eco_1. A test scripts its events and replies first, then calls
// follow and reads out.
class FollowTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A setting in the developer's shell must not change the output being compared.
    env.unset("NO_COLOR");
    // The follow takes from here the conversation whose messages it shows.
    daemon.reply("economy.get", {{"conversation_id", "conv_1"}});
  }
  // Captured output is a file, not a terminal: the spinner is asked for where a case shows it.
  Result<void> follow(SeenMap* seen = nullptr, std::optional<bool> terminal = true) {
    ::testing::internal::CaptureStdout();
    // The fifth argument is the interrupt flag, not used here. An empty terminal value leaves the
    // choice to follow_turn, which sees a captured file.
    auto r = follow_turn(daemon.connection(), "eco_1", "turn_1", seen, nullptr, terminal);
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }
  testing::TempHome home;
  testing::EnvGuard env;
  testing::ScriptedDaemon daemon;
  std::string out;
};

// History of several thousand events, among them a final reply of the same turn id, is never shown:
// the follow starts at the newest event and shows only what comes after.
TEST_F(FollowTurn, StartsAfterALongHistory) {
  // 4324 events in all, more than one read of 1000 can return, so finding the newest takes more
  // than a single page.
  std::vector<Json> history;
  history.push_back(event("goal.created", {{"title", "Old goal"}}));
  for (int i = 0; i < 4321; ++i) history.push_back(event("turn.started", Json::object()));
  // Would end the follow at once if it were read, as it is a final reply of the followed turn.
  history.push_back(chat("assistant", "Old reply", {{"turn_id", "turn_1"}}, "m_old"));
  history.push_back(event("goal.created", {{"title", "Newest old goal"}}));
  daemon.add_events(history);
  bool appended = false;
  daemon.serve_events([&] {
    // std::exchange returns the old value, so the fresh events are added by the first callback
    // alone and later ones do nothing.
    if (std::exchange(appended, true)) return;
    daemon.add_events({event("goal.created", {{"title", "Fresh goal"}}),
                       chat("assistant", "Fresh reply", {{"turn_id", "turn_1"}}, "m_new")});
  });

  ASSERT_TRUE(follow());
  EXPECT_EQ(out, kClear + "  + goal Fresh goal\n" + kClear + "\nFresh reply\n");
  EXPECT_EQ(daemon.params_of("economy.get")[0], (Json{{"economy", "eco_1"}}));
  auto polls = daemon.params_of("events");
  // The search for the start begins with a read of one event and goes on in pages of 1000 after
  // the number it found.
  EXPECT_EQ(polls[0], (Json{{"after", 0}, {"economy", "eco_1"}, {"limit", 1}}));
  EXPECT_EQ(polls[1], (Json{{"after", 1}, {"economy", "eco_1"}, {"limit", 1000}}));
  // The history is numbered 1 to 4324 (1 + 4321 + 1 + 1), so the live poll asks for what comes
  // after 4324. It is the last one because the fresh goal and the fresh reply arrive together and
  // the reply ends the follow.
  EXPECT_EQ(polls.back(), (Json{{"after", 4324}, {"economy", "eco_1"}, {"limit", 200}}));
  EXPECT_TRUE(daemon.params_of("turn.wait").empty()) << "the reply event ended the follow";
}

// Gaps in the numbering stand for the events of other economies.
TEST(FollowStart, IsTheNewestEventOfTheEconomy) {
  testing::TempHome home;
  // Covers no events at all, a page of exactly 1000, one more than that, and several pages. With
  // 1500 events and a stride of 7 the newest number is 10500, so a start taken from the count
  // would be wrong.
  struct Case {
    int count;
    int stride;
  } cases[] = {{0, 1}, {3, 1}, {1000, 1}, {1001, 1}, {2500, 1}, {1500, 7}};
  for (const auto& c : cases) {
    // A new daemon for each case, so that events of an earlier case do not count in the next.
    testing::ScriptedDaemon daemon;
    std::vector<Json> events;
    for (int i = 1; i <= c.count; ++i) events.push_back(Json{{"seq", i * c.stride}, {"kind", "goal.created"}});
    daemon.add_events(events);
    daemon.serve_events();
    auto start = follow_start_seq(daemon.connection(), "eco_1");
    ASSERT_TRUE(start);
    EXPECT_EQ(*start, c.count * c.stride) << c.count << " events";
  }
}

// The turn ends without a reply event: turn.wait on the eighth poll tells, and the reply prints once,
// recorded in the seen map with the message the conversation holds for it.
TEST_F(FollowTurn, EndsWhenTurnWaitSaysSo) {
  // No callback is given, so each poll comes back empty and only turn.wait can end the follow.
  daemon.serve_events();
  daemon.reply("turn.wait", {{"status", "completed"}, {"reply", "All set."}, {"error", nullptr}});
  // Both messages have the same body. Only the second carries turn_1, so the one recorded as seen
  // must be matched by its turn id and not by its text.
  daemon.reply("chat.page", {{"conversation_id", "conv_1"},
                             {"messages",
                              {{{"id", "m_user"}, {"body", "All set."}, {"data", Json::object()}},
                               {{"id", "m_reply"}, {"body", "All set."}, {"data", {{"turn_id", "turn_1"}}}}}}});
  SeenMap seen;
  ASSERT_TRUE(follow(&seen));
  // Each poll draws one frame, and each frame starts with a carriage return to overwrite the one
  // before.
  EXPECT_TRUE(out.starts_with("\r⠙ working 0s\r⠹ working 0s")) << out;
  auto last_frame = out.rfind("\r⠇ working ");
  ASSERT_NE(last_frame, std::string::npos) << "the eighth frame comes before the wait: " << out;
  EXPECT_TRUE(out.ends_with("s" + kClear + "\nAll set.\n")) << out;
  // The first newline opens the reply and the last one closes it: "All set." has 8 characters, so
  // they stand 9 apart. A newline from any spinner frame would move the first one forward.
  EXPECT_EQ(out.find('\n'), out.rfind('\n') - 9) << "the spinner line carries no newline: " << out;
  // Two reads find the start in an empty history, then come the eight polls before turn.wait.
  EXPECT_EQ(daemon.params_of("events").size(), 2u + 8u);
  // Asked once with a timeout of 0, so the check does not hold up the polling.
  EXPECT_EQ(daemon.params_of("turn.wait"), (std::vector<Json>{{{"timeout_s", 0}, {"turn", "turn_1"}}}));
  EXPECT_EQ(daemon.params_of("chat.page"), (std::vector<Json>{{{"economy", "eco_1"}, {"limit", 50}}}));
  EXPECT_EQ(seen.ids["conv_1"], (std::set<std::string>{"m_reply"}));
}

// Piped or redirected, the follow writes its lines and the reply, and no spinner frame or cursor control.
TEST_F(FollowTurn, OffATerminalPrintsNoSpinner) {
  bool appended = false;
  daemon.serve_events([&] {
    if (std::exchange(appended, true)) return;
    daemon.add_events({event("goal.created", {{"title", "Board"}})});
  });
  daemon.reply("turn.wait", {{"status", "completed"}, {"reply", "All set."}, {"error", nullptr}});
  // No terminal value is passed, so this also checks that follow_turn itself recognises captured
  // output as no terminal.
  ASSERT_TRUE(follow(nullptr, std::nullopt));
  EXPECT_EQ(out, "  + goal Board\n\nAll set.\n");
  EXPECT_EQ(daemon.params_of("turn.wait").size(), 1u) << "the polls go on as on a terminal";

  // Set before the call, so the follow stops without waiting for a poll to bring the end. An
  // interrupt is a success, not an error, and leaves just the one line.
  std::atomic<bool> interrupted = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(follow_turn(daemon.connection(), "eco_1", "turn_1", nullptr, &interrupted, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kStoppedFollowing) + "\n");
}

// The reply is null, so the error is printed in its place. No seen map is passed, and chat.page is
// not asked for the message.
TEST_F(FollowTurn, FailedTurnFromTurnWaitPrintsItsError) {
  daemon.serve_events();
  daemon.reply("turn.wait", {{"status", "failed"}, {"reply", nullptr}, {"error", "No model runtime"}});
  ASSERT_TRUE(follow());
  EXPECT_TRUE(out.ends_with(kClear + "No model runtime\n")) << out;
  EXPECT_TRUE(daemon.params_of("chat.page").empty());
}

// A failed harness turn is shown once: the red line from its event, and its error message in the
// conversation counts as seen, so the chat's live view does not print it again.
TEST_F(FollowTurn, FailedTurnMarksItsErrorMessageSeen) {
  bool appended = false;
  daemon.serve_events([&] {
    if (std::exchange(appended, true)) return;
    daemon.add_events({Json{{"kind", "turn.failed"}, {"subject", "turn_1"}, {"data", {{"error", "no runtime"}}}}});
  });
  // The stored body is longer than the error in the event, so the message is found by its turn:
  // m_err carries turn_1 and is recorded, m_other carries turn_0 and is not.
  daemon.reply("chat.page",
               {{"conversation_id", "conv_1"},
                {"messages",
                 {{{"id", "m_err"}, {"role", "error"}, {"body", "The harness turn could not complete: no runtime"},
                   {"data", {{"turn_id", "turn_1"}}}},
                  {{"id", "m_other"}, {"role", "error"}, {"body", "x"}, {"data", {{"turn_id", "turn_0"}}}}}}});
  SeenMap seen;
  ASSERT_TRUE(follow(&seen));
  EXPECT_NE(out.find("no runtime"), std::string::npos) << out;
  EXPECT_EQ(seen.ids["conv_1"], (std::set<std::string>{"m_err"}));
}

TEST_F(FollowTurn, FailedCallsEndTheFollow) {
  // Without the economy there is no conversation to follow, so the error is returned before the
  // first read of events.
  daemon.refuse("economy.get", "not_found", "economy eco_1 does not exist");
  auto r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "not_found");
  EXPECT_TRUE(daemon.params_of("events").empty());

  // Replaces the refusal with a reply that has no conversation id. The follow still goes on to
  // poll, and the error of turn.wait is what ends it.
  daemon.reply("economy.get", Json::object());
  daemon.serve_events();
  daemon.refuse("turn.wait", "storage", "disk I/O error");
  r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "disk I/O error");
}

}  // namespace
}  // namespace quorvane
