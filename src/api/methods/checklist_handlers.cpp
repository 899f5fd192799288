/*
 * Reads and changes the checklist rows attached to an economy's harness conversation.
 * checklist_call opens a write transaction, checks that the caller's turn is live, obtains the
 * conversation, runs the add or toggle step if the method names one, and then reads the list back,
 * so the reply already shows the change. Both steps work on that transaction's connection, so an
 * item's new state, its chat message and the queued turn belong to one transaction.
 */
#include "api/methods/checklist_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "scheduler/turns/turns.h"
#include "store/query.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/params.h"

namespace quorvane {
namespace {

Result<void> add_item(Conn& c, const std::string& conversation, const Json& params) {
  auto text = required_param(params, "text");
  if (!text) return fail(text.error());
  int64_t now = now_ms();
  auto id = new_id_at("chk", now);
  if (!id) return fail(id.error());
  // The single timestamp is bound to both created_at and updated_at through ?5, so a new item
  // starts with the two equal.
  auto inserted = execute(c,
                          "INSERT INTO checklist(id,conversation_id,text,state,source,created_at,updated_at) "
                          "VALUES(?1,?2,?3,'open',?4,?5,?5)",
                          {*id, conversation, *text, param_str(params, "source").value_or("user"), now});
  if (!inserted) return fail(inserted.error());
  return {};
}

// Only items of this economy's harness conversation can be toggled; marking one done posts the
// check-off in the conversation and queues the harness.
Result<void> toggle_item(Conn& c, const std::string& economy_id, const std::string& conversation, const Json& params) {
  auto id = required_param(params, "id");
  if (!id) return fail(id.error());
  std::string state = param_str(params, "state").value_or("done");
  int64_t now = now_ms();
  // Matching on the conversation as well as the id makes an item of another conversation change
  // zero rows, which is then reported as not found.
  auto changed = execute(c, "UPDATE checklist SET state=?1, updated_at=?2 WHERE id=?3 AND conversation_id=?4",
                         {state, now, *id, conversation});
  if (!changed) return fail(changed.error());
  if (*changed == 0) return fail(not_found_error("checklist item", *id));
  // Any other state ends here: no message is posted and no turn is queued.
  if (state != "done") return {};

  auto text = query_text(c, "SELECT text FROM checklist WHERE id=?1", {*id});
  if (!text) return fail(text.error());
  if (!*text) return fail(not_found_error("checklist item", *id));
  auto harness = agent_id_by_role(c, economy_id, "harness");
  if (!harness) return fail(harness.error());
  // The timestamp gives each check-off its own key: item X done at 5000 and again at 9000 yields
  // chk:X:5000 and chk:X:9000.
  auto message = post_chat_message(c, conversation, "user", fmt::format("\u2611 {}", **text),
                                   Json{{"checklist_id", *id}}, fmt::format("chk:{}:{}", *id, now));
  if (!message) return fail(message.error());
  auto turn = enqueue_turn(c, economy_id, *harness,
                           fmt::format("The user checked off this item, meaning: do it / it is approved: {}", **text),
                           kPriorityHarnessMessage, conversation, std::nullopt);
  if (!turn) return fail(turn.error());
  return {};
}

}  // namespace

Result<Json> checklist_call(Store& store, const RequestContext& ctx, std::string_view method,
                            const std::string& economy_id, const Json& params) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto conversation = ensure_harness_conversation(c, economy_id);
    if (!conversation) return fail(conversation.error());
    // The default value is success, so checklist.list, which matches neither branch, goes straight
    // to the read.
    Result<void> done;
    if (method == "checklist.add") done = add_item(c, *conversation, params);
    if (method == "checklist.toggle") done = toggle_item(c, economy_id, *conversation, params);
    if (!done) return fail(done.error());
    auto items = query_json(c, "SELECT * FROM checklist WHERE conversation_id=?1 ORDER BY created_at", {*conversation},
                            kNoJsonColumns);
    if (!items) return fail(items.error());
    return Json(std::move(*items));
  });
}

}  // namespace quorvane
