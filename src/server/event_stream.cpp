#include "server/event_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "server/connection_limits.h"
#include "server/http_server.h"
#include "server/replies.h"
#include "store/events.h"
#include "store/store.h"
#include "util/json.h"
#include "util/thread.h"

namespace quorvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kConnected = ": connected\n\n";
constexpr std::string_view kKeepalive = ": keepalive\n\n";
// A caught-up stream takes each new page while fewer bytes than this wait for its client; past it the
// stream falls behind and reads pages of its own once its client has read.
constexpr size_t kLiveRoom = size_t{256} << 10;
// A stream that is behind reads its next page while fewer bytes than this wait.
constexpr size_t kCatchUpRoom = size_t{64} << 10;
// How long the watcher waits for the event sequence before it looks whether the hub stops.
constexpr auto kWatchInterval = std::chrono::seconds(1);

std::mutex g_hubs_mu;
std::vector<std::pair<const Store*, std::weak_ptr<EventHub>>> g_hubs;

}  // namespace

struct EventHub::Subscriber {
  std::shared_ptr<HttpStreamSink> sink;
  std::optional<std::string> economy;
  std::function<int64_t()> remaining;  // none: the stream lives as long as its client
  int64_t cursor = 0;
  // Reads pages of its own until a short one: set when it starts before the feed or had no room for a page.
  bool behind = false;
  Clock::time_point last_push;
  Clock::time_point retry_at{};
};

struct EventHub::Frame {
  int64_t seq = 0;
  std::optional<std::string> economy;
  std::string text;
};

EventHub::EventHub(Store& store, EventHubOptions options) : store_(store), options_(std::move(options)) {}

Result<std::shared_ptr<EventHub>> EventHub::start(Store& store, EventHubOptions options) {
  std::shared_ptr<EventHub> hub(new EventHub(store, std::move(options)));
  hub->latest_ = hub->feed_ = store.latest_event_seq();
  try {
    hub->watcher_ = std::thread([raw = hub.get()] { raw->watch(); });
    set_thread_name(hub->watcher_, "events-watch");
    hub->worker_ = std::thread([raw = hub.get()] { raw->work(); });
    set_thread_name(hub->worker_, "events");
  } catch (const std::system_error& e) {
    hub->stop();
    return fail("io", e.what());
  }
  std::lock_guard lock(g_hubs_mu);
  std::erase_if(g_hubs, [](const auto& entry) { return entry.second.expired(); });
  g_hubs.emplace_back(&store, hub);
  return hub;
}

EventHub::~EventHub() {
  stop();
  std::lock_guard lock(g_hubs_mu);
  std::erase_if(g_hubs, [this](const auto& entry) {
    auto hub = entry.second.lock();
    return !hub || hub.get() == this;
  });
}

void EventHub::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  store_.notify_event_waiters();
  for (std::thread* t : {&watcher_, &worker_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

std::shared_ptr<EventHub> event_hub_for(const Store& store) {
  std::lock_guard lock(g_hubs_mu);
  for (const auto& [owner, hub] : g_hubs) {
    if (owner == &store) {
      if (auto running = hub.lock()) return running;
    }
  }
  return nullptr;
}

Result<void> EventHub::subscribe(const std::function<std::shared_ptr<HttpStreamSink>()>& open, int64_t cursor,
                                 std::optional<std::string> economy, std::function<int64_t()> remaining) {
  std::unique_lock lock(mu_);
  if (stopping_) return fail("unavailable", "The daemon is stopping and opens no event stream.");
  std::erase_if(subs_, [](const auto& sub) { return sub->sink->ended(); });
  const size_t bound = options_.max_streams ? options_.max_streams() : std::numeric_limits<size_t>::max();
  if (subs_.size() >= bound) {
    return fail("limit_reached",
                fmt::format("{} event streams are open, the most the setting {} allows; close one before opening "
                            "another.",
                            bound, kEventStreamsSetting));
  }
  std::shared_ptr<HttpStreamSink> sink = open();
  if (!sink) return fail("io", "The event stream could not be handed to the listener.");
  auto sub = std::make_shared<Subscriber>();
  sub->sink = sink;
  sub->economy = std::move(economy);
  sub->remaining = std::move(remaining);
  sub->cursor = cursor;
  sub->behind = cursor < feed_;
  sub->last_push = Clock::now();
  sink->set_listener([weak = weak_from_this()] {
    if (auto hub = weak.lock()) hub->poke();
  });
  subs_.push_back(std::move(sub));
  poked_ = true;
  lock.unlock();
  cv_.notify_one();
  return {};
}

size_t EventHub::open_streams() {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::ranges::count_if(subs_, [](const auto& sub) { return !sub->sink->ended(); }));
}

void EventHub::recheck() { poke(); }

void EventHub::poke() {
  {
    std::lock_guard lock(mu_);
    poked_ = true;
  }
  cv_.notify_one();
}

void EventHub::watch() {
  int64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    seen = latest_;
  }
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    const int64_t seq = store_.wait_for_event_seq(seen, kWatchInterval);
    if (seq <= seen) continue;
    seen = seq;
    {
      std::lock_guard lock(mu_);
      latest_ = std::max(latest_, seq);
      poked_ = true;
    }
    cv_.notify_one();
    if (options_.on_feed_grew) options_.on_feed_grew();
  }
}

Result<std::vector<EventHub::Frame>> EventHub::read_page(int64_t after, const std::optional<std::string>& economy) {
  auto rows = store_.read_pooled([&](Conn& c) {
    EventFilter filter;
    filter.after = after;
    filter.economy_id = economy;
    filter.limit = static_cast<int64_t>(kEventPageRows);
    return query_events(c, filter);
  });
  if (!rows) return fail(rows.error());
  std::vector<Frame> frames;
  frames.reserve(rows->size());
  for (const Json& row : *rows) {
    Frame f;
    f.seq = row.at("seq").get<int64_t>();
    if (const Json& eco = row.at("economy_id"); eco.is_string()) f.economy = eco.get<std::string>();
    f.text = fmt::format("id: {}\ndata: {}\n\n", f.seq, to_json_text(row));
    frames.push_back(std::move(f));
  }
  return frames;
}

// Every event up to `reached` is accounted for: a caught-up stream gets the page's frames after its cursor
// that it wants; one without room keeps its cursor and falls behind.
void EventHub::fan_out(const std::vector<Frame>& frames, int64_t reached) {
  const auto now = Clock::now();
  for (const auto& sub : subs_) {
    if (sub->behind) continue;
    if (!sub->sink->has_room(kLiveRoom)) {
      sub->behind = true;
      continue;
    }
    std::string bytes;
    for (const Frame& f : frames) {
      if (f.seq > sub->cursor && (!sub->economy || f.economy == sub->economy)) bytes += f.text;
    }
    if (!bytes.empty() && sub->sink->push(bytes)) sub->last_push = now;
    sub->cursor = std::max(sub->cursor, reached);
  }
}

// A stream that is behind reads its next page on its own while its client keeps up, until a short page
// shows it has caught up with the feed.
void EventHub::catch_up(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Subscriber>& sub, bool& busy) {
  const auto now = Clock::now();
  if (stopping_ || !sub->behind || now < sub->retry_at || !sub->sink->has_room(kCatchUpRoom)) return;
  const int64_t from = sub->cursor;
  const int64_t target = feed_;
  lock.unlock();
  auto page = read_page(from, sub->economy);
  lock.lock();
  if (!page) {
    // A failed read keeps the cursor, so no event is skipped; it is read again after a pause.
    sub->retry_at = Clock::now() + options_.retry_pause;
    return;
  }
  std::string bytes;
  for (const Frame& f : *page) bytes += f.text;
  if (!bytes.empty() && sub->sink->push(bytes)) sub->last_push = Clock::now();
  const int64_t last = page->empty() ? from : page->back().seq;
  if (page->size() < kEventPageRows) {
    // A short page holds every event up to the feed: each of them was committed before it was read.
    sub->cursor = std::max(last, target);
    sub->behind = false;
  } else {
    sub->cursor = last;
  }
  busy = true;
}

void EventHub::keep_alive(Clock::time_point now, Clock::time_point& next_wake) {
  for (const auto& sub : subs_) {
    Clock::time_point due = sub->last_push + options_.keepalive;
    if (due <= now) {
      // A client that reads nothing gets no more bytes; its leaving is noticed by the event loop.
      if (sub->sink->has_room(kLiveRoom)) sub->sink->push(kKeepalive);
      sub->last_push = now;
      due = now + options_.keepalive;
    }
    next_wake = std::min(next_wake, due);
    if (sub->retry_at > now && sub->behind) next_wake = std::min(next_wake, sub->retry_at);
  }
}

// A stream whose credential has ended is closed; the hub wakes when the next one is due to end.
void EventHub::close_ended(Clock::time_point now, Clock::time_point& next_wake) {
  for (const auto& sub : subs_) {
    if (!sub->remaining) continue;
    const int64_t left = sub->remaining();
    if (left <= 0) {
      sub->sink->close();
      continue;
    }
    next_wake = std::min(next_wake, now + std::chrono::milliseconds(left));
  }
  std::erase_if(subs_, [](const auto& sub) { return sub->sink->ended(); });
}

void EventHub::work() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    poked_ = false;
    Clock::time_point next_wake = Clock::now() + options_.keepalive;
    close_ended(Clock::now(), next_wake);
    bool busy = false;
    if (latest_ > feed_ && subs_.empty()) {
      feed_ = latest_;
    } else if (latest_ > feed_ && Clock::now() >= feed_retry_at_) {
      const int64_t from = feed_;
      const int64_t seen = latest_;
      lock.unlock();
      auto page = read_page(from, std::nullopt);
      lock.lock();
      if (!page) {
        feed_retry_at_ = Clock::now() + options_.retry_pause;
      } else {
        const int64_t last = page->empty() ? from : page->back().seq;
        // A short page holds every event up to `seen`, which was committed before the page was read.
        const int64_t reached = page->size() < kEventPageRows ? std::max(last, seen) : last;
        fan_out(*page, reached);
        feed_ = reached;
        busy = true;
      }
    }
    const auto subs = subs_;
    for (const auto& sub : subs) catch_up(lock, sub, busy);
    const auto now = Clock::now();
    next_wake = std::min(next_wake, now + options_.keepalive);
    keep_alive(now, next_wake);
    if (latest_ > feed_ && feed_retry_at_ > now) next_wake = std::min(next_wake, feed_retry_at_);
    if (busy || poked_ || stopping_) continue;
    cv_.wait_until(lock, next_wake, [this] { return poked_ || stopping_; });
  }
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

void serve_event_stream(Store& store, const HttpRequest& request, HttpResponder& out,
                        std::function<int64_t()> remaining) {
  auto after = parse_event_cursor(parse_query_string(request.target, "after"));
  auto economy = parse_query_string(request.target, "economy");
  if (economy && economy->empty()) economy.reset();
  auto hub = event_hub_for(store);
  if (!hub) {
    out.respond(json_reply(503, error_json({"unavailable", "The daemon is not serving event streams."})));
    return;
  }
  const int64_t cursor = after ? *after : store.latest_event_seq();
  std::string first = std::string(kEventStreamHead) + std::string(kConnected);
  auto opened = hub->subscribe([&] { return out.start_stream(std::move(first)); }, cursor, std::move(economy),
                               std::move(remaining));
  if (!opened) out.respond(json_reply(opened.error().code == "limit_reached" ? 429 : 503, error_json(opened.error())));
}

}  // namespace quorvane
