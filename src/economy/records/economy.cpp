/*
 * Sets up an economy with all it needs to run, and later works out which economy a command means.
 * Creation writes the workspace, economy and policy rows, makes the folders, and then spawns the
 * two system agents and opens the harness conversation. The rows depend on the caller's
 * transaction to stand or fall together; folders already made stay on disk after a failure. The
 * selected_economy setting links the two halves: creation fills it when it is unset, and
 * resolve_economy reads it when no economy is named.
 */
#include "economy/records/economy.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/policy/policy.h"
#include "economy/records/agents.h"
#include "economy/records/chat.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane {

// spawn_agent builds its agent folders from this path too, so changing the layout here moves where
// new agents are placed, while existing rows keep the workspace path they stored.
std::string economy_dir(std::string_view economy_id) {
  return (std::filesystem::path(data_dir()) / "economies" / economy_id).string();
}

std::string economy_shared_dir(std::string_view economy_id) {
  return (std::filesystem::path(economy_dir(economy_id)) / "shared").string();
}

Result<Json> create_economy(Conn& c, std::string_view name, std::string_view outcome) {
  int64_t now = now_ms();
  auto id = new_id_at("eco", now);
  if (!id) return fail(id.error());
  auto workspace_id = new_id_at("ws", now);
  if (!workspace_id) return fail(workspace_id.error());

  if (auto r = execute(c, "INSERT INTO workspaces(id,name,created_at) VALUES(?1,?2,?3)", {*workspace_id, name, now}); !r)
    return fail(r.error());
  if (auto r = execute(c,
                       "INSERT INTO economies(id,workspace_id,name,outcome,created_at,updated_at) "
                       "VALUES(?1,?2,?3,?4,?5,?5)",
                       {*id, *workspace_id, name, outcome, now});
      !r)
    return fail(r.error());
  // Stored before the system agents are created, because spawn_agent loads the policy.
  if (auto r = ensure_default_policy(c, *id); !r) return fail(r.error());

  std::filesystem::path root = economy_dir(*id);
  // create_directories also makes missing parents, so shared itself needs no entry, and a folder
  // that exists is no error.
  for (const char* sub : {"agents", "shared/tools", "shared/artifacts", "shared/attachments"}) {
    std::error_code ec;
    std::filesystem::create_directories(root / sub, ec);
    if (ec) return fail(error_from_io(ec.value(), (root / sub).string()));
  }
  if (auto r = emit_event(c, *id, "economy.created", std::nullopt, *id, Json{{"name", name}, {"outcome", outcome}}); !r)
    return fail(r.error());

  struct SystemAgent {
    const char* name;
    const char* role;
    const char* reason;
  };
  // Neither role is worker, so spawn_agent posts no endowment for them. They are given no job,
  // which lets agent_id_by_role find them.
  for (const SystemAgent& a : {SystemAgent{"Harness", "harness", "Orchestrates this economy for the user"},
                               SystemAgent{"Evaluator", "evaluator", "Reviews completed turns for reuse value"}}) {
    AgentSpec spec;
    spec.name = a.name;
    spec.role = a.role;
    spec.created_reason = a.reason;
    if (auto r = spawn_agent(c, *id, std::move(spec)); !r) return fail(r.error());
  }
  // Having no agent is what makes this the conversation ensure_harness_conversation finds, so that
  // call does not create another.
  auto conversation = create_conversation(c, *id, std::nullopt, "Harness", "app");
  if (!conversation) return fail(conversation.error());

  auto selected = query_text(c, "SELECT value FROM settings WHERE key='selected_economy'");
  if (!selected) return fail(selected.error());
  // Only a missing setting is filled. Creating a second economy leaves the user's selection where
  // it was.
  if (!*selected)
    if (auto r = set_setting(c, "selected_economy", Json(*id)); !r) return fail(r.error());
  return Json{{"id", *id}, {"workspace_id", *workspace_id}, {"conversation_id", *conversation}};
}

Result<std::string> resolve_economy(Conn& c, const std::optional<std::string>& economy) {
  if (economy) {
    // The comparison id=?1 sorts as 1 or 0, so an exact id comes before an economy that merely has
    // that text as its name. Among equal names the newest wins.
    auto id = query_text(c,
                         "SELECT id FROM economies WHERE id=?1 OR name=?1 ORDER BY id=?1 DESC, created_at DESC LIMIT 1",
                         {*economy});
    if (!id) return fail(id.error());
    if (!*id) return fail(not_found_error("economy", *economy));
    return **id;
  }
  auto selected = query_text(c, "SELECT value FROM settings WHERE key='selected_economy'");
  if (!selected) return fail(selected.error());
  if (*selected) {
    // The setting is stored as JSON text, so the id is quoted and has to be parsed. Text that is
    // not valid JSON gives a non-string here, not an exception.
    Json value = Json::parse(**selected, nullptr, false);
    if (value.is_string()) {
      auto exists = query_i64(c, "SELECT 1 FROM economies WHERE id=?1", {value.get<std::string>()});
      if (!exists) return fail(exists.error());
      // A selection whose economy no longer exists is passed over, and the most recently updated
      // economy is used instead.
      if (*exists) return value.get<std::string>();
    }
  }
  auto newest = query_text(c, "SELECT id FROM economies ORDER BY updated_at DESC LIMIT 1");
  if (!newest) return fail(newest.error());
  if (*newest) return **newest;
  return fail("no_economy",
              "No economy exists yet. Create one with `quorvane new \"<outcome>\"`, or type the outcome in the chat or on "
              "the page.");
}

Result<Json> load_economy(Conn& c, std::string_view economy_id) {
  auto row = query_json_first(c, "SELECT * FROM economies WHERE id=?1", {economy_id});
  // Hands a failed read on as it is; a null row means the query worked but found nothing.
  if (!row) return row;
  if (row->is_null()) return fail(not_found_error("economy", economy_id));
  return row;
}

std::string system_reviews_stopped_key(std::string_view economy_id) {
  return fmt::format("system_reviews_stopped:{}", economy_id);
}

bool system_reviews_stopped(Conn& c, std::string_view economy_id) {
  std::optional<Json> flag = get_setting(c, system_reviews_stopped_key(economy_id));
  // Only a stored true counts as stopped. A missing setting or a value of another type reads as
  // false.
  return flag && flag->is_boolean() && flag->get<bool>();
}

}  // namespace quorvane
