/*
 * Checks how chat conversations are chosen, how messages are posted once per request id and how
 * history is read in pages. The fixture opens one conversation without an agent in eco_1, and most
 * tests post to it or page through it. Posting touches three places that have to agree: the chat
 * row, the event feed and the conversation's updated_at, and that last one decides which
 * conversation counts as the latest. Where a test depends on that order, it pauses between writes
 * to get distinct timestamps.
 */
#include <thread>

#include <gtest/gtest.h>

#include "economy/records/chat.h"
#include "store/query.h"
#include "support/store_fixture.h"

namespace quorvane {
namespace {

class Chat : public testing::StoreTest {
 protected:
  // The conversation has no agent, which makes it a candidate for the economy's harness
  // conversation. Failure throws, as ASSERT cannot be used in a constructor.
  Chat() {
    auto conv = write([](Conn& c) { return create_conversation(c, "eco_1", std::nullopt, "Harness", "app"); });
    if (!conv) throw std::runtime_error(conv.error().text());
    conversation = *conv;
  }
  Result<Json> post(const std::string& conv, const std::string& body, std::optional<std::string> request_id = std::nullopt,
                    const Json& data = Json::object()) {
    return write([&](Conn& c) { return post_chat_message(c, conv, "user", body, data, request_id); });
  }
  // The two halves of the cursor are passed on separately; leaving both out asks for the newest
  // page.
  Result<Json> page(std::optional<int64_t> before, std::optional<std::string> before_id, int64_t limit) {
    return read([&](Conn& c) { return chat_page(c, conversation, before, before_id, limit); });
  }

  std::string conversation;
};

TEST_F(Chat, TheHarnessConversationIsTheLatestOneWithoutAnAgent) {
  // The optional inside the Result keeps "no conversation yet" apart from a failed read.
  auto none = read([](Conn& c) -> Result<std::optional<std::string>> { return latest_economy_conversation(c, "eco_2"); });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto made = write([](Conn& c) { return ensure_harness_conversation(c, "eco_2"); });
  ASSERT_TRUE(made);
  auto row = rows("SELECT economy_id, agent_id, title, origin FROM conversations WHERE id=?1", {*made});
  EXPECT_EQ(row.at(0), (Json{{"economy_id", "eco_2"}, {"agent_id", nullptr}, {"title", "Harness"}, {"origin", "app"}}));
  // A second call finds the conversation made by the first and returns its id instead of adding
  // another.
  EXPECT_EQ(write([](Conn& c) { return ensure_harness_conversation(c, "eco_2"); }), *made);

  // A conversation with an agent never counts; of several without one, the last used wins.
  ASSERT_TRUE(write([](Conn& c) { return create_conversation(c, "eco_1", "ag_1", "Direct", "app"); }));
  // Without a pause this conversation could share its timestamp with the fixture's, and the latest
  // would be undecided.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto job_conv = write([](Conn& c) { return create_conversation(c, "eco_1", std::nullopt, "Job coordinator", "job"); });
  ASSERT_TRUE(job_conv);
  // The job conversation is returned although its title and origin differ from the usual ones:
  // having no agent and being the most recent is enough.
  EXPECT_EQ(write([](Conn& c) { return ensure_harness_conversation(c, "eco_1"); }), *job_conv);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Posting moves updated_at forward, which puts the older conversation back in first place.
  ASSERT_TRUE(post(conversation, "hello"));
  auto latest = read([](Conn& c) -> Result<std::optional<std::string>> { return latest_economy_conversation(c, "eco_1"); });
  EXPECT_EQ(**latest, conversation);
}

TEST_F(Chat, ARequestIdPostsOnce) {
  auto first = post(conversation, "do the thing", "req-1", Json{{"attachments", Json::array()}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE((*first)["id"].get<std::string>().starts_with("msg_"));
  EXPECT_FALSE(first->contains("request_id"));
  // The position of the feed is kept so that the repeat can be shown to add no event.
  int64_t events = store->latest_event_seq();

  // Everything but the request id differs, and conv_elsewhere does not even exist. The stored
  // message comes back all the same, so the request id is looked up before the conversation is
  // checked.
  auto second = write([&](Conn& c) { return post_chat_message(c, "conv_elsewhere", "agent", "other", Json(1), "req-1"); });
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ((*second)["id"], (*first)["id"]);
  // A repeat returns the request id along with the message, unlike the first post.
  EXPECT_EQ((*second)["request_id"], "req-1");
  EXPECT_EQ((*second)["body"], "do the thing");
  EXPECT_EQ((*second)["data"], (Json{{"attachments", Json::array()}}));
  EXPECT_EQ(rows("SELECT * FROM chat").size(), 1u);
  EXPECT_EQ(store->latest_event_seq(), events);

  // A new request id is not answered from an earlier message and so reaches the check of the
  // conversation.
  auto missing = post("conv_missing", "x", "req-2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "conversation conv_missing does not exist");
}

TEST_F(Chat, TheEventCarriesACutBodyAndTheRowTheWholeOne) {
  std::string body = "a";
  while (body.size() < 5000) body += "\xC3\xA9";  // é: the cut at 2000 bytes falls inside one
  auto posted = post(conversation, body, std::nullopt, Json{{"k", 1}});
  ASSERT_TRUE(posted);
  EXPECT_EQ((*posted)["body"], body);
  EXPECT_EQ(rows("SELECT body FROM chat").at(0)["body"], body);
  auto event = rows("SELECT economy_id, agent_id, subject, data FROM events WHERE kind='chat.message'");
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0]["economy_id"], "eco_1");
  EXPECT_TRUE(event[0]["agent_id"].is_null());
  EXPECT_EQ(event[0]["subject"], conversation);
  // One byte for "a" and 999 whole two-byte characters make 1999 bytes. Keeping 2000 would leave
  // half a character, so the cut steps back by one before the ellipsis is added.
  EXPECT_EQ(event[0]["data"]["body"], body.substr(0, 1999) + "…");
  EXPECT_EQ(event[0]["data"]["data"], (Json{{"k", 1}}));
  EXPECT_EQ(event[0]["data"]["id"], (*posted)["id"]);
  // The conversation takes over the message's own timestamp, not a second reading of the clock.
  EXPECT_EQ(rows("SELECT updated_at FROM conversations WHERE id=?1", {conversation}).at(0)["updated_at"], (*posted)["created_at"]);
}

TEST_F(Chat, PagesRunBackwardsWithoutGapsOrRepeats) {
  // All ten rows share created_at 500, which leaves the id as the only way to order them.
  // Single-digit suffixes keep the text order equal to the numeric order.
  ASSERT_TRUE(write([&](Conn& c) -> Result<void> {
    for (int i = 0; i < 10; ++i) {
      std::string id = "msg_" + std::to_string(i);
      auto r = execute(c, "INSERT INTO chat(id,conversation_id,role,body,created_at) VALUES(?1,?2,'user',?1,500)", {id, conversation});
      if (!r) return fail(r.error());
    }
    return {};
  }));
  std::vector<size_t> sizes;
  std::vector<std::string> seen;
  std::optional<int64_t> before;
  std::optional<std::string> before_id;
  for (;;) {
    auto p = page(before, before_id, 3);
    ASSERT_TRUE(p) << p.error().text();
    sizes.push_back((*p)["messages"].size());
    std::vector<std::string> ids;
    for (const auto& m : (*p)["messages"]) ids.push_back(m["id"]);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Each page is older than the one before but ascending within itself, so it goes in front of
    // what was already seen.
    seen.insert(seen.begin(), ids.begin(), ids.end());
    if (!(*p)["has_more"].get<bool>()) {
      EXPECT_TRUE((*p)["next_cursor"].is_null());
      break;
    }
    // Both parts of the cursor are needed: with equal timestamps, before alone would either repeat
    // messages or skip them.
    before = (*p)["next_cursor"]["before"].get<int64_t>();
    before_id = (*p)["next_cursor"]["before_id"].get<std::string>();
    EXPECT_EQ(*before_id, ids.front());
  }
  // The pages hold messages 7 to 9, 4 to 6, 1 to 3 and finally 0.
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 1}));
  std::vector<std::string> all;
  for (int i = 0; i < 10; ++i) all.push_back("msg_" + std::to_string(i));
  EXPECT_EQ(seen, all);

  // A page filled to its limit does not by itself mean that there is more: all ten fit, and
  // has_more is false.
  auto exact = page(std::nullopt, std::nullopt, 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["has_more"], false);
  EXPECT_EQ((*exact)["messages"].size(), 10u);
  // With a limit of 0 there are older messages but no message for a cursor to point at, so
  // has_more is true while next_cursor is null. A loop driven by has_more alone could not advance
  // from here.
  auto zero = page(std::nullopt, std::nullopt, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)["messages"], Json::array());
  EXPECT_EQ((*zero)["has_more"], true);
  EXPECT_TRUE((*zero)["next_cursor"].is_null());
  EXPECT_EQ((*zero)["conversation_id"], conversation);
  auto first_page = page(std::nullopt, std::nullopt, 2);
  EXPECT_EQ((*first_page)["messages"][0].size(), 5u);  // id, role, body, data, created_at
}

}  // namespace
}  // namespace quorvane
