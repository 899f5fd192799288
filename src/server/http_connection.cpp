/*
 * Takes one HTTP connection from a parsed request to its end: a detached thread runs the server's
 * handler, which answers through an HttpResponder, and the connection is then ended, returned to
 * the event loop as kept alive, or handed to the loop as a stream. A responder begins one answer
 * at most, which answered_ guards. A stream's bytes gather in its HttpStreamSink under the sink's
 * own mutex; push and close put an adopted sink on the server's dirty list and wake the loop, and
 * HttpStreamIo sends without blocking.
 */
#include "server/http_connection.h"

#include <fcntl.h>
#include <http_parser.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "server/http_parse.h"
#include "util/thread.h"

namespace quorvane {

namespace {

constexpr std::string_view kServerName = "quorvane";
// "quorvane-request", cut to the 15 bytes a Linux thread name holds.
constexpr const char* kRequestThreadName = "quorvane-reques";
// Once a request whose body, or share of a body budget, was at least this large ends, the memory freed
// is given back to the system.
constexpr size_t kTrimAfterBytes = size_t{1} << 20;

// A send may take only part of the bytes, so it repeats until none are left. MSG_NOSIGNAL turns a
// peer that has gone into an error here instead of a SIGPIPE that would end the process.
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

// Splits the time as timeval needs it: 1500 ms becomes 1 s and 500000 µs. A timeout of 0 would
// mean waiting without limit.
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

// The parser library answers "<unknown>" for a code it does not know; the status line then carries
// an empty reason, which HTTP allows.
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

// Ends the connection after the answer; with drain, reads and drops what the peer still sends first.
void finish_connection(int fd, bool drain) {
  ::shutdown(fd, SHUT_WR);
  // Closing a socket with unread input can make TCP reset the connection, and the peer may lose an
  // answer it has not read yet.
  if (!drain) return;
  set_receive_timeout(fd, kDrainTimeoutMs);
  char buf[kHttpReadChunk];
  size_t total = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainTimeoutMs);
  // Both bounds are needed: the byte limit stops a fast sender, the deadline one that trickles.
  // The deadline is checked between reads, so the last recv may run past it by up to its own
  // timeout.
  while (total < kDrainMaxBytes && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

std::string response_head(const HttpResponse& response, uint64_t content_length, bool keep_alive) {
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

void set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

// Leaves this slot out of the count: with 3 connections open for a caller, a slot assigned to that
// caller gets 2 and any other slot gets 3.
size_t ConnectionSlot::others_of(const std::string& caller) const {
  if (!counts_ || caller.empty()) return 0;
  std::lock_guard lock(counts_->mu);
  auto it = counts_->open.find(caller);
  size_t n = it == counts_->open.end() ? 0 : it->second;
  return caller_ == caller && n > 0 ? n - 1 : n;
}

// Moves this slot's one count from its old caller to the new one under a single lock. An entry
// that reaches 0 is erased, so the map holds only callers with open connections; an empty caller
// just gives the count up.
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

// Until this runs, push and close only change the sink and mark nothing dirty. Whoever adopts a
// sink must therefore look once for bytes and a close that came earlier.
void HttpStreamIo::adopt(HttpStreamSink& sink, int fd) {
  std::lock_guard lock(sink.mu_);
  sink.adopted_ = true;
  sink.fd_ = fd;
}

int HttpStreamIo::fd(const HttpStreamSink& sink) { return sink.fd_; }

bool HttpStreamIo::closing(const HttpStreamSink& sink) {
  std::lock_guard lock(sink.mu_);
  return sink.closing_;
}

bool HttpStreamIo::send_waiting(HttpStreamSink& sink, size_t& unsent) {
  std::function<void()> notify;
  bool ok = true;
  {
    std::lock_guard lock(sink.mu_);
    // Cleared before the bytes are read, under the same lock, so a push that comes after this pass
    // marks the sink dirty again and its bytes are not left waiting.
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
    // Sent bytes stay at the front until the buffer is empty or they make up at least half of a
    // large one; erasing after each send would move the remainder every time.
    if (sink.sent_ == sink.out_.size()) {
      sink.out_.clear();
      sink.sent_ = 0;
    } else if (sink.sent_ >= kStreamCompactBytes && sink.sent_ * 2 >= sink.out_.size()) {
      sink.out_.erase(0, sink.sent_);
      sink.sent_ = 0;
    }
    unsent = sink.out_.size() - sink.sent_;
    // Answers a has_room that was refused, once: for a wanted room of 262144 bytes the listener
    // runs when 262143 or fewer are unsent. Clearing the wish keeps later sends from notifying
    // again.
    if (ok && sink.wanted_room_ > 0 && unsent < sink.wanted_room_) {
      sink.wanted_room_ = 0;
      notify = sink.listener_;
    }
  }
  // Called with the sink's mutex released. The event hub's listener takes the hub's mutex, while
  // the hub calls has_room and push holding it; notifying under the lock could deadlock the two.
  if (notify) notify();
  return ok;
}

// Only the first call has an effect. Afterwards push and has_room answer false, and the swap gives
// the buffer's memory back even if the sink itself is still held elsewhere.
void HttpStreamIo::end(HttpStreamSink& sink) {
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

void HttpServerState::wake_loop() const { (void)::eventfd_write(wake.get(), 1); }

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
    // The inbox is unlocked before the sink's listener can run: the hub may hold its own mutex
    // while a push waits for inbox_mu, so the opposite order could deadlock.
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
  // Only the first entry wakes the loop; later ones join the same batch, which relies on the loop
  // taking the whole list at once.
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
  // Checked before anything else, so a handler that throws after start_stream still has its stream
  // handed over. The socket becomes non-blocking first because one slow client must not hold up
  // the loop.
  if (const auto& sink = responder.stream()) {
    set_blocking(fd, false);
    state->adopt_stream(std::move(conn), std::move(slot), sink);
    return;
  }
  // Covers a handler that threw or returned without answering. If an answer has begun, nothing is
  // added, as a second head would land inside its body.
  if (!responder.answered()) responder.respond(server_answer(500));
  if (responder.kept_alive()) {
    set_blocking(fd, false);
    state->return_connection(std::move(conn), std::move(slot));
    return;
  }
  // A streamed body the handler left unread is discarded briefly, so that the peer reads the answer.
  finish_connection(fd, request.body_stream && !request.body_stream->finished());
}

}  // namespace

void spawn_request_thread(UniqueFd conn, ConnectionSlot slot, HttpRequest request, bool keep_alive,
                          std::shared_ptr<HttpServerState> state) {
  int fd = conn.get();
  // Shared rather than moved into the thread, so that the connection is still owned here, and fd
  // still valid, when the thread cannot be started and the catch below has to answer.
  auto work = std::make_shared<std::tuple<UniqueFd, ConnectionSlot, HttpRequest>>(std::move(conn), std::move(slot),
                                                                                 std::move(request));
  try {
    std::thread([work, state, keep_alive]() mutable {
      set_current_thread_name(kRequestThreadName);
      auto& [c, s, r] = *work;
      handle_connection(std::move(c), std::move(s), r, keep_alive, state);
      // Measured before work is reset, because r refers into it.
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

bool HttpResponder::respond(const HttpResponse& response) {
  if (answered_) return false;
  answered_ = true;
  // A stopping server announces "close" even to a client that asked to keep the connection. It is
  // kept only if the whole answer was also sent, since a partial one leaves the peer out of step.
  const bool keep = keep_alive_ && server_ && !server_->stopping.load();
  std::string bytes = response_head(response, response.body.size(), keep);
  if (!head_request_) bytes += response.body;
  const bool sent = send_all(fd_, bytes);
  kept_alive_ = keep && sent;
  return sent;
}

// The caller sends the body with write_raw. For a HEAD request taken_over_ stays false, so those
// writes are refused and only the head goes out.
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

// Sends nothing yet: `first` waits in the sink until the handler has returned and the loop adopts
// the connection. Null when an answer has begun or there is no server to run the stream.
std::shared_ptr<HttpStreamSink> HttpResponder::start_stream(std::string first) {
  if (answered_ || !server_) return nullptr;
  answered_ = true;
  stream_ = std::make_shared<HttpStreamSink>(server_);
  stream_->push(first);
  return stream_;
}

// True means the bytes were queued, not that they were sent. No limit is applied here, so callers
// bound the buffer by asking has_room first. queued_ keeps the sink from being listed again before
// send_waiting has run.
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

// A refusal remembers the limit, and the listener is called once when the unsent bytes fall below
// it. A later refusal replaces the limit.
bool HttpStreamSink::has_room(size_t limit) {
  std::lock_guard lock(mu_);
  if (ended_) return false;
  if (out_.size() - sent_ < limit) return true;
  wanted_room_ = limit;
  return false;
}

// Only raises the flag and marks the sink; the sink counts as ended once HttpStreamIo::end has
// run.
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

// Earlier events are not replayed, so a caller that sets a listener late should check the sink's
// state itself.
void HttpStreamSink::set_listener(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace quorvane
