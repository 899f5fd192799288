#pragma once
// The owner's live change feed: GET /events as server-sent events. One hub per store reads the change
// feed for every open stream and the listener's event loop sends the bytes, so a stream holds no thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.h"

namespace quorvane {

class HttpResponder;
class HttpStreamSink;
class Store;
struct HttpRequest;

inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: "
    "no-store\r\n"
    "X-Accel-Buffering: no\r\nCross-Origin-Resource-Policy: same-origin\r\nConnection: close\r\n\r\n";
inline constexpr size_t kEventPageRows = 200;

struct EventHubOptions {
  std::chrono::milliseconds keepalive = std::chrono::seconds(15);  // a stream quiet this long gets a keepalive
  std::chrono::milliseconds retry_pause = std::chrono::seconds(1);  // after a page that could not be read
  std::function<size_t()> max_streams{};                            // none: no bound
  std::function<void()> on_feed_grew{};  // runs on the watcher thread after each growth of the event sequence
};

// Serves every open stream of one store from two threads: `events-watch` waits for the event sequence to
// grow, and `events` reads each new page once and hands its frames to the streams that are caught up,
// while a stream that starts earlier, or whose client reads slower than events arrive, reads pages of its
// own until it has caught up. Bytes wait in a stream's sink only while it has room; the listener's event
// loop sends them.
class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  // Starts both threads; the store must outlive the hub. Failure: "io".
  static Result<std::shared_ptr<EventHub>> start(Store& store, EventHubOptions options);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Adds a stream of the events after `cursor`, only those of `economy` when given. `open` makes the
  // stream's sink and runs only once the bound on open streams allows one more; past that bound the
  // refusal is "limit_reached", naming the bound and its setting.
  // `remaining`, when given, tells how many milliseconds the stream's credential still lives; the stream
  // is closed once it answers 0, which is asked on every pass of the hub and when that time has come.
  Result<void> subscribe(const std::function<std::shared_ptr<HttpStreamSink>()>& open, int64_t cursor,
                         std::optional<std::string> economy, std::function<int64_t()> remaining = {});
  size_t open_streams();
  // Asks every stream's `remaining` again now: a credential has ended outside the hub's view.
  void recheck();
  // Ends both threads; the streams stay open but receive nothing more.
  void stop();

 private:
  struct Subscriber;
  struct Frame;
  EventHub(Store& store, EventHubOptions options);
  void watch();
  void work();
  void poke();
  Result<std::vector<Frame>> read_page(int64_t after, const std::optional<std::string>& economy);
  void fan_out(const std::vector<Frame>& frames, int64_t reached);
  void catch_up(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Subscriber>& sub, bool& busy);
  void keep_alive(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next_wake);
  void close_ended(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point& next_wake);

  Store& store_;
  EventHubOptions options_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool poked_ = false;
  int64_t latest_ = 0;  // the committed sequence as the watcher last saw it
  int64_t feed_ = 0;    // every event up to here went to the streams that were caught up
  std::chrono::steady_clock::time_point feed_retry_at_{};
  std::vector<std::shared_ptr<Subscriber>> subs_;
  std::thread watcher_;
  std::thread worker_;
};

// The running hub of this store, or null.
std::shared_ptr<EventHub> event_hub_for(const Store& store);

// `after` as a decimal signed 64-bit integer with an optional sign; none when absent or malformed.
std::optional<int64_t> parse_event_cursor(const std::optional<std::string>& text);

// The idle interval before a keepalive: 15 s, or QUORVANE_EVENTS_KEEPALIVE_MS when set (tests).
std::chrono::milliseconds event_keepalive_interval();

// Answers with the head and hands the stream to the store's hub and the listener's event loop. The caller
// has admitted the owner; `remaining` is the life left to the credential it came with (none for the owner
// token), and the stream ends with it. Past the bound on open streams the answer is 429 with the hub's
// refusal.
void serve_event_stream(Store& store, const HttpRequest& request, HttpResponder& out,
                        std::function<int64_t()> remaining = {});

}  // namespace quorvane
