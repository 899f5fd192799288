/*
 * Stores conversations and their messages, and emits an event for each one it creates. A
 * conversation without an agent is the harness's, and the one with the newest updated_at is
 * current; since posting a message moves updated_at, the choice follows use. Messages are read
 * back in pages that walk from the newest to the oldest by a cursor of time and id.
 */
#include "economy/records/chat.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {
// Shared by the creating and the read-only lookup, so both agree on which conversation is current.
constexpr std::string_view kHarnessConversationSql =
    "SELECT id FROM conversations WHERE economy_id=?1 AND agent_id IS NULL ORDER BY updated_at DESC LIMIT 1";
// Limits only the copy of the body carried by the event; the chat row and the returned message
// hold the full text.
constexpr size_t kEventBodyBytes = 2000;
}  // namespace

Result<std::string> create_conversation(Conn& c, std::string_view economy_id, const std::optional<std::string>& agent_id,
                                        std::string_view title, std::string_view origin) {
  int64_t now = now_ms();
  auto id = new_id_at("conv", now);
  if (!id) return fail(id.error());
  if (auto r = execute(c,
                       "INSERT INTO conversations(id,economy_id,agent_id,title,created_at,updated_at,origin) "
                       "VALUES(?1,?2,?3,?4,?5,?5,?6)",
                       {*id, economy_id, agent_id, title, now, origin});
      !r)
    return fail(r.error());
  Json data = {{"title", title}, {"origin", origin}};
  if (auto r = emit_event(c, std::string(economy_id), "conversation.created", agent_id, *id, data); !r)
    return fail(r.error());
  return *id;
}

Result<std::string> ensure_harness_conversation(Conn& c, std::string_view economy_id) {
  auto found = query_text(c, kHarnessConversationSql, {economy_id});
  if (!found) return fail(found.error());
  if (*found) return **found;
  return create_conversation(c, economy_id, std::nullopt, "Harness", "app");
}

std::optional<std::string> latest_economy_conversation(Conn& c, std::string_view economy_id) {
  auto found = query_text(c, kHarnessConversationSql, {economy_id});
  // A failed read and an empty result look the same to the caller. Use ensure_harness_conversation
  // where the error matters.
  return found ? *found : std::nullopt;
}

Result<Json> post_chat_message(Conn& c, std::string_view conversation_id, std::string_view role, std::string_view body,
                               const Json& data, const std::optional<std::string>& request_id) {
  // Comes before the conversation is looked up, so a retry gets its stored row back without a
  // second message, event or change of updated_at. Messages without a request id are never matched
  // against earlier ones.
  if (request_id) {
    auto stored = query_json_first(c, "SELECT * FROM chat WHERE request_id=?1", {*request_id});
    if (!stored) return fail(stored.error());
    if (!stored->is_null()) return *stored;
  }
  auto economy = query_text(c, "SELECT economy_id FROM conversations WHERE id=?1", {conversation_id});
  if (!economy) return fail(economy.error());
  if (!*economy) return fail(not_found_error("conversation", conversation_id));

  int64_t now = now_ms();
  auto id = new_id_at("msg", now);
  if (!id) return fail(id.error());
  std::string data_text = to_json_text(data);
  if (auto r = execute(c,
                       "INSERT INTO chat(id,conversation_id,role,body,data,created_at,request_id) "
                       "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                       {*id, conversation_id, role, body, data_text, now, request_id});
      !r)
    return fail(r.error());
  // Uses the message's own timestamp, which makes this conversation the most recent one for the
  // harness lookup.
  if (auto r = execute(c, "UPDATE conversations SET updated_at=?1 WHERE id=?2", {now, conversation_id}); !r)
    return fail(r.error());
  Json event = {{"id", *id}, {"role", role}, {"body", truncate_with_ellipsis(body, kEventBodyBytes)}, {"data", data}};
  if (auto r = emit_event(c, **economy, "chat.message", std::nullopt, std::string(conversation_id), event); !r)
    return fail(r.error());
  return Json{{"id", *id}, {"conversation_id", conversation_id}, {"role", role}, {"body", body}, {"data", data},
              {"created_at", now}};
}

Result<Json> chat_page(Conn& c, std::string_view conversation_id, std::optional<int64_t> before,
                       const std::optional<std::string>& before_id, int64_t limit) {
  // The upper bound leaves room for the limit + 1 below, which would overflow at the largest
  // int64. A negative limit becomes 0.
  limit = std::clamp<int64_t>(limit, 0, std::numeric_limits<int64_t>::max() - 1);
  // Reads one row beyond the page to learn whether more exist. Messages can share a millisecond,
  // so id breaks the tie; with a time but no id, all messages of that millisecond are left out.
  // Without a time the largest int64 stands in and the page starts at the newest.
  auto rows = query_json(c,
                         "SELECT id,role,body,data,created_at FROM chat WHERE conversation_id=?1 AND "
                         "(created_at<?2 OR (created_at=?2 AND ?3 IS NOT NULL AND id<?3)) "
                         "ORDER BY created_at DESC, id DESC LIMIT ?4",
                         {conversation_id, before.value_or(std::numeric_limits<int64_t>::max()), before_id, limit + 1});
  if (!rows) return fail(rows.error());
  bool has_more = static_cast<int64_t>(rows->size()) > limit;
  Json cursor = nullptr;
  // With limit 2 and rows m5, m4, m3, the extra m3 is dropped and the cursor names m4, so the next
  // page starts at m3. With limit 0 nothing remains to point at, and the cursor stays null
  // although has_more is true.
  if (has_more) {
    rows->pop_back();
    if (!rows->empty()) cursor = {{"before", rows->back()["created_at"]}, {"before_id", rows->back()["id"]}};
  }
  // Must follow the cursor step, which relies on the oldest row being last.
  std::reverse(rows->begin(), rows->end());
  return Json{{"conversation_id", conversation_id},
              {"messages", std::move(*rows)},
              {"has_more", has_more},
              {"next_cursor", std::move(cursor)}};
}

}  // namespace quorvane
