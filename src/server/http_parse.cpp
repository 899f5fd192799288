/*
 * Turns a request's bytes into a RequestParse through parser callbacks, and reads a streamed body
 * with the same callbacks on the request thread. Fragments are appended as they arrive; once the
 * headers end, names are checked, the head check runs, and the body limit and budget are applied
 * before body bytes are accepted. A callback that stops the parser leaves the cause in `refusal`
 * or `body_too_large`. HttpBodyReader then works on its own copy of the parser, alternating
 * between handing out decoded bytes and reading more.
 */
#include "server/http_parse.h"

#include <http_parser.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "util/text.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

// A streamed body is read in pieces of this size.
constexpr size_t kStreamChunk = size_t{128} << 10;

RequestParse& parse_of(http_parser* p) { return *static_cast<RequestParse*>(p->data); }

int on_url(http_parser* p, const char* at, size_t len) {
  parse_of(p).request.target.append(at, len);
  return 0;
}

int on_header_field(http_parser* p, const char* at, size_t len) {
  auto& r = parse_of(p);
  // The parser may split a name or value over several calls, so only a name fragment that follows
  // a value starts a new header: "Ho", "st", "a", "Accept" gives Host: a and then Accept.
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
      // Replaces any limit set above, so neither an announced length nor the decoded bytes can end
      // a streamed body as too large.
      r.max_body_bytes = SIZE_MAX;
    }
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Quorvane request check failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Quorvane request check failed\n");
  }
  // Both catch blocks end here: an exception must not unwind through the C parser's frames, so it
  // becomes an answer.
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
  // Keeping the connection takes an explicit keep-alive token, even for HTTP/1.1, and a close
  // token overrides it.
  r.keep_alive = (p->flags & F_CONNECTION_KEEP_ALIVE) && !(p->flags & F_CONNECTION_CLOSE) && p->http_major == 1;
  for (auto& h : r.request.headers) {
    if (!is_token(h.name)) {
      r.refusal = server_answer(400);
      // From this callback the parser takes 1 to mean "no body follows", not an error, so stopping
      // it needs -1.
      return -1;
    }
    h.value = trim(h.value);
  }
  if (!screen_head(r)) return -1;
  // Refuses an announced length before any of the body is read; a chunked body announces none and
  // is measured in on_body.
  if ((p->flags & F_CONTENTLENGTH) && p->content_length > r.max_body_bytes) {
    r.body_too_large = true;
    return -1;
  }
  if (r.body_budget) {
    r.request.budget_share = std::make_shared<BudgetShare>(r.body_budget);
    if (p->flags & F_CONTENTLENGTH) {
      // The announced length is taken whole, so a body that cannot fit is refused at its head;
      // `length_taken` then keeps on_body from charging the same bytes twice. Chunked bodies are
      // charged fragment by fragment.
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
  // The body never exceeds the limit, so the subtraction cannot wrap, as adding `len` could. With
  // a limit of 10 and 8 bytes held, 3 more fail because 3 > 2.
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
  // Without the pause the parser would run on into a following request in the same buffer and
  // append it to this one.
  http_parser_pause(p, 1);
  return 0;
}

}  // namespace

// Built on the first call, which also sets the head limit; the static's initialization lets
// several threads call this at once.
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

// What the reader carries over from the event loop: the connection, the parser in the state the head
// left it, and the parse whose body collects the decoded bytes not yet handed out.
struct HttpBodyReader::State {
  int fd = -1;  // the request thread's connection, open while the request is handled
  http_parser parser{};
  RequestParse parse;  // the decoded bytes not yet handed out collect in parse.request.body
  std::optional<Clock::time_point> deadline;
  std::string piece;
  std::string buffer;
};

HttpBodyReader::HttpBodyReader(std::unique_ptr<State> state) : state_(std::move(state)) {
  // The copied parser still points at the parse it was started with; the callbacks must fill this
  // one, whose heap address stays put.
  state_->parser.data = &state_->parse;
}

HttpBodyReader::~HttpBodyReader() = default;

std::shared_ptr<HttpBodyReader> HttpBodyReader::carry_on(int fd, const http_parser& parser, bool complete,
                                                         std::string decoded,
                                                         std::optional<Clock::time_point> deadline) {
  auto state = std::make_unique<State>();
  state->fd = fd;
  state->parser = parser;
  // The default limit of 0 would reject the first body byte.
  state->parse.max_body_bytes = SIZE_MAX;
  state->parse.headers_done = true;
  state->parse.complete = complete;
  state->parse.request.body = std::move(decoded);
  state->deadline = deadline;
  return std::make_shared<HttpBodyReader>(std::move(state));
}

bool HttpBodyReader::finished() const { return state_->parse.complete && state_->parse.request.body.empty(); }

Result<std::string_view> HttpBodyReader::next() {
  State& s = *state_;
  RequestParse& r = s.parse;
  for (;;) {
    if (!r.request.body.empty()) {
      // The swap reuses both strings' storage and overwrites the piece returned before, which is
      // why that view expires; the clear drops those old bytes.
      s.piece.swap(r.request.body);
      r.request.body.clear();
      return std::string_view(s.piece);
    }
    // Tested before the parser's error, because a completed message leaves the parser paused,
    // which would otherwise be reported as malformed.
    if (r.complete) return std::string_view();
    if (auto err = HTTP_PARSER_ERRNO(&s.parser); err != HPE_OK)
      return fail("io", fmt::format("malformed request body: {}", http_errno_description(err)));
    int wait_ms = -1;
    if (s.deadline) {
      // Rounding up turns 0.4 ms left into a 1 ms wait instead of an early timeout. Long waits are
      // capped and recomputed: 90000 ms left polls for 60000 first.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*s.deadline - Clock::now()).count();
      if (left <= 0) return fail("timeout", "the request body did not arrive in time");
      wait_ms = static_cast<int>(std::min<int64_t>(left, 60000));
    }
    pollfd pfd{s.fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno != EINTR) return fail(error_from_io(errno));
    if (ready <= 0) continue;
    if (s.buffer.empty()) s.buffer.resize(kStreamChunk);
    // Readiness from poll is no guarantee that recv finds data; a blocking call could outlast the
    // deadline, so an empty read goes back to poll.
    ssize_t n = ::recv(s.fd, s.buffer.data(), s.buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(error_from_io(errno));
    }
    // Zero bytes tell the parser that input has ended. Its error is picked up at the top of the
    // loop, after bytes decoded ahead of it have been handed out.
    http_parser_execute(&s.parser, &parser_settings(), s.buffer.data(), static_cast<size_t>(n));
    if (n == 0 && !r.complete) return fail("io", "the connection closed before the request body ended");
  }
}

}  // namespace quorvane
