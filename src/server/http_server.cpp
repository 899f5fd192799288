#include "server/http_server.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "util/files.h"
#include "util/text.h"
#include "util/thread.h"

namespace quorvane {

namespace {

constexpr std::string_view kServerName = "quorvane";
// "quorvane-request", cut to the 15 bytes a Linux thread name holds.
constexpr const char* kRequestThreadName = "quorvane-reques";
constexpr size_t kReadChunk = 16384;
// How long and how much unread input is drained after an early answer, so that closing does not
// reset the connection before the peer has read that answer.
constexpr int kDrainTimeoutMs = 1000;
constexpr size_t kDrainMaxBytes = 1u << 20;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void set_receive_timeout(int fd, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// IMF-fixdate, independent of the locale.
std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                     kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view reason_phrase(int status) {
  std::string_view reason = http_status_str(static_cast<http_status>(status));
  return reason == "<unknown>" ? std::string_view() : reason;
}

// Headers the server writes itself, and header text that would split the head.
bool handler_header_allowed(const HttpHeader& h) {
  for (std::string_view own : {"content-length", "transfer-encoding", "date", "server", "connection"}) {
    if (ascii_iequal(h.name, own)) return false;
  }
  auto unsafe = [](std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos; };
  return !h.name.empty() && !unsafe(h.name) && !unsafe(h.value) && h.name.find(':') == std::string::npos;
}

std::string response_head(const HttpResponse& response) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const auto& h : response.headers) {
    if (handler_header_allowed(h)) head += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  head += fmt::format("Server: {}\r\nDate: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", kServerName,
                      http_date(std::time(nullptr)), response.body.size());
  return head;
}

// Ends the connection after the answer; with drain, reads and drops what the peer still sends first.
void finish_connection(int fd, bool drain) {
  ::shutdown(fd, SHUT_WR);
  if (!drain) return;
  set_receive_timeout(fd, kDrainTimeoutMs);
  char buf[kReadChunk];
  size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
  while (total < kDrainMaxBytes && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

struct RequestParse {
  HttpRequest request;
  size_t max_body_bytes = 0;
  bool in_value = false;
  bool headers_done = false;
  bool complete = false;
  bool body_too_large = false;
  bool expect_continue = false;
};

RequestParse& parse_of(http_parser* p) { return *static_cast<RequestParse*>(p->data); }

int on_url(http_parser* p, const char* at, size_t len) {
  parse_of(p).request.target.append(at, len);
  return 0;
}

int on_header_field(http_parser* p, const char* at, size_t len) {
  auto& r = parse_of(p);
  if (r.in_value || r.request.headers.empty()) r.request.headers.push_back({});
  r.in_value = false;
  r.request.headers.back().name.append(at, len);
  return 0;
}

int on_header_value(http_parser* p, const char* at, size_t len) {
  auto& r = parse_of(p);
  if (r.request.headers.empty()) r.request.headers.push_back({});
  r.in_value = true;
  r.request.headers.back().value.append(at, len);
  return 0;
}

int on_headers_complete(http_parser* p) {
  auto& r = parse_of(p);
  r.headers_done = true;
  r.request.method = http_method_str(static_cast<http_method>(p->method));
  for (auto& h : r.request.headers) h.value = trim(h.value);
  if ((p->flags & F_CONTENTLENGTH) && p->content_length > r.max_body_bytes) {
    r.body_too_large = true;
    return -1;
  }
  const std::string* expect = r.request.header("expect");
  r.expect_continue = expect && ascii_iequal(*expect, "100-continue") && p->http_major == 1 && p->http_minor >= 1;
  return 0;
}

int on_body(http_parser* p, const char* at, size_t len) {
  auto& r = parse_of(p);
  if (len > r.max_body_bytes - r.request.body.size()) {
    r.body_too_large = true;
    return 1;
  }
  r.request.body.append(at, len);
  return 0;
}

int on_message_complete(http_parser* p) {
  parse_of(p).complete = true;
  http_parser_pause(p, 1);
  return 0;
}

const http_parser_settings& parser_settings() {
  static const http_parser_settings settings = [] {
    // The library's head limit is process-wide; this server is its only user.
    http_parser_set_max_header_size(kMaxRequestHeadBytes);
    http_parser_settings s;
    http_parser_settings_init(&s);
    s.on_url = on_url;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    return s;
  }();
  return settings;
}

enum class ReadOutcome { complete, closed, bad_request, head_too_large, body_too_large, timed_out };

// Reads one request from the connection; bytes after it are ignored.
ReadOutcome read_request(int fd, RequestParse& r) {
  http_parser parser;
  http_parser_init(&parser, HTTP_REQUEST);
  parser.data = &r;
  char buf[kReadChunk];
  bool received_any = false;
  bool continue_sent = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return received_any ? ReadOutcome::timed_out : ReadOutcome::closed;
      return ReadOutcome::closed;
    }
    http_parser_execute(&parser, &parser_settings(), buf, static_cast<size_t>(n));
    if (r.complete || (parser.upgrade && r.headers_done)) return ReadOutcome::complete;
    if (r.body_too_large) return ReadOutcome::body_too_large;
    auto err = HTTP_PARSER_ERRNO(&parser);
    if (err == HPE_HEADER_OVERFLOW) return ReadOutcome::head_too_large;
    if (err != HPE_OK) return ReadOutcome::bad_request;
    if (n == 0) return received_any ? ReadOutcome::bad_request : ReadOutcome::closed;
    received_any = true;
    if (r.expect_continue && r.headers_done && !continue_sent) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadOutcome::closed;
      continue_sent = true;
    }
  }
}

struct ServerState {
  HttpHandler handler;
  HttpServerOptions options;
};

bool answer_empty(int fd, int status) {
  HttpResponder responder(fd, false);
  return responder.respond(HttpResponse{status, {}, {}});
}

void handle_connection(UniqueFd conn, const ServerState& state) {
  int fd = conn.get();
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (state.options.read_timeout_ms > 0) set_receive_timeout(fd, state.options.read_timeout_ms);

  RequestParse parse;
  parse.max_body_bytes = state.options.max_body_bytes;
  int error_status = 0;
  switch (read_request(fd, parse)) {
    case ReadOutcome::complete: break;
    case ReadOutcome::closed: return;
    case ReadOutcome::bad_request: error_status = 400; break;
    case ReadOutcome::head_too_large: error_status = 431; break;
    case ReadOutcome::body_too_large: error_status = 413; break;
    case ReadOutcome::timed_out: error_status = 408; break;
  }
  if (error_status != 0) {
    answer_empty(fd, error_status);
    finish_connection(fd, true);
    return;
  }

  HttpResponder responder(fd, parse.request.method == "HEAD");
  try {
    state.handler(parse.request, responder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvane request handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Quorvane request handler failed\n");
  }
  if (!responder.answered()) responder.respond(HttpResponse{500, {}, {}});
  finish_connection(fd, false);
}

void spawn_request_thread(int fd, std::shared_ptr<const ServerState> state) {
  try {
    std::thread([fd, state] {
      set_current_thread_name(kRequestThreadName);
      handle_connection(UniqueFd(fd), *state);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Quorvane request thread could not start: %s\n", e.what());
    UniqueFd conn(fd);
    answer_empty(fd, 500);
    finish_connection(fd, true);
  }
}

// Accept errors that concern one connection or a passing shortage, not the listener itself.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void accept_loop(std::shared_ptr<HttpListener> listener, std::shared_ptr<const ServerState> state) {
  for (;;) {
    int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      spawn_request_thread(fd, state);
      continue;
    }
    int err = errno;
    if (listener->is_shut_down() || !accept_error_is_transient(err)) return;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // The pending connection stays queued; wait for descriptors or memory to come back.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Result<std::shared_ptr<HttpListener>> bind_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("listen", error_from_io(errno).message);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("listen", error_from_io(errno).message);
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("listen", error_from_io(errno).message);
  }
  return std::make_shared<HttpListener>(fd.release(), ntohs(addr.sin_port));
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii_iequal(h.name, name)) return &h.value;
  }
  return nullptr;
}

std::string_view HttpRequest::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

bool HttpResponder::respond(const HttpResponse& response) {
  if (answered_) return false;
  answered_ = true;
  std::string bytes = response_head(response);
  if (!head_request_) bytes += response.body;
  return send_all(fd_, bytes);
}

bool HttpResponder::take_over() {
  if (answered_) return false;
  answered_ = true;
  taken_over_ = true;
  return true;
}

bool HttpResponder::write_raw(std::string_view bytes) { return taken_over_ && send_all(fd_, bytes); }

HttpListener::~HttpListener() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpListener::shutdown() {
  shut_down_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Result<std::shared_ptr<HttpListener>> bind_http_listener(uint16_t port, bool free_port_fallback) {
  auto listener = bind_loopback(port);
  if (listener || !free_port_fallback || port == 0) return listener;
  return bind_loopback(0);
}

Result<std::unique_ptr<HttpServer>> HttpServer::start(std::shared_ptr<HttpListener> listener,
                                                       HttpServerOptions options, HttpHandler handler) {
  auto state = std::make_shared<const ServerState>(ServerState{std::move(handler), options});
  std::vector<std::thread> threads;
  for (int i = 0; i < options.threads; ++i) {
    std::string name = options.thread_prefix + std::to_string(i);
    try {
      threads.emplace_back([listener, state] { accept_loop(listener, state); });
      set_thread_name(threads.back(), name);
    } catch (const std::system_error& e) {
      for (auto& t : threads) t.detach();
      return fail("io", e.what());
    }
  }
  std::unique_ptr<HttpServer> server(new HttpServer(std::move(listener)));
  server->threads_ = std::move(threads);
  return server;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::wait() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void HttpServer::stop() {
  listener_->shutdown();
  wait();
}

}  // namespace quorvane
