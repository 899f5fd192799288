#pragma once
// One HTTP request and its answer as values, the byte budgets requests hold while they are read, and what
// a server's head check decides about a request once its head has arrived. Nothing here touches a socket.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class HttpBodyReader;

struct HttpHeader {
  std::string name;
  std::string value;
};

// Whether two header names (or other protocol tokens) are equal, ASCII case ignored.
bool ascii_iequal(std::string_view a, std::string_view b);

// A budget of bytes that requests in progress hold at once, shared by every listener given it; its
// capacity is read at each take, so it can follow a setting. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(std::function<size_t()> capacity) : capacity_(std::move(capacity)) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes the bytes when they fit beside those already taken; false, taking nothing, when they do not.
  bool take(size_t bytes);
  void give_back(size_t bytes);
  size_t capacity() const { return capacity_(); }
  size_t in_use() const;

 private:
  std::function<size_t()> capacity_;
  mutable std::mutex mu_;
  size_t used_ = 0;
};

// One request's share of a budget; what it took is given back when the share is destroyed.
class BudgetShare {
 public:
  explicit BudgetShare(std::shared_ptr<ByteBudget> budget) : budget_(std::move(budget)) {}
  ~BudgetShare();
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  // Takes more bytes for the request; false, taking nothing, when the budget cannot hold them.
  bool take(size_t bytes);
  size_t held() const { return held_.load(); }
  const ByteBudget& budget() const { return *budget_; }

 private:
  std::shared_ptr<ByteBudget> budget_;
  std::atomic<size_t> held_{0};
};

// One request as received; header values are trimmed of surrounding white space, names keep their case.
struct HttpRequest {
  std::string method;               // "GET", "POST", ...
  std::string target;               // the path with its query, as sent
  std::vector<HttpHeader> headers;  // in arrival order
  std::string body;                 // de-chunked when it was sent chunked; empty when streamed
  std::shared_ptr<HttpBodyReader> body_stream;  // the body, when the head check asked for it to be streamed
  std::shared_ptr<BudgetShare> budget_share;    // what the request holds of the head check's body budget

  // The value of the first header of that name (ASCII case ignored), or null.
  const std::string* header(std::string_view name) const;
  // The target up to its first "?".
  std::string_view path() const;
};

struct HttpResponse {
  int status = 200;
  std::vector<HttpHeader> headers;  // written in this order, before the server's own headers
  std::string body;
};

// The server's own answer to a request it refuses or cannot serve: no body, and never kept by a cache.
HttpResponse server_answer(int status);

// What the server does with a request once its head has arrived: answer it at once (the body is
// never read and the connection closes after a short, bounded discard of what still arrives), or
// read a body of at most max_body_bytes (none: the server's limit) and hand the request on, or hand the
// request on at once with its body to be streamed (no limit; the receive deadline still holds).
// A head that proved who sent it names that caller: its connection then leaves the budget of
// unproven connections, and when caller_bound is set, a caller that already holds that many
// connections gets over_bound as the answer instead. With a body budget, the body's bytes are taken
// from it as they are announced or arrive, and held by the request (budget_share) until it ends; a body
// the budget cannot hold gets over_budget as the answer.
struct HttpHeadDecision {
  std::optional<HttpResponse> answer;
  std::optional<size_t> max_body_bytes;
  bool stream_body = false;
  std::string caller{};
  size_t caller_bound = 0;
  std::optional<HttpResponse> over_bound{};
  std::shared_ptr<ByteBudget> body_budget{};
  std::optional<HttpResponse> over_budget{};
};
// Runs on the listener's event loop, so it must answer quickly.
using HttpHeadCheck = std::function<HttpHeadDecision(const HttpRequest& head)>;

// The request head (request line and headers) may hold at most this many bytes; more is answered 431.
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;

}  // namespace quorvane
