#pragma once
// A connection once its request is whole: the answering side a handler writes through (HttpResponder,
// HttpStreamSink), how an answer's head is written, the per-caller connection counts, and the request
// thread each complete request runs on. The listener's event loop (http_server) hands requests here, and
// takes kept-alive connections and stream answers back through HttpServerState.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/http_request.h"
#include "util/files.h"

namespace quorvane {

// The open connections of each caller that a head proved; listeners given the same counts bound a
// caller's connections across all of them.
struct HttpCallerCounts {
  std::mutex mu;
  std::unordered_map<std::string, size_t> open;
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

// ---- The server's own side, shared by the listener's event loop and the request threads.

// Bytes read from a connection at once.
inline constexpr size_t kHttpReadChunk = 16384;
// How long and how much unread input is discarded after an early answer, so that closing does not
// reset the connection before the peer has sent its body and read that answer. Discarded bytes are
// never kept.
inline constexpr int kDrainTimeoutMs = 1000;
inline constexpr size_t kDrainMaxBytes = size_t{64} << 20;

// The status line and headers of an answer: the handler's headers that are safe and not the server's own,
// then Server, Date, Cross-Origin-Resource-Policy (same-origin), Content-Length and Connection.
std::string response_head(const HttpResponse& response, uint64_t content_length, bool keep_alive = false);
void set_blocking(int fd, bool blocking);

// Counts a connection as its caller's from the head that proved it until the connection closes, on the
// loop or on a request thread.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<HttpCallerCounts> counts) : counts_(std::move(counts)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept
      : counts_(std::move(other.counts_)), caller_(std::move(other.caller_)) {
    other.caller_.clear();
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { assign({}); }

  const std::string& caller() const { return caller_; }
  // The caller's other open connections.
  size_t others_of(const std::string& caller) const;
  void assign(const std::string& caller);

 private:
  std::shared_ptr<HttpCallerCounts> counts_;
  std::string caller_;
};

// What the event loop shares with request threads and stream producers.
struct HttpServerState {
  HttpHandler handler;
  HttpServerOptions options;
  UniqueFd wake;  // an eventfd that wakes the loop for a stop, a handed-back connection or stream bytes
  std::atomic<bool> stopping{false};

  struct Returned {
    UniqueFd fd;
    ConnectionSlot slot;
  };
  struct NewStream {
    UniqueFd fd;
    ConnectionSlot slot;
    std::shared_ptr<HttpStreamSink> sink;
  };
  std::mutex inbox_mu;
  bool loop_running = true;
  std::vector<Returned> returned;
  std::vector<NewStream> new_streams;
  std::vector<std::shared_ptr<HttpStreamSink>> dirty;

  void wake_loop() const;
  // A kept-alive connection goes back to the loop for its next request; closed when the loop has ended.
  void return_connection(UniqueFd fd, ConnectionSlot slot);
  // The loop sends the stream from now on; the sink ends at once when the loop has ended.
  void adopt_stream(UniqueFd fd, ConnectionSlot slot, std::shared_ptr<HttpStreamSink> sink);
  void mark_dirty(std::shared_ptr<HttpStreamSink> sink);
};

// The loop's side of a stream sink.
class HttpStreamIo {
 public:
  static void adopt(HttpStreamSink& sink, int fd);
  static int fd(const HttpStreamSink& sink);
  static bool closing(const HttpStreamSink& sink);
  // Sends what waits without blocking. False when the connection failed; `unsent` tells what is left.
  static bool send_waiting(HttpStreamSink& sink, size_t& unsent);
  // Marks the stream ended, drops what waits and tells its listener; the caller closes the connection.
  static void end(HttpStreamSink& sink);

 private:
  // Sent bytes are cut from the front of the buffer once they are this many and at least half of it.
  static constexpr size_t kStreamCompactBytes = size_t{64} << 10;
};

// Runs the request on a detached thread of its own, which answers it (500 when the handler does not) and
// then hands the connection back to the loop (kept alive or a stream) or closes it. A thread that cannot
// start answers 500 here.
void spawn_request_thread(UniqueFd conn, ConnectionSlot slot, HttpRequest request, bool keep_alive,
                          std::shared_ptr<HttpServerState> state);

}  // namespace quorvane
