/*
 * Serves HTTP from one epoll thread per listener. The loop owns a socket in connections_ while it
 * reads the request; hand_off then moves the socket to a request thread. A connection kept alive,
 * or one that became a stream, comes back through the inbox in HttpServerState, which inbox_mu
 * guards and an eventfd announces. Requests refused early are answered by the loop itself, which
 * then drains and closes the socket. The maps, the unproven list and the deadlines are touched by
 * the loop's thread alone and so need no lock.
 */
#include "server/http_server.h"

#include <arpa/inet.h>
#include <http_parser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "server/http_parse.h"
#include "util/files.h"
#include "util/thread.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

// Accept errors that concern one connection or a passing shortage, not the listener itself.
bool accept_error_is_transient(int err) {
  // An error left out of this list makes accept_ready report the listener as failed, which ends
  // the loop and every connection it holds.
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

// These errors can come back on the very next accept, since the waiting connection keeps the
// listener readable; without a pause the loop would spin.
bool is_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// How long accepting pauses when descriptors or memory ran out and no unproven connection can make room;
// the pending connections stay queued.
constexpr auto kShortagePause = std::chrono::milliseconds(20);
// Bounds how long one busy peer holds the loop. Epoll is used level-triggered here, so bytes left
// in the socket are reported again on the next wait.
constexpr int kReadsPerWake = 16;
// Connections accepted in one go before the loop serves the others again, so that a flood of new
// connections does not hold up requests already accepted.
constexpr int kAcceptsPerWake = 64;
constexpr int kMaxEvents = 256;
// Unproven connections take at most this share of the descriptors the process may open, so that closing
// the oldest of them always frees one for a new connection.
constexpr size_t kUnprovenDescriptorShare = 4;
// The floor wins over the share: with a limit of 40 descriptors the share is 40 / 4 = 10, and 16
// is used.
constexpr size_t kMinUnproven = 16;

// The unproven connections the loop holds at most: the option's number, within the descriptor share.
size_t unproven_budget(const HttpServerOptions& options) {
  // With an option of 500 and a descriptor limit of 1024 the result is min(500, max(16, 256)) =
  // 256.
  size_t budget = options.unproven_connections ? options.unproven_connections() : kDefaultUnprovenConnections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    budget = std::min<size_t>(budget, std::max<size_t>(kMinUnproven, limit.rlim_cur / kUnprovenDescriptorShare));
  }
  // An option of 0 still leaves room for one connection, the newest.
  return std::max<size_t>(budget, 1);
}

// One connection while the loop owns it: reading its request, writing an early answer, or
// discarding what still arrives after that answer.
struct LoopConnection {
  // Phases only move forward, from reading to answering to discarding; a request that is handed
  // off leaves the loop straight from reading.
  enum class Phase { reading, answering, discarding };
  UniqueFd fd;
  ConnectionSlot slot;
  Phase phase = Phase::reading;
  // parser.data points at parse in this same object, so a LoopConnection must not move in memory;
  // the map therefore holds it by pointer.
  http_parser parser{};
  RequestParse parse;
  bool received_any = false;
  bool continue_sent = false;
  bool head_applied = false;  // the head's caller has been counted (or refused)
  bool idle_wait = false;     // kept alive: the receive deadline starts with the next request's first byte
  std::string out;
  // The part of out before this offset has been sent; a partial send resumes here.
  size_t out_off = 0;
  size_t discarded = 0;
  bool has_deadline = false;
  // Valid only while has_deadline is true; set_deadline and clear_deadline keep the two in step.
  std::multimap<Clock::time_point, int>::iterator deadline_entry;
  std::optional<Clock::time_point> receive_deadline;  // the whole request's
  // The connection's own place in unproven_. List iterators survive the removal of other entries,
  // so leaving needs no search.
  std::optional<std::list<int>::iterator> unproven_entry;

  LoopConnection(UniqueFd f, ConnectionSlot s) : fd(std::move(f)), slot(std::move(s)) {}
};

// One stream answer while the loop sends it.
struct LoopStream {
  UniqueFd fd;
  ConnectionSlot slot;
  std::shared_ptr<HttpStreamSink> sink;
  // Whether epoll is currently asked for EPOLLOUT; it spares a system call when nothing changes.
  bool out_armed = false;
};

// Descriptor numbers are the keys throughout. An entry must leave the deadlines and the unproven
// list before its socket closes, because the system soon gives the same number to another
// connection.
class EventLoop {
 public:
  EventLoop(std::shared_ptr<HttpListener> listener, std::shared_ptr<HttpServerState> state, UniqueFd epoll)
      : listener_(std::move(listener)), state_(std::move(state)), epoll_(std::move(epoll)) {}

  static Result<std::unique_ptr<EventLoop>> create(std::shared_ptr<HttpListener> listener,
                                                   std::shared_ptr<HttpServerState> state) {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return fail("io", error_from_io(errno).message);
    // accept_ready accepts until the queue is empty; on a blocking listener that last accept would
    // hang the whole loop.
    set_blocking(listener->fd(), false);
    // Read before state is moved into the loop below.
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
      // After EINTR n is -1, so the batch is skipped and only the deadlines are looked at.
      if (n < 0 && errno != EINTR) break;
      bool listener_failed = false;
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_->fd()) {
          listener_failed = !accept_ready();
        } else if (fd == wake) {
          // The counter is cleared before the inbox is emptied. In the other order, a wake-up for
          // something queued between the two steps would be wiped out and the item would sit there
          // until another wake-up.
          eventfd_t ignored;
          (void)::eventfd_read(wake, &ignored);
          take_inbox();
        } else {
          serve(fd, events[i].events);
        }
      }
      if (listener_failed) break;
      // Deadlines come after the batch, so a request whose last bytes arrived in it is handed off
      // and not timed out.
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

  // The wait ends at the earliest deadline or at the end of an accept pause, and after 60 seconds
  // at the latest. Rounding up matters: 0.4 ms left would round down to 0 and make the loop spin
  // until the deadline passed.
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
      // The flag changes under the same lock as the swaps, so whoever holds inbox_mu sees either a
      // running loop whose inbox is still to be emptied or loop_running already false.
      std::lock_guard lock(state_->inbox_mu);
      state_->loop_running = false;
      returned.swap(state_->returned);
      new_streams.swap(state_->new_streams);
      state_->dirty.clear();
    }
    // These streams never reached streams_, so their sinks are ended separately.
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
      // The lock covers only the swaps; the reading and sending below run without it, so request
      // threads are not held up by socket work.
      std::lock_guard lock(state_->inbox_mu);
      returned.swap(state_->returned);
      new_streams.swap(state_->new_streams);
      dirty.swap(state_->dirty);
    }
    for (auto& r : returned) keep_connection(std::move(r.fd), std::move(r.slot));
    // New streams go in before the dirty pass, which looks each sink up in streams_.
    for (auto& s : new_streams) add_stream(std::move(s));
    for (auto& sink : dirty) {
      int fd = HttpStreamIo::fd(*sink);
      // Comparing the sink guards against a descriptor number that now belongs to a different
      // stream.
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
        // Each pass here removes one entry from unproven_ and counts as one of the kAcceptsPerWake
        // attempts, so the retries end.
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
      // This deadline covers the whole request and is not extended by arriving bytes: at 10000 ms,
      // a client sending one byte a second is cut off after ten seconds. A value of 0 or less sets
      // no deadline.
      if (int receive_ms = state_->options.receive_deadline_ms; receive_ms > 0) {
        c->receive_deadline = Clock::now() + std::chrono::milliseconds(receive_ms);
        set_deadline(*c, *c->receive_deadline);
      }
      LoopConnection& added = *connections_.emplace(fd, std::move(c)).first->second;
      // A client usually sends its request with the connection; it is read without waiting for a wake-up,
      // and a head that proves its caller at once takes no place among the unproven.
      read_request(added);
      // The read may already have closed the connection or handed it off, so added may refer to a
      // destroyed object; its address is passed on only to be compared.
      enter_unproven_if_still(fd, &added);
    }
    return true;
  }

  // Counts the connection among the unproven when the read left it open and unproven.
  void enter_unproven_if_still(int fd, const LoopConnection* c) {
    auto it = connections_.find(fd);
    // The order of these tests matters: c may be followed only after the map shows that this very
    // object is still held. A connection still sending an early answer or draining counts as
    // unproven too.
    if (it != connections_.end() && it->second.get() == c && c->slot.caller().empty() && !c->unproven_entry)
      enter_unproven(*it->second);
  }

  // Whether a connection waits to be accepted; accepting reports a lack of descriptors even when none does.
  bool connection_waiting() const {
    // A timeout of 0 makes this a check that never blocks the loop.
    pollfd p{listener_->fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
  }

  // Resets parser and parse together, for a new connection and for each further request on a kept
  // one. The head check is passed as a pointer into state_->options, which the loop's shared_ptr
  // keeps alive.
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
    // The slot still carries the caller that an earlier request on this connection proved.
    const bool proven = !c->slot.caller().empty();
    if (!proven) budget_ = unproven_budget(state_->options);
    const int idle_ms = proven ? state_->options.keep_alive_idle_ms : state_->options.receive_deadline_ms;
    // A proven caller first gets the idle time, and read_request swaps it for the receive deadline
    // at the first byte. An unproven one has its receive time running from now on.
    c->idle_wait = proven;
    if (idle_ms > 0) set_deadline(*c, Clock::now() + std::chrono::milliseconds(idle_ms));
    LoopConnection& added = *connections_.emplace(fd, std::move(c)).first->second;
    // The next request may already be waiting in the socket.
    read_request(added);
    if (!proven) enter_unproven_if_still(fd, &added);
  }

  void enter_unproven(LoopConnection& c) {
    // With a budget of 3 and A, B, C held, D joins at the end and A is closed. If the budget has
    // shrunk since, several are closed in a row.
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
    // Asking for no events silences new connections only; epoll still reports hang-ups and errors,
    // so a shutdown gets through during the pause. expire turns EPOLLIN back on.
    accept_paused_until_ = Clock::now() + kShortagePause;
    watch(listener_->fd(), 0, EPOLL_CTL_MOD);
  }

  void set_deadline(LoopConnection& c, Clock::time_point at) {
    // The old entry goes first, so a connection has at most one. expire relies on this: a leftover
    // entry would outlive its connection and make connections_.at throw.
    clear_deadline(c);
    c.has_deadline = true;
    c.deadline_entry = deadlines_.emplace(at, c.fd.get());
  }

  void clear_deadline(LoopConnection& c) {
    if (c.has_deadline) deadlines_.erase(c.deadline_entry);
    c.has_deadline = false;
  }

  // Destroys the LoopConnection, so callers return at once and do not touch it again. The
  // descriptor is taken by value because callers pass unproven_.front(), whose list node is erased
  // in here.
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
    // Each pass either closes the connection or lets answer replace its deadline and move it out
    // of reading, so a second expiry closes it. A connection that sent nothing of its request,
    // such as an idle kept-alive one, is closed without a 408.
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
    // An earlier event of the same batch may have closed this connection.
    if (it == connections_.end()) return;
    LoopConnection& c = *it->second;
    switch (c.phase) {
      case LoopConnection::Phase::reading: return read_request(c);
      case LoopConnection::Phase::answering: return write_answer(c);
      case LoopConnection::Phase::discarding: return discard(c, events);
    }
  }

  // Reads and parses until the socket is empty, the request is settled or kReadsPerWake is
  // reached. The connection may be gone on return, so callers must look it up again before using
  // it.
  void read_request(LoopConnection& c) {
    char buf[kHttpReadChunk];
    for (int i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return close_connection(c.fd.get());
      }
      // The first byte of the next request ends the idle wait and starts that request's own
      // receive deadline.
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
      // A read of 0 bytes is passed on as well: a length of 0 tells http_parser that the input has
      // ended.
      size_t parsed = http_parser_execute(&c.parser, &parser_settings(), buf, static_cast<size_t>(n));
      // A refusal that comes with the head is answered before the caller is counted.
      if (r.refusal) return answer(c, std::move(*r.refusal));
      if (r.headers_done && !c.head_applied) {
        // Later body chunks pass here again; the flag makes the caller count once per request.
        c.head_applied = true;
        if (!r.caller.empty()) {
          // With a bound of 8, a caller with 7 other connections gets this one as its eighth; with
          // 8 others it is refused.
          if (r.caller_bound > 0 && c.slot.others_of(r.caller) >= r.caller_bound) {
            return answer(c, r.over_bound ? std::move(*r.over_bound) : server_answer(429));
          }
          c.slot.assign(r.caller);
          // From here on the connection cannot be closed to make room for others.
          leave_unproven(c);
        }
      }
      // Bytes past a complete request (a pipelined one) are not kept: the answer then closes the connection.
      if (r.complete && parsed < static_cast<size_t>(n)) r.keep_alive = false;
      // An upgrade is handed off as soon as its head is done; hand_off then rules out keeping the
      // connection alive.
      if (r.complete || (c.parser.upgrade && r.headers_done)) return hand_off(c);
      if (r.stream_body && r.headers_done) {
        // The client may hold back its body until it sees the 100, so this is sent before the
        // socket leaves the loop.
        if (r.expect_continue && !send_continue(c)) return close_connection(c.fd.get());
        return hand_off(c);
      }
      if (r.body_too_large) return answer(c, server_answer(413));
      // The parser's error is looked at only after the refusal and the size limit, so the more
      // specific answer wins over a plain 400.
      auto err = HTTP_PARSER_ERRNO(&c.parser);
      if (err == HPE_HEADER_OVERFLOW) return answer(c, server_answer(431));
      if (err != HPE_OK) return answer(c, server_answer(400));
      if (n == 0) {
        // Input that ends midway through a request gets a 400; one that ends before any byte
        // arrived is just closed.
        if (c.received_any) return answer(c, server_answer(400));
        return close_connection(c.fd.get());
      }
      c.received_any = true;
      // Reached only after every check above has passed, so a client is not invited to send a body
      // that is about to be refused.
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
    // A HEAD request gets no body, though response_head was given the body's size. The method has
    // to be read before the request is reset below.
    if (c.parse.request.method != "HEAD") c.out += response.body;
    c.out_off = 0;
    // Lets go of the body read so far and of the request's hold on its budget share while the
    // answer is still going out.
    c.parse.request = HttpRequest{};
    // One deadline covers both sending the answer and discarding afterwards; neither phase renews
    // it.
    set_deadline(c, Clock::now() + std::chrono::milliseconds(kDrainTimeoutMs));
    watch(c.fd.get(), EPOLLOUT, EPOLL_CTL_MOD);
    // Tries at once; EPOLLOUT matters only if the socket cannot take everything. c may be
    // destroyed when this returns.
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
    // Swapping frees the buffer, which clear would keep. Only the writing side is shut down next:
    // closing a TCP socket with unread input can send a reset that destroys the answer before the
    // client reads it.
    std::string().swap(c.out);
    ::shutdown(c.fd.get(), SHUT_WR);
    c.phase = LoopConnection::Phase::discarding;
    watch(c.fd.get(), EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
  }

  // Ends at the peer's close, at an error, at kDrainMaxBytes or at the deadline set by answer.
  // After a hang-up or error event an empty read closes too, because epoll would keep reporting
  // that event.
  void discard(LoopConnection& c, uint32_t events) {
    char buf[kHttpReadChunk];
    for (int i = 0; i < kReadsPerWake; ++i) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events & (EPOLLHUP | EPOLLERR))) return;
      if (n <= 0) return close_connection(c.fd.get());
      c.discarded += static_cast<size_t>(n);
      if (c.discarded >= kDrainMaxBytes) return close_connection(c.fd.get());
    }
  }

  // The socket leaves epoll and the loop's tables before the request thread gets it, so the two
  // never read it at once. c stays valid through owned, although its map entry is gone.
  void hand_off(LoopConnection& c) {
    int fd = c.fd.get();
    auto it = connections_.find(fd);
    std::unique_ptr<LoopConnection> owned = std::move(it->second);
    clear_deadline(*owned);
    leave_unproven(*owned);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    connections_.erase(it);
    // The loop needs non-blocking sockets; the request thread gets a blocking one.
    set_blocking(fd, true);
    HttpRequest request = std::move(owned->parse.request);
    const bool streamed = owned->parse.stream_body;
    // Reuse needs a request read to its end: bytes left over from a body would otherwise be taken
    // for the next request.
    const bool keep_alive = owned->parse.keep_alive && owned->parse.complete && !owned->parser.upgrade && !streamed;
    if (streamed) {
      // The parser goes along: it decodes the rest of the body on the request thread.
      request.body_stream = HttpBodyReader::carry_on(fd, owned->parser, owned->parse.complete,
                                                     std::move(request.body), owned->receive_deadline);
      // A moved-from string has unspecified contents, while a streamed request must show an empty
      // body.
      request.body.clear();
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
    // Sends what was written before the loop took the stream over.
    send_stream(added);
  }

  void send_stream(LoopStream& s) {
    size_t unsent = 0;
    // end_stream destroys s, so nothing may use it after this return.
    if (!HttpStreamIo::send_waiting(*s.sink, unsent) || HttpStreamIo::closing(*s.sink)) return end_stream(s.fd.get());
    // EPOLLOUT is asked for only while bytes are left; an idle stream's socket is nearly always
    // writable and would wake the loop without pause.
    const bool want_out = unsent > 0;
    if (want_out != s.out_armed) {
      watch(s.fd.get(), EPOLLIN | EPOLLRDHUP | (want_out ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
      s.out_armed = want_out;
    }
  }

  // A stream's peer only reads; what it sends is dropped, and its leaving ends the stream.
  void serve_stream(LoopStream& s, uint32_t events) {
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) return end_stream(s.fd.get());
    // Unread input would keep EPOLLIN firing, so it is read and thrown away.
    if (events & EPOLLIN) {
      char buf[kHttpReadChunk];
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
  // Sorted by time, so the first entry is the next to expire; several connections may share one
  // moment.
  std::multimap<Clock::time_point, int> deadlines_;
  std::optional<Clock::time_point> accept_paused_until_;
};

Result<std::shared_ptr<HttpListener>> bind_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("listen", error_from_io(errno).message);
  int one = 1;
  // Lets a restarted daemon bind its port again while old connections linger in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail("listen", error_from_io(errno).message);
  }
  socklen_t len = sizeof addr;
  // For port 0 this is how the port the system picked becomes known.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fail("listen", error_from_io(errno).message);
  }
  return std::make_shared<HttpListener>(fd.release(), ntohs(addr.sin_port));
}

}  // namespace

// The loop shares ownership of the listener, so the descriptor stays open, and its number is not
// reused, while the loop watches it.
HttpListener::~HttpListener() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpListener::shutdown() {
  // The flag is set before the socket is shut down, so a loop woken by the socket already sees it.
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
  // Copied before options is moved away below.
  std::string name = options.thread_name;
  auto state = std::make_shared<HttpServerState>();
  state->handler = std::move(handler);
  state->options = std::move(options);
  // Without shared counts the server keeps its own, so a caller's bound then covers this listener
  // only.
  if (!state->options.callers) state->options.callers = std::make_shared<HttpCallerCounts>();
  // The eventfd must exist before EventLoop::create, which registers it with epoll.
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
    // The server is destroyed on this path; with no thread started, its stop finds nothing to
    // join.
    return fail("io", e.what());
  }
  return server;
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::wait() {
  if (thread_.joinable()) thread_.join();
}

// May be called repeatedly, since wait joins only once. It must not run on the loop's own thread,
// where head checks run: a thread cannot join itself.
void HttpServer::stop() {
  listener_->shutdown();
  if (state_) {
    state_->stopping.store(true);
    state_->wake_loop();
  }
  wait();
}

}  // namespace quorvane
