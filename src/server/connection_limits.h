#pragma once
// The bounds the daemon keeps on connections and event streams, members of the `limits` setting, held
// where the listeners' event loops read them without touching the store.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "server/http_connection.h"
#include "util/json.h"

namespace quorvane {

class Store;

// Members of the `limits` setting, as refusals name them.
inline constexpr std::string_view kIncompleteHeadsSetting = "limits.incomplete_heads";
inline constexpr std::string_view kAgentConnectionsSetting = "limits.agent_connections_per_turn";
inline constexpr std::string_view kEventStreamsSetting = "limits.event_streams";
inline constexpr std::string_view kAgentRpcValuesSetting = "limits.agent_rpc_values";
inline constexpr std::string_view kAgentParseBytesSetting = "limits.agent_parse_bytes";

struct ServerLimits {
  // Connections of each listener whose request head has not yet shown the owner or a running turn.
  std::atomic<size_t> incomplete_heads;
  // Connections one running turn holds open on one listener.
  std::atomic<size_t> agent_connections_per_turn;
  // Event streams open at once.
  std::atomic<size_t> event_streams;
  // JSON values (member names included) one agent /rpc body may hold.
  std::atomic<size_t> agent_rpc_values;
  // Bytes that agents' /rpc bodies being read and parsed, with what their values become, hold at once
  // across the daemon.
  std::atomic<size_t> agent_parse_bytes;

  // The defaults of the `limits` setting.
  ServerLimits();
  // Each bound from the setting's value: a positive integer member replaces the default, anything else
  // (absent, null, zero, text) gives the default.
  void load(const Json& limits);
};

// About the bytes one parsed JSON value takes beside its text, as a request's share of the parse budget
// counts it.
inline constexpr size_t kParsedValueBytes = 96;

// The few agents' request bodies parsed at once, the turns taking turns: a caller's requests wait behind
// each other, never in front of another caller's. Only the parse waits for its place; each request keeps
// its own thread, so a handler that waits holds no place. Thread-safe.
class ParsePlaces {
 public:
  explicit ParsePlaces(size_t places) : free_(places) {}
  ParsePlaces(const ParsePlaces&) = delete;
  ParsePlaces& operator=(const ParsePlaces&) = delete;

  // A place held until destroyed.
  class Place {
   public:
    explicit Place(ParsePlaces* owner) : owner_(owner) {}
    Place(Place&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (owner_) owner_->leave();
    }

   private:
    ParsePlaces* owner_;
  };
  // Waits until a place is the caller's: at once when one is free and nobody waits, else when a place is
  // given back and the callers waiting before this one have each had one since this caller last had one.
  [[nodiscard]] Place enter(const std::string& caller);
  // Requests waiting for a place.
  size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable granted_cv;
    bool granted = false;
  };
  void leave();

  mutable std::mutex mu_;
  size_t free_;
  std::deque<std::string> order_;  // the callers waiting, the next to be served first
  std::unordered_map<std::string, std::deque<Waiter*>> waiting_;
};

// Agents' request bodies parsed at once: a few, whatever the number of cores, so that agents' parsing leaves
// the owner's requests cores of their own.
size_t agent_parse_places();

// What the listeners share about agents' load: each caller's open connections, counted once across every
// listener, the daemon-wide budget of bytes that agents' /rpc bodies being read and parsed hold, and the
// places where those bodies are parsed.
struct AgentLoad {
  std::shared_ptr<HttpCallerCounts> connections;
  std::shared_ptr<ByteBudget> parsing;
  std::shared_ptr<ParsePlaces> parse_places;
};
// Fresh counts, a budget whose capacity follows limits.agent_parse_bytes, and agent_parse_places() places.
AgentLoad make_agent_load(std::shared_ptr<const ServerLimits> limits);

// Reads the `limits` setting into the bounds; a failed read keeps them as they are.
void refresh_server_limits(Store& store, ServerLimits& limits);

}  // namespace quorvane
