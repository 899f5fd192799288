#include "server/event_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "db/events.h"
#include "server/http_server.h"
#include "server/router.h"
#include "util/json.h"

namespace quorvane {

namespace {

constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kKeepalive = ": keepalive\n\n";

}  // namespace

EventStream::EventStream(Store& store, int64_t cursor, std::optional<std::string> economy,
                         std::chrono::milliseconds keepalive, std::chrono::milliseconds retry_pause)
    : store_(store),
      pending_(kConnected),
      economy_(std::move(economy)),
      cursor_(cursor),
      keepalive_(keepalive),
      retry_pause_(retry_pause) {}

size_t EventStream::stream_events(std::span<char> dest) {
  if (dest.empty()) return 0;
  if (position_ >= pending_.size()) refill();
  size_t n = std::min({pending_.size() - position_, kEventChunkBytes, dest.size()});
  std::memcpy(dest.data(), pending_.data() + position_, n);
  position_ += n;
  return n;
}

bool EventStream::read_page(bool& any) {
  auto page = store_.read_pooled([&](Conn& c) {
    EventFilter filter;
    filter.after = cursor_;
    filter.economy_id = economy_;
    filter.limit = static_cast<int64_t>(kEventPageRows);
    return query_events(c, filter);
  });
  if (!page) return false;
  for (const Json& row : *page) {
    cursor_ = row.at("seq").get<int64_t>();
    fmt::format_to(std::back_inserter(pending_), "id: {}\ndata: {}\n\n", cursor_, to_json_text(row));
  }
  any = !page->empty();
  return true;
}

void EventStream::refill() {
  using Clock = std::chrono::steady_clock;
  const auto idle_since = Clock::now();
  for (;;) {
    pending_.clear();
    position_ = 0;
    const int64_t seen = store_.latest_event_seq();
    bool any = false;
    if (!read_page(any)) {
      // A failed read keeps the cursor, so no event is skipped; it is tried again after a pause.
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - idle_since);
      if (idle >= keepalive_) break;
      std::this_thread::sleep_for(std::min(retry_pause_, keepalive_ - idle));
      continue;
    }
    if (any) return;
    // Every event up to `seen` was committed before the page was read, so none of them is skipped.
    cursor_ = std::max(cursor_, seen);
    if (store_.wait_for_event_seq(cursor_, keepalive_) <= cursor_) break;
  }
  pending_.assign(kKeepalive);
}

std::optional<int64_t> parse_event_cursor(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::chrono::milliseconds event_keepalive_interval() {
  static const std::chrono::milliseconds interval = [] {
    if (const char* text = std::getenv("QUORVANE_EVENTS_KEEPALIVE_MS")) {
      int64_t ms = 0;
      auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
      if (ec == std::errc() && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(std::chrono::seconds(15));
  }();
  return interval;
}

void serve_event_stream(Store& store, const HttpRequest& request, HttpResponder& out) {
  auto after = parse_event_cursor(parse_query_string(request.target, "after"));
  auto economy = parse_query_string(request.target, "economy");
  if (economy && economy->empty()) economy.reset();
  EventStream stream(store, after ? *after : store.latest_event_seq(), std::move(economy), event_keepalive_interval());
  if (!out.take_over() || !out.write_raw(kEventStreamHead)) return;
  std::array<char, kEventChunkBytes> buffer;
  for (;;) {
    size_t n = stream.stream_events(buffer);
    // A client that left is noticed here rather than one write later, when the kernel reports the reset.
    if (n == 0 || out.peer_closed() || !out.write_raw(std::string_view(buffer.data(), n))) return;
  }
}

}  // namespace quorvane
