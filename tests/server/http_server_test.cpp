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

#include "cli/client/http_client.h"
#include "support/process_fixture.h"
#include "support/raw_socket.h"
#include "util/hash.h"

namespace quorvane {
namespace {

using testing::closed_by_peer;
using testing::connect_raw;
using testing::eventually;
using testing::raw_exchange;
using testing::read_answer;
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
      "Cross-Origin-Resource-Policy: same-origin\r\nContent-Length: 2\r\nConnection: close\r\n\r\n";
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

// The server's own refusals are never kept by a cache, a header name is a token (so "Host : x" cannot pass
// for a Host header a gate never saw), and no page of another origin may load any answer.
TEST_F(HttpServerTest, TheServersOwnAnswersAreNotStoredAndNoAnswerLoadsIntoAnotherOrigin) {
  HttpServerOptions options;
  options.max_body_bytes = 1024;
  options.receive_deadline_ms = 2000;
  options.head_check = [](const HttpRequest& head) -> HttpHeadDecision {
    HttpHeadDecision decision;
    if (const std::string* who = head.header("X-Caller")) {
      decision.caller = *who;
      decision.caller_bound = 1;
    }
    return decision;
  };
  std::atomic<int> calls{0};
  start(
      [&](const HttpRequest&, HttpResponder& out) {
        ++calls;
        out.respond({200, {{"Cross-Origin-Resource-Policy", "cross-origin"}}, "ok"});
      },
      options);
  auto held = connect_raw(port());
  send_raw(held.get(), "GET / HTTP/1.1\r\nX-Caller: a\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_EQ(status_line(read_answer(held.get())), "HTTP/1.1 200 OK");

  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"malformed", "garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"space inside the name", "GET / HTTP/1.1\r\nX Caller: a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"head never finished", "GET / HTTP/1.1\r\nHost:", "HTTP/1.1 408 Request Timeout"},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", "HTTP/1.1 413 Payload Too Large"},
      {"caller past its bound", "GET / HTTP/1.1\r\nX-Caller: a\r\n\r\n", "HTTP/1.1 429 Too Many Requests"},
      {"head too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    std::string reply = raw_exchange(port(), c.bytes);
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_EQ(status_line(reply), c.status) << c.name;
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << c.name << "\n" << head;
    EXPECT_NE(head.find("\r\nCross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(calls.load(), 1);
  // A handler's answer carries the server's policy, whatever the handler asked for.
  std::string served = raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
  EXPECT_NE(served.find("\r\nCross-Origin-Resource-Policy: same-origin\r\n"), std::string::npos) << served;
  EXPECT_EQ(served.find("cross-origin\r\n"), std::string::npos) << served;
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

// Out of descriptors, the loop closes the oldest connection that never finished its head to take a new
// one; with none to close, the new connection waits until a descriptor is free.
TEST_F(HttpServerTest, EventLoopOutlivesRunningOutOfDescriptors) {
  start(reply_ok());
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  UniqueFd stalled = connect_raw(port());
  send_raw(stalled.get(), "GET / HTTP/1.1\r\nHost:");
  // Taken in arrival order: once this is answered, the stalled connection holds a descriptor of the server.
  ASSERT_EQ(status_line(raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  UniqueFd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd second(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(first && second);
  int highest = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) highest = std::max(highest, atoi(e->d_name));
    closedir(dir);
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<UniqueFd> fillers;
  auto fill = [&] {
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers.emplace_back(fd);
    }
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port());
  timeval tv{10, 0};
  for (int fd : {first.get(), second.get()}) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  fill();
  ASSERT_EQ(::connect(first.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  send_raw(first.get(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(read_to_close(first.get())), "HTTP/1.1 200 OK");
  EXPECT_TRUE(eventually([&] { return closed_by_peer(stalled.get()); }));

  // The answered connection's descriptor is free again; taken, no descriptor is left and nothing to close.
  fill();
  ASSERT_EQ(::connect(second.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  send_raw(second.get(), "GET / HTTP/1.1\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fillers.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(status_line(read_to_close(second.get())), "HTTP/1.1 200 OK");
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

// Only a client that asks for it keeps its connection for another request; one that does not, a
// pipelined request and an answer the handler wrote itself end the connection after the answer.
TEST_F(HttpServerTest, KeepAliveCarriesTheNextRequestOnlyWhenAskedFor) {
  start([](const HttpRequest& req, HttpResponder& out) {
    if (req.path() == "/raw") {
      out.take_over();
      out.write_raw("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n/raw");
      return;
    }
    out.respond({200, {}, req.target});
  });
  auto kept = connect_raw(port());
  for (std::string target : {"/one", "/two", "/three"}) {
    send_raw(kept.get(), "GET " + target + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    std::string reply = read_answer(kept.get());
    EXPECT_EQ(status_line(reply), "HTTP/1.1 200 OK") << target;
    EXPECT_NE(reply.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + target)) << reply;
  }

  struct Case {
    const char* name;
    std::string bytes;
    std::string answer;
  };
  const Case cases[] = {
      {"not asked", "GET /a HTTP/1.1\r\n\r\n", "/a"},
      {"asked to close", "GET /a HTTP/1.1\r\nConnection: close\r\n\r\n", "/a"},
      {"pipelined", "GET /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
       "/a"},
      {"taken over", "GET /raw HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "/raw"},
  };
  for (const auto& c : cases) {
    // The exchange reads until the server closes: one answer, then the end.
    std::string reply = raw_exchange(port(), c.bytes);
    EXPECT_TRUE(reply.ends_with("\r\n\r\n" + c.answer)) << c.name << ": " << reply;
    EXPECT_EQ(reply.find("keep-alive"), std::string::npos) << c.name;
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << c.name;
  }
}

// Connections that have not shown who they are share a budget: past it the oldest is closed, so a new
// request is always read, and idle connections hold no thread. A connection whose head named a caller
// leaves the budget and keeps its keep-alive slot, but a caller holds at most its bound of connections.
TEST_F(HttpServerTest, UnprovenConnectionsPastTheBudgetCloseTheOldest) {
  constexpr size_t kBudget = 32;
  HttpServerOptions options;
  options.unproven_connections = [] { return kBudget; };
  options.head_check = [](const HttpRequest& head) -> HttpHeadDecision {
    HttpHeadDecision decision;
    if (const std::string* who = head.header("X-Caller")) {
      decision.caller = *who;
      decision.caller_bound = 3;
      decision.over_bound = HttpResponse{429, {}, "bound of " + *who};
    }
    return decision;
  };
  start([](const HttpRequest& req, HttpResponder& out) { out.respond({200, {}, req.target}); }, options);
  const int threads_before = thread_count();

  std::vector<UniqueFd> proven;
  for (int i = 0; i < 3; ++i) {
    proven.push_back(connect_raw(port()));
    send_raw(proven.back().get(), "GET /first HTTP/1.1\r\nX-Caller: a\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(read_answer(proven.back().get()).ends_with("/first"));
  }
  std::vector<UniqueFd> heads;
  for (size_t i = 0; i < 2 * kBudget; ++i) {
    heads.push_back(connect_raw(port()));
    ASSERT_TRUE(heads.back()) << i;
    send_raw(heads.back().get(), "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le");
  }
  // Connections are taken in arrival order: this one comes after every head above.
  EXPECT_EQ(status_line(raw_exchange(port(), "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
  // The oldest heads beyond the newest kBudget are closed. The request took one place more only when its bytes
  // came after its connection was taken (a request read whole at once takes none), so the head at the
  // boundary may go either way.
  const size_t closed = heads.size() - kBudget;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (i < closed) {
      EXPECT_TRUE(eventually([&] { return closed_by_peer(heads[i].get()); })) << i;
    } else if (i > closed) {
      EXPECT_FALSE(closed_by_peer(heads[i].get())) << i;
    }
  }
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before + 1; }, 20000)) << thread_count();

  // The proven connections outlived the flood and carry their next requests.
  for (auto& fd : proven) {
    send_raw(fd.get(), "GET /again HTTP/1.1\r\nX-Caller: a\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(read_answer(fd.get()).ends_with("\r\n\r\n/again"));
  }
  std::string over = raw_exchange(port(), "GET /fourth HTTP/1.1\r\nX-Caller: a\r\n\r\n");
  EXPECT_EQ(status_line(over), "HTTP/1.1 429 Too Many Requests");
  EXPECT_TRUE(over.ends_with("bound of a"));
  EXPECT_TRUE(raw_exchange(port(), "GET /other HTTP/1.1\r\nX-Caller: b\r\n\r\n").ends_with("/other"));
  proven.pop_back();
  EXPECT_TRUE(eventually(
      [&] { return raw_exchange(port(), "GET /fourth HTTP/1.1\r\nX-Caller: a\r\n\r\n").ends_with("/fourth"); }));
}

// The budget is divided between the callers holding bytes: one past the whole capacity is refused, a caller
// holding nothing is always admitted, and one holding bytes only within its fair part.
TEST(ByteBudget, DividesItsCapacityBetweenTheCallersHoldingBytes) {
  ByteBudget budget([] { return size_t{1000}; });
  EXPECT_FALSE(budget.take("a", 1001));
  EXPECT_TRUE(budget.take("a", 600));
  EXPECT_FALSE(budget.take("a", 401));
  EXPECT_TRUE(budget.take("a", 400));
  // A second caller is admitted though the budget is spent; each now has half of it.
  EXPECT_TRUE(budget.take("b", 300));
  EXPECT_EQ(budget.in_use(), 1300u);
  EXPECT_FALSE(budget.take("a", 1));
  EXPECT_TRUE(budget.take("b", 200));
  EXPECT_FALSE(budget.take("b", 1));
  EXPECT_TRUE(budget.take("c", 0));
  EXPECT_TRUE(budget.take("c", 1));
  EXPECT_FALSE(budget.take("b", 0));  // a third of the budget each, and b holds half
  budget.give_back("c", 1);
  budget.give_back("a", 1000);
  EXPECT_EQ(budget.held_by("a"), 0u);
  EXPECT_TRUE(budget.take("b", 500));
  EXPECT_EQ(budget.in_use(), 1000u);
}

// Servers given the same counts and budget bound a caller's connections and the bytes of bodies in progress
// across all of them; a request holds its body's bytes, taken as they arrive, until it ends.
TEST(HttpServerSharing, CallersAndBodyBytesAreCountedAcrossServers) {
  auto callers = std::make_shared<HttpCallerCounts>();
  auto budget = std::make_shared<ByteBudget>([] { return size_t{1000}; });
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<size_t> held_in_handler{0};
  HttpServerOptions options;
  options.callers = callers;
  options.head_check = [budget](const HttpRequest& head) -> HttpHeadDecision {
    HttpHeadDecision decision;
    decision.caller = *head.header("X-Caller");
    decision.caller_bound = decision.caller == "a" ? 2 : 0;
    decision.body_budget = budget;
    decision.over_budget = HttpResponse{503, {}, "budget full"};
    return decision;
  };
  auto handler = [&](const HttpRequest& req, HttpResponder& out) {
    held_in_handler = req.budget_share ? req.budget_share->held() : 0;
    if (req.path() == "/wait") released.wait();
    out.respond({200, {}, req.target});
  };
  std::vector<std::unique_ptr<HttpServer>> servers;
  for (int i = 0; i < 2; ++i) {
    auto listener = bind_http_listener(0);
    ASSERT_TRUE(listener);
    auto server = HttpServer::start(*listener, options, handler);
    ASSERT_TRUE(server);
    servers.push_back(std::move(*server));
  }
  auto post = [](const std::string& path, const std::string& caller, size_t bytes) {
    return "POST " + path + " HTTP/1.1\r\nX-Caller: " + caller + "\r\nContent-Length: " + std::to_string(bytes) +
           "\r\n\r\n" + std::string(bytes, 'b');
  };
  EXPECT_TRUE(raw_exchange(servers[0]->port(), post("/small", "a", 10)).ends_with("/small"));
  EXPECT_EQ(held_in_handler.load(), 10u);
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
  // A body announced beyond the whole budget is refused from its head.
  std::string announced = raw_exchange(servers[0]->port(), "POST /huge HTTP/1.1\r\nX-Caller: c\r\nContent-Length: "
                                                           "1001\r\n\r\n");
  EXPECT_EQ(status_line(announced), "HTTP/1.1 503 Service Unavailable");

  // One waiting request of a on each server: a is at its bound of connections on both, and holds most of
  // the budget.
  std::vector<UniqueFd> waiting;
  for (auto& server : servers) {
    waiting.push_back(connect_raw(server->port()));
    send_raw(waiting.back().get(), post("/wait", "a", 400));
  }
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 800; }));
  EXPECT_EQ(status_line(raw_exchange(servers[0]->port(), post("/third", "a", 1))), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(status_line(raw_exchange(servers[1]->port(), post("/third", "a", 1))), "HTTP/1.1 429 Too Many Requests");
  // b held nothing, so it is admitted though 200 bytes are left; then it holds bytes and meets its half.
  waiting.push_back(connect_raw(servers[1]->port()));
  send_raw(waiting.back().get(), post("/wait", "b", 450));
  EXPECT_TRUE(eventually([&] { return budget->held_by("b") == 450; }));
  std::string over = raw_exchange(servers[1]->port(), post("/big", "b", 51));
  EXPECT_EQ(status_line(over), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(over.ends_with("budget full"));
  // A chunked body is counted as it arrives.
  std::string chunked = raw_exchange(servers[0]->port(), "POST /chunked HTTP/1.1\r\nX-Caller: b\r\n"
                                                         "Transfer-Encoding: chunked\r\n\r\n12c\r\n" +
                                                             std::string(300, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(status_line(chunked), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(raw_exchange(servers[1]->port(), post("/fits", "b", 50)).ends_with("/fits"));

  release.set_value();
  for (auto& fd : waiting) EXPECT_TRUE(read_to_close(fd.get()).ends_with("/wait"));
  EXPECT_TRUE(eventually([&] { return budget->in_use() == 0; }));
  EXPECT_TRUE(raw_exchange(servers[1]->port(), post("/big", "b", 1000)).ends_with("/big"));
}

// A stream answer holds no thread: the handler hands the connection to the event loop, any thread pushes
// bytes, a client that stops reading leaves them waiting (and the producer is told when room comes back),
// and a client that leaves ends the stream.
TEST_F(HttpServerTest, StreamAnswersAreSentByTheLoopAndEndWhenThePeerLeaves) {
  constexpr int kStreams = 200;
  std::mutex mu;
  std::vector<std::shared_ptr<HttpStreamSink>> sinks;
  // Listeners may run until the server has stopped, after the test's locals are gone.
  auto wakes = std::make_shared<std::atomic<int>>(0);
  start([&](const HttpRequest&, HttpResponder& out) {
    auto sink = out.start_stream("HTTP/1.1 200 OK\r\n\r\nopen\n");
    ASSERT_TRUE(sink);
    sink->set_listener([wakes] { ++*wakes; });
    EXPECT_FALSE(out.respond({200, {}, "late"}));
    std::lock_guard lock(mu);
    sinks.push_back(std::move(sink));
  });
  const int threads_before = thread_count();
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(connect_raw(port()));
    send_raw(clients.back().get(), "GET /events HTTP/1.1\r\n\r\n");
    EXPECT_EQ(read_through(clients.back().get(), "open\n"), "HTTP/1.1 200 OK\r\n\r\nopen\n") << i;
  }
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before + 1; }, 20000)) << thread_count();
  std::vector<std::shared_ptr<HttpStreamSink>> all;
  {
    std::lock_guard lock(mu);
    all = sinks;
  }
  ASSERT_EQ(all.size(), static_cast<size_t>(kStreams));
  for (auto& sink : all) EXPECT_TRUE(sink->push("hello\n"));
  for (auto& fd : clients) EXPECT_EQ(read_through(fd.get(), "hello\n"), "hello\n");

  // The client of one stream reads nothing: what it does not take waits in the sink.
  const size_t kRoom = size_t{1} << 20;
  const std::string chunk(64 * 1024, 'x');
  HttpStreamSink& slow = *all[0];
  size_t pushed = 0;
  while (slow.has_room(kRoom)) {
    ASSERT_TRUE(slow.push(chunk));
    pushed += chunk.size();
    ASSERT_LT(pushed, size_t{256} << 20) << "the sink never filled";
  }
  const int wakes_before = wakes->load();
  std::string read;
  char buf[65536];
  while (read.size() < pushed) {
    ssize_t n = ::recv(clients[0].get(), buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    read.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(read, std::string(pushed, 'x'));
  EXPECT_TRUE(eventually([&] { return wakes->load() > wakes_before && slow.has_room(kRoom); }));

  // A client that leaves ends its stream; the others go on.
  clients[1].reset();
  EXPECT_TRUE(eventually([&] { return all[1]->ended(); }));
  EXPECT_FALSE(all[1]->push("gone\n"));
  EXPECT_TRUE(all[2]->push("still\n"));
  EXPECT_EQ(read_through(clients[2].get(), "still\n"), "still\n");
  server_->stop();
  for (auto& sink : all) EXPECT_TRUE(sink->ended());
}

}  // namespace
}  // namespace quorvane
