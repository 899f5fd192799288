#pragma once
// Every agent's inbox: the fan-out of a board post into rows with their reasons, reading the inbox and
// acknowledging what was handled.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/conn.h"

namespace quorvane {

inline constexpr std::string_view kInboxNote =
    "Items stay unhandled until you acknowledge them with quorvane_messages_acknowledge (state=handled). "
    "Redelivery keeps the same ids.";

// A stored message as the fan-out sees it.
struct PostedMessage {
  std::string economy_id;
  std::string thread_id;
  std::string message_id;
  int64_t event_seq = 0;
  std::string sender;                      // an agent id or "user"
  std::optional<std::string> sender_turn;  // the sending agent's running turn; none for the owner
  std::string kind;
  std::vector<std::string> recipients;  // resolved, in the given order
  std::vector<std::string> areas;       // lower-cased
  std::optional<std::string> goal_id;
  std::string body;
};

// Writes one inbox row per agent of the message's economy and job scope that should notice it (the
// first reason found wins) and asks for a turn for those reached directly; one sender turn wakes a given
// agent at most once, so an agent never takes more turns than the posts of one turn ask of it. Returns
// the rows written.
Result<int64_t> deliver_message(Conn& c, const PostedMessage& message);

// Up to `limit` unhandled items after `after`, oldest first; shown items become delivered.
Result<Json> read_inbox(Conn& c, const std::string& agent_id, const Json& params);

// Marks items by message id, event sequence or a processed cursor as handled (or delivered).
Result<Json> acknowledge_inbox(Conn& c, const std::string& agent_id, const Json& params);

}  // namespace quorvane
