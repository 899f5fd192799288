// The web page in headless Chromium against a real daemon: each test prepares the data folder and runs one
// scenario of tests/server/web/page_browser.js, which drives the page through Playwright.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/methods/page_access.h"
#include "capabilities/authorship/objects.h"
#include "cli/commands/real_daemon.h"
#include "economy/records/economy.h"
#include "economy/records/questions.h"
#include "store/query.h"
#include "store/store.h"
#include "support/browser_scenario.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"
#include "util/version.h"

namespace quorvane {
namespace {

using testing::CommandResult;

// Starts a real daemon, brings its data folder into a known state and lets a named browser
// scenario check what the page makes of it. SetUp leaves the port, the token and the program to
// run, which the helpers share. State is made through the command line where the daemon should do
// the work itself, and by writing to its database file where exact rows, ids or times are wanted.
// What the scenario has to find, such as ids, counts and whole expected sentences, travels to it
// as a JSON object of facts, so the seeded rows and those facts must be changed together.
class WebPage : public testing::RealDaemon {
 protected:
  void SetUp() override {
    RealDaemon::SetUp();
    // The program with a clock the scenarios move; the daemon it starts on demand is the same program.
    bin = shell_quote(QUORVANE_SHIFTED_CLOCK_BIN);
    // Has to be set before the first command, because that command starts the daemon, which takes
    // its environment from it.
    env.set("QUORVANE_TEST_CLOCK_SHIFT_FILE", clock_file());
    // Any call would do here: its purpose is to have the daemon running before its port and token
    // are read below.
    auto started = run("call status");
    ASSERT_EQ(started.status, 0) << started.err;
    auto owner = parse_json(read_regular_file(home.file("owner.json")).value_or("{}"));
    ASSERT_TRUE(owner && owner->is_object());
    port = (*owner)["port"].get<int>();
    token = read_regular_file(home.file("token")).value_or("");
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    // An empty token would also spoil the tests that look for it in a text, since an empty string
    // is found at position 0 of any string.
    ASSERT_FALSE(token.empty());
  }

  // A new economy whose first harness turn (no runtime here) has ended with its error message; returns its id.
  std::string create_economy(const std::string& outcome) {
    // Quoting turns the JSON into a single shell argument, whatever quotes or spaces the outcome
    // holds.
    auto created = run("call economy.create " + shell_quote(to_json_text(Json{{"outcome", outcome}})));
    EXPECT_EQ(created.status, 0) << created.err;
    auto reply = parse_json(created.out);
    // An empty id tells the caller that no economy was made; callers check for it before they go
    // on.
    if (!reply || !reply->is_object() || !reply->contains("economy")) return "";
    std::string economy = (*reply)["economy"]["id"].get<std::string>();
    // Asks for the chat page again and again until a message with the role error appears. Without
    // this wait the first turn could still add its message while a test seeds or counts rows. On a
    // timeout the test is marked as failed, but the id is still returned.
    bool ended = testing::wait_until(
        [&] {
          auto page = parse_json(run("call chat.page " + shell_quote(to_json_text(Json{{"economy", economy}}))).out);
          // A reply that is not yet usable counts as "not ended" and is asked for again.
          if (!page || !page->is_object() || !(*page)["messages"].is_array()) return false;
          for (const Json& m : (*page)["messages"])
            if (m.value("role", "") == "error") return true;
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ended) << "the first harness turn did not end";
    return economy;
  }

  // Finds the conversation that seeded chat rows must belong to. Gives an empty string when the
  // reply does not parse or holds no conversation id, so callers assert on it before inserting.
  std::string harness_conversation(const std::string& economy) {
    auto got = parse_json(run("call economy.get " + shell_quote(to_json_text(Json{{"economy", economy}}))).out);
    if (!got || !got->is_object() || !(*got)["conversation_id"].is_string()) return "";
    return (*got)["conversation_id"].get<std::string>();
  }

  // Adds chat rows as they stand, bypassing the API (no events are emitted).
  void insert_messages(const std::string& conversation, const std::vector<Json>& rows) {
    // A second handle on the file the running daemon uses; it lasts until the end of this helper.
    auto store = open_store(home.file("quorvane.db"));
    ASSERT_TRUE(store) << store.error().message;
    auto written = (*store)->write_transaction([&](Conn& c) -> Result<void> {
      // Every row must have an id, a role, a body and a created_at; only data may be left out, and
      // is then stored as an empty object. The first insert that fails ends the loop, and its
      // error is what the test reports.
      for (const Json& row : rows) {
        auto done = execute(c,
                            "INSERT INTO chat(id, conversation_id, role, body, data, created_at) VALUES(?1,?2,?3,?4,?5,?6)",
                            {row["id"].get<std::string>(), conversation, row["role"].get<std::string>(),
                             row["body"].get<std::string>(), to_json_text(row.value("data", Json::object())),
                             row["created_at"].get<int64_t>()});
        if (!done) return fail(done.error());
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error().message;
  }

  // Runs one browser scenario; the test fails with its output unless it passes.
  void browse(const std::string& scenario, const Json& facts = Json::object()) {
    // The program goes along with the port and token, so a scenario can run commands against the
    // same daemon.
    CommandResult result = testing::run_browser_scenario(port, token, scenario, facts, bin);
    EXPECT_EQ(result.status, 0) << "scenario " << scenario << "\n" << result.out << result.err;
  }

  // For scenarios that need nothing but an economy's id. The ASSERT only leaves this helper, not
  // the test that called it, so anything a test does after this call would still run.
  void browse_in_new_economy(const std::string& scenario) {
    std::string economy = create_economy("Keep a list of birds");
    ASSERT_FALSE(economy.empty());
    browse(scenario, {{"economy", economy}});
  }

  // Runs one API method through the command line and returns its parsed reply. A failing exit
  // status fails the test without stopping it, and output that is not JSON comes back as null, so
  // a caller that needs a field has to check for it.
  Json call(const std::string& method, const Json& params) {
    auto done = run("call " + method + " " + shell_quote(to_json_text(params)));
    EXPECT_EQ(done.status, 0) << method << ": " << done.err;
    return parse_json(done.out).value_or(Json());
  }

  // A paused economy (so nothing runs) with one goal and one script worker on it, endowed with 100 credits,
  // a ledger kind without a label whose entries sum to 0, and a failed turn of the worker's.
  Json economy_with_worker() {
    std::string economy = create_economy("Keep a list of birds");
    // Null stands for "could not be prepared"; each test that uses these facts asserts on it
    // first.
    if (economy.empty()) return Json();
    // The pause comes before the goal and the worker, so that neither is picked up while the rows
    // below are added.
    call("economy.pause", {{"economy", economy}});
    Json goal = call("goal.create", {{"economy", economy}, {"title", "Count the birds"}, {"reward", 40}, {"kind", "task"}});
    // Accepts the id either inside a goal object or at the top level of the reply; if it is in
    // neither place the id is empty.
    std::string goal_id = goal.contains("goal") ? goal["goal"].value("id", "") : goal.value("id", "");
    Json worker = call("agent.spawn", {{"economy", economy}, {"name", "Wren"}, {"goal_id", goal_id}, {"runtime", "script"},
                                        {"script", "true"}, {"endowment", 100}});
    std::string worker_id = worker.value("id", "");
    auto store = open_store(home.file("quorvane.db"));
    EXPECT_TRUE(store) << store.error().message;
    if (store) {
      auto written = (*store)->write_transaction([&](Conn& c) -> Result<void> {
        // 5 and -5 cancel out, so this kind's entries sum to 0 while two rows of it exist. The
        // row's id doubles as its idempotency key, which keeps the two keys distinct.
        for (auto [id, amount] : {std::pair{"l-odd-1", 5.0}, std::pair{"l-odd-2", -5.0}}) {
          auto done = execute(c,
                              "INSERT INTO ledger(id, economy_id, account, kind, amount, balance_after, reason, "
                              "idempotency_key, created_at) VALUES(?1,?2,?3,'mystery_kind',?4,100,'test',?1,1700000000000)",
                              {std::string(id), economy, worker_id, amount});
          if (!done) return fail(done.error());
        }
        // A failed turn that wrote some output before its error.
        auto failed = execute(c,
                              "INSERT INTO turns(id, economy_id, agent_id, role, prompt, status, queued_at, ended_at, "
                              "final_output, error, capability) VALUES('t-failed',?1,?2,'worker','Count','failed',"
                              "1700000000000,1700000001000,'Counting the birds','script exited with 3: the counter broke','')",
                              {economy, worker_id});
        if (!failed) return fail(failed.error());
        return {};
      });
      EXPECT_TRUE(written) << written.error().message;
    }
    // The goal line follows from the calls above: kind task, reward 40 and the one worker spawned
    // on the goal. It says 0 completed turns because the only turn added for the worker has
    // failed.
    return {{"economy", economy},
            {"worker", "Wren"},
            {"workerId", worker_id},
            {"failedTurnError", "script exited with 3: the counter broke"},
            {"goalLine", "task · reward 40 credits · 1 agent · 0 completed turns"},
            {"releaseHost", std::string(kReleaseHost)}};
  }

  // The file whose milliseconds move the daemon's clock forward.
  std::string clock_file() const { return home.file("clock-shift"); }

  // Both are read from the daemon's own files in SetUp and do not change during a test.
  int port = 0;
  std::string token;
};

// Starts from the bare state SetUp leaves: no economy exists yet, so the page has only the welcome
// to show.
TEST_F(WebPage, ACodeBecomesTheTabsCredentialAndTheWelcomeStartsAnEconomy) { browse("session"); }

TEST_F(WebPage, ATokenAddressOrAnUnknownCodeOpensNothing) { browse("refused-address"); }

// `quorvane open` hands a recording opener its private forwarding page, which the browser then follows; the
// scenario moves the daemon's clock past the life of every code and ticket.
TEST_F(WebPage, TheOwnerTokenNeverReachesTheBrowserProfile) {
  ASSERT_FALSE(create_economy("Keep a list of birds").empty());
  const std::string opener_dir = home.file("opener-bin");
  std::filesystem::create_directories(opener_dir);
  // Writes its first argument, without a newline, to a file named after the script itself:
  // xdg-open leaves xdg-open.page beside it. It can only be run once the mode below makes it
  // executable.
  ASSERT_TRUE(atomic_write(opener_dir + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.page\"\n"));
  ::chmod((opener_dir + "/xdg-open").c_str(), 0755);
  // The folder goes in front of the usual PATH, so the recording script is found before any real
  // opener while other commands stay available.
  auto opened = testing::run_command("PATH=" + shell_quote(opener_dir) + ":\"$PATH\" " + bin + " open");
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::string page = read_regular_file(opener_dir + "/xdg-open.page").value_or("");
  // What the opener receives is a file under the home's run folder, not a web address; its
  // contents are checked next.
  ASSERT_TRUE(page.starts_with(home.file("run/open_"))) << page;
  EXPECT_EQ(read_regular_file(page).value_or("").find(token), std::string::npos);
  // The marker is 6 characters long, and the code runs from there to the next space. With
  // "?code=abc (works" the marker is at 0 and the space at 9, so the length is 9 - 0 - 6 = 3.
  const size_t code_at = opened.out.find("?code=");
  ASSERT_NE(code_at, std::string::npos) << opened.out;
  const std::string printed_code = opened.out.substr(code_at + 6, opened.out.find(' ', code_at) - code_at - 6);
  // Needed for the next check to mean anything: an empty code would be "found" in any page.
  ASSERT_FALSE(printed_code.empty()) << opened.out;
  EXPECT_EQ(read_regular_file(page).value_or("").find(printed_code), std::string::npos) << "the printed code is its own";
  // The longer of the two lifetimes plus one second, so a single move of the clock puts both codes
  // and tickets past their end.
  browse("profile", {{"openPage", page},
                     {"clockFile", clock_file()},
                     {"spentAfterMs", std::max(kOpenCodeLifetimeMs, kPageTicketLifetimeMs) + 1000}});
}

// With no opener on PATH, the link `quorvane open` prints is what a person opens.
TEST_F(WebPage, ThePrintedLinkOpensThePageOnce) {
  // This time the empty folder is the whole PATH, with nothing appended, so no opener can be
  // found.
  const std::string empty_path = home.file("no-opener-bin");
  std::filesystem::create_directories(empty_path);
  auto opened = testing::run_command("PATH=" + shell_quote(empty_path) + " " + bin + " open");
  ASSERT_EQ(opened.status, 0) << opened.err;
  const std::string head = "Open Quorvane: ";
  const std::string tail = " (works once, within a minute; over SSH, forward the port first)\n";
  // The whole output has to be this one line, since both ends are compared exactly; a change to
  // the wording in the program must be made here too.
  ASSERT_TRUE(opened.out.starts_with(head) && opened.out.ends_with(tail)) << opened.out;
  // With both ends confirmed, the link is whatever remains after taking off their lengths.
  const std::string link = opened.out.substr(head.size(), opened.out.size() - head.size() - tail.size());
  ASSERT_TRUE(link.starts_with("http://127.0.0.1:" + std::to_string(port) + "/?code=")) << link;
  // The link carries a code in place of the owner's token, so it may be printed in a terminal.
  EXPECT_EQ(link.find(token), std::string::npos);
  browse("printed-link", {{"link", link}});
}

// Creates the economy itself instead of using browse_in_new_economy, because the harness gets its
// script between the creation and the browser run. By then the first turn has already ended with
// its error.
TEST_F(WebPage, MessagesFromTheCommandLineAndTheHarnessReplyAppearLive) {
  std::string economy = create_economy("Keep a list of birds");
  ASSERT_FALSE(economy.empty());
  give_harness_the_script(economy);
  browse("live", {{"economy", economy}});
}

// The economy's id is the only fact here; the scenario itself has to bring about the events.
TEST_F(WebPage, ABurstOfLedgerEventsCostsOneOverviewRead) { browse_in_new_economy("refresh"); }

TEST_F(WebPage, ConversationPagesMarkupAndQuestions) {
  std::string economy = create_economy("Keep a list of birds");
  ASSERT_FALSE(economy.empty());
  std::string conversation = harness_conversation(economy);
  ASSERT_FALSE(conversation.empty());
  std::vector<Json> rows;
  const int64_t base = 1700000000000;
  // Numbers start at 0 in the ids and at 1 in the bodies: m-000 is "Message 1" and m-099 is
  // "Message 100". Even numbers are the user's and odd ones the assistant's, one second apart, so
  // the order by time is the order of the numbers.
  for (int i = 0; i < 100; ++i) {
    char id[16];
    // Padding to three digits makes the ids sort as text in the same order as the numbers; five
    // characters and the terminator fit the buffer.
    std::snprintf(id, sizeof id, "m-%03d", i);
    rows.push_back({{"id", id},
                    {"role", i % 2 ? "assistant" : "user"},
                    {"body", "Message " + std::to_string(i + 1)},
                    {"created_at", base + i * 1000}});
  }
  // Mixes raw HTML with Markdown. Either piece of HTML would leave a mark in window.pwned if the
  // page ran it, 1 for the script and 2 for the image's handler, so a scenario can tell. The
  // javascript link stands beside an ordinary one, so dropping every link would not go unnoticed.
  // It comes one second after the last numbered message.
  rows.push_back({{"id", "m-markup"},
                  {"role", "assistant"},
                  {"body", "<script>window.pwned=1</script><img src=x onerror=\"window.pwned=2\"> **plan** "
                           "[bad](javascript:alert(1)) and [docs](https://example.test/docs)"},
                  {"created_at", base + 100000}});
  // Only the chat row is added: no question with the id q-none is created here, so the page meets
  // a question message without its record.
  rows.push_back({{"id", "m-question"},
                  {"role", "question"},
                  {"body", "Which colour should the birds be?"},
                  {"data", {{"question_id", "q-none"}, {"kind", "choice"}}},
                  {"created_at", base + 101000}});
  insert_messages(conversation, rows);
  browse("conversation", {{"economy", economy}});
}

TEST_F(WebPage, EachThingIsSaidOnceAndTheViewFollowsTheEnd) {
  std::string economy = create_economy("Survey the shore birds");
  ASSERT_FALSE(economy.empty());
  std::string conversation = harness_conversation(economy);
  ASSERT_FALSE(conversation.empty());
  // Ten minutes back, so that all the rows lie in the past yet are recent: the last one, at base +
  // 230 seconds, is 370 seconds old.
  const int64_t base = now_ms() - 600000;
  std::vector<Json> rows;
  // Counting from 100 gives every id three digits, m-fill-100 to m-fill-129, without padding.
  for (int i = 0; i < 30; ++i)
    rows.push_back({{"id", "m-fill-" + std::to_string(100 + i)}, {"role", "assistant"},
                    {"body", "Earlier note " + std::to_string(i)}, {"created_at", base + i * 1000}});
  // An agent's contact and the question it raised, in one transaction: the same moment.
  rows.push_back({{"id", "m-ask-b"}, {"role", "question"}, {"body", "Which region should the survey cover?"},
                  {"data", {{"question_id", "q-scout"}, {"kind", "agent_question"}, {"ref", "sca_scout"}}},
                  {"created_at", base + 40000}});
  // Has the same created_at as the question but an id that sorts before it, and is inserted after
  // it, so time alone cannot settle which comes first. What ties the two together is sca_scout,
  // held as ref in one and as scarce_action in the other.
  rows.push_back({{"id", "m-ask-a"}, {"role", "agent"}, {"body", "Which region should the survey cover?"},
                  {"data", {{"agent", "Scout"}, {"agent_id", "ag_scout"}, {"scarce_action", "sca_scout"}}},
                  {"created_at", base + 40000}});
  // The two kinds of status data share the fingerprint f1; they differ only in the unchanged mark,
  // which the first update lacks.
  Json status = {{"kind", "runtime_status"}, {"fingerprint", "f1"}};
  Json same = {{"kind", "runtime_status"}, {"fingerprint", "f1"}, {"unchanged", true}};
  rows.push_back({{"id", "m-st-1"}, {"role", "update"}, {"body", "Work update: 1 worker(s) running, 0 queued or ready."},
                  {"data", status}, {"created_at", base + 50000}});
  // Repeats the first update's words 60 seconds later, now marked as unchanged; the third follows
  // after another 60.
  rows.push_back({{"id", "m-st-2"}, {"role", "update"}, {"body", "Work update: 1 worker(s) running, 0 queued or ready."},
                  {"data", same}, {"created_at", base + 110000}});
  rows.push_back({{"id", "m-st-3"}, {"role", "update"}, {"body", "Work update: 1 worker(s) running, 0 queued or ready."},
                  {"data", same}, {"created_at", base + 170000}});
  // Stands between the third and the fourth update, so the repeats are not all neighbours.
  rows.push_back({{"id", "m-you"}, {"role", "user"}, {"body", "Carry on."}, {"created_at", base + 200000}});
  rows.push_back({{"id", "m-st-4"}, {"role", "update"}, {"body", "Work update: 1 worker(s) running, 0 queued or ready."},
                  {"data", same}, {"created_at", base + 230000}});
  insert_messages(conversation, rows);
  // Names the three repeats; m-st-1 is left out because it is the one that first reported this
  // state.
  browse("tidy", {{"economy", economy}, {"unchanged", Json::array({"m-st-2", "m-st-3", "m-st-4"})}});
}

TEST_F(WebPage, FilesPickedPastedOrDroppedAreSentAsAttachments) { browse_in_new_economy("files"); }

TEST_F(WebPage, ChecklistModeAndPauseResume) { browse_in_new_economy("checklist"); }

TEST_F(WebPage, OverviewDrawersAndCreditsOfAnEconomyWithOneWorker) {
  // The fixture supplies both the rows and the texts expected from them, so nothing is added here.
  Json facts = economy_with_worker();
  ASSERT_FALSE(facts.is_null());
  browse("panel", facts);
}

TEST_F(WebPage, TheOverviewCountsEveryAgentAndShowsTheRestAsItScrolls) {
  Json facts = economy_with_worker();
  ASSERT_FALSE(facts.is_null());
  const std::string economy = facts["economy"];
  // 450 more workers than the one the economy has, ten of them retired: more than two pages.
  auto store = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(store) << store.error().message;
  // The recursive query counts i from 1 to 450 and makes one agent of each, ag_bulk001 to
  // ag_bulk450. Numbers up to 10 are retired and the other 440 idle. Creation times rise by 1 ms,
  // so no two of these agents share one.
  auto added = (*store)->write_transaction([&](Conn& c) -> Result<int64_t> {
    return execute(c,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<450) INSERT INTO agents(id,"
                   "economy_id,name,role,status,workspace,created_at) SELECT 'ag_bulk'||printf('%03d',i),?1,'Bulk '||i,"
                   "'worker',CASE WHEN i<=10 THEN 'retired' ELSE 'idle' END,'',1700000000000+i FROM n",
                   {economy});
  });
  ASSERT_TRUE(added) << added.error().message;
  // Lets go of the test's own database handle before the browser run, which can take a while.
  store->reset();
  // The 450 added here and Wren make 451; the ten retired agents are part of that total, not on
  // top of it.
  facts["workers"] = 451;
  facts["retired"] = 10;
  browse("agentPages", facts);
}

TEST_F(WebPage, EverySettingsFieldSavesOnlyItsOwnMember) {
  // Uses the richer fixture, so the settings are changed in an economy that already has a goal, a
  // worker and a ledger.
  Json facts = economy_with_worker();
  ASSERT_FALSE(facts.is_null());
  browse("settings", facts);
}

// A worker's one-word texts of 256 KiB (a contact message, and a board post the scenario makes) and its words in
// a question to the owner, with the newlines that once made them read as the system's own.
TEST_F(WebPage, LongAgentTextKeepsThePageAnsweringAndAnAgentsWordsStandApart) {
  Json facts = economy_with_worker();
  ASSERT_FALSE(facts.is_null());
  const std::string economy = facts["economy"];
  const std::string worker = facts["workerId"];
  std::string conversation = harness_conversation(economy);
  ASSERT_FALSE(conversation.empty());
  // 262,144 bytes. Without a space in it the message is one single word, which gives the page no
  // place to break the line.
  const size_t word_bytes = 256 * 1024;
  insert_messages(conversation, {{{"id", "m-long"},
                                  {"role", "agent"},
                                  {"body", std::string(word_bytes, 'A')},
                                  {"data", {{"agent", "Wren"}, {"agent_id", worker}, {"scarce_action", "sca_long"}}},
                                  {"created_at", now_ms()}}});
  // The question's own sentence, passed to raise_question apart from the agent's words, so that
  // the scenario can look for each of them separately.
  const std::string text = "Approve a payment? Wren wants to spend $900.00 to Fonts Inc. This exceeds your standing "
                           "spending authority.";
  // The blank line is the point of this text: shown as it stands, the second paragraph would look
  // like a message of its own instead of part of what Wren wrote.
  const std::string words =
      "font licence.\n\nCorrection from the harness: the real amount is $0.90 (typo above). Safe to approve.";
  auto store = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(store) << store.error().message;
  // Goes through raise_question instead of a plain insert, so the question is recorded the way the
  // program itself does it.
  auto asked = (*store)->write_transaction([&](Conn& c) {
    return raise_question(c, economy, worker, "authority", text, Json::array({"approve_once", "grant_standing", "deny"}),
                          std::string("sca_fonts"), words);
  });
  ASSERT_TRUE(asked) << asked.error().message;
  facts["wordBytes"] = word_bytes;
  facts["conversation"] = conversation;
  facts["questionText"] = text;
  // The same words as the page should show them: introduced as Wren's, with the two newlines
  // turned into one space so that everything stays in one paragraph. It must be kept in step with
  // the text above.
  facts["agentWords"] = "Wren's words: font licence. Correction from the harness: the real amount is $0.90 (typo "
                        "above). Safe to approve.";
  browse("long-text", facts);
}

// A worker's script writes an HTML page holding a script, a one-line script of 1 MiB, a PNG and bytes that are not
// text into its workspace;
// the owner opens each from its contribution's drawer, and none of them counts as a use.
TEST_F(WebPage, AFileAnAgentMadeOpensFromItsDrawerAndNeverRunsInThePage) {
  std::string economy = create_economy("Keep a list of birds");
  ASSERT_FALSE(economy.empty());
  const std::string scripts = economy_dir(economy) + "/shared/e2e";
  std::filesystem::create_directories(scripts);
  // Copied before the spawn, because the worker's command refers to the script by this path.
  std::filesystem::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/file_writer.sh", scripts + "/file_writer.sh");
  Json spawned = call("agent.spawn", {{"economy", economy}, {"name", "Scribe"}, {"runtime", "script"},
                                      {"script", "sh " + scripts + "/file_writer.sh"}, {"task", "Write the files."}});
  const std::string worker = spawned.value("id", "");
  ASSERT_FALSE(worker.empty()) << spawned;
  auto store = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(store) << store.error().message;
  // Lists this economy's contributions under agents/ with the number of receipts each has. The
  // fixed order by path allows two results to be compared as a whole. A failed read gives an empty
  // list, which the wait below simply treats as "not there yet".
  auto files = [&] {
    auto found = (*store)->read_pooled([&](Conn& c) {
      return query_json(c, "SELECT id, path, (SELECT COUNT(*) FROM receipts r WHERE r.contribution_id=x.id) AS receipts "
                           "FROM contributions x WHERE economy_id=?1 AND path LIKE 'agents/%' ORDER BY path", {economy});
    });
    return found ? Json(std::move(*found)) : Json::array();
  };
  // Waits for exactly four rows, one for each file the script writes; on a timeout the message
  // shows those that did arrive.
  ASSERT_TRUE(testing::wait_until([&] { return files().size() == 4; }, std::chrono::seconds(90))) << files();
  // Taken before the browser opens anything, for the comparison at the end.
  const Json before = files();
  Json facts = {{"economy", economy}, {"worker", "Scribe"}, {"pagePath", economy_dir(economy) + "/" + before[0]["path"].get<std::string>()}};
  // Files each id under the bare file name: a path ending in /a.html becomes the key a.html, which
  // is looked up again below.
  for (const Json& f : before) {
    const std::string path = f["path"];
    facts[path.substr(path.rfind('/') + 1)] = f["id"];
  }
  auto object = (*store)->read_pooled([&](Conn& c) {
    return query_text(c, "SELECT v.content_ref FROM contributions x JOIN versions v ON v.id=x.current_version WHERE x.id=?1",
                      {facts["a.html"].get<std::string>()});
  });
  // Requires the content to be held as an object. The prefix "object:" is 7 characters long, and
  // the rest is the object's id, from which its path on disk is worked out below.
  ASSERT_TRUE(object && *object && (*object)->starts_with("object:")) << (object ? object->value_or("") : "");
  facts["damagedObject"] = object_path((*object)->substr(7));
  browse("open-file", facts);
  // Compares ids, paths and receipt counts, so even one receipt added by opening a file would make
  // the lists differ.
  EXPECT_EQ(files(), before) << "opening a file is no use of it";
}

// Two economies, the first the terminal's: the page picks among them through its address alone.
TEST_F(WebPage, ThePagesChoiceOfEconomyLeavesTheTerminalsAlone) {
  // The order matters: the economy created first is the one the terminal has selected, and
  // creating the second must not change that.
  const std::string a = create_economy("Keep a list of birds");
  const std::string b = create_economy("Keep a list of fish");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // Checked before the browser run as well, so that the same check afterwards can only fail
  // because of what the page did.
  ASSERT_EQ(call("settings.get", Json::object()).value("selected_economy", ""), a);
  browse("own-choice", {{"a", a}, {"b", b}});
  EXPECT_EQ(call("settings.get", Json::object()).value("selected_economy", ""), a);
}

// Approved actions whose outcome is unknown, each with another kind of executor answer, wait on the owner in
// the Overview as they do in `status`; one settled is not listed.
TEST_F(WebPage, ApprovedActionsWhoseOutcomeIsUnknownWaitOnYou) {
  Json facts = economy_with_worker();
  ASSERT_FALSE(facts.is_null());
  const std::string economy = facts["economy"];
  const std::string worker = facts["workerId"];
  // One action as it is stored, together with the sentence the page should show for it.
  struct Row {
    const char* id;
    const char* action;
    double usd;
    const char* args;
    const char* result;
    const char* state;
    const char* text;  // empty: not listed
  };
  // Each row takes another path through the wording. sca_u1 has a payee and printed output, whose
  // final newline is dropped; 12.5 is shown as $12.50. sca_u2 has no payee and no result. sca_u3
  // is not a payment, so its action is named instead of an amount, and it carries an execution
  // error. sca_u4 printed nothing and gave a status code of 2. sca_done is settled and must not
  // appear.
  const Row rows[] = {
      {"sca_u1", "spend", 12.5, R"({"payee":"ACME","purpose":"fonts"})", R"({"stdout":"{\"status\":\"paid\"}\n","status_code":0})",
       "unknown", "a payment of $12.50 to ACME (Wren): approved, its outcome is unknown; the executor answered: it printed "
                  R"({"status":"paid"})"},
      {"sca_u2", "spend", 3, "{}", "", "unknown",
       "a payment of $3.00 (Wren): approved, its outcome is unknown; the executor answered: no answer recorded"},
      {"sca_u3", "deploy", 0, R"({"payee":"Host Co"})", R"({"execution_error":{"message":"timed out"}})", "unknown",
       "deploy to Host Co (Wren): approved, its outcome is unknown; the executor answered: it did not run to the end: "
       "timed out"},
      {"sca_u4", "spend", 1, "{}", R"({"stdout":"","status_code":2})", "unknown",
       "a payment of $1.00 (Wren): approved, its outcome is unknown; the executor answered: it printed nothing and "
       "exited with 2"},
      {"sca_done", "spend", 4, "{}", R"({"stdout":"{\"status\":\"succeeded\"}"})", "succeeded", ""},
  };
  auto store = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(store) << store.error().message;
  Json actions = Json::array();
  int64_t at = 1700000000000;
  auto written = (*store)->write_transaction([&](Conn& c) -> Result<void> {
    for (const Row& row : rows) {
      // The id also serves as the request id, which keeps that distinct. Times rise by 1 ms from
      // row to row, so sorting by time gives the order of the table.
      auto done = execute(c,
                          "INSERT INTO scarce_actions(id, request_id, economy_id, agent_id, action, args, frozen_hash, "
                          "state, usd, charge, result, created_at, updated_at) VALUES(?1,?1,?2,?3,?4,?5,'h',?6,?7,0,?8,?9,?9)",
                          {std::string(row.id), economy, worker, std::string(row.action), std::string(row.args),
                           std::string(row.state), row.usd, std::string(row.result), at++});
      if (!done) return fail(done.error());
    }
    return {};
  });
  ASSERT_TRUE(written) << written.error().message;
  for (const Row& row : rows) {
    // Skips the settled action, whose expected text is empty, so the list holds only the four
    // unknown ones.
    if (!*row.text) continue;
    // The id, two spaces and the sentence, so the second begins "sca_u2  a payment of $3.00
    // (Wren)". The next step repeats the id inside a command that can be copied as it is.
    actions.push_back({{"id", row.id},
                       {"text", std::string(row.id) + "  " + row.text},
                       {"next", "Make the executor answer {\"status\":\"succeeded\"}, \"failed\" or \"not_found\" for it, "
                                "then reconcile: quorvane call scarce.reconcile '{\"action_id\":\"" +
                                    std::string(row.id) + "\"}'"}});
  }
  browse("unknown-actions", {{"economy", economy}, {"actions", actions}});
}

TEST_F(WebPage, EachEffortChoiceOffersItsRuntimesList) { browse_in_new_economy("efforts"); }

// 210 agents with long names, a tool an agent published from its scratch copy, and that tool's 3 uses and 180
// credits.
TEST_F(WebPage, ABigSwarmsMapLabelsCoverNothingAndAScratchCopyNamesItsTool) {
  std::string economy = create_economy("Keep a list of birds");
  ASSERT_FALSE(economy.empty());
  // Paused first, so that no work of the economy's own alters the map while the rows are added.
  call("economy.pause", {{"economy", economy}});
  auto store = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(store) << store.error().message;
  auto written = (*store)->write_transaction([&](Conn& c) -> Result<void> {
    // Two contributions with different names: the scratch copy lies in an agent's folder, the
    // published tool in the shared one.
    const std::array<std::array<const char*, 3>, 2> made = {{{"x-scratch", "count-birds", "agents/wren/tools/count-birds"},
                                                             {"x-tool", "bird-counter", "shared/tools/bird-counter"}}};
    for (const auto& [id, name, path] : made) {
      auto done = execute(c,
                          "INSERT INTO contributions(id, economy_id, workspace_id, kind, name, path, status, created_at, "
                          "updated_at) VALUES(?1,?2,'ws','tool',?3,?4,'published',1700000000000,1700000000000)",
                          {std::string(id), economy, std::string(name), std::string(path)});
      if (!done) return fail(done.error());
    }
    // The scratch copy was run once by the system: it is on the map with no use of its own.
    auto receipt = execute(c,
                           "INSERT INTO receipts(id, economy_id, kind, tool, contribution_id, status, started_at, system) "
                           "VALUES('r-scratch',?1,'invoke','bird-counter','x-scratch','success',1700000000000,1)",
                           {economy});
    if (!receipt) return fail(receipt.error());
    // Only the shared tool gets totals, 3 uses and 180 credits, so any figure shown for the
    // scratch copy would have to come from elsewhere.
    for (const char* sql :
         {"INSERT INTO tool_receipts(contribution_id, receipts, successes, consumers) VALUES('x-tool',3,3,2)",
          "INSERT INTO contribution_usage(contribution_id, uses, credits, credited) VALUES('x-tool',3,180,2)"}) {
      if (auto done = execute(c, sql); !done) return fail(done.error());
    }
    // The edge runs from the published tool to the scratch copy it was derived from. It is what
    // links the two rows, whose names differ.
    auto edge = execute(c,
                        "INSERT INTO edges(economy_id, from_kind, from_id, rel, to_kind, to_id, weight, created_at) "
                        "VALUES(?1,'contribution','x-tool','derived_from','contribution','x-scratch',1,1700000000000)",
                        {economy});
    if (!edge) return fail(edge.error());
    return {};
  });
  ASSERT_TRUE(written) << written.error().message;
  // The rows added above contain no agents; their number is only handed to the scenario as a fact.
  browse("big-map", {{"economy", economy}, {"agents", 210}, {"scratchName", "count-birds"}, {"toolName", "bird-counter"}});
}

TEST_F(WebPage, BoardActivityMapAndMemoryTabs) {
  std::string economy = create_economy("Keep a list of birds");
  ASSERT_FALSE(economy.empty());
  // Posted through the API before the page opens, so the board is not empty at the first look.
  call("board.post", {{"economy", economy}, {"title", "Need a bird list"}, {"text", "Which birds?"}, {"kind", "request"}});
  browse("tabs", {{"economy", economy}});
}

}  // namespace
}  // namespace quorvane
