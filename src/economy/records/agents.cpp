/*
 * Creates agents, finds them by id, name or role, and changes their status, with each change of
 * status announced as an event. Creation is the long path: it settles the job, checks the name,
 * makes the folder, applies the job's runtime pins, writes the row, endows a worker through the
 * ledger, and then announces the agent and links it to its goal and area. The functions use the
 * caller's connection and begin no transaction, so a failure midway is undone only by the caller's
 * rollback, which does not reach the folder on disk.
 */
#include "economy/records/agents.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "economy/ledger/ledger.h"
#include "economy/policy/policy.h"
#include "economy/records/economy.h"
#include "economy/records/edges.h"
#include "jobs/rows/jobs.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

namespace {

// An absent value becomes an explicit null, so the event data has the same members for every
// agent.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Path text as valid UTF-8, invalid sequences replaced.
std::string utf8_text(const std::string& s) {
  // The trip through JSON text does the replacing. Parsing is told not to throw; a failed parse
  // yields a value that is not a string, and the input is then returned unchanged.
  Json parsed = Json::parse(to_json_text(Json(s)), nullptr, false);
  return parsed.is_string() ? parsed.get<std::string>() : s;
}

// Applies the job binding's runtime pin for the agent's role to the agent to create, refusing a
// different runtime or model.
Result<void> apply_job_pins(const Json& job, std::string_view role, AgentSpec& spec) {
  // Points into the job document, which must outlive it. It stays null when binding, runtime or
  // the role's entry is missing or not an object, and such a job pins nothing.
  const Json* pins = nullptr;
  if (auto binding = job.find("binding"); binding != job.end() && binding->is_object())
    if (auto runtime = binding->find("runtime"); runtime != binding->end() && runtime->is_object())
      if (auto entry = runtime->find(role); entry != runtime->end() && entry->is_object()) pins = &*entry;
  if (!pins) return {};
  // A member that is absent or not a string counts as no pin, so a job may pin the model and leave
  // the adapter open.
  auto pinned = [&](const char* member) -> std::optional<std::string> {
    auto it = pins->find(member);
    if (it == pins->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto adapter = pinned("adapter")) {
    // An empty runtime takes the pin and an equal one passes; only a different one is refused. The
    // model below follows the same rule.
    if (!spec.runtime.empty() && spec.runtime != *adapter)
      return fail("job_runtime", "Job provider is pinned; no hidden alternate runtime is allowed.");
    spec.runtime = *adapter;
  }
  if (auto model = pinned("model")) {
    if (!spec.model.empty() && spec.model != *model) return fail("job_runtime", "Job model is pinned.");
    spec.model = *model;
  }
  // Effort is a default and not a pin: a value the caller chose stays, even when the job names
  // another.
  if (spec.effort.empty())
    if (auto effort = pinned("effort")) spec.effort = *effort;
  return {};
}

}  // namespace

Result<Json> spawn_agent(Conn& c, std::string_view economy_id, AgentSpec spec) {
  std::optional<std::string> parent_job;
  if (spec.parent_id) {
    auto found = query_text(c, "SELECT job_id FROM agents WHERE id=?1", {*spec.parent_id});
    if (!found) return fail(found.error());
    parent_job = *found;
  }
  // An explicit job wins over the parent's. Without one the child joins its parent's job, so the
  // checks below and the pins apply to inherited jobs as well.
  std::optional<std::string> job = spec.job_id ? spec.job_id : parent_job;
  if (job) {
    auto row = load_live_job(c, *job, std::nullopt);
    if (!row) return fail(row.error());
    if (!(*row)["economy_id"].is_string() || (*row)["economy_id"].get<std::string>() != economy_id)
      return fail("job_scope", "spawn economy differs from its job");
    if ((*row)["state"] == "finalizing")
      return fail("job_closing", "The coordinator already delivered this job; submit a follow-up for new work.");
  }

  // Runs before the folder is made, so a name that is taken leaves nothing on disk.
  if (auto free = check_agent_name_free(c, economy_id, spec.name); !free) return fail(free.error());

  int64_t now = now_ms();
  auto id = new_id_at("ag", now);
  if (!id) return fail(id.error());
  std::filesystem::path folder = std::filesystem::path(economy_dir(economy_id)) / "agents" / *id;
  std::error_code ec;
  // A folder that already exists is no error. The error_code overload reports failures through ec,
  // which become a Result instead of an exception.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(error_from_io(ec.value(), folder.string()));
  std::string workspace = utf8_text(folder.string());
  // From here on the resolved role is used, so an agent with an empty role gets the pins, the row
  // and the endowment of a worker.
  std::string role = spec.role.empty() ? "worker" : spec.role;

  if (job) {
    auto row = load_live_job(c, *job, std::nullopt);
    if (!row) return fail(row.error());
    // Must come before the insert, because it fills in the runtime, model and effort that the row
    // stores.
    if (auto pinned = apply_job_pins(*row, role, spec); !pinned) return fail(pinned.error());
  }

  // wants_turn is bound from whether next_prompt is present, not from its text, so a prompt that
  // is present but empty still asks for a turn.
  if (auto r = execute(c,
                       "INSERT INTO agents(id,economy_id,name,role,status,area,direction,goal_id,parent_id,runtime,"
                       "model,effort,script,workspace,created_at,created_reason,wants_turn,next_prompt) "
                       "VALUES(?1,?2,?3,?4,'idle',?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
                       {*id, economy_id, spec.name, role, spec.area, spec.direction, spec.goal_id, spec.parent_id,
                        spec.runtime, spec.model, spec.effort, spec.script, workspace, now, spec.created_reason,
                        spec.next_prompt.has_value(), spec.next_prompt.value_or("")});
      !r)
    return fail(r.error());
  auto policy = load_policy(c, economy_id);
  if (!policy) return fail(policy.error());
  // Stores the settled job, inherited or explicit. The insert leaves job_id out, and it stays NULL
  // when there is no job, which is what agent_id_by_role looks for.
  if (auto r = execute(c, "UPDATE agents SET job_id=?1 WHERE id=?2", {job, *id}); !r) return fail(r.error());

  if (role == "worker") {
    // An explicit endowment, even 0, wins over the policy. The budget can then lower it: with 1000
    // asked and 250 left to issue, the agent starts with 250. Other roles get no credits here.
    double amount = spec.endowment ? *spec.endowment : policy_number(policy->body, {"endowment", "worker"}, 1000);
    auto capped = cap_to_issuance_budget(c, economy_id, amount);
    if (!capped) return fail(capped.error());
    // An endowment that rounds to no cent posts nothing, like one of 0.
    if (round_to_cent(*capped) > 0) {
      // The key is built from the agent's id, so a second posting of the same endowment would
      // return the first entry and not pay again. The policy version records which document was in
      // force.
      auto posted = post_ledger_entry(c, {.economy_id = std::string(economy_id),
                                          .account = *id,
                                          .kind = "issue_endowment",
                                          .amount = *capped,
                                          .reason = "Initial runway: " + spec.created_reason,
                                          .ref_kind = "agent",
                                          .ref_id = *id,
                                          .policy_version = policy->version,
                                          .idempotency_key = "endow:" + *id});
      if (!posted) return fail(posted.error());
    }
  }

  Json data = {{"name", spec.name},
               {"role", role},
               {"area", spec.area},
               {"goal_id", optional_text(spec.goal_id)},
               {"parent_id", optional_text(spec.parent_id)},
               {"reason", spec.created_reason}};
  if (auto r = emit_event(c, std::string(economy_id), "agent.created", *id, *id, data); !r) return fail(r.error());
  if (spec.goal_id)
    if (auto r = upsert_edge(c, economy_id, "agent", *id, "works_on", "goal", *spec.goal_id); !r) return fail(r.error());
  // The edge points at the key derived from the area, while the agent's row and the event keep the
  // text as it was given.
  if (!spec.area.empty())
    if (auto r = upsert_edge(c, economy_id, "agent", *id, "explores", "area", area_key(spec.area)); !r)
      return fail(r.error());
  return Json{{"id", *id}, {"workspace", workspace}, {"role", role}};
}

Result<void> check_agent_name_free(Conn& c, std::string_view economy_id, std::string_view name,
                                   std::string_view except_id) {
  // IS NOT also gives true or false when the excluded id is NULL, where <> would give NULL and
  // match no row, making every name look free. Status is not part of the condition, so retired
  // agents keep their names.
  auto holder = query_text(c, "SELECT id FROM agents WHERE economy_id=?1 AND name=?2 AND id IS NOT ?3 LIMIT 1",
                           {economy_id, name, except_id});
  if (!holder) return fail(holder.error());
  if (*holder)
    return fail(invalid_error(
        fmt::format("the name \"{}\" is already held by agent {} of this economy; choose another name", name, **holder)));
  return {};
}

Result<Json> load_agent(Conn& c, std::string_view id_or_name, const std::optional<std::string>& economy_id) {
  constexpr std::string_view kRowSql =
      "SELECT a.*, COALESCE(b.balance,0) AS balance FROM agents a LEFT JOIN balances b ON b.account=a.id WHERE ";
  auto by_id = query_json_first(c, std::string(kRowSql) + "a.id=?1 AND (?2 IS NULL OR a.economy_id=?2)",
                                {id_or_name, economy_id});
  // Returns on a failed read as well as on a match. Only a clean miss, a null row, goes on to the
  // search by name.
  if (!by_id || !by_id->is_null()) return by_id;
  auto named = query_json(c,
                          std::string(kRowSql) +
                              "a.name=?1 AND (?2 IS NULL OR a.economy_id=?2) ORDER BY a.created_at, a.id",
                          {id_or_name, economy_id});
  if (!named) return fail(named.error());
  if (named->empty()) return fail(not_found_error("agent", id_or_name));
  // Names written before they were unique may repeat within an economy; such a name names nobody.
  const Json& first = named->front();
  std::vector<std::string> holders;
  for (const Json& row : *named)
    if (row["economy_id"] == first["economy_id"]) holders.push_back(member_text(row, "id").value_or(""));
  if (holders.size() > 1)
    return fail(invalid_error(fmt::format("the name \"{}\" is shared by agents {}; name the agent by its id",
                                          id_or_name, fmt::join(holders, ", "))));
  return first;
}

Result<void> set_agent_status(Conn& c, std::string_view agent_id, std::string_view status,
                              std::string_view wait_reason) {
  std::string economy_id, from;
  {
    auto stmt = c.cached("SELECT economy_id, status FROM agents WHERE id=?1");
    if (!stmt) return fail(stmt.error());
    if (auto b = stmt->bind({agent_id}); !b) return fail(b.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) return fail(not_found_error("agent", agent_id));
    economy_id = stmt->text(0);
    from = stmt->text(1);
  }
  // Returns before the event, so repeating a status with a new wait reason does not announce a
  // change that never happened.
  if (from == status) {
    auto r = execute(c, "UPDATE agents SET wait_reason=?1 WHERE id=?2", {wait_reason, agent_id});
    if (!r) return fail(r.error());
    return {};
  }
  std::optional<int64_t> retired_at;
  // Stays empty for any other status, and COALESCE then keeps the stored time. An agent that
  // leaves retirement keeps its old retired_at until it retires again.
  if (status == "retired") retired_at = now_ms();
  if (auto r = execute(c,
                       "UPDATE agents SET status=?1, wait_reason=?2, retired_at=COALESCE(?3, retired_at) WHERE id=?4",
                       {status, wait_reason, retired_at, agent_id});
      !r)
    return fail(r.error());
  Json data = {{"from", from}, {"to", status}, {"reason", wait_reason}};
  if (auto r = emit_event(c, economy_id, "agent.status", std::string(agent_id), std::string(agent_id), data); !r)
    return fail(r.error());
  return {};
}

Result<std::string> agent_id_by_role(Conn& c, std::string_view economy_id, std::string_view role) {
  // Agents that belong to a job are left out, so a job's own agent of the same role is never taken
  // for the economy's. Status is not considered.
  auto id = query_text(c,
                       "SELECT id FROM agents WHERE economy_id=?1 AND role=?2 AND job_id IS NULL "
                       "ORDER BY created_at LIMIT 1",
                       {economy_id, role});
  if (!id) return fail(id.error());
  if (!*id) return fail(not_found_error("agent role", role));
  return **id;
}

}  // namespace quorvane
