#include "server/http_server.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_map>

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
// A streamed body is read in pieces of this size.
constexpr size_t kStreamChunk = size_t{128} << 10;
// How long and how much unread input is discarded after an early answer, so that closing does not
// reset the connection before the peer has sent its body and read that answer. Discarded bytes are
// never kept.
constexpr int kDrainTimeoutMs = 1000;
constexpr size_t kDrainMaxBytes = size_t{64} << 20;
// Once a request whose body, or share of a body budget, was at least this large ends, the memory freed
// is given back to the system.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;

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
  for (std::string_view own : {"content-length", "transfer-encoding", "date", "server", "connection",
                               "cross-origin-resource-policy"}) {
    if (ascii_iequal(h.name, own)) return false;
  }
  auto unsafe = [](std::string_view s) { return s.find_first_of("\r\n", 0) != std::string_view::npos; };
  return !h.name.empty() && !unsafe(h.name) && !unsafe(h.value) && h.name.find(':') == std::string::npos;
}

std::string response_head(const HttpResponse& response, uint64_t content_length, bool keep_alive = false) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", response.status, reason_phrase(response.status));
  for (const auto& h : response.headers) {
    if (handler_header_allowed(h)) head += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  // No page of another origin may load an answer, not even to learn that the daemon runs.
  head += fmt::format(
      "Server: {}\r\nDate: {}\r\nCross-Origin-Resource-Policy: same-origin\r\nContent-Length: {}\r\nConnection: "
      "{}\r\n\r\n",
      kServerName, http_date(std::time(nullptr)), content_length, keep_alive ? "keep-alive" : "close");
  return head;
}

// The server's own answer to a request it refuses or cannot serve: no body, and never kept by a cache.
HttpResponse server_answer(int status) { return HttpResponse{status, {{"Cache-Control", "no-store"}}, {}}; }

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
  const HttpHeadCheck* head_check = nullptr;
  std::optional<HttpResponse> refusal;  // the head check's early answer
  std::string caller;                   // who the head proved to come from; empty: nobody
  size_t caller_bound = 0;
  std::optional<HttpResponse> over_bound;
  std::shared_ptr<ByteBudget> body_budget;  // the head check's, from which the body's bytes are taken
  std::optional<HttpResponse> over_budget;
  bool length_taken = false;                // the announced Content-Length has been taken from the budget
  bool keep_alive = false;              // the client asked to keep the connection for another request
  bool in_value = false;
  bool headers_done = false;
  bool complete = false;
  bool body_too_large = false;
  bool expect_continue = false;
  bool stream_body = false;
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

// Runs the head check; false when it answered the request itself (or failed, which answers 500).
bool screen_head(RequestParse& r) {
  if (!r.head_check || !*r.head_check) return true;
  try {
    HttpHeadDecision decision = (*r.head_check)(r.request);
    if (decision.answer) {
      r.refusal = std::move(decision.answer);
      return false;
    }
    if (decision.max_body_bytes) r.max_body_bytes = *decision.max_body_bytes;
    r.caller = std::move(decision.caller);
    r.caller_bound = decision.caller_bound;
    r.over_bound = std::move(decision.over_bound);
    r.body_budget = std::move(decision.body_budget);
    r.over_budget = std::move(decision.over_budget);
    if (decision.stream_body) {
      r.stream_body = true;
      r.max_body_bytes = SIZE_MAX;
    }
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvane request check failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Quorvane request check failed\n");
  }
  r.refusal = server_answer(500);
  return false;
}

// A header name is a token (RFC 9110): "Host : x" names no Host header and must not pass for one.
bool is_token(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

// The body's bytes taken from the head check's budget; false when it cannot hold them.
bool take_body_bytes(RequestParse& r, size_t bytes) {
  if (!r.request.budget_share || r.request.budget_share->take(bytes)) return true;
  r.refusal = r.over_budget ? std::move(*r.over_budget) : server_answer(503);
  return false;
}

int on_headers_complete(http_parser* p) {
  auto& r = parse_of(p);
  r.headers_done = true;
  r.request.method = http_method_str(static_cast<http_method>(p->method));
  r.keep_alive = (p->flags & F_CONNECTION_KEEP_ALIVE) && !(p->flags & F_CONNECTION_CLOSE) && p->http_major == 1;
  for (auto& h : r.request.headers) {
    if (!is_token(h.name)) {
      r.refusal = server_answer(400);
      return -1;
    }
    h.value = trim(h.value);
  }
  if (!screen_head(r)) return -1;
  if ((p->flags & F_CONTENTLENGTH) && p->content_length > r.max_body_bytes) {
    r.body_too_large = true;
    return -1;
  }
  if (r.body_budget) {
    r.request.budget_share = std::make_shared<BudgetShare>(r.body_budget);
    if (p->flags & F_CONTENTLENGTH) {
      if (!take_body_bytes(r, static_cast<size_t>(p->content_length))) return -1;
      r.length_taken = true;
    }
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
  if (!r.length_taken && !take_body_bytes(r, len)) return 1;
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

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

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

  void wake_loop() const { (void)::eventfd_write(wake.get(), 1); }
  // A kept-alive connection goes back to the loop for its next request; closed when the loop has ended.
  void return_connection(UniqueFd fd, ConnectionSlot slot);
  // The loop sends the stream from now on; the sink ends at once when the loop has ended.
  void adopt_stream(UniqueFd fd, ConnectionSlot slot, std::shared_ptr<HttpStreamSink> sink);
  void mark_dirty(std::shared_ptr<HttpStreamSink> sink);
};

size_t ConnectionSlot::others_of(const std::string& caller) const {
  if (!counts_ || caller.empty()) return 0;
  std::lock_guard lock(counts_->mu);
  auto it = counts_->open.find(caller);
  size_t n = it == counts_->open.end() ? 0 : it->second;
  return caller_ == caller && n > 0 ? n - 1 : n;
}

void ConnectionSlot::assign(const std::string& caller) {
  if (!counts_ || caller == caller_) return;
  std::lock_guard lock(counts_->mu);
  if (!caller_.empty()) {
    auto it = counts_->open.find(caller_);
    if (it != counts_->open.end() && --it->second == 0) counts_->open.erase(it);
  }
  caller_ = caller;
  if (!caller_.empty()) ++counts_->open[caller_];
}

// The loop's side of a stream sink.
class HttpStreamIo {
 public:
  static void adopt(HttpStreamSink& sink, int fd) {
    std::lock_guard lock(sink.mu_);
    sink.adopted_ = true;
    sink.fd_ = fd;
  }
  static int fd(const HttpStreamSink& sink) { return sink.fd_; }
  static bool closing(const HttpStreamSink& sink) {
    std::lock_guard lock(sink.mu_);
    return sink.closing_;
  }
  // Sends what waits without blocking. False when the connection failed; `unsent` tells what is left.
  static bool send_waiting(HttpStreamSink& sink, size_t& unsent) {
    std::function<void()> notify;
    bool ok = true;
    {
      std::lock_guard lock(sink.mu_);
      sink.queued_ = false;
      while (sink.sent_ < sink.out_.size()) {
        ssize_t n = ::send(sink.fd_, sink.out_.data() + sink.sent_, sink.out_.size() - sink.sent_,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
          ok = false;
          break;
        }
        sink.sent_ += static_cast<size_t>(n);
      }
      if (sink.sent_ == sink.out_.size()) {
        sink.out_.clear();
        sink.sent_ = 0;
      } else if (sink.sent_ >= kStreamCompactBytes && sink.sent_ * 2 >= sink.out_.size()) {
        sink.out_.erase(0, sink.sent_);
        sink.sent_ = 0;
      }
      unsent = sink.out_.size() - sink.sent_;
      if (ok && sink.wanted_room_ > 0 && unsent < sink.wanted_room_) {
        sink.wanted_room_ = 0;
        notify = sink.listener_;
      }
    }
    if (notify) notify();
    return ok;
  }
  // Marks the stream ended, drops what waits and tells its listener; the caller closes the connection.
  static void end(HttpStreamSink& sink) {
    std::function<void()> notify;
    {
      std::lock_guard lock(sink.mu_);
      if (sink.ended_) return;
      sink.ended_ = true;
      sink.fd_ = -1;
      std::string().swap(sink.out_);
      sink.sent_ = 0;
      notify = sink.listener_;
    }
    if (notify) notify();
  }

 private:
  // Sent bytes are cut from the front of the buffer once they are this many and at least half of it.
  static constexpr size_t kStreamCompactBytes = size_t{64} << 10;
};

void HttpServerState::return_connection(UniqueFd fd, ConnectionSlot slot) {
  std::unique_lock lock(inbox_mu);
  if (!loop_running) return;
  returned.push_back({std::move(fd), std::move(slot)});
  lock.unlock();
  wake_loop();
}

void HttpServerState::adopt_stream(UniqueFd fd, ConnectionSlot slot, std::shared_ptr<HttpStreamSink> sink) {
  std::unique_lock lock(inbox_mu);
  if (!loop_running) {
    lock.unlock();
    HttpStreamIo::end(*sink);
    return;
  }
  new_streams.push_back({std::move(fd), std::move(slot), std::move(sink)});
  lock.unlock();
  wake_loop();
}

void HttpServerState::mark_dirty(std::shared_ptr<HttpStreamSink> sink) {
  std::unique_lock lock(inbox_mu);
  if (!loop_running) return;
  const bool first = dirty.empty();
  dirty.push_back(std::move(sink));
  lock.unlock();
  if (first) wake_loop();
}

namespace {

void handle_connection(UniqueFd conn, ConnectionSlot slot, const HttpRequest& request, bool keep_alive,
                       const std::shared_ptr<HttpServerState>& state) {
  int fd = conn.get();
  HttpResponder responder(fd, request.method == "HEAD", keep_alive, state);
  try {
    state->handler(request, responder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvane request handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Quorvane request handler failed\n");
  }
  if (const auto& sink = responder.stream()) {
    set_blocking(fd, false);
    state->adopt_stream(std::move(conn), std::move(slot), sink);
    return;
  }
  if (!responder.answered()) responder.respond(server_answer(500));
  if (responder.kept_alive()) {
    set_blocking(fd, false);
    state->return_connection(std::move(conn), std::move(slot));
    return;
  }
  // A streamed body the handler left unread is discarded briefly, so that the peer reads the answer.
  finish_connection(fd, request.body_stream && !request.body_stream->finished());
}

void spawn_request_thread(UniqueFd conn, ConnectionSlot slot, HttpRequest request, bool keep_alive,
                          std::shared_ptr<HttpServerState> state) {
  int fd = conn.get();
  auto work = std::make_shared<std::tuple<UniqueFd, ConnectionSlot, HttpRequest>>(std::move(conn), std::move(slot),
                                                                                 std::move(request));
  try {
    std::thread([work, state, keep_alive]() mutable {
      set_current_thread_name(kRequestThreadName);
      auto& [c, s, r] = *work;
      handle_connection(std::move(c), std::move(s), r, keep_alive, state);
      const bool large =
          r.body.size() >= kTrimAfterBytes || (r.budget_share && r.budget_share->held() >= kTrimAfterBytes);
      work.reset();
      // Freed memory of a large request would otherwise stay with the process in the allocator's arenas.
      if (large) ::malloc_trim(0);
    }).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Quorvane request thread could not start: %s\n", e.what());
    HttpResponder responder(fd, false);
    responder.respond(server_answer(500));
    finish_connection(fd, true);
  }
}

// Accept errors that concern one connection or a passing shortage, not the listener itself.
bool accept_error_is_transient(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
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

bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

using Clock = std::chrono::steady_clock;

}  // namespace

struct HttpBodyReader::State {
  int fd = -1;  // the request thread's connection, open while the request is handled
  http_parser parser{};
  RequestParse parse;  // the decoded bytes not yet handed out collect in parse.request.body
  std::optional<Clock::time_point> deadline;
  std::string piece;
  std::string buffer;
};

namespace {

// How long accepting pauses when descriptors or memory ran out and no unproven connection can make room;
// the pending connections stay queued.
constexpr auto kShortagePause = std::chrono::milliseconds(20);
constexpr int kReadsPerWake = 16;
// Connections accepted in one go before the loop serves the others again, so that a flood of new
// connections does not hold up requests already accepted.
constexpr int kAcceptsPerWake = 64;
constexpr int kMaxEvents = 256;
// Unproven connections take at most this share of the descriptors the process may open, so that closing
// the oldest of them always frees one for a new connection.
constexpr size_t kUnprovenDescriptorShare = 4;
constexpr size_t kMinUnproven = 16;

// The unproven connections the loop holds at most: the option's number, within the descriptor share.
size_t unproven_budget(const HttpServerOptions& options) {
  size_t budget = options.unproven_connections ? options.unproven_connections() : kDefaultUnprovenConnections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min<size_t>(budget, std::max<size_t>(kMinUnproven, limit.rlim_cur / kUnprovenDescriptorShare));
  }
  return std::max<size_t>(budget, 1);
}

// One connection while the loop owns it: reading its request, writing an early answer, or
// discarding what still arrives after that answer.
struct LoopConnection {
  enum class Phase { reading, answering, discarding };
  UniqueFd fd;
  ConnectionSlot slot;
  Phase phase = Phase::reading;
  http_parser parser{};
  RequestParse parse;
  bool received_any = false;
  bool continue_sent = false;
  bool head_applied = false;  // the head's caller has been counted (or refused)
  bool idle_wait = false;     // kept alive: the receive deadline starts with the next request's first byte
  std::string out;
  size_t out_off = 0;
  size_t discarded = 0;
  bool has_deadline = false;
  std::multimap<Clock::time_point, int>::iterator deadline_entry;
  std::optional<Clock::time_point> receive_deadline;  // the whole request's
  std::optional<std::list<int>::iterator> unproven_entry;

  LoopConnection(UniqueFd f, ConnectionSlot s) : fd(std::move(f)), slot(std::move(s)) {}
};

// One stream answer while the loop sends it.
struct LoopStream {
  UniqueFd fd;
  ConnectionSlot slot;
  std::shared_ptr<HttpStreamSink> sink;
  bool out_armed = false;
};

class EventLoop {
 public:
  EventLoop(std::shared_ptr<HttpListener> listener, std::shared_ptr<HttpServerState> state, UniqueFd epoll)
      : listener_(std::move(listener)), state_(std::move(state)), epoll_(std::move(epoll)) {}

  static Result<std::unique_ptr<EventLoop>> create(std::shared_ptr<HttpListener> listener,
                                                   std::shared_ptr<HttpServerState> state) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return fail("io", error_from_io(errno).message);
    set_blocking(listener->fd(), false);
    const int wake = state->wake.get();
    auto loop = std::make_unique<EventLoop>(std::move(listener), std::move(state), std::move(epoll));
    if (!loop->watch(loop->listener_->fd(), EPOLLIN, EPOLL_CTL_ADD) || !loop->watch(wake, EPOLLIN, EPOLL_CTL_ADD))
      return fail("io", error_from_io(errno).message);
    return loop;
  }

  // Serves until the listener fails or shuts down; then closes every connection it still owns and ends
  // every stream.
  void run() {
    epoll_event events[kMaxEvents];
    const int wake = state_->wake.get();
    for (;;) {
      if (listener_->is_shut_down()) break;
      int n = ::epoll_wait(epoll_.get(), events, kMaxEvents, wait_ms());
      if (n < 0 && errno != EINTR) break;
      bool listener_failed = false;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_->fd()) {
          listener_failed = !accept_ready();
        } else if (fd == wake) {
          eventfd_t ignored;
          (void)::eventfd_read(wake, &ignored);
          take_inbox();
        } else {
          serve(fd, events[i].events);
        }
      }
      if (listener_failed) break;
      expire(Clock::now());
    }
    shut_down();
  }

 private:
  bool watch(int fd, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_.get(), op, fd, &ev) == 0;
  }

  int wait_ms() const {
    auto now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(60);
    if (!deadlines_.empty()) next = std::min(next, deadlines_.begin()->first);
    if (accept_paused_until_) next = std::min(next, *accept_paused_until_);
    if (next <= now) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
  }

  void shut_down() {
    std::vector<HttpServerState::Returned> returned;
    std::vector<HttpServerState::NewStream> new_streams;
    {
      std::lock_guard lock(state_->inbox_mu);
      state_->loop_running = false;
      returned.swap(state_->returned);
      new_streams.swap(state_->new_streams);
      state_->dirty.clear();
    }
    for (auto& s : new_streams) HttpStreamIo::end(*s.sink);
    for (auto& [fd, s] : streams_) HttpStreamIo::end(*s.sink);
    streams_.clear();
    connections_.clear();
    unproven_.clear();
    deadlines_.clear();
  }

  // Connections handed back for their next request, new streams, and streams with new bytes.
  void take_inbox() {
    std::vector<HttpServerState::Returned> returned;
    std::vector<HttpServerState::NewStream> new_streams;
    std::vector<std::shared_ptr<HttpStreamSink>> dirty;
    {
      std::lock_guard lock(state_->inbox_mu);
      returned.swap(state_->returned);
      new_streams.swap(state_->new_streams);
      dirty.swap(state_->dirty);
    }
    for (auto& r : returned) keep_connection(std::move(r.fd), std::move(r.slot));
    for (auto& s : new_streams) add_stream(std::move(s));
    for (auto& sink : dirty) {
      int fd = HttpStreamIo::fd(*sink);
      if (auto it = streams_.find(fd); fd >= 0 && it != streams_.end() && it->second.sink == sink) send_stream(it->second);
    }
  }

  // False when the listener itself failed or was shut down.
  bool accept_ready() {
    budget_ = unproven_budget(state_->options);
    for (int accepted = 0; accepted < kAcceptsPerWake; ++accepted) {
      int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (listener_->is_shut_down() || !accept_error_is_transient(err)) return false;
        if ((err == EMFILE || err == ENFILE) && !unproven_.empty() && connection_waiting()) {
          // Out of descriptors: the oldest unproven connection makes room for the one waiting.
          close_connection(unproven_.front());
          continue;
        }
        if (is_shortage(err)) pause_accepting();
        return true;
      }
      UniqueFd conn(fd);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<LoopConnection>(std::move(conn), ConnectionSlot(state_->options.callers));
      start_request(*c);
      if (!watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) continue;
      if (int receive_ms = state_->options.receive_deadline_ms; receive_ms > 0) {
        c->receive_deadline = Clock::now() + std::chrono::milliseconds(receive_ms);
        set_deadline(*c, *c->receive_deadline);
      }
      LoopConnection& added = *connections_.emplace(fd, std::move(c)).first->second;
      // A client usually sends its request with the connection; it is read without waiting for a wake-up,
      // and a head that proves its caller at once takes no place among the unproven.
      read_request(added);
      enter_unproven_if_still(fd, &added);
    }
    return true;
  }

  // Counts the connection among the unproven when the read left it open and unproven.
  void enter_unproven_if_still(int fd, const LoopConnection* c) {
    auto it = connections_.find(fd);
    if (it != connections_.end() && it->second.get() == c && c->slot.caller().empty() && !c->unproven_entry)
      enter_unproven(*it->second);
  }

  // Whether a connection waits to be accepted; accepting reports a lack of descriptors even when none does.
  bool connection_waiting() const {
    pollfd p{listener_->fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  void start_request(LoopConnection& c) {
    http_parser_init(&c.parser, HTTP_REQUEST);
    c.parse = RequestParse{};
    c.parser.data = &c.parse;
    c.parse.max_body_bytes = state_->options.max_body_bytes;
    c.parse.head_check = &state_->options.head_check;
    c.received_any = false;
    c.continue_sent = false;
    c.head_applied = false;
  }

  // A kept-alive connection waits for its next request: a proven caller's without a budget, any other
  // among the unproven ones.
  void keep_connection(UniqueFd conn, ConnectionSlot slot) {
    const int fd = conn.get();
    auto c = std::make_unique<LoopConnection>(std::move(conn), std::move(slot));
    start_request(*c);
    if (!watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) return;
    const bool proven = !c->slot.caller().empty();
    if (!proven) budget_ = unproven_budget(state_->options);
    const int idle_ms = proven ? state_->options.keep_alive_idle_ms : state_->options.receive_deadline_ms;
    c->idle_wait = proven;
    if (idle_ms > 0) set_deadline(*c, Clock::now() + std::chrono::milliseconds(idle_ms));
    LoopConnection& added = *connections_.emplace(fd, std::move(c)).first->second;
    read_request(added);
    if (!proven) enter_unproven_if_still(fd, &added);
  }

  void enter_unproven(LoopConnection& c) {
    c.unproven_entry = unproven_.insert(unproven_.end(), c.fd.get());
    // The newest is never the one closed.
    while (unproven_.size() > budget_ && unproven_.front() != c.fd.get()) close_connection(unproven_.front());
  }

  void leave_unproven(LoopConnection& c) {
    if (!c.unproven_entry) return;
    unproven_.erase(*c.unproven_entry);
    c.unproven_entry.reset();
  }

  void pause_accepting() {
    accept_paused_until_ = Clock::now() + kShortagePause;
    watch(listener_->fd(), 0, EPOLL_CTL_MOD);
  }

  void set_deadline(LoopConnection& c, Clock::time_point at) {
    clear_deadline(c);
    c.has_deadline = true;
    c.deadline_entry = deadlines_.emplace(at, c.fd.get());
  }

  void clear_deadline(LoopConnection& c) {
    if (c.has_deadline) deadlines_.erase(c.deadline_entry);
    c.has_deadline = false;
  }

  void close_connection(int fd) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    clear_deadline(*it->second);
    leave_unproven(*it->second);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(it);
  }

  void expire(Clock::time_point now) {
    if (accept_paused_until_ && now >= *accept_paused_until_) {
      accept_paused_until_.reset();
      watch(listener_->fd(), EPOLLIN, EPOLL_CTL_MOD);
    }
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      int fd = deadlines_.begin()->second;
      LoopConnection& c = *connections_.at(fd);
      if (c.phase == LoopConnection::Phase::reading && c.received_any) {
        answer(c, server_answer(408));
      } else {
        close_connection(fd);
      }
    }
  }

  void serve(int fd, uint32_t events) {
    if (auto s = streams_.find(fd); s != streams_.end()) return serve_stream(s->second, events);
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    LoopConnection& c = *it->second;
    switch (c.phase) {
      case LoopConnection::Phase::reading: return read_request(c);
      case LoopConnection::Phase::answering: return write_answer(c);
      case LoopConnection::Phase::discarding: return discard(c, events);
    }
  }

  void read_request(LoopConnection& c) {
    char buf[kReadChunk];
    for (int i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close_connection(c.fd.get());
      }
      if (n > 0 && c.idle_wait) {
        c.idle_wait = false;
        if (int receive_ms = state_->options.receive_deadline_ms; receive_ms > 0) {
          c.receive_deadline = Clock::now() + std::chrono::milliseconds(receive_ms);
          set_deadline(c, *c.receive_deadline);
        } else {
          clear_deadline(c);
        }
      }
      RequestParse& r = c.parse;
      size_t parsed = http_parser_execute(&c.parser, &parser_settings(), buf, static_cast<size_t>(n));
      if (r.refusal) return answer(c, std::move(*r.refusal));
      if (r.headers_done && !c.head_applied) {
        c.head_applied = true;
        if (!r.caller.empty()) {
          if (r.caller_bound > 0 && c.slot.others_of(r.caller) >= r.caller_bound) {
            return answer(c, r.over_bound ? std::move(*r.over_bound) : server_answer(429));
          }
          c.slot.assign(r.caller);
          leave_unproven(c);
        }
      }
      // Bytes past a complete request (a pipelined one) are not kept: the answer then closes the connection.
      if (r.complete && parsed < static_cast<size_t>(n)) r.keep_alive = false;
      if (r.complete || (c.parser.upgrade && r.headers_done)) return hand_off(c);
      if (r.stream_body && r.headers_done) {
        if (r.expect_continue && !send_continue(c)) return close_connection(c.fd.get());
        return hand_off(c);
      }
      if (r.body_too_large) return answer(c, server_answer(413));
      auto err = HTTP_PARSER_ERRNO(&c.parser);
      if (err == HPE_HEADER_OVERFLOW) return answer(c, server_answer(431));
      if (err != HPE_OK) return answer(c, server_answer(400));
      if (n == 0) {
        if (c.received_any) return answer(c, server_answer(400));
        return close_connection(c.fd.get());
      }
      c.received_any = true;
      if (r.expect_continue && r.headers_done && !send_continue(c)) return close_connection(c.fd.get());
    }
  }

  // Sends "100 Continue" once; false when the connection failed.
  bool send_continue(LoopConnection& c) {
    if (c.continue_sent) return true;
    constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // A fresh connection's send buffer takes these few bytes at once.
    if (::send(c.fd.get(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kContinue.size()))
      return false;
    c.continue_sent = true;
    return true;
  }

  // Answers from the loop, then shuts down writing and discards the rest of the request.
  void answer(LoopConnection& c, const HttpResponse& response) {
    c.phase = LoopConnection::Phase::answering;
    c.out = response_head(response, response.body.size());
    if (c.parse.request.method != "HEAD") c.out += response.body;
    c.out_off = 0;
    c.parse.request = HttpRequest{};
    set_deadline(c, Clock::now() + std::chrono::milliseconds(kDrainTimeoutMs));
    watch(c.fd.get(), EPOLLOUT, EPOLL_CTL_MOD);
    write_answer(c);
  }

  void write_answer(LoopConnection& c) {
    while (c.out_off < c.out.size()) {
      ssize_t n = ::send(c.fd.get(), c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close_connection(c.fd.get());
      c.out_off += static_cast<size_t>(n);
    }
    std::string().swap(c.out);
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = LoopConnection::Phase::discarding;
    watch(c.fd.get(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
  }

  void discard(LoopConnection& c, uint32_t events) {
    char buf[kReadChunk];
    for (int i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (EPOLLHUP | EPOLLERR))) return;
      if (n <= 0) return close_connection(c.fd.get());
      c.discarded += static_cast<size_t>(n);
      if (c.discarded >= kDrainMaxBytes) return close_connection(c.fd.get());
    }
  }

  void hand_off(LoopConnection& c) {
    int fd = c.fd.get();
    auto it = connections_.find(fd);
    std::unique_ptr<LoopConnection> owned = std::move(it->second);
    clear_deadline(*owned);
    leave_unproven(*owned);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(it);
    set_blocking(fd, true);
    HttpRequest request = std::move(owned->parse.request);
    const bool streamed = owned->parse.stream_body;
    const bool keep_alive = owned->parse.keep_alive && owned->parse.complete && !owned->parser.upgrade && !streamed;
    if (streamed) {
      // The parser goes along: it decodes the rest of the body on the request thread.
      auto stream = std::make_unique<HttpBodyReader::State>();
      stream->fd = fd;
      stream->parser = owned->parser;
      stream->parse.max_body_bytes = SIZE_MAX;
      stream->parse.headers_done = true;
      stream->parse.complete = owned->parse.complete;
      stream->parse.request.body = std::move(request.body);
      request.body.clear();
      stream->deadline = owned->receive_deadline;
      request.body_stream = std::make_shared<HttpBodyReader>(std::move(stream));
    }
    spawn_request_thread(std::move(owned->fd), std::move(owned->slot), std::move(request), keep_alive, state_);
  }

  void add_stream(HttpServerState::NewStream s) {
    const int fd = s.fd.get();
    if (!watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) {
      HttpStreamIo::end(*s.sink);
      return;
    }
    HttpStreamIo::adopt(*s.sink, fd);
    LoopStream& added = streams_.emplace(fd, LoopStream{std::move(s.fd), std::move(s.slot), std::move(s.sink)})
                            .first->second;
    send_stream(added);
  }

  void send_stream(LoopStream& s) {
    size_t unsent = 0;
    if (!HttpStreamIo::send_waiting(*s.sink, unsent) || HttpStreamIo::closing(*s.sink)) return end_stream(s.fd.get());
    const bool want_out = unsent > 0;
    if (want_out != s.out_armed) {
      watch(s.fd.get(), EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
      s.out_armed = want_out;
    }
  }

  // A stream's peer only reads; what it sends is dropped, and its leaving ends the stream.
  void serve_stream(LoopStream& s, uint32_t events) {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return end_stream(s.fd.get());
    if (events & EPOLLIN) {
      char buf[kReadChunk];
      for (int i = 0; i < kReadsPerWake; ++i) {
        ssize_t n = ::recv(s.fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return end_stream(s.fd.get());
      }
    }
    if (events & EPOLLOUT) send_stream(s);
  }

  void end_stream(int fd) {
    auto it = streams_.find(fd);
    if (it == streams_.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    HttpStreamIo::end(*it->second.sink);
    streams_.erase(it);
  }

  std::shared_ptr<HttpListener> listener_;
  std::shared_ptr<HttpServerState> state_;
  UniqueFd epoll_;
  std::unordered_map<int, std::unique_ptr<LoopConnection>> connections_;
  std::unordered_map<int, LoopStream> streams_;
  std::list<int> unproven_;  // connections not yet proven to come from a caller, oldest first
  size_t budget_ = kDefaultUnprovenConnections;  // read again before each round of accepts
  std::multimap<Clock::time_point, int> deadlines_;
  std::optional<Clock::time_point> accept_paused_until_;
};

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

HttpBodyReader::HttpBodyReader(std::unique_ptr<State> state) : state_(std::move(state)) {
  state_->parser.data = &state_->parse;
}

HttpBodyReader::~HttpBodyReader() = default;

bool HttpBodyReader::finished() const { return state_->parse.complete && state_->parse.request.body.empty(); }

Result<std::string_view> HttpBodyReader::next() {
  State& s = *state_;
  RequestParse& r = s.parse;
  for (;;) {
    if (!r.request.body.empty()) {
      s.piece.swap(r.request.body);
      r.request.body.clear();
      return std::string_view(s.piece);
    }
    if (r.complete) return std::string_view();
    if (auto err = HTTP_PARSER_ERRNO(&s.parser); err != HPE_OK)
      return fail("io", fmt::format("malformed request body: {}", http_errno_description(err)));
    int wait_ms = -1;
    if (s.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.deadline - Clock::now()).count();
      if (left <= 0) return fail("timeout", "the request body did not arrive in time");
      wait_ms = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    pollfd pfd{s.fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return fail(error_from_io(errno));
    if (ready <= 0) continue;
    if (s.buffer.empty()) s.buffer.resize(kStreamChunk);
    ssize_t n = ::recv(s.fd, s.buffer.data(), s.buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(error_from_io(errno));
    }
    http_parser_execute(&s.parser, &parser_settings(), s.buffer.data(), static_cast<size_t>(n));
    if (n == 0 && !r.complete) return fail("io", "the connection closed before the request body ended");
  }
}

bool ByteBudget::take(size_t bytes) {
  const size_t capacity = capacity_();
  std::lock_guard lock(mu_);
  if (bytes > capacity || used_ > capacity - bytes) return false;
  used_ += bytes;
  return true;
}

void ByteBudget::give_back(size_t bytes) {
  std::lock_guard lock(mu_);
  used_ -= std::min(used_, bytes);
}

size_t ByteBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

BudgetShare::~BudgetShare() {
  if (size_t held = held_.load(); held > 0) budget_->give_back(held);
}

bool BudgetShare::take(size_t bytes) {
  if (!budget_->take(bytes)) return false;
  held_ += bytes;
  return true;
}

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
  const bool keep = keep_alive_ && server_ && !server_->stopping.load();
  std::string bytes = response_head(response, response.body.size(), keep);
  if (!head_request_) bytes += response.body;
  const bool sent = send_all(fd_, bytes);
  kept_alive_ = keep && sent;
  return sent;
}

bool HttpResponder::respond_head(const HttpResponse& response, uint64_t content_length) {
  if (answered_) return false;
  answered_ = true;
  taken_over_ = !head_request_;
  return send_all(fd_, response_head(response, content_length));
}

bool HttpResponder::take_over() {
  if (answered_) return false;
  answered_ = true;
  taken_over_ = true;
  return true;
}

bool HttpResponder::write_raw(std::string_view bytes) { return taken_over_ && send_all(fd_, bytes); }

std::shared_ptr<HttpStreamSink> HttpResponder::start_stream(std::string first) {
  if (answered_ || !server_) return nullptr;
  answered_ = true;
  stream_ = std::make_shared<HttpStreamSink>(server_);
  stream_->push(first);
  return stream_;
}

bool HttpStreamSink::push(std::string_view bytes) {
  bool mark = false;
  {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    out_.append(bytes);
    mark = adopted_ && !queued_;
    if (mark) queued_ = true;
  }
  if (mark) {
    if (auto server = server_.lock()) server->mark_dirty(shared_from_this());
  }
  return true;
}

bool HttpStreamSink::has_room(size_t limit) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  if (out_.size() - sent_ < limit) return true;
  wanted_room_ = limit;
  return false;
}

void HttpStreamSink::close() {
  bool mark = false;
  {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return;
    closing_ = true;
    mark = adopted_ && !queued_;
    if (mark) queued_ = true;
  }
  if (mark) {
    if (auto server = server_.lock()) server->mark_dirty(shared_from_this());
  }
}

bool HttpStreamSink::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void HttpStreamSink::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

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
  std::string name = options.thread_name;
  auto state = std::make_shared<HttpServerState>();
  state->handler = std::move(handler);
  state->options = std::move(options);
  if (!state->options.callers) state->options.callers = std::make_shared<HttpCallerCounts>();
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return fail("io", error_from_io(errno).message);
  auto loop = EventLoop::create(listener, state);
  if (!loop) return fail(loop.error());
  std::unique_ptr<HttpServer> server(new HttpServer(std::move(listener)));
  server->state_ = state;
  try {
    server->thread_ = std::thread([loop = std::shared_ptr<EventLoop>(std::move(*loop))] { loop->run(); });
    set_thread_name(server->thread_, name);
  } catch (const std::system_error& e) {
    return fail("io", e.what());
  }
  return server;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::wait() {
  if (thread_.joinable()) thread_.join();
}

void HttpServer::stop() {
  listener_->shutdown();
  if (state_) {
    state_->stopping.store(true);
    state_->wake_loop();
  }
  wait();
}

}  // namespace quorvane
