// The owner's event stream: frames, paging, cursors, the economy filter, keepalives and departures,
// in process against a real store and over real HTTP against a running daemon.

#include "server/event_stream.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <set>
#include <algorithm>
#include <iterator>
#include <thread>

#include "db/query.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/process_fixture.h"
#include "support/raw_socket.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::eventually;

struct Frame {
  int64_t id = 0;
  Json data;
};

// The event frames in a stream's text (after its head), comments left out; a malformed frame fails the test.
std::vector<Frame> frames_in(std::string_view text) {
  std::vector<Frame> out;
  if (text.starts_with("HTTP/")) text.remove_prefix(std::min(text.size(), text.find("\r\n\r\n") + 4));
  size_t at = 0;
  for (size_t end; (end = text.find("\n\n", at)) != std::string_view::npos; at = end + 2) {
    std::string_view frame = text.substr(at, end - at);
    if (frame.starts_with(":")) continue;
    size_t nl = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("id: ") && nl != std::string_view::npos) << frame;
    if (nl == std::string_view::npos) break;
    std::string_view data = frame.substr(nl + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << frame;
    auto parsed = parse_json(data.substr(6));
    EXPECT_TRUE(parsed) << frame;
    out.push_back({std::stoll(std::string(frame.substr(4, nl - 4))), parsed ? *parsed : Json()});
  }
  return out;
}

std::vector<int64_t> ids_of(const std::vector<Frame>& frames) {
  std::vector<int64_t> ids;
  for (const auto& f : frames) ids.push_back(f.id);
  return ids;
}

std::vector<int64_t> range_ids(int64_t first, int64_t last) {
  std::vector<int64_t> ids;
  for (int64_t i = first; i <= last; ++i) ids.push_back(i);
  return ids;
}

TEST(EventCursorTest, ReadsSignedDecimalsAndNothingElse) {
  const std::pair<std::optional<std::string>, std::optional<int64_t>> cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {std::nullopt, {}},
      {"", {}},
      {"+", {}},
      {"-", {}},
      {"abc", {}},
      {"12x", {}},
      {"+-3", {}},
      {" 5", {}},
      {"9223372036854775808", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_event_cursor(text), want) << text.value_or("<absent>");
}

class EventStreamStoreTest : public testing::ProcessFixture {
 protected:
  // Reads the stream until `count` event frames have arrived; the text read, comments included.
  static std::string read_frames(EventStream& stream, size_t count, std::string text = {}) {
    std::array<char, kEventChunkBytes> buffer;
    while (frames_in(text).size() < count) {
      size_t n = stream.stream_events(buffer);
      EXPECT_GT(n, 0u);
      if (n == 0) break;
      text.append(buffer.data(), n);
    }
    return text;
  }
};

TEST_F(EventStreamStoreTest, BacklogArrivesInPagesInOrderWithTheStoredRows) {
  add_economy("eco_a");
  for (int i = 0; i < 450; ++i) add_event(i % 2 ? "eco_a" : "eco_b", "ledger.posted", "s" + std::to_string(i));
  // A wait between pages would end in a keepalive only after an hour.
  EventStream stream(*store, 0, std::nullopt, std::chrono::hours(1));
  std::array<char, 7> small;
  ASSERT_EQ(stream.stream_events(small), 7u);
  EXPECT_EQ(std::string_view(small.data(), 7), ": conne");
  std::string text = read_frames(stream, 450, ": conne");
  EXPECT_TRUE(
      text.starts_with(": connected\n\nid: 1\ndata: "
                       "{\"agent_id\":null,\"at\":0,\"data\":{},\"economy_id\":\"eco_b\","
                       "\"kind\":\"ledger.posted\",\"seq\":1,\"subject\":\"s0\"}\n\nid: 2\n"))
      << text.substr(0, 200);
  auto frames = frames_in(text);
  EXPECT_EQ(ids_of(frames), range_ids(1, 450));
  EXPECT_EQ(frames[449].data["subject"], "s449");
  EXPECT_EQ(text.find(": keepalive"), std::string::npos);
  EXPECT_EQ(stream.cursor(), 450);
}

TEST_F(EventStreamStoreTest, EconomyFilterAndIdleKeepalive) {
  for (int i = 0; i < 5; ++i) add_event(i == 3 ? "eco_a" : "eco_b", "k", "s");
  EventStream stream(*store, 0, std::string("eco_a"), std::chrono::milliseconds(20));
  std::string text = read_frames(stream, 1);
  EXPECT_EQ(text, ": connected\n\nid: 4\ndata: " + frames_in(text).at(0).data.dump() + "\n\n");
  std::array<char, 64> buffer;
  size_t n = stream.stream_events(buffer);
  EXPECT_EQ(std::string_view(buffer.data(), n), ": keepalive\n\n");
  // The empty page moved the cursor past the other economy's events.
  EXPECT_EQ(stream.cursor(), 5);
}

TEST_F(EventStreamStoreTest, AFailedPageReadKeepsTheCursorAndReadsAgain) {
  for (int i = 0; i < 3; ++i) add_event("eco_a", "k", "s");
  auto own = open_store(store->path());
  ASSERT_TRUE(own);
  Store& streamed = **own;
  ASSERT_EQ(streamed.idle_readers(), 0u);
  auto rename = [&](const char* sql) {
    ASSERT_TRUE(store->write_transaction([&](Conn& c) { return execute(c, sql); }));
  };
  rename("ALTER TABLE events RENAME TO events_hidden");
  EventStream stream(streamed, 0, std::nullopt, std::chrono::seconds(2), std::chrono::milliseconds(10));
  auto reader = std::async(std::launch::async, [&] { return read_frames(stream, 4); });
  // The first page read has failed once its connection is back in the pool.
  EXPECT_TRUE(eventually([&] { return streamed.idle_readers() > 0; }, 20000));
  rename("ALTER TABLE events_hidden RENAME TO events");
  auto fourth = streamed.write_transaction([](Conn& c) {
    return execute(c,
                   "INSERT INTO events(at,economy_id,kind,subject,data) "
                   "VALUES(0,'eco_a','k','s','{}')");
  });
  ASSERT_TRUE(fourth);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(ids_of(frames_in(reader.get())), range_ids(1, 4));
}

// A daemon whose streams send a keepalive after 300 ms of quiet.
class EventStreamDaemonTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    env.set("QUORVANE_EVENTS_KEEPALIVE_MS", "300");
    daemon = std::make_unique<testing::DaemonProcess>(home->path());
    ASSERT_TRUE(daemon->ready());
  }
  void TearDown() override {
    daemon.reset();
    ProcessFixture::TearDown();
  }
  UniqueFd open_stream(const std::string& query, const std::string& headers = {}) {
    UniqueFd fd = testing::connect_raw(daemon->owner_port());
    EXPECT_TRUE(fd);
    testing::send_raw(fd.get(), "GET /events" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    return fd;
  }
  std::string owner_header() const { return "Authorization: Bearer " + daemon->token() + "\r\n"; }
  // Reads until `count` event frames have arrived (or the connection ends); the text read.
  static std::string read_frames(int fd, size_t count, std::string text = {}) {
    char buf[16384];
    while (frames_in(text).size() < count) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }
  // Ids of the daemon's request threads; other requests' threads come and go, so tests follow ids.
  std::set<std::string> request_threads() const {
    std::set<std::string> ids;
    std::string dir = "/proc/" + std::to_string(daemon->pid()) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name;
        std::getline(std::ifstream(dir + "/" + e->d_name + "/comm"), name);
        if (name == "quorvane-reques") ids.insert(e->d_name);
      }
      ::closedir(d);
    }
    return ids;
  }
  int64_t last_seq() { return rows("SELECT COALESCE(MAX(seq),0) AS m FROM events").at(0)["m"].get<int64_t>(); }
  void post_setting() {
    testing::RpcCaller::owner(*daemon).result("settings.set", {{"key", "ui"}, {"value", {{"x", 1}}}});
  }

  testing::EnvGuard env;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(EventStreamDaemonTest, HeadThenBacklogThenLiveEventsInOrder) {
  const int64_t base = last_seq();
  for (int i = 0; i < 450; ++i) add_event("eco_a", "ledger.posted", "s");
  UniqueFd fd = open_stream("?after=-5", owner_header());
  std::string text = read_frames(fd.get(), base + 450);
  const std::string opening = std::string(kEventStreamHead) + ": connected\n\n";
  ASSERT_EQ(kEventStreamHead.size(), 119u);
  EXPECT_EQ(text.substr(0, opening.size()), opening);
  EXPECT_EQ(ids_of(frames_in(text)), range_ids(1, base + 450));
  post_setting();
  post_setting();
  auto frames = frames_in(read_frames(fd.get(), base + 452, text));
  ASSERT_EQ(frames.size(), static_cast<size_t>(base + 452));
  EXPECT_EQ(frames[base + 450].id, base + 451);
  EXPECT_EQ(frames[base + 450].data["kind"], "settings.updated");
  EXPECT_EQ(frames[base + 450].data["economy_id"], nullptr);
  EXPECT_EQ(frames[base + 451].id, base + 452);
}

TEST_F(EventStreamDaemonTest, WithoutAfterOnlyNewEventsAndTheEconomyFilter) {
  add_economy("eco_a");
  struct Case {
    std::string query;
    std::vector<std::string> kinds;  // what arrives for settings.set and economy.pause; resume's event follows
  };
  const Case cases[] = {
      {"", {"settings.updated", "economy.status"}},           {"&after=abc", {"settings.updated", "economy.status"}},
      {"&after=%2B", {"settings.updated", "economy.status"}}, {"&economy=eco_a", {"economy.status"}},
      {"&economy=", {"settings.updated", "economy.status"}},
  };
  for (const auto& c : cases) {
    // Events the daemon committed before the stream opened are not sent.
    post_setting();
    const int64_t before = last_seq();
    UniqueFd fd = open_stream("?" + c.query, owner_header());
    std::string text = testing::read_through(fd.get(), ": connected\n\n");
    post_setting();
    testing::RpcCaller::owner(*daemon).result("economy.pause", {{"economy", "eco_a"}});
    testing::RpcCaller::owner(*daemon).result("economy.resume", {{"economy", "eco_a"}});
    auto frames = frames_in(read_frames(fd.get(), c.kinds.size() + 1, text));
    std::vector<std::string> kinds;
    for (const auto& f : frames) {
      kinds.push_back(f.data["kind"]);
      EXPECT_EQ(f.id, f.data["seq"]) << c.query;
      EXPECT_GT(f.id, before) << c.query;
    }
    auto want = c.kinds;
    want.push_back("economy.status");
    EXPECT_EQ(kinds, want) << c.query;
  }
}

TEST_F(EventStreamDaemonTest, CallersOtherThanTheOwnerAreRefused) {
  add_turn("trn_run", "eco_1", "running", "cap-run");
  struct Case {
    std::string headers;
    int status;
    Json error;
  };
  const Case cases[] = {
      {"", 401, {{"code", "unauthorized"}, {"message", "missing or invalid token"}}},
      {"Authorization: Bearer wrong\r\n", 401, {{"code", "unauthorized"}, {"message", "missing or invalid token"}}},
      {"X-Quorvane-Turn: trn_run\r\nX-Quorvane-Capability: cap-run\r\n",
       403,
       {{"code", "forbidden"}, {"message", "only the user can do this"}}},
  };
  for (const auto& c : cases) {
    UniqueFd fd = open_stream("", c.headers);
    std::string reply = testing::read_to_close(fd.get());
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + std::to_string(c.status))) << reply;
    auto body = parse_json(reply.substr(reply.find("\r\n\r\n") + 4));
    ASSERT_TRUE(body) << reply;
    EXPECT_EQ((*body)["error"], c.error);
  }
}

TEST_F(EventStreamDaemonTest, IdleStreamsKeepAliveAndEndWhenTheClientLeaves) {
  const std::set<std::string> before = request_threads();
  UniqueFd fd = open_stream("", owner_header());
  std::string text = testing::read_through(fd.get(), ": keepalive\n\n: keepalive\n\n");
  EXPECT_EQ(text.substr(kEventStreamHead.size()), ": connected\n\n: keepalive\n\n: keepalive\n\n");
  // The stream's thread is the one request thread that was not there before it opened.
  std::vector<std::string> opened;
  std::ranges::set_difference(request_threads(), before, std::back_inserter(opened));
  ASSERT_EQ(opened.size(), 1u);
  fd.reset();
  EXPECT_TRUE(eventually([&] { return !request_threads().contains(opened[0]); }, 20000));
}

}  // namespace
}  // namespace quorvane
