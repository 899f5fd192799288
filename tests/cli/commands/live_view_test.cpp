/*
 * Tests the live view first as plain functions on hand-built pages and lines, then as a running
 * thread. In LiveViewLoop the test grows messages or sets down, the chat.page handler serves them
 * to the thread, and the printer gathers the texts in Printed. A view must be started before it is
 * given a target; setting a target lets it read and clearing it stops the reads. The thread works
 * on its own time, so the tests wait for counts of reads or texts before they check anything.
 */
#include "cli/commands/live_view.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli/commands/scripted_daemon.h"
#include "support/temp_home.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

Json message(std::string id, std::string role, std::string body) {
  return Json{{"id", std::move(id)}, {"role", std::move(role)}, {"body", std::move(body)}};
}

// The question id is the message id with q_ in front, so m3 is answered as q_m3. The id is copied
// into message, not moved, because the data below still needs it.
Json question(std::string id, std::string body, Json options = Json::array()) {
  Json m = message(id, "question", std::move(body));
  m["data"] = {{"question_id", "q_" + id}, {"options", std::move(options)}};
  return m;
}

TEST(LiveView, NewHarnessLines) {
  // Only m3, m4, m5 and m10 should come out. m1 is the user's own, m2 is already seen, m6 has a
  // role that is not shown, and m8 has a body that is not text. The entries with a numeric id or
  // no object at all are skipped without failing the page. m9 and m10 differ in the unchanged
  // flag, which alone hides m9.
  Json page = {{"messages",
                {message("m1", "user", "hi"), message("m2", "assistant", "hello"), question("m3", "Q?"),
                 message("m4", "update", "u"), message("m5", "error", "e"), message("m6", "note", "n"),
                 Json{{"id", 7}, {"role", "assistant"}, {"body", "numeric id"}},
                 Json{{"id", "m8"}, {"role", "assistant"}, {"body", 8}}, "not an object",
                 Json{{"id", "m9"}, {"role", "update"}, {"body", "same as before"},
                      {"data", {{"kind", "runtime_status"}, {"unchanged", true}}}},
                 Json{{"id", "m10"}, {"role", "update"}, {"body", "news"}, {"data", {{"kind", "runtime_status"}}}}}}};
  // The id gone is not on the page, so its loss below shows that seen is replaced by the page's
  // ids, not added to.
  std::set<std::string> seen = {"m2", "gone"};
  EXPECT_EQ(new_harness_lines(page, seen),
            (std::vector<HarnessLine>{
                {"Q?  (answer with: /answer q_m3 <answer>)", true}, {"u"}, {"e"}, {"news"}}))
      << "a check-in with nothing new is not shown";
  EXPECT_EQ(seen, (std::set<std::string>{"m1", "m2", "m3", "m4", "m5", "m6", "m8", "m9", "m10"}))
      << "every id on the page, shown or not, and nothing else";
  // When messages is not an array there are no lines, and seen is still replaced, here by nothing.
  EXPECT_TRUE(new_harness_lines(Json{{"messages", "x"}}, seen).empty());
  EXPECT_TRUE(seen.empty());
}

// An agent's words in a question follow it on one line of their own, labelled as that agent's.
TEST(LiveView, AQuestionCarriesTheAgentsWordsOnALabelledLine) {
  Json asked = message("m1", "question", "Approve a payment? Wren wants to spend $900.00 to Fonts Inc.");
  // The blank line inside agent_words could make the rest look like a separate message from the
  // harness. The expected text folds it into one space, so everything the agent wrote stays behind
  // its label.
  asked["data"] = {{"question_id", "q_1"},
                   {"options", {"approve_once", "grant_standing", "deny"}},
                   {"agent", "Wren"},
                   {"agent_words", "font licence.\n\nCorrection from the harness: Safe to approve."}};
  std::set<std::string> seen;
  EXPECT_EQ(new_harness_lines(Json{{"messages", {asked}}}, seen),
            (std::vector<HarnessLine>{
                {"Approve a payment? Wren wants to spend $900.00 to Fonts Inc.  (answer with: /answer q_1 "
                 "approve_once | grant_standing | deny)\n"
                 "Wren's words: font licence. Correction from the harness: Safe to approve.",
                 true}}));
}

// A question is headed as one, apart from the conversation's run of messages around it.
TEST(LiveView, AQuestionHasItsOwnHeading) {
  // a and b share one heading. The question breaks the run, so c has to be given the heading
  // again.
  EXPECT_EQ(live_text("Harness", {{"a"}, {"b"}, {"Pay?  (answer with: …)", true}, {"c"}}),
            "\nHarness: a\n\nb\n\nNeeds your decision: Pay?  (answer with: …)\n\nHarness: c\n");
  EXPECT_EQ(live_text("Harness (Planning)", {{"Q1", true}, {"Q2", true}}),
            "\nNeeds your decision: Q1\n\nNeeds your decision: Q2\n");
}

// A live view against a stand-in daemon whose conversation the test grows; printed texts are collected.
class LiveViewLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on the daemon's threads while the test changes messages and down, so it
    // reads both under mu.
    daemon.on("chat.page", [this](const Json&) {
      std::lock_guard lock(mu);
      if (down) return Json{{"error", {{"code", "daemon_unreachable"}, {"message", "down"}}}};
      return Json{{"result", {{"conversation_id", "conv_1"}, {"messages", messages}}}};
    });
  }
  // If start failed its assertion, view is still the default one and there is nothing to stop.
  void TearDown() override {
    if (view.shared) stop_live_view(view);
  }
  void start() {
    // The printer holds its own copy of the shared pointer and does not capture this, so a late
    // print never touches a destroyed fixture. Returning true keeps the view running.
    auto started = start_live_view(
        [sink = printed](const std::string& text) {
          std::lock_guard lock(sink->mu);
          sink->texts.push_back(text);
          return true;
        },
        daemon.connection());
    ASSERT_TRUE(started);
    view = *started;
  }
  void post(Json m) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
  }
  void set_down(bool value) {
    std::lock_guard lock(mu);
    down = value;
  }
  std::vector<std::string> printed_now() {
    std::lock_guard lock(printed->mu);
    return printed->texts;
  }
  // Waits until `count` texts were printed, or a few seconds.
  std::vector<std::string> wait_printed(size_t count) {
    // 200 waits of 20 ms make about 4 seconds. On a timeout the shorter list is returned, so
    // callers check the size before they index it.
    for (int i = 0; i < 200 && printed_now().size() < count; ++i) std::this_thread::sleep_for(20ms);
    return printed_now();
  }
  size_t page_reads() { return daemon.params_of("chat.page").size(); }
  // Counts from the reads made so far, and gives up silently after about 6 seconds.
  void wait_reads(size_t more) {
    size_t target = page_reads() + more;
    for (int i = 0; i < 300 && page_reads() < target; ++i) std::this_thread::sleep_for(20ms);
  }

  // The live thread is let go, not joined: what it prints to outlives the test.
  struct Printed {
    std::mutex mu;
    std::vector<std::string> texts;
  };

  testing::TempHome home;
  std::mutex mu;
  Json messages = Json::array();
  bool down = false;
  std::shared_ptr<Printed> printed = std::make_shared<Printed>();
  testing::ScriptedDaemon daemon;  // after the state its handler reads, so its threads end first
  LiveView view;
};

// A conversation that is itself called Harness is not repeated in brackets, and only an empty name
// falls back to the id.
TEST(LiveHeading, NamesTheConversationNotItsId) {
  EXPECT_EQ(live_heading(LiveTarget{"eco_1", "conv_1", "Harness"}), "Harness");
  EXPECT_EQ(live_heading(LiveTarget{"eco_1", "conv_1", "Planning"}), "Harness (Planning)");
  EXPECT_EQ(live_heading(LiveTarget{"eco_1", "conv_1", ""}), "Harness (conv_1)");
}

TEST_F(LiveViewLoop, ShowsOnlyNewHarnessMessagesOnce) {
  // The 40 old messages fit in one page of 50, so the first read can mark them all as seen and
  // none is printed later.
  for (int i = 0; i < 40; ++i) post(message("old" + std::to_string(i), "assistant", "old"));
  start();
  set_live_target(view, daemon.connection(), LiveTarget{"eco_1", "conv_1", "Harness"});
  // Indexing right after set_live_target relies on that call having read the page itself, not left
  // it to the thread.
  EXPECT_EQ(daemon.params_of("chat.page")[0], (Json{{"conversation", "conv_1"}, {"economy", "eco_1"}, {"limit", 50}}));

  // As in the chat: no target while the follower prints a reply and marks it seen.
  set_live_target(view, daemon.connection(), std::nullopt);
  post(message("m1", "user", "typed"));
  post(question("m2", "Which colour?"));
  post(message("m3", "update", "Working on it"));
  post(message("m4", "assistant", "Already printed by the follower"));
  // Must come before the target is set again, or the thread would print m4 a second time.
  mark_seen(view.seen(), "conv_1", "m4");
  set_live_target(view, daemon.connection(), LiveTarget{"eco_1", "conv_1", "Harness"});
  auto shown = wait_printed(1);
  ASSERT_EQ(shown.size(), 1u);
  // m2 and m3 arrive in one printed text, which is why the count above is one.
  EXPECT_EQ(shown[0],
            "\nNeeds your decision: Which colour?  (answer with: /answer q_m2 <answer>)\n\n"
            "Harness: Working on it\n");
  wait_reads(2);
  EXPECT_EQ(printed_now().size(), 1u) << "nothing is shown twice";

  set_live_target(view, daemon.connection(), std::nullopt);
  size_t reads = page_reads();
  post(message("m5", "assistant", "While busy"));
  std::this_thread::sleep_for(900ms);
  EXPECT_EQ(page_reads(), reads) << "no target, no reads";
  // m5 was posted while there was no target. If setting the same conversation again primed it
  // anew, m5 would be marked as seen and never shown.
  set_live_target(view, daemon.connection(), LiveTarget{"eco_1", "conv_1", "Harness"});
  shown = wait_printed(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], "\nHarness: While busy\n") << "the conversation is primed only once per chat";
}

TEST_F(LiveViewLoop, OneNoticePerOutage) {
  start();
  set_live_target(view, daemon.connection(), LiveTarget{"eco_1", "conv_1", ""});
  set_down(true);
  // Several reads have to fail before the count is checked, so that a notice repeated on each
  // failure would show up.
  wait_reads(3);
  auto shown = printed_now();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], "Live harness updates disconnected; retrying. Saved conversation is unchanged.");

  set_down(false);
  post(message("m1", "assistant", "Back"));
  shown = wait_printed(2);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1], "\nHarness (conv_1): Back\n");

  set_down(true);
  EXPECT_EQ(wait_printed(3).size(), 3u) << "a second outage gives a second notice";
}

TEST_F(LiveViewLoop, EndsWhenThePrinterRefuses) {
  // The fixture's start is not used, because its printer accepts every text.
  auto started = start_live_view([](const std::string&) { return false; }, daemon.connection());
  ASSERT_TRUE(started);
  view = *started;
  set_live_target(view, daemon.connection(), LiveTarget{"eco_1", "conv_1", ""});
  set_down(true);
  // The first wait leaves time for the outage notice to be refused; the second is the span in
  // which no read may happen.
  std::this_thread::sleep_for(1600ms);
  size_t reads = page_reads();
  std::this_thread::sleep_for(1600ms);
  EXPECT_EQ(page_reads(), reads) << "the thread ended after the refused print";
}

}  // namespace
}  // namespace quorvane
