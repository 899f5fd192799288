/*
 * Checks the bytes the HTTP client sends, how it reads a reply and which error code each kind of
 * failure gets. CannedServer accepts one connection, keeps the request for comparison and answers
 * with fixed bytes, which allows replies a real server would not send. The chunk decoder is also
 * tested directly on strings. A last test runs the client against HttpServer with a large body and
 * a streamed reply. Replies end when the connection closes, so the client has to read until then.
 */
#include "cli/client/http_client.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/http_server.h"
#include "support/raw_socket.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Serves one connection: records the request's bytes and answers with fixed bytes, or holds the
// connection open without answering until it is destroyed.
class CannedServer {
 public:
  explicit CannedServer(std::optional<std::string> reply) {
    auto listener = bind_http_listener(0);
    if (!listener) throw std::runtime_error(listener.error().message);
    listener_ = *listener;
    // Started in the constructor body, after every member has been initialised, because the thread
    // uses the mutex and condition variable declared after thread_. The listener is bound before
    // that, so port() is valid at once.
    thread_ = std::thread([this, reply = std::move(reply)] {
      UniqueFd conn(::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC));
      // Accept also returns without a connection when the destructor shuts the listener down,
      // which happens if no client ever connected.
      if (!conn) return;
      std::string got = read_request(conn.get());
      // The request is stored before the reply goes out, so a test that has its reply can read
      // request() and find the whole request there.
      std::unique_lock lock(mu_);
      request_ = got;
      if (reply) {
        testing::send_raw(conn.get(), *reply);
      } else {
        // The wait gives up the mutex while it sleeps, so the destructor can set released_. Until
        // then the connection stays open and the client sees only silence.
        cv_.wait(lock, [this] { return released_; });
      }
    });
  }
  // The order matters. The flag and the notification free a thread that holds a connection, the
  // shutdown frees one still in accept, and only then can join return.
  ~CannedServer() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    listener_->shutdown();
    thread_.join();
  }
  uint16_t port() const { return listener_->port(); }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  // Reads the body as well as the head, both for the comparison and because closing a socket with
  // unread data can reset the connection and lose the reply.
  static std::string read_request(int fd) {
    std::string got = testing::read_through(fd, "\r\n\r\n");
    size_t head_end = got.find("\r\n\r\n");
    size_t at = got.find("Content-Length: ");
    if (head_end == std::string::npos || at == std::string::npos) return got;
    // "Content-Length: " is 16 characters long, so the number starts at at + 16.
    size_t length = std::stoul(got.substr(at + 16));
    char buf[16384];
    // The first read may already have brought part of the body. The target is the head, its 4-byte
    // blank line and the body; an early close or an error returns what has arrived.
    while (got.size() < head_end + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  std::shared_ptr<HttpListener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string request_;
  bool released_ = false;
};

TEST(HttpClient, SendsTheFixedHeadBeforeTheCallersHeadersInOrder) {
  {
    CannedServer server("HTTP/1.1 200 OK\r\n\r\n{}");
    auto reply = http_request(server.port(), "POST", "/rpc?x=1",
                              {{"Content-Type", "application/json"}, {"X-Quorvane-Origin", "cli"}}, "{\"a\":1}");
    ASSERT_TRUE(reply) << reply.error().message;
    // The body {"a":1} is 7 bytes, which gives the Content-Length. The doubled braces are fmt's
    // escape for single ones.
    EXPECT_EQ(server.request(), fmt::format("POST /rpc?x=1 HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                            "Content-Length: 7\r\nContent-Type: application/json\r\n"
                                            "X-Quorvane-Origin: cli\r\n\r\n{{\"a\":1}}",
                                            server.port()));
  }
  {
    CannedServer server("HTTP/1.1 200 OK\r\n\r\n");
    ASSERT_TRUE(http_request(server.port(), "GET", "/health", {}, ""));
    // A GET without a body still sends Content-Length: 0. The empty reply body is a success.
    EXPECT_EQ(server.request(), fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                            "Content-Length: 0\r\n\r\n",
                                            server.port()));
  }
}

TEST(HttpClient, ReadsStatusAndBodyOfWhateverTheDaemonSent) {
  // Content-Length in the reply is ignored, so a length of 2 still yields all of "hello". A status
  // that is missing, not a number or too large, like 70000, becomes 0 and the body is still
  // returned. Only the first blank line ends the head, so later ones belong to the body.
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"length ignored", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", 200, "hello"},
      {"error status", "HTTP/1.1 404 Not Found\r\n\r\n{\"error\":1}", 404, "{\"error\":1}"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200,
       "hello world"},
      {"chunked in capitals", "HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200, "hi"},
      {"status not a number", "HTTP/1.1 abc OK\r\n\r\nx", 0, "x"},
      {"status too large", "HTTP/1.1 70000 Big\r\n\r\nx", 0, "x"},
      {"no status word", "HTTP/1.1\r\n\r\nx", 0, "x"},
      {"body holds a blank line", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", 200, "a\r\n\r\nb"},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, since one instance serves a single connection.
    CannedServer server(c.reply);
    auto reply = http_request(server.port(), "GET", "/", {}, "");
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
}

TEST(HttpClient, FailuresCarryTheirCodes) {
  {
    // The header lines are complete, but the connection closes before the blank line that ends the
    // head, so there is no usable response.
    CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n");
    auto reply = http_request(server.port(), "GET", "/", {}, "");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "protocol");
    EXPECT_EQ(reply.error().message, "bad response from daemon");
  }
  {
    // The server accepts and then stays silent, so the 100 ms timeout has to end the request, with
    // "io" and not "daemon_unreachable".
    CannedServer silent(std::nullopt);
    auto reply = http_request(silent.port(), "GET", "/", {}, "", 100ms);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "io");
  }
  {
    uint16_t closed_port = 0;
    {
      // Binding port 0 lets the system choose a free port. Leaving the scope releases the
      // listener, so the number then most likely refuses connections.
      auto listener = bind_http_listener(0);
      ASSERT_TRUE(listener);
      closed_port = (*listener)->port();
    }
    auto reply = http_request(closed_port, "GET", "/", {}, "");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "daemon_unreachable");
    EXPECT_NE(reply.error().message.find("Connection refused"), std::string::npos) << reply.error().message;
  }
  {
    CannedServer server("HTTP/1.1 200 OK\r\n\r\n");
    // A line break inside a header value would start another header line on the wire, so the
    // request is refused as "invalid" instead of being sent.
    auto reply = http_request(server.port(), "GET", "/", {{"X-Quorvane-Turn", "t\r\nAuthorization: Bearer x"}}, "");
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().code, "invalid");
  }
}

TEST(HttpClient, DecodesChunkedBodiesAndStopsAtTheFirstFault) {
  // The decoder reports no errors: at the first fault it returns the chunks completed so far.
  // Sizes are hexadecimal, so "A" announces ten bytes, while 10000000000000000 is 2^64 and does
  // not fit. A chunk counts only with all its bytes and its line end, so "3\r\nabc" gives nothing.
  // A size with an extension, "5;x=1", is a fault too and leaves just "ok".
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"two chunks, upper-case hex", "A\r\n0123456789\r\n1\r\n!\r\n0\r\n\r\n", "0123456789!"},
      {"plus sign and spaces", "+3 \r\nabc\r\n 2\r\nde\r\n0\r\n\r\n", "abcde"},
      {"leading zeros", "00000000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},
      {"chunk extension ends decoding", "2\r\nok\r\n5;x=1\r\nhello\r\n0\r\n\r\n", "ok"},
      {"short last chunk is dropped", "3\r\nabc\r\n5\r\nhel", "abc"},
      {"chunk without its line end is dropped", "3\r\nabc", ""},
      {"size does not fit 64 bits", "10000000000000000\r\nabc\r\n", ""},
      {"empty size line", "\r\nabc\r\n", ""},
      {"no size line end", "5", ""},
      {"empty", "", ""},
      {"no last chunk", "2\r\nhi\r\n", "hi"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_chunked_body(c.in), c.out) << c.name;
}

TEST(HttpClient, ExchangesWithTheServer) {
  auto listener = bind_http_listener(0);
  ASSERT_TRUE(listener);
  auto server = HttpServer::start(*listener, {}, [](const HttpRequest& req, HttpResponder& out) {
    if (req.path() == "/stream") {
      // After take_over the handler writes the head and events itself. The head has no length, so
      // the end of the connection marks the end of the body.
      out.take_over();
      out.write_raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
      for (int i = 1; i <= 3; ++i) out.write_raw(fmt::format("id: {}\ndata: {{}}\n\n", i));
      return;
    }
    // The client sends X-Quorvane-Origin while the lookup uses lower case, so the match does not
    // depend on case.
    const std::string* origin = req.header("x-quorvane-origin");
    out.respond({201, {{"Content-Type", "text/plain"}}, (origin ? *origin : "-") + ":" + req.body});
  });
  ASSERT_TRUE(server);
  uint16_t port = (*server)->port();

  // One MiB in each direction will not pass in a single read or write, so both sides have to
  // continue after partial transfers.
  std::string big(1 << 20, 'z');
  auto reply = http_request(port, "POST", "/echo", {{"X-Quorvane-Origin", "cli"}}, big, 5s);
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "cli:" + big);

  auto stream = http_request(port, "GET", "/stream", {}, "");
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->body, "id: 1\ndata: {}\n\nid: 2\ndata: {}\n\nid: 3\ndata: {}\n\n");
}

}  // namespace
}  // namespace quorvane
