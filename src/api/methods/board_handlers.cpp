/*
 * Puts board, inbox, request, peer and activity calls into the right database context and passes
 * their parameters on. Reads go through read_visible, which works out the economies the target may
 * see and hands that list to the query. Writes go through write_live, which checks the calling
 * turn before the write on the same connection. The lambdas capture by reference, which holds
 * because both helpers run them before returning.
 */
#include "api/methods/board_handlers.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "board/messages/activity.h"
#include "board/messages/board.h"
#include "board/messages/delivery.h"
#include "board/messages/requests.h"
#include "board/messages/statement.h"
#include "store/store.h"
#include "util/params.h"

namespace quorvane {
namespace {

constexpr int64_t kDefaultThreadMessages = 50;
constexpr int64_t kMaxThreadMessages = 200;

// Runs a read of the economies visible from the target under the scope word.
template <class F>
Result<Json> read_visible(Store& store, const std::string& economy_id, std::string_view scope, F&& read) {
  // Visibility and rows are read in one callback on one connection. If the scope cannot be
  // resolved, the read is not run at all.
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto economies = visible_economies(c, economy_id, scope);
    if (!economies) return fail(economies.error());
    return read(c, *economies);
  });
}

// The `scope` parameter when it is a non-empty text, else the method's default.
std::string scope_word(const Json& params, std::string_view fallback) {
  return param_str(params, "scope").value_or(std::string(fallback));
}

// A write transaction that first checks the calling agent's turn is still live.
template <class F>
Result<Json> write_live(Store& store, const RequestContext& ctx, F&& write) {
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    // The check belongs inside the transaction: made earlier, it could pass for a turn that ends
    // before the write begins.
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    return write(c);
  });
}

// The calling agent's turn; none for the owner.
std::optional<std::string> caller_turn(const RequestContext& ctx) {
  const AgentCaller* agent = ctx.agent();
  // The empty optional tells the board services that no agent turn stands behind the write.
  return agent ? std::optional<std::string>(agent->turn_id) : std::nullopt;
}

}  // namespace

Result<Json> board_post(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params) {
  // Taken once, outside the lambda, because post_message receives the same turn in two of its
  // arguments and they must agree.
  std::optional<std::string> turn = caller_turn(ctx);
  return write_live(store, ctx,
                    [&](Conn& c) { return post_message(c, economy_id, actor_text(ctx), turn, params, turn); });
}

Result<Json> board_list(Store& store, const std::string& economy_id, const Json& params) {
  return read_visible(store, economy_id, scope_word(params, "connected"),
                      [&](Conn& c, const std::vector<std::string>& economies) {
                        return list_threads(c, economies, params);
                      });
}

Result<Json> thread_read(Store& store, const std::string& economy_id, const Json& params) {
  // The scope word is fixed here, so a `scope` parameter in the call has no effect, unlike in
  // board_list.
  return read_visible(store, economy_id, "connected",
                      [&](Conn& c, const std::vector<std::string>& economies) -> Result<Json> {
                        auto thread_id = required_param(params, "thread_id");
                        if (!thread_id) return fail(thread_id.error());
                        // A call without `after` uses 0 as its starting point, while the page size
                        // comes from page_limit with the two constants above.
                        int64_t after = param_i64(params, "after").value_or(0);
                        int64_t limit = page_limit(params, kDefaultThreadMessages, kMaxThreadMessages);
                        return read_thread(c, economies, *thread_id, after, limit);
                      });
}

Result<Json> agent_messages(Store& store, const RequestContext& ctx, std::string_view method, const Json& params) {
  const AgentCaller* agent = ctx.agent();
  // These rows are keyed by agent id, and the owner has none, so an owner call is refused before a
  // transaction opens.
  if (!agent) return fail("invalid", "agents only");
  return write_live(store, ctx, [&](Conn& c) -> Result<Json> {
    // The agent id comes from the authenticated caller and not from the parameters, so an agent
    // cannot name another agent's inbox.
    if (method == "quorvane_messages_inbox") return read_inbox(c, agent->agent_id, params);
    if (method == "quorvane_messages_acknowledge") return acknowledge_inbox(c, agent->agent_id, params);
    // Every method other than the two above lands here. A new method routed to this handler needs
    // its own branch, or it would be treated as a change of follows.
    return update_follows(c, agent->agent_id, params);
  });
}

Result<Json> request_update(Store& store, const RequestContext& ctx, const std::string& economy_id,
                            const Json& params) {
  return write_live(store, ctx, [&](Conn& c) {
    // Actor and turn are taken from the context, so the parameters cannot claim that somebody else
    // made the update.
    return update_request_thread(c, economy_id, actor_text(ctx), caller_turn(ctx), params);
  });
}

Result<Json> peers_find(Store& store, const std::string& economy_id, const Json& params) {
  // Uses the fixed word "connected", so the directory covers the same economies as thread_read.
  return read_visible(store, economy_id, "connected", [&](Conn& c, const std::vector<std::string>& economies) {
    return find_peers(c, economies, params);
  });
}

Result<Json> activity_list(Store& store, const std::string& economy_id, const Json& params) {
  // Without a `scope` this uses "economy" where board_list uses "connected"; the two defaults
  // differ on purpose in the interface and should not be merged into one constant.
  return read_visible(store, economy_id, scope_word(params, "economy"),
                      [&](Conn& c, const std::vector<std::string>& economies) {
                        return list_activity(c, economies, params);
                      });
}

Result<Json> activity_read(Store& store, const std::string& economy_id, const Json& params) {
  return read_visible(store, economy_id, "connected",
                      [&](Conn& c, const std::vector<std::string>& economies) -> Result<Json> {
                        auto id = required_param(params, "id");
                        if (!id) return fail(id.error());
                        // The id is looked up together with the visible economies, so the service
                        // has what it needs to hold the record to them.
                        return read_activity(c, economies, *id);
                      });
}

}  // namespace quorvane
