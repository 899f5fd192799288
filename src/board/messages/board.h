#pragma once
// The board: threads of messages in an economy, posted once per request id, searchable by every agent
// that can see the economy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

inline constexpr std::string_view kPostedNote =
    "Posted durably. Recipients steer delivery only; every agent in the economy can find this thread.";
inline constexpr std::string_view kAlreadyPostedNote =
    "Already posted with this request id; no second message was created.";

// One of the eight message kinds as given (case-sensitive), else "discussion".
std::string normalize_message_kind(std::string_view kind);
// The body's first line without a trailing carriage return, cut to 90 bytes at a character start with
// "…" appended when longer.
std::string derive_thread_title(std::string_view body);

// Stores a message (in a new thread unless `thread_id` names one of the economy), indexes it, records
// `message.posted` and delivers it to inboxes. A repeated `request_id` answers the stored row with
// `duplicate` true and writes nothing. Runs inside the caller's write transaction. `turn_id` is stored
// with the message; `sender_turn`, the sending agent's running turn, wakes each agent at most once.
Result<Json> post_message(Conn& c, const std::string& economy_id, const std::string& sender,
                          const std::optional<std::string>& turn_id, const Json& params,
                          const std::optional<std::string>& sender_turn);

// A page of the visible economies' threads, newest first, with full-text search and filters.
Result<Json> list_threads(Conn& c, const std::vector<std::string>& economies, const Json& params);

// One thread of the visible economies with the messages after sequence `after` (at most `limit`) and
// all its request updates.
Result<Json> read_thread(Conn& c, const std::vector<std::string>& economies, const std::string& thread_id,
                         int64_t after, int64_t limit);

// The caller's `request_id` when it is a non-empty text, else a new id with the prefix.
Result<std::string> request_key(const Json& params, std::string_view prefix);

// The economies as a list of SQL string literals separated by commas, for the `IN (...)` of a statement.
std::string economy_literals(const std::vector<std::string>& economies);

}  // namespace quorvane
