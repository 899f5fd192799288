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

#include "server/http_server.h"
#include "store/query.h"
#include "store/settings.h"
#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/process_fixture.h"
#include "support/raw_socket.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::eventually;

// Opens event streams over raw sockets and checks the exact bytes and the sequence of events that
// arrive. One fixture runs a hub and a listener inside the test process, where page reads can be
// made to fail and limits set directly; the other drives a real daemon with tokens, settings and
// thread counts. Both collect text with read_frames, which can go on from text already read, and
// split it with frames_in into these id and data pairs. Tests that open a stream without a cursor
// wait for the connected comment before they cause events, since such a stream sends only what
// comes later.
struct Frame {
  int64_t id = 0;
  Json data;
};

// The event frames in a stream's text (after its head), comments left out; a malformed frame fails the test.
std::vector<Frame> frames_in(std::string_view text) {
  std::vector<Frame> out;
  // The head is taken off only if the text starts with one, so text read from the middle of a
  // stream works too.
  if (text.starts_with("HTTP/")) text.remove_prefix(std::min(text.size(), text.find("\r\n\r\n") + 4));
  size_t at = 0;
  // Only frames closed by a blank line are taken. A partial frame at the end of the text is left
  // out.
  for (size_t end; (end = text.find("\n\n", at)) != std::string_view::npos; at = end + 2) {
    std::string_view frame = text.substr(at, end - at);
    if (frame.starts_with(":")) continue;
    size_t nl = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("id: ") && nl != std::string_view::npos) << frame;
    // Without a line break there is no data line to cut out, so parsing stops after the failure is
    // recorded.
    if (nl == std::string_view::npos) break;
    std::string_view data = frame.substr(nl + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << frame;
    auto parsed = parse_json(data.substr(6));
    EXPECT_TRUE(parsed) << frame;
    // The id is what stands between "id: " and the line break. In "id: 42" the break is at
    // position 6, so two characters from position 4 are read. Data that doesn't parse becomes
    // null, so the list still shows that the frame came.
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
  // The two longest numbers sit on either side of the limit: INT64_MAX is read, one more is
  // refused and not wrapped or capped. Absent and empty text both give no cursor, which is
  // different from cursor 0.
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

// Reads until `count` event frames have arrived (or the connection ends); the text read.
std::string read_frames(int fd, size_t count, std::string text = {}) {
  size_t seen = 0;
  // Marks where the first frame not yet counted begins. A frame split over two reads is found when
  // its end arrives, and none is counted twice.
  size_t scanned = 0;
  auto count_new = [&] {
    for (size_t end; (end = text.find("\n\n", scanned)) != std::string::npos; scanned = end + 2) {
      // Keepalives and the connected comment don't count. Nor does the head: its line breaks are
      // CR LF, so it runs together with the connected comment into one piece that starts with
      // "HTTP".
      if (text.compare(scanned, 4, "id: ") == 0) ++seen;
    }
  };
  // Text handed in by the caller is counted first, so count is the total for the stream. If it
  // already holds enough frames, nothing is read.
  count_new();
  char buf[65536];
  while (seen < count) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the peer closed, and a negative value is an error. Both return what has
    // arrived, so a short list fails in the caller's comparison.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    count_new();
  }
  return text;
}

// Whether the connection has nothing to read right now.
bool nothing_waiting(int fd) {
  char byte;
  // Peeking leaves the byte in place for later reads. A closed connection returns 0 here, so it
  // counts as not quiet, and the check also proves that the stream is still open.
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A hub on a store of the test behind a real listener that serves GET /events as the daemon does.
class EventHubTest : public testing::ProcessFixture {
 protected:
  void TearDown() override {
    // The order matters: the server's handler uses the store and the hub reads from it, so both go
    // before the second store handle, and that goes before the base fixture cleans up.
    server.reset();
    hub.reset();
    other.reset();
    ProcessFixture::TearDown();
  }
  // The handler keeps a reference to the store, which must outlive the server. serve_event_stream
  // is given only that store, so the hub has to be started on the same one. No token is checked
  // here, which is why open_stream sends none.
  void start_hub(Store& on, EventHubOptions options) {
    auto started = EventHub::start(on, std::move(options));
    ASSERT_TRUE(started) << started.error().message;
    hub = *started;
    auto listener = bind_http_listener(0);
    ASSERT_TRUE(listener) << listener.error().message;
    auto running = HttpServer::start(*listener, {}, [&on](const HttpRequest& req, HttpResponder& out) {
      serve_event_stream(on, req, out);
    });
    ASSERT_TRUE(running) << running.error().message;
    server = std::move(*running);
  }
  UniqueFd open_stream(const std::string& query) {
    UniqueFd fd = testing::connect_raw(server->port());
    EXPECT_TRUE(fd);
    testing::send_raw(fd.get(), "GET /events" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    return fd;
  }
  // Commits `count` events of eco_a, each carrying `pad` bytes of data, `per_commit` to a transaction.
  void add_padded_events(int count, int per_commit, size_t pad) {
    // Goes up in whole transactions, so count should be a multiple of per_commit. 4000 by 100
    // makes 40 commits, while 250 by 100 would write 300 events.
    for (int done = 0; done < count; done += per_commit) {
      // The recursive query counts from 1 to per_commit and inserts one event for each number, so
      // a whole batch is a single statement and a single commit.
      auto r = store->write_transaction([&](Conn& c) {
        return execute(c,
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                       "INSERT INTO events(at,economy_id,kind,subject,data) "
                       "SELECT 0,'eco_a','k','s',json_object('pad',?2) FROM n",
                       {static_cast<int64_t>(per_commit), std::string(pad, 'p')});
      });
      ASSERT_TRUE(r) << r.error().text();
    }
  }

  std::unique_ptr<Store> other;  // a second handle on the test's database, for a hub of its own
  std::shared_ptr<EventHub> hub;
  std::unique_ptr<HttpServer> server;
};

TEST_F(EventHubTest, BacklogArrivesInPagesInOrderWithTheStoredRows) {
  add_economy("eco_a");
  // Even numbers go to eco_b, so the first event has seq 1, subject s0 and economy eco_b, as the
  // expected text below says.
  for (int i = 0; i < 450; ++i) add_event(i % 2 ? "eco_a" : "eco_b", "ledger.posted", "s" + std::to_string(i));
  // A keepalive would come only after an hour.
  start_hub(*store, {.keepalive = std::chrono::hours(1)});
  UniqueFd fd = open_stream("?after=0");
  std::string text = read_frames(fd.get(), 450);
  // The opening is fixed byte for byte: the head, the connected comment, then a frame with its
  // keys in ascending order and null for the agent.
  EXPECT_TRUE(text.starts_with(std::string(kEventStreamHead) +
                               ": connected\n\nid: 1\ndata: "
                               "{\"agent_id\":null,\"at\":0,\"data\":{},\"economy_id\":\"eco_b\","
                               "\"kind\":\"ledger.posted\",\"seq\":1,\"subject\":\"s0\"}\n\nid: 2\n"))
      << text.substr(0, 300);
  auto frames = frames_in(text);
  EXPECT_EQ(ids_of(frames), range_ids(1, 450));
  EXPECT_EQ(frames[449].data["subject"], "s449");
  EXPECT_EQ(text.find(": keepalive"), std::string::npos);
  // Then live events follow on the same stream.
  add_event("eco_b", "ledger.posted", "live");
  // The 450 frames in the text count towards the 451, so this waits for just one more. The full
  // range shows that the move from backlog to live events neither loses nor repeats one.
  EXPECT_EQ(ids_of(frames_in(read_frames(fd.get(), 451, text))), range_ids(1, 451));
}

TEST_F(EventHubTest, EconomyFilterAndIdleKeepalive) {
  // Only the fourth event, with i equal to 3, belongs to eco_a, so the filtered stream must show
  // id 4 and nothing else.
  for (int i = 0; i < 5; ++i) add_event(i == 3 ? "eco_a" : "eco_b", "k", "s");
  start_hub(*store, {.keepalive = std::chrono::milliseconds(20)});
  UniqueFd fd = open_stream("?after=0&economy=eco_a");
  std::string text = testing::read_through(fd.get(), ": keepalive\n\n");
  auto frames = frames_in(text);
  ASSERT_EQ(frames.size(), 1u);
  // Comparing the whole text shows that the four filtered events leave no trace, not even an empty
  // frame, and that the keepalive comes after the backlog.
  EXPECT_EQ(text, std::string(kEventStreamHead) + ": connected\n\nid: 4\ndata: " + frames[0].data.dump() +
                      "\n\n: keepalive\n\n");
}

TEST_F(EventHubTest, AFailedPageReadKeepsTheCursorAndReadsAgain) {
  for (int i = 0; i < 3; ++i) add_event("eco_a", "k", "s");
  // A separate handle gives the hub a reader pool that the fixture's own queries don't touch, so
  // what happens in that pool comes from the hub.
  auto own = open_store(store->path());
  ASSERT_TRUE(own);
  other = std::move(*own);
  Store& streamed = *other;
  // The pool has to start empty. Otherwise the wait below would end at once, before any page read
  // was tried.
  ASSERT_EQ(streamed.idle_readers(), 0u);
  auto rename = [&](const char* sql) {
    ASSERT_TRUE(store->write_transaction([&](Conn& c) { return execute(c, sql); }));
  };
  // With the table renamed away, the hub's query for a page fails like a real read error. The
  // rename goes through the fixture's store and not the streamed one.
  rename("ALTER TABLE events RENAME TO events_hidden");
  start_hub(streamed, {.keepalive = std::chrono::seconds(2), .retry_pause = std::chrono::milliseconds(10)});
  UniqueFd fd = open_stream("?after=0");
  // The first page read has failed once its connection is back in the pool.
  EXPECT_TRUE(eventually([&] { return streamed.idle_readers() > 0; }, 20000));
  rename("ALTER TABLE events_hidden RENAME TO events");
  auto fourth = streamed.write_transaction([](Conn& c) {
    return execute(c, "INSERT INTO events(at,economy_id,kind,subject,data) VALUES(0,'eco_a','k','s','{}')");
  });
  ASSERT_TRUE(fourth);
  // Events 1 to 3 were there when the read failed. Getting them along with the fourth shows that
  // the failure did not move the cursor past them.
  EXPECT_EQ(ids_of(frames_in(read_frames(fd.get(), 4))), range_ids(1, 4));
}

// A client that reads nothing while events pour in gets every one of them once, in order, when it reads:
// what waits for it is bounded, and past that bound it reads the rest from the store.
TEST_F(EventHubTest, ASlowClientGetsEveryEventOnceInOrder) {
  start_hub(*store, {.keepalive = std::chrono::hours(1)});
  UniqueFd slow = open_stream("");
  // A small receive buffer makes the client's side fill early, so most of the unread events have
  // to wait at the server.
  const int small = 64 * 1024;
  ::setsockopt(slow.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  UniqueFd quick = open_stream("");
  std::string quick_text = testing::read_through(quick.get(), ": connected\n\n");
  ASSERT_EQ(testing::read_through(slow.get(), ": connected\n\n").substr(kEventStreamHead.size()), ": connected\n\n");
  // Read after both streams have reported connected and before any event is added, so each stream
  // must deliver exactly what follows this number.
  const int64_t base = rows("SELECT COALESCE(MAX(seq),0) AS m FROM events").at(0)["m"].get<int64_t>();
  constexpr int kEvents = 4000;
  std::promise<std::string> quick_read;
  // The quick client reads on its own thread while the events are written, since the writing below
  // would otherwise keep this thread from reading. The promise carries its text back.
  std::thread reader([&] { quick_read.set_value(read_frames(quick.get(), kEvents, quick_text)); });
  // 4000 events with 4096 bytes of padding each are over 16 MB, far more than the 64 KiB the slow
  // client asked for.
  add_padded_events(kEvents, 100, 4096);
  reader.join();
  EXPECT_EQ(ids_of(frames_in(quick_read.get_future().get())), range_ids(base + 1, base + kEvents));
  // The slow client starts reading only now, after the quick one has everything. A lagging stream
  // therefore neither held the other back nor lost events itself.
  EXPECT_EQ(ids_of(frames_in(read_frames(slow.get(), kEvents))), range_ids(base + 1, base + kEvents));
}

TEST_F(EventHubTest, TheBoundOnOpenStreamsRefusesOneMoreUntilOneCloses) {
  start_hub(*store, {.keepalive = std::chrono::hours(1), .max_streams = [] { return size_t{3}; }});
  std::vector<UniqueFd> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(open_stream(""));
    // A stream has to be connected before the next is opened, so that all three count when the
    // fourth asks.
    EXPECT_TRUE(testing::read_through(open.back().get(), ": connected\n\n").ends_with(": connected\n\n"));
  }
  UniqueFd refused = open_stream("");
  // A refused request gets a normal reply and the connection ends, so reading up to the close
  // returns all of it.
  std::string reply = testing::read_to_close(refused.get());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 429 ")) << reply;
  auto body = parse_json(reply.substr(reply.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << reply;
  EXPECT_EQ((*body)["error"]["code"], "limit_reached");
  EXPECT_EQ((*body)["error"]["message"],
            "3 event streams are open, the most the setting limits.event_streams allows; close one before opening "
            "another.");
  open.pop_back();
  // The server notices a closed client some time later, so opening is tried again until a place is
  // free. Each attempt closes its own connection when the lambda returns and holds no place.
  EXPECT_TRUE(eventually([&] {
    UniqueFd again = open_stream("");
    return testing::read_through(again.get(), "\r\n\r\n").starts_with("HTTP/1.1 200 ");
  }));
  // The two streams left must be open and silent: neither the refusal nor the new streams may send
  // them anything or close them.
  for (auto& fd : open) EXPECT_TRUE(nothing_waiting(fd.get()));
}

// A daemon whose streams send a keepalive after 300 ms of quiet.
class EventStreamDaemonTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    // Set before the daemon is started, because a process gets its environment at start.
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
    // Each header passed in brings its own line ending, so the last CR LF here is the blank line
    // that closes the head.
    testing::send_raw(fd.get(), "GET /events" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    return fd;
  }
  std::string owner_header() const { return "Authorization: Bearer " + daemon->token() + "\r\n"; }
  // Ids of the daemon's request threads; other requests' threads come and go, so tests follow ids.
  std::set<std::string> request_threads() const {
    std::set<std::string> ids;
    std::string dir = "/proc/" + std::to_string(daemon->pid()) + "/task";
    if (DIR* d = ::opendir(dir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name;
        std::getline(std::ifstream(dir + "/" + e->d_name + "/comm"), name);
        // Linux keeps only 15 characters of a thread name, so the name is compared in its cut
        // form. A thread that ended before the read leaves the name empty and is skipped.
        if (name == "quorvane-reques") ids.insert(e->d_name);
      }
      ::closedir(d);
    }
    return ids;
  }
  // Gives 0 for an empty table. The daemon may have written events of its own at start, so tests
  // count from this number and don't assume 0.
  int64_t last_seq() { return rows("SELECT COALESCE(MAX(seq),0) AS m FROM events").at(0)["m"].get<int64_t>(); }
  // Causes one settings.updated event, which belongs to no economy, so a stream with an economy
  // filter doesn't get it.
  void post_setting() {
    testing::RpcCaller::owner(*daemon).result("settings.set", {{"key", "ui"}, {"value", {{"x", 1}}}});
  }

  testing::EnvGuard env;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

TEST_F(EventStreamDaemonTest, HeadThenBacklogThenLiveEventsInOrder) {
  const int64_t base = last_seq();
  for (int i = 0; i < 450; ++i) add_event("eco_a", "ledger.posted", "s");
  // A negative cursor lies before the first event, so the stream begins at id 1 and includes what
  // the daemon itself had written.
  UniqueFd fd = open_stream("?after=-5", owner_header());
  std::string text = read_frames(fd.get(), base + 450);
  const std::string opening = std::string(kEventStreamHead) + ": connected\n\n";
  // Fixes the length of the head, so a change to the shared constant is noticed even though the
  // comparison below uses that same constant.
  ASSERT_EQ(kEventStreamHead.size(), 162u);
  EXPECT_EQ(text.substr(0, opening.size()), opening);
  EXPECT_EQ(ids_of(frames_in(text)), range_ids(1, base + 450));
  post_setting();
  post_setting();
  auto frames = frames_in(read_frames(fd.get(), base + 452, text));
  ASSERT_EQ(frames.size(), static_cast<size_t>(base + 452));
  // Ids start at 1 and have no gaps, so the frame at index n has id n + 1. Index base + 450 is the
  // first event after the backlog.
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
  // "abc" and an encoded plus sign are no cursors and act as if after were absent, neither as 0
  // nor as an error. An empty economy means no filter.
  const Case cases[] = {
      {"", {"settings.updated", "economy.status"}},           {"&after=abc", {"settings.updated", "economy.status"}},
      {"&after=%2B", {"settings.updated", "economy.status"}}, {"&economy=eco_a", {"economy.status"}},
      {"&economy=", {"settings.updated", "economy.status"}},
  };
  for (const auto& c : cases) {
    // Events the daemon committed before the stream opened are not sent.
    post_setting();
    // Taken before the stream opens, so a frame at or below it would be an event from the past.
    const int64_t before = last_seq();
    UniqueFd fd = open_stream("?" + c.query, owner_header());
    std::string text = testing::read_through(fd.get(), ": connected\n\n");
    post_setting();
    testing::RpcCaller::owner(*daemon).result("economy.pause", {{"economy", "eco_a"}});
    // Undoes the pause for the next case. Its event is also the last one awaited, so a filtered
    // event that slipped through would push it out of the list and fail the comparison.
    testing::RpcCaller::owner(*daemon).result("economy.resume", {{"economy", "eco_a"}});
    auto frames = frames_in(read_frames(fd.get(), c.kinds.size() + 1, text));
    std::vector<std::string> kinds;
    for (const auto& f : frames) {
      kinds.push_back(f.data["kind"]);
      // The id line and the seq in the data must agree, since a client goes on from the id.
      EXPECT_EQ(f.id, f.data["seq"]) << c.query;
      EXPECT_GT(f.id, before) << c.query;
    }
    auto want = c.kinds;
    want.push_back("economy.status");
    EXPECT_EQ(kinds, want) << c.query;
  }
}

TEST_F(EventStreamDaemonTest, CallersOtherThanTheOwnerAreRefused) {
  // The turn is running and its capability is right, so the last case is a known caller without
  // the right: 403. The other two prove no identity at all and get 401.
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

TEST_F(EventStreamDaemonTest, IdleStreamsKeepAliveAndHoldNoRequestThread) {
  UniqueFd fd = open_stream("", owner_header());
  std::string text = testing::read_through(fd.get(), ": keepalive\n\n: keepalive\n\n");
  // Two keepalives with nothing between them show that the quiet time is counted again after each
  // one.
  EXPECT_EQ(text.substr(kEventStreamHead.size()), ": connected\n\n: keepalive\n\n: keepalive\n\n");
  // The stream is still open here, so an empty set means that no request thread waits on it. The
  // check is repeated because the thread may need a moment to end.
  EXPECT_TRUE(eventually([&] { return request_threads().empty(); }, 20000));
}

// Streams are served by the listener's event loop and one reader of the change feed: a few hundred of them
// add no thread to the daemon, each receives the events, and the bound on open streams refuses one more
// until one closes.
TEST_F(EventStreamDaemonTest, ManyStreamsTakeNoThreadEachAndTheirNumberIsBounded) {
  constexpr int kStreams = 300;
  // The daemon is stopped before the limits are written and started again after, so it runs with
  // the new number from its first stream on.
  daemon.reset();
  ASSERT_TRUE(store->write_transaction([&](Conn& c) {
    return set_setting(c, "limits", Json{{"max_active", 2}, {"event_streams", kStreams}});
  }));
  daemon = std::make_unique<testing::DaemonProcess>(home->path());
  ASSERT_TRUE(daemon->ready());
  auto daemon_threads = [&] {
    std::ifstream status("/proc/" + std::to_string(daemon->pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      // Skips the eight characters of "Threads:". The white space after them is skipped by stoi.
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  // Leftover request threads have to end first. Counted into the starting number, they would hide
  // threads added later.
  EXPECT_TRUE(eventually([&] { return request_threads().empty(); }, 20000));
  const int before = daemon_threads();
  // The lambda gives -1 when the status can't be read, and that must not serve as the starting
  // number.
  ASSERT_GT(before, 0);

  std::vector<UniqueFd> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(open_stream("", owner_header()));
    // Waiting for each stream's connected comment makes sure that all 300 are counted, and that
    // the single event below comes after every one of them has started.
    ASSERT_TRUE(testing::read_through(streams.back().get(), ": connected\n\n").ends_with(": connected\n\n")) << i;
  }
  // The streams' request threads have handed them over and ended; no thread stands for a stream. The daemon's
  // own background work may start a thread of its own meanwhile, which is no stream's: a thread per stream
  // would add hundreds.
  EXPECT_TRUE(eventually([&] { return daemon_threads() < before + kStreams / 10; }, 20000))
      << daemon_threads() << " threads, " << before << " before the streams";

  post_setting();
  for (auto& fd : streams) {
    // The connected comment was read when the stream was opened, so this text may begin in the
    // middle of the stream, without a head. A keepalive that came in between is passed over.
    auto frames = frames_in(read_frames(fd.get(), 1));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data["kind"], "settings.updated");
  }

  UniqueFd refused = open_stream("", owner_header());
  std::string reply = testing::read_to_close(refused.get());
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 429 ")) << reply;
  auto body = parse_json(reply.substr(reply.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << reply;
  EXPECT_EQ((*body)["error"]["code"], "limit_reached");
  EXPECT_NE((*body)["error"]["message"].get<std::string>().find("300 event streams are open, the most the setting "
                                                                 "limits.event_streams allows"),
            std::string::npos)
      << reply;
  // Closes the last stream, which frees one place. As in the test without a daemon, the place
  // opens only once the server has noticed.
  streams.pop_back();
  EXPECT_TRUE(eventually([&] {
    UniqueFd again = open_stream("", owner_header());
    return testing::read_through(again.get(), "\r\n\r\n").starts_with("HTTP/1.1 200 ");
  }));
}

}  // namespace
}  // namespace quorvane
