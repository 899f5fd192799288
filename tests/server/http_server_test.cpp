#include "server/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/http_client.h"
#include "support/process_fixture.h"
#include "support/raw_socket.h"
#include "util/hash.h"

namespace quorvane {
namespace {

using testing::connect_raw;
using testing::raw_exchange;
using testing::read_through;
using testing::read_to_close;
using testing::send_raw;

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpHandler handler, HttpServerOptions options = {}) {
    auto listener = bind_http_listener(0);
    ASSERT_TRUE(listener) << listener.error().message;
    auto server = HttpServer::start(*listener, options, std::move(handler));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }
  uint16_t port() const { return server_->port(); }

  std::unique_ptr<HttpServer> server_;
};

HttpHandler reply_ok() {
  return [](const HttpRequest& req, HttpResponder& out) { out.respond({200, {}, "ok"}); };
}

std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(HttpServerTest, HandlerSeesMethodTargetTrimmedHeadersAndBody) {
  std::mutex mu;
  std::vector<HttpRequest> seen;
  start([&](const HttpRequest& req, HttpResponder& out) {
    std::lock_guard lock(mu);
    seen.push_back(req);
    out.respond({200, {}, "ok"});
  });
  const std::string plain =
      "POST /rpc?token=a%20b HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quorvane-Origin: \t cli  \r\n"
      "x-quorvane-origin: second\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(status_line(raw_exchange(port(), plain)), "HTTP/1.1 200 OK");

  // The same request in one-byte pieces: names and values split across reads are joined again.
  auto fd = connect_raw(port());
  for (char c : plain) {
    send_raw(fd.get(), std::string_view(&c, 1));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(status_line(read_to_close(fd.get())), "HTTP/1.1 200 OK");

  const std::string chunked =
      "POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  EXPECT_EQ(status_line(raw_exchange(port(), chunked)), "HTTP/1.1 200 OK");

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const HttpRequest& r = seen[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/rpc?token=a%20b");
    EXPECT_EQ(r.path(), "/rpc");
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[1].name, "X-Quorvane-Origin");
    EXPECT_EQ(r.headers[1].value, "cli");
    ASSERT_NE(r.header("X-QUORVANE-ORIGIN"), nullptr);
    EXPECT_EQ(*r.header("X-QUORVANE-ORIGIN"), "cli");
    EXPECT_EQ(r.header("Authorization"), nullptr);
    EXPECT_EQ(r.body, "hello");
  }
  EXPECT_EQ(seen[2].path(), "/upload");
  EXPECT_EQ(seen[2].body, "hello world");
}

TEST_F(HttpServerTest, ResponseHeadHoldsHandlerHeadersInOrderThenServerHeaders) {
  start([](const HttpRequest& req, HttpResponder& out) {
    out.respond({201,
                 {{"Content-Type", "application/json; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"content-length", "999"},
                  {"X-Split", "a\r\nInjected: 1"}},
                 "{}"});
  });
  const std::string head_pattern =
      "HTTP/1\\.1 201 Created\r\nContent-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Server: quorvane\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n";
  std::string get = raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(std::regex_match(get, std::regex(head_pattern + "\\{\\}"))) << get;
  std::string head = raw_exchange(port(), "HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(std::regex_match(head, std::regex(head_pattern))) << head;
}

TEST_F(HttpServerTest, MalformedRequestsAreAnswered400WithoutReachingTheHandler) {
  std::atomic<int> calls{0};
  start([&](const HttpRequest&, HttpResponder& out) {
    ++calls;
    out.respond({200, {}, "ok"});
  });
  struct Case {
    const char* name;
    std::string bytes;
    bool close_sending_side;
  };
  const Case cases[] = {
      {"no request line", "garbage\r\n\r\n", false},
      {"binary", std::string("\x00\x01\x02\r\n\r\n", 7), false},
      {"header without colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", false},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: ten\r\n\r\n", false},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"body cut short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true},
      {"head cut short", "GET / HTTP/1.1\r\nHost: x", true},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(port(), c.bytes, c.close_sending_side);
    EXPECT_EQ(status_line(reply), "HTTP/1.1 400 Bad Request") << c.name;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(status_line(raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, OversizeHeadAndBodyAreRefused) {
  std::atomic<int> calls{0};
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  start(
      [&](const HttpRequest& req, HttpResponder& out) {
        ++calls;
        out.respond({200, {}, std::to_string(req.body.size())});
      },
      options);
  std::string many_headers = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 2500; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": 0123456789abcdef\r\n";
  many_headers += "\r\n";
  std::string chunked_2k = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 4; ++i) chunked_2k += "200\r\n" + std::string(512, 'x') + "\r\n";
  chunked_2k += "0\r\n\r\n";

  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"long header value", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"long target", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"many headers", many_headers, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"declared body too long", "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"chunked body too long", chunked_2k, "HTTP/1.1 413 Payload Too Large"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(raw_exchange(port(), c.bytes)), c.status) << c.name;
  EXPECT_EQ(calls.load(), 0);

  std::string at_limit = raw_exchange(port(), "POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b'));
  EXPECT_EQ(status_line(at_limit), "HTTP/1.1 200 OK");
  EXPECT_TRUE(at_limit.ends_with("\r\n\r\n1024"));
}

TEST_F(HttpServerTest, UnansweredRequestGetsAnEmpty500) {
  struct Case {
    const char* name;
    HttpHandler handler;
  };
  const Case cases[] = {
      {"returns without answering", [](const HttpRequest&, HttpResponder&) {}},
      {"throws", [](const HttpRequest&, HttpResponder&) { throw std::runtime_error("boom"); }},
  };
  for (const auto& c : cases) {
    start(c.handler);
    std::string reply = raw_exchange(port(), "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(reply), "HTTP/1.1 500 Internal Server Error") << c.name;
    EXPECT_NE(reply.find("\r\nContent-Length: 0\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << c.name;
    // The server keeps serving after a failed handler.
    EXPECT_EQ(status_line(raw_exchange(port(), "GET /x HTTP/1.1\r\n\r\n")), "HTTP/1.1 500 Internal Server Error");
    server_->stop();
  }
}

TEST_F(HttpServerTest, TakenOverConnectionCarriesExactlyTheHandlersBytes) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(head.size(), 119u);
  std::atomic<bool> second_answer_refused{false};
  start([&](const HttpRequest&, HttpResponder& out) {
    if (!out.take_over()) return;
    out.write_raw(head);
    out.write_raw(": connected\n\n");
    out.write_raw("id: 7\ndata: {\"seq\":7}\n\n");
    second_answer_refused = !out.respond({200, {}, "late"}) && !out.take_over();
  });
  EXPECT_EQ(raw_exchange(port(), "GET /events HTTP/1.1\r\n\r\n"),
            head + ": connected\n\nid: 7\ndata: {\"seq\":7}\n\n");
  EXPECT_TRUE(second_answer_refused.load());
}

TEST_F(HttpServerTest, StreamWriteFailsOnceThePeerHasGone) {
  std::promise<void> client_closed;
  std::promise<bool> write_failed;
  auto closed = client_closed.get_future();
  start([&](const HttpRequest&, HttpResponder& out) {
    out.take_over();
    out.write_raw("HTTP/1.1 200 OK\r\n\r\n");
    closed.wait();
    bool failed = false;
    for (int i = 0; i < 500 && !failed; ++i) {
      failed = !out.write_raw(": keepalive\n\n");
      if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    write_failed.set_value(failed);
  });
  auto result = write_failed.get_future();
  {
    auto fd = connect_raw(port());
    send_raw(fd.get(), "GET /events HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_through(fd.get(), "\r\n\r\n"), "HTTP/1.1 200 OK\r\n\r\n");
  }
  client_closed.set_value();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

std::set<std::string> process_thread_names() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return names;
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

TEST_F(HttpServerTest, EveryRequestRunsOnItsOwnNamedThread) {
  constexpr int kClients = 16;
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  std::set<std::string> handler_thread_names;
  HttpServerOptions options;
  options.thread_name = "test-http-loop";
  start(
      [&](const HttpRequest& req, HttpResponder& out) {
        std::unique_lock lock(mu);
        handler_thread_names.insert(thread_name());
        ++in_flight;
        cv.notify_all();
        // Answers only once every client's request is in progress at the same time.
        bool together = cv.wait_for(lock, std::chrono::seconds(20), [&] { return in_flight == kClients; });
        lock.unlock();
        out.respond({together ? 200 : 503, {}, req.body});
      },
      options);
  std::set<std::string> names = process_thread_names();
  EXPECT_TRUE(names.contains("test-http-loop"));

  std::vector<std::future<Result<HttpReply>>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return http_request(port(), "POST", "/echo", {}, "client " + std::to_string(i));
    }));
  }
  for (int i = 0; i < kClients; ++i) {
    auto reply = replies[i].get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "client " + std::to_string(i));
  }
  EXPECT_EQ(handler_thread_names, std::set<std::string>{"quorvane-reques"});
}

TEST_F(HttpServerTest, StopEndsTheEventLoopAndRefusesConnections) {
  start(reply_ok());
  uint16_t p = port();
  ASSERT_TRUE(http_request(p, "GET", "/", {}, ""));
  server_->stop();
  auto after = http_request(p, "GET", "/", {}, "");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "daemon_unreachable");
}

TEST(HttpListener, BindsLoopbackAndFallsBackToAFreePortOnRequest) {
  auto first = bind_http_listener(0);
  ASSERT_TRUE(first) << first.error().message;
  uint16_t taken = (*first)->port();
  EXPECT_NE(taken, 0);
  EXPECT_TRUE(fcntl((*first)->fd(), F_GETFD) & FD_CLOEXEC);

  auto refused = bind_http_listener(taken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "listen");
  EXPECT_NE(refused.error().message.find("Address already in use"), std::string::npos) << refused.error().message;

  auto fallback = bind_http_listener(taken, true);
  ASSERT_TRUE(fallback) << fallback.error().message;
  EXPECT_NE((*fallback)->port(), taken);
  EXPECT_NE((*fallback)->port(), 0);
}

// Socket descriptors of this process that a child would inherit.
std::string inheritable_sockets() {
  std::string found;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return "no /proc";
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    char target[64] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target).starts_with("socket:") && !(fcntl(fd, F_GETFD) & FD_CLOEXEC)) {
      found += std::string(e->d_name) + " ";
    }
  }
  closedir(dir);
  return found;
}

TEST_F(HttpServerTest, EverySocketIsCloseOnExec) {
  start([](const HttpRequest&, HttpResponder& out) { out.respond({200, {}, inheritable_sockets()}); });
  auto reply = http_request(port(), "GET", "/", {}, "");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "");
}

TEST_F(HttpServerTest, EventLoopOutlivesRunningOutOfDescriptors) {
  start(reply_ok());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) highest = std::max(highest, atoi(e->d_name));
    closedir(dir);
  }
  UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock);

  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<UniqueFd> fillers;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.emplace_back(fd);
  }
  // The connection is queued, but the event loop cannot take it while no descriptor is free.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port());
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{10, 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_raw(sock.get(), "GET / HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(status_line(read_to_close(sock.get())), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody) {
  start([](const HttpRequest& req, HttpResponder& out) { out.respond({200, {}, req.body}); });
  auto fd = connect_raw(port());
  send_raw(fd.get(), "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(read_through(fd.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  send_raw(fd.get(), "hello");
  std::string reply = read_to_close(fd.get());
  EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK");
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello"));
}

// The deadline covers receiving the whole request: a peer that keeps sending a byte at a time does not
// extend it. Answering has no deadline: a handler may wait as long as its method does.
TEST_F(HttpServerTest, RequestsMustArriveWithinTheDeadlineButAnswersMayTakeLonger) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServerOptions options;
  options.receive_deadline_ms = 300;
  start(
      [released](const HttpRequest& req, HttpResponder& out) {
        if (req.path() == "/wait") released.wait();
        out.respond({200, {}, "ok"});
      },
      options);
  auto stalled = connect_raw(port());
  send_raw(stalled.get(), "GET / HTTP/1.1\r\nHost:");
  EXPECT_EQ(status_line(read_to_close(stalled.get())), "HTTP/1.1 408 Request Timeout");
  auto idle = connect_raw(port());
  EXPECT_EQ(read_to_close(idle.get()), "");

  auto dripping = connect_raw(port());
  send_raw(dripping.get(), "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  std::atomic<bool> stop_drip{false};
  std::thread drip([&] {
    while (!stop_drip.load() && ::send(dripping.get(), "x", 1, MSG_NOSIGNAL) == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  EXPECT_EQ(status_line(read_to_close(dripping.get())), "HTTP/1.1 408 Request Timeout");
  stop_drip = true;
  drip.join();

  auto waiting = std::async(std::launch::async, [this] { return http_request(port(), "GET", "/wait", {}, ""); });
  // Well past the receive deadline, the handler is still waiting and the answer still arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  release.set_value();
  auto reply = waiting.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 200);
}

// A refusal decided from the head is answered at once, before any body is read; the body is
// discarded, never handed on, and the connection ends within a bounded time.
TEST_F(HttpServerTest, HeadCheckAnswersBeforeTheBodyAndSetsTheBodyLimit) {
  std::atomic<int> calls{0};
  std::atomic<int> checks{0};
  HttpServerOptions options;
  options.head_check = [&](const HttpRequest& head) -> HttpHeadDecision {
    ++checks;
    EXPECT_TRUE(head.body.empty());
    if (!head.header("Authorization")) return {HttpResponse{401, {{"X-Why", "no credentials"}}, "who?"}, {}};
    if (head.path() == "/small") return {std::nullopt, 16};
    return {};
  };
  start(
      [&](const HttpRequest& req, HttpResponder& out) {
        ++calls;
        out.respond({200, {}, std::to_string(req.body.size())});
      },
      options);

  auto fd = connect_raw(port());
  send_raw(fd.get(), "POST /rpc HTTP/1.1\r\nContent-Length: 200000000\r\n\r\n");
  std::string head = read_through(fd.get(), "who?");
  EXPECT_EQ(status_line(head), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(head.find("\r\nX-Why: no credentials\r\n"), std::string::npos);
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
  // The server has shut down its sending side; what the client still sends is dropped until it closes.
  std::string chunk(64 * 1024, 'b');
  size_t sent = 0;
  while (sent < 200000000u && ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) sent += chunk.size();
  EXPECT_LT(sent, 200000000u);
  EXPECT_EQ(read_to_close(fd.get()), "");

  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"within the route's limit", "POST /small HTTP/1.1\r\nAuthorization: x\r\nContent-Length: 16\r\n\r\n" +
                                       std::string(16, 'a'),
       "HTTP/1.1 200 OK"},
      {"past the route's limit", "POST /small HTTP/1.1\r\nAuthorization: x\r\nContent-Length: 17\r\n\r\n" +
                                     std::string(17, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked past the route's limit",
       "POST /small HTTP/1.1\r\nAuthorization: x\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" +
           std::string(17, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"other routes keep the server's limit",
       "POST /big HTTP/1.1\r\nAuthorization: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'),
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line(raw_exchange(port(), c.bytes)), c.status) << c.name;
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(checks.load(), 5);
}

// A head check may have the body streamed: the handler reads it in pieces past the body limit, chunked or
// not, and a body that stalls or breaks off is reported as such, within the same receive deadline.
TEST_F(HttpServerTest, StreamedBodiesAreReadInPiecesWithinTheReceiveDeadline) {
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  options.receive_deadline_ms = 3000;
  options.head_check = [](const HttpRequest&) -> HttpHeadDecision { return {std::nullopt, std::nullopt, true}; };
  start(
      [](const HttpRequest& req, HttpResponder& out) {
        if (req.path() == "/ignore") {
          out.respond({200, {}, "ignored"});
          return;
        }
        std::string body;
        for (;;) {
          auto piece = req.body_stream->next();
          if (!piece) {
            out.respond({400, {}, piece.error().code});
            return;
          }
          if (piece->empty()) break;
          body.append(*piece);
        }
        out.respond({200, {}, req.body.empty() ? sha256_hex(body) : "body not streamed"});
      },
      options);
  const std::string big(5 << 20, 'z');
  auto plain = http_request(port(), "POST", "/up", {}, big, std::chrono::seconds(30));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->body, sha256_hex(big));
  std::string chunked = raw_exchange(
      port(), "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.ends_with("\r\n\r\n" + sha256_hex("hello world"))) << chunked;
  EXPECT_TRUE(raw_exchange(port(), "POST /up HTTP/1.1\r\nContent-Length: 0\r\n\r\n")
                  .ends_with("\r\n\r\n" + sha256_hex("")));

  struct Case {
    const char* name;
    std::string bytes;
    bool close_sending_side;
    std::string answer;
  };
  const Case cases[] = {
      {"stalls", "POST /up HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", false, "timeout"},
      {"breaks off", "POST /up HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, "io"},
      {"malformed chunk", "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, "io"},
      {"left unread", "POST /ignore HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(300000, 'u'), false,
       "ignored"},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(port(), c.bytes, c.close_sending_side);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.answer)) << c.name << ": " << reply;
  }
}

int thread_count() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Idle connections cost descriptors, not threads; past the limit a connection is answered 503.
TEST_F(HttpServerTest, IdleConnectionsHoldNoThreadAndTheirNumberIsBounded) {
  constexpr int kIdle = 2000;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2 * kIdle + 200) {
    rlimit raised = limit;
    raised.rlim_cur = std::min<rlim_t>(limit.rlim_max, 2 * kIdle + 200);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0) << "descriptor limit too low for this test";
  }
  HttpServerOptions options;
  options.max_connections = kIdle;
  start(reply_ok(), options);
  int threads_before = thread_count();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(connect_raw(port()));
    ASSERT_TRUE(idle.back()) << i;
  }
  // Connections are taken in arrival order, so every idle one holds its slot before the next arrives.
  EXPECT_EQ(status_line(raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_LE(thread_count(), threads_before + 1);
  idle.pop_back();
  EXPECT_TRUE(testing::eventually(
      [&] { return status_line(raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n")) == "HTTP/1.1 200 OK"; }, 20000));
}

}  // namespace
}  // namespace quorvane
