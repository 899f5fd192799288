/*
 * Stores settings as JSON text, one row per key, and turns members of the `limits` value into
 * usable numbers. A bound travels from get_setting or read_setting through limit_from, which takes
 * the stored member when member_of accepts it and otherwise the entry in kLimitDefaults. The same
 * table feeds the default `limits` value, so what a new database stores and what a missing member
 * falls back to agree. No function here begins a write transaction; a caller whose writes must
 * stand or fall together has to hold one.
 */
#include "store/settings.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/store.h"
#include "util/json.h"

namespace quorvane {
namespace {

// Each bound of the `limits` setting with a default that ordinary work never meets.
constexpr std::pair<std::string_view, int64_t> kLimitDefaults[] = {
    {kAgentTextBytes, 65536},      {kHelpersPerAgent, 3},     {kLiveAgentsPerEconomy, 1000}, {kOpenQuestionsPerAgent, 3},
    {kPendingLoansPerAgent, 1},    {kReportReaskMinutes, 60},
    {kWorkspaceBytesPerEconomy, int64_t{64} << 30},
    {kSharedBytesPerEconomy, int64_t{16} << 30},
    {kObjectBytesPerEconomy, int64_t{64} << 30},
    {kMinFreeDiskBytes, int64_t{1} << 30},
};

// Gives 0 for a name the table lacks, such as kWorkspaceBytesPerAgent or `max_active`, so 0 can
// mean "no default" as well as a real bound; limit_member tells an unset member from a stored 0.
int64_t limit_default(std::string_view member) {
  for (const auto& [name, value] : kLimitDefaults)
    if (name == member) return value;
  return 0;
}

// A negative number, a string or null counts as unset. An unsigned integer too large for int64_t
// turns negative in the conversion and is dropped the same way.
std::optional<int64_t> member_of(const Json& limits, std::string_view member) {
  if (!limits.is_object()) return std::nullopt;
  auto it = limits.find(std::string(member));
  if (it == limits.end()) return std::nullopt;
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return it->get<int64_t>();
  if (it->is_number_float()) {
    // The 9.0e18 ceiling lies below int64_t's maximum of about 9.22e18, because casting a double
    // outside that range is undefined. So 2.9 gives 2 and 1e19 gives none.
    double value = it->get<double>();
    if (std::isfinite(value) && value >= 0 && value < 9.0e18) return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

int64_t limit_from(const std::optional<Json>& limits, std::string_view member) {
  if (limits)
    if (auto value = member_of(*limits, member)) return *value;
  return limit_default(member);
}

}  // namespace

std::optional<Json> get_setting(Conn& c, std::string_view key) {
  auto stmt = c.cached("SELECT value FROM settings WHERE key=?1");
  if (!stmt || !stmt->bind({key})) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  // With exceptions off, bad text gives a discarded value instead of throwing. A stored `null` is
  // valid JSON and comes back as a present value, which member_of's object check turns away.
  Json parsed = Json::parse(stmt->text(0), nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// ON CONFLICT(key) needs a unique key column. `excluded` is the row that could not be inserted, so
// the update takes the new text.
Result<void> set_setting(Conn& c, std::string_view key, const Json& value) {
  std::string text = to_json_text(value);
  auto r = execute(c, "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                   {key, text});
  if (!r) return fail(r.error());
  return {};
}

std::optional<Json> read_setting(Store& store, std::string_view key) {
  auto r = store.read_pooled([&](Conn& c) -> Result<std::optional<Json>> { return get_setting(c, key); });
  return r ? *r : std::nullopt;
}

static Json runtime_role(std::string_view codex_effort, std::string_view claude_model, std::string_view claude_effort) {
  return {{"adapter", "auto"},
          {"codex_model", "gpt-6.1-sol"},
          {"codex_effort", codex_effort},
          {"claude_model", claude_model},
          {"claude_effort", claude_effort}};
}

std::vector<std::pair<std::string, Json>> default_settings() {
  Json evaluator = runtime_role("low", "sonnet", "low");
  evaluator["concurrency"] = 1;
  evaluator["batch"] = 6;
  Json runtime = {
      {"worker", runtime_role("xhigh", "opus", "high")},
      {"harness", runtime_role("high", "opus", "high")},
      {"evaluator", evaluator},
      {"turn_timeout_minutes", nullptr},
      {"note", "auto picks the Codex CLI when installed and signed in, otherwise Claude Code. No universal turn cap is "
               "imposed."},
  };
  Json limits = {
      {"max_active", 2},
      {"model_token_budget", nullptr},
      {"usd_budget", nullptr},
      {"incomplete_heads", 1024},
      {"agent_connections_per_turn", 64},
      {"event_streams", 256},
      {"agent_rpc_values", 100000},
      {"agent_parse_bytes", int64_t{64} << 20},
      {"scan_max_files", 10000},
      {"scan_max_bytes", 17179869184},
      {"note", "Budgets are optional. Unset means no invented cap; real machine and provider capacity still apply."},
  };
  // Merged from the table so that these defaults and limit_default cannot drift apart.
  for (const auto& [member, value] : kLimitDefaults) limits[std::string(member)] = value;
  Json access = {
      {"machine", "workspace"},
      {"network", true},
      {"note", "workspace: agents write inside the economy folder (Codex sandbox enforces this; Claude Code runs with "
               "accept-edits in that folder). full: agents act with your account's full access."},
  };
  Json decision_route = {
      {"coverage", "none"},
      {"tools", Json::array()},
      {"provider", "openai_decisions"},
      {"model", "gpt-6-luna"},
      {"command", nullptr},
      {"criteria", "Execute ordinary useful work. Escalate only when the target or intent is ambiguous, required "
                   "context is missing, or the side effect needs deeper judgment."},
      {"reviewer", {{"adapter", "auto"}, {"effort", "high"}}},
      {"timeout_ms", nullptr},
      {"fallback", "escalate"},
      {"cache", false},
  };
  // The doubled braces make an object with one member; a single pair would make a two-element
  // array.
  Json ui = {{"checklist_mode", false}};
  Json run_bounds = {
      {"processes", 1024},
      {"memory_bytes", int64_t{8} << 30},
      {"note", "Each turn (its script and every tool run it asks for, together) and each job (its commands, together) "
               "holds at most this many processes and bytes of memory, through a cgroup where the machine offers one; "
               "a run that meets either bound is stopped."},
  };
  return {{"runtime", std::move(runtime)},
          {"limits", std::move(limits)},
          {"access", std::move(access)},
          {"decision_route", std::move(decision_route)},
          {"ui", std::move(ui)},
          {"run_bounds", std::move(run_bounds)}};
}

// A key that has a row is skipped whole: a stored `limits` does not gain members added to the
// defaults later, and limit_default supplies those of the table when they are read. The first
// failure stops the loop.
Result<void> ensure_default_settings(Conn& c) {
  for (const auto& [key, value] : default_settings()) {
    std::string text = to_json_text(value);
    if (auto r = execute(c, "INSERT OR IGNORE INTO settings(key,value) VALUES(?1,?2)", {key, text}); !r)
      return fail(r.error());
  }
  return {};
}

int64_t limit_setting(Conn& c, std::string_view member) { return limit_from(get_setting(c, "limits"), member); }

int64_t limit_of(const Json& limits, std::string_view member) { return limit_from(limits, member); }

std::optional<int64_t> limit_member(const Json& limits, std::string_view member) { return member_of(limits, member); }

int64_t read_limit_setting(Store& store, std::string_view member) {
  return limit_from(read_setting(store, "limits"), member);
}

namespace {

// Unsigned is tested first because is_number_integer is true for it too, and a huge one would turn
// negative as int64_t. `least` must not be negative, or its cast to uint64_t becomes huge. With
// least 1, 2.0 passes while 0 and 2.5 fail.
bool whole_number_at_least(const Json& value, int64_t least) {
  if (value.is_number_unsigned()) return value.get<uint64_t>() >= static_cast<uint64_t>(least);
  if (value.is_number_integer()) return value.get<int64_t>() >= least;
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  return std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(least) && d < 9.0e18;
}

}  // namespace

// Reports only the first member that fails. A max_active of 0 gives "max_active must be a whole
// number of at least 1, not 0"; null is refused there but accepted for model_token_budget.
std::optional<std::string> limits_refusal(const Json& given) {
  if (!given.is_object()) return std::nullopt;
  if (auto it = given.find("max_active"); it != given.end() && !whole_number_at_least(*it, 1))
    return fmt::format("max_active must be a whole number of at least 1, not {}", to_json_text(*it));
  if (auto it = given.find("model_token_budget"); it != given.end() && !it->is_null() && !whole_number_at_least(*it, 0))
    return fmt::format("model_token_budget must be a whole number of at least 0, or none, not {}", to_json_text(*it));
  return std::nullopt;
}

std::string limit_setting_note(std::string_view member) { return fmt::format("(setting limits.{})", member); }

}  // namespace quorvane
