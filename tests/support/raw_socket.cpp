/*
 * Opens loopback and Unix stream connections and moves bytes over them unparsed, apart from the
 * Content-Length that read_answer looks up. The read functions collect what arrives and stop at a
 * close, a timeout or an error without telling these apart, so callers judge by the text they get.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvane::testing {

UniqueFd connect_raw(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

UniqueFd connect_unix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  // The path must leave room for a closing NUL, which the zeroed address already supplies.
  if (!fd || path.size() >= sizeof addr.sun_path) return UniqueFd();
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

void send_raw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of SIGPIPE. A partial send goes on
    // from the first unsent byte.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

static bool read_some(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::string read_to_close(int fd) {
  std::string out;
  while (read_some(fd, out)) {
  }
  return out;
}

std::string read_through(int fd, std::string_view text) {
  std::string out;
  // The whole text is searched after each read, so a match split across two reads is found. Bytes
  // that came along after it are returned too.
  while (out.find(text) == std::string::npos && read_some(fd, out)) {
  }
  return out;
}

std::string read_answer(int fd) {
  std::string reply = read_through(fd, "\r\n\r\n");
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  size_t length = 0;
  // Each step stands on the line break before a header, so the name matches at a line start only,
  // and the body is not searched. With the head ending at 40 and a length of 5, reading goes on to
  // 40 + 4 + 5 = 49 bytes.
  for (size_t at = reply.find("\r\n"); at != std::string::npos && at < end; at = reply.find("\r\n", at + 2)) {
    constexpr std::string_view kName = "\r\nContent-Length: ";
    if (reply.compare(at, kName.size(), kName) == 0) length = std::stoul(reply.substr(at + kName.size()));
  }
  char buf[16384];
  while (reply.size() < end + 4 + length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

bool closed_by_peer(int fd) {
  char byte;
  // Peeking leaves the byte for a later read. Unread data hides a close behind it, so the answer
  // is then false.
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string raw_exchange(uint16_t port, std::string_view bytes, bool close_sending_side) {
  UniqueFd fd = connect_raw(port);
  if (!fd) return "<connect failed>";
  send_raw(fd.get(), bytes);
  // The peer sees the end of the request while its answer can still be read.
  if (close_sending_side) ::shutdown(fd.get(), SHUT_WR);
  return read_to_close(fd.get());
}

}  // namespace quorvane::testing
