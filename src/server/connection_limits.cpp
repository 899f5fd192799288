/*
 * Turns the `limits` setting into atomic bounds and shares a fixed number of parse places among
 * callers in turn. Loading passes each member through bound_of, which falls back to the default
 * settings, and a refresh repeats that with what the store holds. ParsePlaces keeps its free
 * count, its queues and the order of callers under one mutex; enter blocks until a place is free
 * or leave hands one over.
 */
#include "server/connection_limits.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "store/settings.h"
#include "store/store.h"

namespace quorvane {

namespace {

const Json& default_limits() {
  static const Json limits = [] {
    for (auto& [key, value] : default_settings()) {
      if (key == "limits") return value;
    }
    return Json::object();
  }();
  return limits;
}

// A member that is 0, -5 or text falls through to the default settings; when those have no
// positive integer either, the result is the largest size_t, in effect no bound. Unsigned values
// are read apart so that one above the int64_t range does not turn negative.
size_t bound_of(const Json& limits, const char* member) {
  for (const Json* source : {&limits, &default_limits()}) {
    if (!source->is_object()) continue;
    auto it = source->find(member);
    if (it == source->end() || !it->is_number_integer()) continue;
    if (it->is_number_unsigned()) {
      if (uint64_t n = it->get<uint64_t>(); n > 0) return static_cast<size_t>(n);
    } else if (int64_t n = it->get<int64_t>(); n > 0) {
      return static_cast<size_t>(n);
    }
  }
  return std::numeric_limits<size_t>::max();
}

}  // namespace

ServerLimits::ServerLimits() { load(Json::object()); }

void ServerLimits::load(const Json& limits) {
  incomplete_heads.store(bound_of(limits, "incomplete_heads"));
  agent_connections_per_turn.store(bound_of(limits, "agent_connections_per_turn"));
  event_streams.store(bound_of(limits, "event_streams"));
  agent_rpc_values.store(bound_of(limits, "agent_rpc_values"));
  agent_parse_bytes.store(bound_of(limits, "agent_parse_bytes"));
}

ParsePlaces::Place ParsePlaces::enter(const std::string& caller) {
  std::unique_lock lock(mu_);
  if (free_ > 0 && order_.empty()) {
    --free_;
    return Place(this);
  }
  Waiter waiter;
  auto& queue = waiting_[caller];
  // A caller stands in order_ once, however many requests it has queued: with A, A and B waiting,
  // places go to A, B, then A.
  if (queue.empty()) order_.push_back(caller);
  // The queue points into this stack frame, which lasts long enough because the wait ends only
  // after leave has unlinked the waiter.
  queue.push_back(&waiter);
  waiter.granted_cv.wait(lock, [&] { return waiter.granted; });
  return Place(this);
}

void ParsePlaces::leave() {
  std::lock_guard lock(mu_);
  if (order_.empty()) {
    ++free_;
    return;
  }
  // The place passes to the caller waiting longest since it was last served; it goes to the back of the
  // line when it still has requests waiting.
  std::string caller = std::move(order_.front());
  order_.pop_front();
  auto queue = waiting_.find(caller);
  Waiter* next = queue->second.front();
  queue->second.pop_front();
  if (queue->second.empty()) {
    waiting_.erase(queue);
  } else {
    order_.push_back(std::move(caller));
  }
  // Told under the lock: the waiter cannot wake and go before it is released.
  next->granted = true;
  next->granted_cv.notify_one();
}

size_t ParsePlaces::waiting() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [caller, queue] : waiting_) n += queue.size();
  return n;
}

size_t agent_parse_places() {
  // An unknown processor count reads as 0 and gives 2 places; 12 gives 3, and 16 or more gives 4.
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 4);
}

AgentLoad make_agent_load(std::shared_ptr<const ServerLimits> limits) {
  return {std::make_shared<HttpCallerCounts>(),
          std::make_shared<ByteBudget>([limits] { return limits->agent_parse_bytes.load(); }),
          std::make_shared<ParsePlaces>(agent_parse_places())};
}

void refresh_server_limits(Store& store, ServerLimits& limits) {
  auto value = store.read_pooled([](Conn& c) -> Result<std::optional<Json>> { return get_setting(c, "limits"); });
  if (!value) return;
  limits.load(value->value_or(Json::object()));
}

}  // namespace quorvane
