#include "cli/client/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "util/files.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr int kConnectTimeoutMs = 800;

std::string system_text(int err) { return error_from_io(err).message; }

Result<UniqueFd> connect_loopback(uint16_t port) {
  // Opened non-blocking so that poll can limit the connect, which would otherwise follow the
  // kernel's own, much longer timeout.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail("daemon_unreachable", system_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return fail("daemon_unreachable", system_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int ready;
    do {
      // An interrupted poll starts again with the full 800 ms.
      ready = ::poll(&p, 1, kConnectTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail("daemon_unreachable", system_text(errno));
    if (ready == 0) return fail("daemon_unreachable", system_text(ETIMEDOUT));
    // Writable only means that the attempt has ended; SO_ERROR says whether it succeeded, for
    // example ECONNREFUSED when nobody listens.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return fail("daemon_unreachable", system_text(err));
  }
  // Back to blocking mode, so that send waits for buffer space and recv waits up to SO_RCVTIMEO
  // instead of returning EAGAIN at once.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("io", system_text(errno));
  return fd;
}

Result<void> set_read_timeout(int fd, std::chrono::microseconds timeout) {
  // Zero or less leaves the socket without a read limit. Otherwise the time is split for timeval:
  // 2500000 microseconds become 2 s and 500000.
  if (timeout.count() <= 0) return {};
  timeval tv{};
  int64_t micros = timeout.count();
  int64_t seconds = micros / 1000000;
  tv.tv_sec = seconds > std::numeric_limits<time_t>::max() ? std::numeric_limits<time_t>::max()
                                                            : static_cast<time_t>(seconds);
  tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail("io", system_text(errno));
  return {};
}

Result<void> send_all(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the daemon into an EPIPE error; without it SIGPIPE
    // could end the whole process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("io", system_text(errno));
    }
    if (n == 0) return fail("io", "failed to write the whole request");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The read limit applies to each recv, not to the whole reply, so a daemon that keeps sending can
// take longer in total.
Result<std::string> read_until_close(int fd) {
  std::string data;
  size_t used = 0;
  for (;;) {
    // Keeps at least 16 KiB free for each recv: the buffer starts at 65536 bytes and doubles to
    // 131072 once more than 49152 are used.
    if (data.size() - used < 16384) data.resize(std::max<size_t>(data.size() * 2, 65536));
    ssize_t n = ::recv(fd, data.data() + used, data.size() - used, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("io", "timed out waiting for the daemon's reply");
      return fail("io", system_text(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The status code: the head's second white-space-separated word as a decimal 16-bit number, else 0.
uint16_t status_of(std::string_view head) {
  // In "HTTP/1.1 200 OK" the first pass takes the version and the second leaves "200" in `word`.
  // With fewer than two words it ends up empty and gives 0.
  std::string_view word;
  for (int i = 0; i < 2; ++i) {
    while (!head.empty() && is_space(head.front())) head.remove_prefix(1);
    size_t end = 0;
    while (end < head.size() && !is_space(head[end])) ++end;
    word = head.substr(0, end);
    head.remove_prefix(end);
  }
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return 0;
  uint32_t value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after each digit, so a long run of digits cannot overflow the 32-bit value.
    if (value > 65535) return 0;
  }
  return static_cast<uint16_t>(value);
}

// A chunk size line as plain hexadecimal; anything else (extensions, overflow, nothing) reads as 0.
uint64_t chunk_size(std::string_view raw) {
  std::string trimmed = trim(raw);
  std::string_view line = trimmed;
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return 0;
  uint64_t value = 0;
  for (char c : line) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return 0;
    // If any of the top four bits is set, multiplying by 16 would overflow. For "1a" the value
    // goes from 1 to 1 * 16 + 10 = 26.
    if (value > (std::numeric_limits<uint64_t>::max() >> 4)) return 0;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// A line break inside a method, path or header would end its line early and let the rest be read
// as another header.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// For "4\r\nabcd\r\n0\r\n\r\n" the size line ends at 1, the data starts at 3, "abcd" is appended
// and pos moves to 9, where size 0 ends the loop. Decoding also ends at a chunk that is cut short,
// and what was decoded before it is returned.
std::string decode_chunked_body(std::string_view chunked) {
  std::string out;
  size_t pos = 0;
  while (chunked.size() - pos >= 2) {
    size_t eol = chunked.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    uint64_t size = chunk_size(chunked.substr(pos, eol - pos));
    size_t data = eol + 2;
    // The size is compared with the bytes left before it is subtracted, so neither subtraction can
    // wrap below zero. The last test leaves room for the chunk's closing line break, which keeps
    // pos within the text.
    if (size == 0 || size > chunked.size() - data || chunked.size() - data - size < 2) break;
    out.append(chunked.substr(data, size));
    pos = data + size + 2;
  }
  return out;
}

Result<HttpReply> http_request(uint16_t port, std::string_view method, std::string_view path,
                               const HttpHeaderList& headers, std::string_view body,
                               std::chrono::microseconds read_timeout) {
  if (has_line_break(method) || has_line_break(path)) return fail(invalid_error("a request line holds a line break"));
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n",
                                 method, path, port, body.size());
  for (const auto& [name, value] : headers) {
    if (has_line_break(name) || has_line_break(value)) {
      return fail(invalid_error("a request header holds a line break"));
    }
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "\r\n";

  auto fd = connect_loopback(port);
  if (!fd) return fail(fd.error());
  if (auto r = set_read_timeout(fd->get(), read_timeout); !r) return fail(r.error());
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // MSG_MORE holds the head back so that it can share a packet with the body. With an empty body
  // nothing follows to release it, so the flag is left out.
  if (auto r = send_all(fd->get(), head, body.empty() ? 0 : MSG_MORE); !r) return fail(r.error());
  if (auto r = send_all(fd->get(), body, 0); !r) return fail(r.error());

  auto data = read_until_close(fd->get());
  if (!data) return fail(data.error());
  size_t end = data->find("\r\n\r\n");
  if (end == std::string::npos) return fail("protocol", "bad response from daemon");

  std::string head_text = data->substr(0, end);
  HttpReply reply;
  // An unreadable status line gives status 0 rather than an error, so callers have to check the
  // status.
  reply.status = status_of(head_text);
  reply.body = data->substr(end + 4);
  // Header names are case-insensitive, so the head is lowercased before the search; the body was
  // copied out beforehand and keeps its case.
  for (char& c : head_text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (head_text.find("transfer-encoding: chunked") != std::string::npos) reply.body = decode_chunked_body(reply.body);
  return reply;
}

}  // namespace quorvane
