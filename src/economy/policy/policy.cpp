/*
 * Keeps the tunable numbers of an economy as one JSON document and stores a change as a new row
 * with a higher version instead of editing the old row. Reads go through load_policy, which takes
 * the row with the highest version, or the built-in document when there is none, and hands its
 * text to a per-thread parse cache. update_policy builds on that read: it merges a patch, writes
 * the complete merged document and points the economy at it. Callers pick single numbers out of
 * the document with policy_number.
 */
#include "economy/policy/policy.h"

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

Json default_policy_body() {
  return {
      {"currency", "credits"},
      {"endowment",
       {{"worker", 1000.0}, {"helper", 300.0}, {"note", "Enough runway for a useful first pass and a first review."}}},
      {"burn",
       {{"basis", "measured_activity"},
        {"per_active_minute", 2.0},
        {"per_1k_output_tokens", 1.0},
        {"per_1k_uncached_input_tokens", 0.1},
        {"carrying_charge_per_hour", 0.0},
        {"note", "Burn applies only to measured active execution. Queued, waiting and sleeping agents are not "
                 "charged."}}},
      {"reuse_reward",
       {{"levels", {0.0, 15.0, 60.0, 180.0}},
        {"level_names", {"no material help", "minor help", "material help", "major help"}},
        {"repeat_decay", 0.5},
        {"inherited_share", 0.15},
        {"self_use_rewarded", false},
        {"note", "One aggregated assessment per contribution per turn; repeats within an outcome decay."}}},
      {"outcome_reward", {{"default_goal", 300.0}, {"default_milestone", 120.0}}},
      {"reports",
       {{"fee", 5.0},
        {"confirmed_reward", 60.0},
        {"refund_on_confirm", false},
        {"evidence_split", "equal_distinct_evidence"}}},
      {"user_contact", {{"price", 10.0}, {"harness_exempt", true}, {"required_reports_exempt", true}}},
      {"scarce",
       {{"spend",
         {{"charge", 5.0}, {"description", "Spend real money through the harness within your standing authority."}}},
        {"contact_user", {{"charge", 10.0}}},
        {"destructive_delete", {{"charge", 25.0}, {"description", "Retire or delete shared work broadly."}}}}},
      {"loans", {{"auto_approve_up_to", 400.0}, {"repay_share", 0.5}, {"max_outstanding", 1500.0}}},
      {"retirement", {{"min_balance", 0.0}, {"wake_threshold", 300.0}}},
      {"issuance", {{"budget", nullptr}, {"note", "Optional cap on harness issuance per economy; null means unset."}}},
  };
}

Result<void> ensure_default_policy(Conn& c, std::string_view economy_id) {
  std::string body = to_json_text(default_policy_body());
  // OR IGNORE turns a version 1 that is already stored into a successful no-op, so a repeated call
  // leaves its body and note as they were.
  auto r = execute(c,
                   "INSERT OR IGNORE INTO policies(economy_id,version,body,note,created_at) "
                   "VALUES(?1,1,?2,'default policy',?3)",
                   {economy_id, body, now_ms()});
  if (!r) return fail(r.error());
  return {};
}

Result<LoadedPolicy> load_policy(Conn& c, std::string_view economy_id) {
  auto stmt = c.cached("SELECT version, body FROM policies WHERE economy_id=?1 ORDER BY version DESC LIMIT 1");
  if (!stmt) return fail(stmt.error());
  if (auto b = stmt->bind({economy_id}); !b) return fail(b.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Version 1 here matches what ensure_default_policy would have stored, so the first update of an
  // economy without a row is written as version 2.
  if (!*row) return LoadedPolicy{1, default_policy_body()};
  auto body = parse_policy_body(stmt->text(1));
  if (!body) return fail(body.error());
  return LoadedPolicy{stmt->i64(0), std::move(*body)};
}

Result<Json> parse_policy_body(std::string_view text) {
  struct Parsed {
    std::string text;
    Json body;
  };
  // One slot per thread needs no lock. The whole text is compared, so a new version misses the
  // slot and is parsed. Callers get a copy, which lets update_policy merge into its document
  // without changing the kept one. A text that fails to parse leaves the slot as it was.
  thread_local std::optional<Parsed> last;
  if (last && last->text == text) return last->body;
  auto body = parse_json(text);
  if (!body) return fail(body.error());
  last = Parsed{std::string(text), *body};
  return body;
}

// Makes three writes and opens no transaction, so it is the caller's transaction that keeps the
// new row, the economy's policy_version and the event together.
Result<int64_t> update_policy(Conn& c, std::string_view economy_id, const Json& patch, std::string_view note,
                              std::string_view subject) {
  auto policy = load_policy(c, economy_id);
  if (!policy) return fail(policy.error());
  merge_json(policy->body, patch);
  int64_t version = policy->version + 1;
  int64_t now = now_ms();
  std::string body = to_json_text(policy->body);
  if (auto r = execute(c, "INSERT INTO policies(economy_id,version,body,note,created_at) VALUES(?1,?2,?3,?4,?5)",
                       {economy_id, version, body, note, now});
      !r)
    return fail(r.error());
  if (auto r = execute(c, "UPDATE economies SET policy_version=?1, updated_at=?2 WHERE id=?3", {version, now, economy_id});
      !r)
    return fail(r.error());
  Json data = {{"version", version}, {"note", note}, {"patch", patch}};
  if (auto r = emit_event(c, std::string(economy_id), "policy.updated", std::nullopt, std::string(subject), data); !r)
    return fail(r.error());
  return version;
}

void merge_json(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  // Merging {"loans": {"repay_share": 0.25}} into the default changes that share and leaves
  // auto_approve_up_to at 400 and max_outstanding at 1500. A null in the patch is stored as null;
  // it does not remove the member.
  for (const auto& [key, value] : patch.items()) {
    auto it = target.find(key);
    if (it == target.end()) target[key] = value;
    else merge_json(*it, value);
  }
}

double policy_number(const Json& document, std::initializer_list<std::string_view> path, double fallback) {
  const Json* at = &document;
  // The path {"endowment", "worker"} steps through two objects and yields 1000 on the default
  // document. A null such as the default issuance budget is found but is no number, so it gives
  // the fallback.
  for (std::string_view name : path) {
    if (!at->is_object()) return fallback;
    auto it = at->find(name);
    if (it == at->end()) return fallback;
    at = &*it;
  }
  return at->is_number() ? at->get<double>() : fallback;
}

}  // namespace quorvane
