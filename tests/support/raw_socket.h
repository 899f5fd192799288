#pragma once
// Raw loopback TCP for tests that check HTTP bytes exactly, on either side of a connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/files.h"

namespace quorvane::testing {

// A blocking, close-on-exec connection to 127.0.0.1:port with a 10 s receive timeout; invalid on failure.
UniqueFd connect_raw(uint16_t port);
// The same for a Unix socket at the path.
UniqueFd connect_unix(const std::string& path);
void send_raw(int fd, std::string_view bytes);
// Everything received until the peer closes, the receive timeout passes or an error occurs.
std::string read_to_close(int fd);
// Reads until the text has arrived (or the connection ends); returns what was read.
std::string read_through(int fd, std::string_view text);
// One answer on a connection that stays open: its head and a body of its Content-Length.
std::string read_answer(int fd);
// Whether the peer has closed the connection: an end of stream or a reset waits to be read. Never blocks.
bool closed_by_peer(int fd);
// Sends the bytes on a new connection, optionally closes the sending side, and reads to the close.
std::string raw_exchange(uint16_t port, std::string_view bytes, bool close_sending_side = false);

}  // namespace quorvane::testing
