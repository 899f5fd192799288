#pragma once
// The owner's live change feed: GET /events as server-sent events over a taken-over connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/store.h"

namespace quorvane {

class HttpResponder;
struct HttpRequest;

inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
    "no-store\r\n"
    "X-Accel-Buffering: no\r\nConnection: close\r\n\r\n";
inline constexpr size_t kEventPageRows = 200;
inline constexpr size_t kEventChunkBytes = 16384;

// One open stream: frames of the events after a cursor, read a page at a time, with a keepalive comment after each idle interval.
class EventStream {
 public:
  EventStream(Store& store, int64_t cursor, std::optional<std::string> economy, std::chrono::milliseconds keepalive,
              std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

  // Fills dest with at most kEventChunkBytes of the stream; blocks until it has at least one byte.
  size_t stream_events(std::span<char> dest);
  int64_t cursor() const { return cursor_; }

 private:
  void refill();
  // Appends the frames of the next page; false when the page could not be read.
  bool read_page(bool& any);

  Store& store_;
  std::string pending_;
  size_t position_ = 0;
  std::optional<std::string> economy_;
  int64_t cursor_;
  std::chrono::milliseconds keepalive_;
  std::chrono::milliseconds retry_pause_;
};

// `after` as a decimal signed 64-bit integer with an optional sign; none when absent or malformed.
std::optional<int64_t> parse_event_cursor(const std::optional<std::string>& text);

// The idle interval before a keepalive: 15 s, or QUORVANE_EVENTS_KEEPALIVE_MS when set (tests).
std::chrono::milliseconds event_keepalive_interval();

// Writes the head and then the stream until the client goes away. The caller has admitted the owner.
void serve_event_stream(Store& store, const HttpRequest& request, HttpResponder& out);

}  // namespace quorvane
