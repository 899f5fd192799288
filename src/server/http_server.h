#pragma once
// The loopback HTTP/1.1 server under the daemon: listeners on 127.0.0.1, one event loop per listener
// that reads requests and sends streams, and one detached thread per complete request that runs the
// handler; the connection then closes, or returns to the loop when the client asked to keep it alive.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/error.h"

namespace quorvane {

struct HttpHeader {
  std::string name;
  std::string value;
};

// A budget of bytes that requests in progress hold at once, shared by every listener given it; its
// capacity is read at each take, so it can follow a setting. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(std::function<size_t()> capacity) : capacity_(std::move(capacity)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes the bytes when they fit beside those already taken; false, taking nothing, when they do not.
  bool take(size_t bytes);
  void give_back(size_t bytes);
  size_t capacity() const { return capacity_(); }
  size_t in_use() const;

 private:
  std::function<size_t()> capacity_;
  mutable std::mutex mu_;
  size_t used_ = 0;
};

// One request's share of a budget; what it took is given back when the share is destroyed.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetShare();
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Takes more bytes for the request; false, taking nothing, when the budget cannot hold them.
  bool take(size_t bytes);
  size_t held() const { return held_.load(); }
  const ByteBudget& budget() const { return *budget_; }

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::atomic<size_t> held_{0};
};

// The open connections of each caller that a head proved; listeners given the same counts bound a
// caller's connections across all of them.
struct HttpCallerCounts {
  std::mutex mu;
  std::unordered_map<std::string, size_t> open;
};

// The body of a request whose head asked for it to be streamed, read in pieces on the request thread
// within the request's receive deadline.
class HttpBodyReader {
 public:
  struct State;
  explicit HttpBodyReader(std::unique_ptr<State> state);
  ~HttpBodyReader();
  HttpBodyReader(const HttpBodyReader&) = delete;
  HttpBodyReader& operator=(const HttpBodyReader&) = delete;

  // The next piece of the body (valid until the next call), empty at its end. Failures: "timeout" once the
  // receive deadline has passed, "io" when the connection fails or ends early or the body is malformed.
  Result<std::string_view> next();
  // True once the whole body has been read.
  bool finished() const;

 private:
  std::unique_ptr<State> state_;
};

// One request as received; header values are trimmed of surrounding white space, names keep their case.
struct HttpRequest {
  std::string method;               // "GET", "POST", ...
  std::string target;               // the path with its query, as sent
  std::vector<HttpHeader> headers;  // in arrival order
  std::string body;                 // de-chunked when it was sent chunked; empty when streamed
  std::shared_ptr<HttpBodyReader> body_stream;  // the body, when the head check asked for it to be streamed
  std::shared_ptr<BudgetShare> budget_share;    // what the request holds of the head check's body budget

  // The value of the first header of that name (ASCII case ignored), or null.
  const std::string* header(std::string_view name) const;
  // The target up to its first "?".
  std::string_view path() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers;  // written in this order, before the server's own headers
  std::string body;
};

class HttpStreamSink;
struct HttpServerState;

// The answering side of one request. A request is answered once: by respond, by taking the
// connection over and writing a head and body of the handler's own, or by handing the connection to
// the listener's event loop as a stream.
class HttpResponder {
 public:
  HttpResponder(int fd, bool head_request, bool keep_alive = false,
                std::shared_ptr<HttpServerState> server = nullptr)
      : fd_(fd), head_request_(head_request), keep_alive_(keep_alive), server_(std::move(server)) {}
  HttpResponder(const HttpResponder&) = delete;
  HttpResponder& operator=(const HttpResponder&) = delete;

  // Writes the response, adding Server, Date, Cross-Origin-Resource-Policy (same-origin), Content-Length
  // and Connection (keep-alive when the client asked for it and the server can keep it, else close).
  // Returns only once every byte was handed to the connection; false when already answered or the peer
  // went away.
  bool respond(const HttpResponse& response);
  // Writes the response's status and headers with this Content-Length and no body; the body follows
  // through write_raw. False when already answered or the peer went away.
  bool respond_head(const HttpResponse& response, uint64_t content_length);
  // Hands the raw connection to the handler; nothing is added to what it writes, and the
  // connection closes when the handler returns. False when the request was already answered.
  bool take_over();
  // Writes all bytes on a taken-over connection, or the body after respond_head; false when the peer went
  // away or the connection was not handed over.
  bool write_raw(std::string_view bytes);
  // Answers with a stream: `first` (the response head and what follows it) and every byte pushed into
  // the sink later are sent by the listener's event loop, which owns the connection once the handler
  // returns and ends the sink when the peer leaves. Null when already answered or when the request did
  // not come through a server's event loop.
  std::shared_ptr<HttpStreamSink> start_stream(std::string first);
  bool answered() const { return answered_; }
  // True when respond wrote a keep-alive answer in full: the connection may carry the next request.
  bool kept_alive() const { return kept_alive_; }
  const std::shared_ptr<HttpStreamSink>& stream() const { return stream_; }

 private:
  int fd_;
  bool head_request_;
  bool keep_alive_;
  std::shared_ptr<HttpServerState> server_;
  bool answered_ = false;
  bool taken_over_ = false;
  bool kept_alive_ = false;
  std::shared_ptr<HttpStreamSink> stream_;
};

// The bytes of one stream answer on their way to the connection: any thread pushes, the listener's
// event loop sends. Pushed bytes wait in memory until sent, so producers check for room first.
class HttpStreamSink : public std::enable_shared_from_this<HttpStreamSink> {
 public:
  explicit HttpStreamSink(std::weak_ptr<HttpServerState> server) : server_(std::move(server)) {}
  HttpStreamSink(const HttpStreamSink&) = delete;
  HttpStreamSink& operator=(const HttpStreamSink&) = delete;

  // Queues the bytes; false once the stream has ended (the peer left, or the server stopped).
  bool push(std::string_view bytes);
  // True when fewer than `limit` bytes wait to be sent. Otherwise false, and the listener runs once
  // they have fallen below it.
  bool has_room(size_t limit);
  bool ended() const;
  // Ends the stream from the producing side: the loop sends what it can of the waiting bytes without
  // waiting, then closes the connection.
  void close();
  // Runs, on the loop or whichever thread ends the stream, when room asked for has come and when the
  // stream ends. It must not call back into this sink's sending side.
  void set_listener(std::function<void()> listener);

 private:
  friend class HttpStreamIo;
  std::weak_ptr<HttpServerState> server_;
  mutable std::mutex mu_;
  std::string out_;
  size_t sent_ = 0;
  size_t wanted_room_ = 0;  // 0: nobody waits for room
  bool adopted_ = false;    // the loop owns the connection
  bool queued_ = false;     // on the loop's list of streams with bytes to send
  bool ended_ = false;
  bool closing_ = false;    // the producer has ended the stream; the loop closes it
  int fd_ = -1;             // the loop's connection while it sends the stream
  std::function<void()> listener_;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponder&)>;

// A listening socket on 127.0.0.1 (or a Unix socket), served by one event loop.
class HttpListener {
 public:
  HttpListener(int fd, uint16_t port) : fd_(fd), port_(port) {}
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  ~HttpListener();

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Wakes the event loop with an error on the socket, which ends it; new connections are refused.
  void shutdown();
  bool is_shut_down() const { return shut_down_.load(); }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> shut_down_{false};
};

// Binds 127.0.0.1 at the port (0: a free port the system picks). With free_port_fallback a port
// that cannot be bound is replaced by a free one. Failure: code "listen", the system's text of the
// last attempt.
Result<std::shared_ptr<HttpListener>> bind_http_listener(uint16_t port, bool free_port_fallback = false);

// What the server does with a request once its head has arrived: answer it at once (the body is
// never read and the connection closes after a short, bounded discard of what still arrives), or
// read a body of at most max_body_bytes (none: the server's limit) and hand the request on, or hand the
// request on at once with its body to be streamed (no limit; the receive deadline still holds).
// A head that proved who sent it names that caller: its connection then leaves the budget of
// unproven connections, and when caller_bound is set, a caller that already holds that many
// connections gets over_bound as the answer instead. With a body budget, the body's bytes are taken
// from it as they are announced or arrive, and held by the request (budget_share) until it ends; a body
// the budget cannot hold gets over_budget as the answer.
struct HttpHeadDecision {
  std::optional<HttpResponse> answer;
  std::optional<size_t> max_body_bytes;
  bool stream_body = false;
  std::string caller{};
  size_t caller_bound = 0;
  std::optional<HttpResponse> over_bound{};
  std::shared_ptr<ByteBudget> body_budget{};
  std::optional<HttpResponse> over_budget{};
};
// Runs on the listener's event loop, so it must answer quickly.
using HttpHeadCheck = std::function<HttpHeadDecision(const HttpRequest& head)>;

// Connections whose head has not proved a caller that the loop holds at once when nothing else says.
inline constexpr size_t kDefaultUnprovenConnections = 1024;

struct HttpServerOptions {
  std::string thread_name = "http-0";   // the listener's event loop thread
  size_t max_body_bytes = 64u << 20;    // a larger request body is answered 413
  int receive_deadline_ms = 30000;      // the whole request (head and body) must arrive within this; 0: none
  int keep_alive_idle_ms = 120000;      // a kept-alive connection of a proven caller may wait this long for its next request
  // At most this many connections not yet proven to come from a caller are held (reading a head or a body,
  // or being refused); a new connection past it closes the oldest. None: kDefaultUnprovenConnections.
  std::function<size_t()> unproven_connections;
  HttpHeadCheck head_check;             // none: every head is accepted
  // The connections of each proven caller; none: the server counts its own.
  std::shared_ptr<HttpCallerCounts> callers;
};
// The request head (request line and headers) may hold at most this many bytes; more is answered 431.
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;

// One listener's event loop: it accepts every connection and reads every request's head and body, and
// sends the bytes of stream answers, so an idle connection or an open stream costs a descriptor and no
// thread. A complete request runs on a detached request thread of its own, which is never waited for.
// When descriptors run out, the oldest unproven connection is closed to take the new one.
class HttpServer {
 public:
  // Starts the event loop thread; failure is "io".
  static Result<std::unique_ptr<HttpServer>> start(std::shared_ptr<HttpListener> listener,
                                                   HttpServerOptions options, HttpHandler handler);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  uint16_t port() const { return listener_->port(); }
  // Waits for the event loop; it ends only when the listener fails or shuts down.
  void wait();
  // Shuts the listener down and waits for the event loop, which closes the connections it still reads.
  void stop();

 private:
  explicit HttpServer(std::shared_ptr<HttpListener> listener) : listener_(std::move(listener)) {}
  std::shared_ptr<HttpListener> listener_;
  std::shared_ptr<HttpServerState> state_;
  std::thread thread_;
};

}  // namespace quorvane
