/*
 * Handles the user's chat: sending a message, opening a conversation, paging through one and
 * listing them. A sent message is stored and a turn for the receiving agent is queued in the same
 * write transaction; the ask form then waits for that turn. Conversations without an agent belong
 * to the harness, and those with one are direct, which also leaves a note in the harness
 * conversation. When no economy exists yet, the first message creates one instead. Conversations
 * are checked against the target economy before their content is read or written.
 */
#include "api/methods/chat_handlers.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/methods/agent_lookup.h"
#include "api/methods/authorize.h"
#include "api/methods/checks.h"
#include "api/methods/economy_handlers.h"
#include "api/methods/rpc.h"
#include "api/methods/turn_wait.h"
#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/params.h"

namespace quorvane {
namespace {

// The wait used when the call gives no `wait_seconds`.
constexpr int64_t kAskWaitSeconds = 45;
const AppError kConversationScope{"conversation_scope", "Conversation belongs to another exact economy."};

// What send_txn needs, gathered and validated before the write transaction opens so that the
// transaction does no parameter parsing.
struct ChatMessageRequest {
  std::string economy_id;
  std::optional<std::string> conversation;
  std::string text;
  Json data;  // {attachments, origin}
  std::string request_id;
};

Json attachments_of(const Json& params) {
  return params.is_object() && params.contains("attachments") ? params["attachments"] : Json::array();
}

// Runs wholly on the connection of the caller's write transaction: the message, the note, the
// queued turn and the economy's timestamp belong together. The conversation is fully checked
// before the first insert.
Result<Json> send_txn(Conn& c, const RequestContext& ctx, const ChatMessageRequest& m) {
  if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
  std::string conversation;
  // A message that names no conversation goes to the harness one, which is created if the economy
  // has none.
  if (m.conversation) {
    conversation = *m.conversation;
  } else {
    auto harness = ensure_harness_conversation(c, m.economy_id);
    if (!harness) return fail(harness.error());
    conversation = *harness;
  }
  auto row = query_json_first(c, "SELECT job_id, economy_id, agent_id FROM conversations WHERE id=?1", {conversation},
                              kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(not_found_error("conversation", conversation));
  // A conversation tied to a job is refused here, before anything is posted, and the error names
  // the method to use with that job id.
  if (const Json& job = (*row)["job_id"]; job.is_string()) {
    return fail("job_context_required",
                fmt::format("Use quorvane_job_context for exact job {}; this preserves its context revision.",
                            job.get<std::string>()));
  }
  // A named conversation may come from anywhere, so its economy is compared with the resolved
  // target before the message is stored in it.
  if ((*row)["economy_id"] != m.economy_id) return fail(kConversationScope);
  const Json& direct_agent = (*row)["agent_id"];

  // The request id is the message's key. The note and the turn derive theirs from it: "r7" gives
  // "note:r7" and "turn:r7", so the records of one request stay distinct and a repeated request
  // arrives with the same keys.
  auto message = post_chat_message(c, conversation, "user", m.text, m.data, m.request_id);
  if (!message) return fail(message.error());

  std::string agent_id;
  std::string prompt;
  int64_t priority = kPriorityHarnessMessage;
  // No agent on the conversation means it is the harness's own, so the harness agent is looked up
  // by role and gets the turn.
  if (!direct_agent.is_string()) {
    auto harness = agent_id_by_role(c, m.economy_id, "harness");
    if (!harness) return fail(harness.error());
    agent_id = *harness;
    prompt = fmt::format("The user says: {}", m.text);
  } else {
    agent_id = direct_agent.get<std::string>();
    // The harness does not take part in a direct conversation, so its own conversation receives a
    // note of what the user said and to whom, with ids pointing back to the message.
    auto harness_conversation = ensure_harness_conversation(c, m.economy_id);
    if (!harness_conversation) return fail(harness_conversation.error());
    auto agent = query_json_first(c, "SELECT name, economy_id FROM agents WHERE id=?1", {agent_id}, kNoJsonColumns);
    if (!agent) return fail(agent.error());
    if (agent->is_null()) return fail(not_found_error("agent", agent_id));
    // The agent row is checked as well as the conversation row, so the turn cannot be queued for
    // an agent of another economy.
    if ((*agent)["economy_id"] != m.economy_id) return fail(kConversationScope);
    // An agent without a text name is shown by its id.
    std::string name = (*agent)["name"].is_string() ? (*agent)["name"].get<std::string>() : agent_id;
    Json note_data = {{"agent_id", agent_id}, {"conversation_id", conversation}, {"message_id", (*message)["id"]}};
    auto note =
        post_chat_message(c, *harness_conversation, "note", fmt::format("You told {} directly: {}", name, m.text),
                          note_data, "note:" + m.request_id);
    if (!note) return fail(note.error());
    prompt = fmt::format("The user says to you directly: {}", m.text);
    priority = kPriorityDirectMessage;
  }
  // The turn is tied to the conversation, and its prompt carries the wording chosen above, which
  // tells the agent whether it was addressed directly.
  auto turn = enqueue_turn(c, m.economy_id, agent_id, prompt, priority, conversation, "turn:" + m.request_id);
  if (!turn) return fail(turn.error());
  // Marks the economy as just changed, since the inserts above touch other tables.
  auto touched = execute(c, "UPDATE economies SET updated_at=?1 WHERE id=?2", {now_ms(), m.economy_id});
  if (!touched) return fail(touched.error());
  // chat_send reads "turn_id" from this object to wait for the answer, so the key must stay.
  return Json{{"conversation_id", conversation},
              {"economy", m.economy_id},
              {"message", std::move(*message)},
              {"turn_id", *turn}};
}

// Waits on the first turn of an economy that has just been created, taking its id from the
// "started" part of the creation result.
Result<Json> wait_for_ask(Store& store, const Json& started, const Json& params) {
  const Json* turn = started.is_object() && started.contains("turn_id") ? &started["turn_id"] : nullptr;
  std::string turn_id = turn && turn->is_string() ? turn->get<std::string>() : std::string();
  return wait_turn(store, turn_id, param_i64(params, "wait_seconds").value_or(kAskWaitSeconds));
}

}  // namespace

Result<Json> chat_send(Store& store, const RequestContext& ctx, std::string_view method, const Json& params) {
  // Both forms share all the steps; the method name decides only whether the caller gets the send
  // result or waits for the turn.
  const bool ask = method == "quorvane_ask";
  auto text = required_param(params, "text");
  // The text may come under either name, and "text" wins when both are given.
  if (!text) text = required_param(params, "message");
  if (!text) return fail(text.error());
  const OwnerCaller* owner = std::get_if<OwnerCaller>(&ctx.caller);
  // The origin is known for owner callers alone; for an agent it is stored as empty text.
  std::string origin = owner ? owner->origin : std::string();

  auto exists = chat_economy_exists(store, params);
  if (!exists) return fail(exists.error());
  if (!*exists) {
    // The message becomes the outcome of the new economy. Going through authorize_and_route
    // instead of calling the handler directly keeps the role check, the gate and the receipt in
    // force for this inner call.
    auto created = authorize_and_route(store, ctx, "economy.create",
                                       Json{{"outcome", *text}, {"attachments", attachments_of(params)}});
    if (!created) return fail(created.error());
    // Only the "started" part is passed on, so the caller sees what was started and not the whole
    // creation result.
    Json started = created->is_object() && created->contains("started") ? (*created)["started"] : Json();
    if (ask) return wait_for_ask(store, started, params);
    return started;
  }

  auto economy = resolve_target_economy(store, ctx, params);
  if (!economy) return fail(economy.error());
  // A caller that sends no request id gets a new one, so the derived note and turn keys are never
  // left without a base.
  auto request_id = request_id_or_new(params);
  if (!request_id) return fail(request_id.error());
  ChatMessageRequest m{*economy, param_str(params, "conversation"), *text,
                       Json{{"attachments", attachments_of(params)}, {"origin", origin}}, *request_id};
  auto sent = store.write_transaction([&](Conn& c) { return send_txn(c, ctx, m); });
  if (!sent) return fail(sent.error());
  // Waiting begins after the transaction has ended. Inside it, the queued turn would not yet be
  // committed, and the write would stay open for the length of the wait.
  if (ask)
    return wait_turn(store, (*sent)["turn_id"].get<std::string>(),
                     param_i64(params, "wait_seconds").value_or(kAskWaitSeconds));
  return sent;
}

Result<Json> chat_new(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params) {
  // An agent that names nothing (an empty name) would otherwise open a harness conversation, which then takes
  // every message sent without a conversation.
  if (params.is_object() && params.contains("agent") && !params["agent"].is_null() && !param_str(params, "agent"))
    return fail(invalid_error("agent must be an agent's id or name"));
  // The agent lookup and the insert share one transaction, so the conversation is not opened for
  // an agent that vanished in between.
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    std::optional<std::string> agent_id;
    std::string title = param_str(params, "title").value_or("Harness");
    if (auto named = param_str(params, "agent")) {
      auto agent = find_agent(c, ctx, params, *named);
      if (!agent) return fail(agent.error());
      // find_agent accepts an id or a name, so the agent it returns must still be matched to the
      // target economy.
      if ((*agent)["economy_id"] != economy_id) return fail(kConversationScope);
      const Json& id = (*agent)["id"];
      agent_id = id.is_string() ? id.get<std::string>() : std::string();
      auto name = query_text(c, "SELECT name FROM agents WHERE id=?1", {*agent_id});
      if (!name) return fail(name.error());
      if (!*name) return fail(not_found_error("agent", *agent_id));
      // For a direct conversation this replaces any `title` parameter; a given title counts only
      // when no agent is named.
      title = fmt::format("Direct: {}", **name);
    }
    // An empty agent_id opens a harness conversation; a filled one makes it direct, and send_txn
    // later chooses the receiver by that column.
    auto conversation = create_conversation(c, economy_id, agent_id, title, "app");
    if (!conversation) return fail(conversation.error());
    return Json{{"conversation_id", *conversation}};
  });
}

Result<Json> chat_page_view(Store& store, const RequestContext& ctx, const std::string& economy_id,
                            const Json& params) {
  std::optional<int64_t> before = param_i64(params, "before");
  std::optional<std::string> before_id = param_str(params, "before_id");
  std::optional<int64_t> limit = param_i64(params, "limit");
  // An absent limit gives 40; given values are held to 1..200, so 0 becomes 1 and 500 becomes 200.
  int64_t n = limit ? std::clamp<int64_t>(*limit, 1, 200) : 40;
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    std::string conversation;
    if (auto named = param_str(params, "conversation")) {
      conversation = *named;
    } else {
      auto harness = ensure_harness_conversation(c, economy_id);
      if (!harness) return fail(harness.error());
      conversation = *harness;
    }
    auto owner = query_text(c, "SELECT economy_id FROM conversations WHERE id=?1", {conversation});
    if (!owner) return fail(owner.error());
    if (!*owner) return fail(not_found_error("conversation", conversation));
    // A conversation id from the parameters proves nothing about its economy, so the stored one is
    // compared before any message is returned.
    if (**owner != economy_id) return fail(kConversationScope);
    // Matching the economy is not enough for an agent: the guard also gets the context and the
    // conversation, to hold the agent to its job's scope.
    if (auto scoped = agent_job_scope_guard(c, ctx, "conversations", conversation); !scoped)
      return fail(scoped.error());
    return chat_page(c, conversation, before, before_id, n);
  });
}

Result<Json> chat_conversations(Store& store, const std::string& economy_id) {
  // `last` is the body of the newest message, with equal times settled by the higher id, and null
  // for a conversation without messages. The list holds the 200 most recently updated
  // conversations and offers no cursor for older ones.
  auto rows = store.read_pooled([&](Conn& c) {
    return query_json(
        c,
        "SELECT v.id, v.agent_id, v.title, v.created_at, v.updated_at, v.origin, "
        "(SELECT m.body FROM chat m WHERE m.conversation_id=v.id ORDER BY m.created_at DESC, m.id DESC "
        "LIMIT 1) AS last FROM conversations v WHERE v.economy_id=?1 ORDER BY v.updated_at DESC LIMIT 200",
        {economy_id}, kNoJsonColumns);
  });
  if (!rows) return fail(rows.error());
  return Json(std::move(*rows));
}

}  // namespace quorvane
