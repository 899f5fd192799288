#pragma once
// The loopback HTTP/1.1 server under the daemon: listeners on 127.0.0.1, one event loop per listener
// that reads requests and sends streams, and one detached thread per complete request that runs the
// handler; the connection then closes, or returns to the loop when the client asked to keep it alive.
// This is the server's public face: it includes what a handler needs, the request values (http_request),
// the reader of a streamed body (http_parse) and the answering side (http_connection).

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "server/http_connection.h"
#include "server/http_parse.h"
#include "server/http_request.h"
#include "util/error.h"

namespace quorvane {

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
