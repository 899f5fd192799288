#pragma once
// One HTTP/1.1 exchange with the daemon over a fresh TCP connection to 127.0.0.1, closed afterwards.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quorvane {

struct HttpReply {
  uint16_t status = 0;  // from the status line; 0 when it cannot be read
  std::string body;     // everything after the head, de-chunked when the reply is chunked
};

using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// Connects within 800 ms ("daemon_unreachable" otherwise), sends the request line, Host,
// Connection: close and Content-Length, then the given headers in order and the body, and reads
// until the daemon closes the connection. read_timeout bounds each wait for a piece of the reply;
// zero means no limit. Send, receive and timeout failures are "io"; a reply without an end of its
// head is "protocol".
Result<HttpReply> http_request(uint16_t port, std::string_view method, std::string_view path,
                               const HttpHeaderList& headers, std::string_view body,
                               std::chrono::microseconds read_timeout = {});

// The data of a chunked body. Stops quietly at the last chunk, at a size line that is not plain
// hexadecimal (a chunk extension included), and before a chunk that runs past the end.
std::string decode_chunked_body(std::string_view chunked);

}  // namespace quorvane
