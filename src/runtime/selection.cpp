#include "runtime/selection.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "db/query.h"
#include "db/settings.h"
#include "db/store.h"
#include "jobs/job_checks.h"
#include "runtime/workspace_isolation.h"
#include "runtime/launch.h"
#include "util/files.h"

namespace quorvane {

namespace fs = std::filesystem;

static bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view runtime_adapter_name(RuntimeAdapter adapter) {
  switch (adapter) {
    case RuntimeAdapter::codex: return "codex";
    case RuntimeAdapter::claude: return "claude";
    case RuntimeAdapter::script: return "script";
    case RuntimeAdapter::heuristic: return "heuristic";
    case RuntimeAdapter::unavailable: break;
  }
  return "unavailable";
}

std::optional<std::string> find_codex_binary() {
  std::optional<std::string> candidate;
  if (const char* env = std::getenv("QUORVANE_CODEX"); env && is_regular_file(env)) candidate = env;
  if (!candidate) candidate = find_executable("codex");
  if (!candidate) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(*candidate, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

std::optional<std::string> find_claude_binary() {
  if (const char* env = std::getenv("QUORVANE_CLAUDE"); env && is_regular_file(env)) return std::string(env);
  return find_executable("claude");
}

bool codex_signed_in() {
  fs::path folder;
  if (const char* home = std::getenv("CODEX_HOME")) folder = home;
  else folder = fs::path(std::getenv("HOME") ? std::getenv("HOME") : "") / ".codex";
  if (is_regular_file((folder / "auth.json").string())) return true;
  return std::getenv("CODEX_API_KEY") != nullptr;
}

static RuntimeAdapter auto_adapter() {
  if (find_codex_binary() && codex_signed_in()) return RuntimeAdapter::codex;
  if (find_claude_binary()) return RuntimeAdapter::claude;
  return RuntimeAdapter::unavailable;
}

RuntimeAdapter resolve_runtime_adapter(std::string_view name) {
  if (name == "codex") return find_codex_binary() ? RuntimeAdapter::codex : RuntimeAdapter::unavailable;
  if (name == "claude") return find_claude_binary() ? RuntimeAdapter::claude : RuntimeAdapter::unavailable;
  if (name == "script") return RuntimeAdapter::script;
  if (name == "heuristic") return RuntimeAdapter::heuristic;
  return auto_adapter();
}

Json runtime_status_json() {
  // Each runtime is looked up once: a status call answers from one look at PATH.
  auto codex = find_codex_binary();
  auto claude = find_claude_binary();
  const bool signed_in = codex_signed_in();
  RuntimeAdapter choice = codex && signed_in ? RuntimeAdapter::codex
                          : claude           ? RuntimeAdapter::claude
                                             : RuntimeAdapter::unavailable;
  auto version = [](const std::optional<std::string>& path) {
    auto found = path ? read_runtime_version(*path) : std::nullopt;
    return found ? Json(*found) : Json(nullptr);
  };
  Json status = Json::object();
  status["codex"] = {{"path", codex ? Json(*codex) : Json(nullptr)},
                     {"signed_in", signed_in},
                     {"version", version(codex)},
                     {"minimum_version", runtime_version_text(kMinimumCodexVersion)}};
  status["claude"] = {{"path", claude ? Json(*claude) : Json(nullptr)},
                      {"version", version(claude)},
                      {"minimum_version", runtime_version_text(kMinimumClaudeVersion)}};
  status["auto_choice"] = choice == RuntimeAdapter::unavailable ? Json(nullptr) : Json(runtime_adapter_name(choice));
  return status;
}

static std::string string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

RuntimeChoice select_runtime(Store& store, std::string_view role) {
  Json setting = read_setting(store, "runtime").value_or(Json::object());
  Json entry = Json::object();
  if (setting.is_object()) {
    auto it = setting.find(role);
    if (it != setting.end() && it->is_object()) entry = *it;
  }
  auto adapter_it = entry.find("adapter");
  std::string name = adapter_it != entry.end() && adapter_it->is_string() ? adapter_it->get<std::string>() : "auto";
  RuntimeChoice choice{resolve_runtime_adapter(name), "", ""};
  if (choice.adapter == RuntimeAdapter::codex) {
    choice.model = string_member(entry, "codex_model");
    choice.effort = string_member(entry, "codex_effort");
  } else if (choice.adapter == RuntimeAdapter::claude) {
    choice.model = string_member(entry, "claude_model");
    choice.effort = string_member(entry, "claude_effort");
  }
  return choice;
}

Result<Json> read_job_runtime_pin(Conn& c, const std::string& job_id, std::string_view role) {
  auto job = load_live_job(c, job_id, std::nullopt);
  if (!job) return fail(job.error());
  const Json* binding = job->contains("binding") ? &(*job)["binding"] : nullptr;
  if (!binding || !binding->is_object() || !binding->contains("runtime")) return Json(nullptr);
  const Json& runtime = (*binding)["runtime"];
  if (!runtime.is_object()) return Json(nullptr);
  auto it = runtime.find(role);
  if (it == runtime.end()) return Json(nullptr);
  return *it;
}

Result<RuntimeChoice> select_job_runtime(Store& store, const std::optional<std::string>& job_id, std::string_view role) {
  if (!job_id) return select_runtime(store, role);
  auto pin = store.read_pooled([&](Conn& c) { return read_job_runtime_pin(c, *job_id, role); });
  if (!pin) return fail(pin.error());
  std::string adapter = pin->is_object() ? string_member(*pin, "adapter") : std::string();
  if (adapter.empty()) return fail(invalid_error("missing required field `adapter`"));
  RuntimeChoice choice{resolve_runtime_adapter(adapter), string_member(*pin, "model"), string_member(*pin, "effort")};
  if (choice.adapter == RuntimeAdapter::unavailable)
    return fail("runtime", "Pinned " + adapter + " runtime is unavailable for job " + *job_id + "; no fallback selected.");
  return choice;
}

std::vector<std::string> runtime_own_key_names(RuntimeAdapter adapter) {
  if (adapter == RuntimeAdapter::claude) return {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN"};
  if (adapter == RuntimeAdapter::codex) return {"CODEX_API_KEY"};
  return {};
}

void remove_foreign_keys(Command& command, RuntimeAdapter adapter) {
  std::vector<std::string> foreign = {"OPENAI_API_KEY", "PLUMTIDE_API_KEY"};
  for (RuntimeAdapter other : {RuntimeAdapter::claude, RuntimeAdapter::codex})
    if (other != adapter)
      for (auto& name : runtime_own_key_names(other)) foreign.push_back(std::move(name));
  auto own = runtime_own_key_names(adapter);
  for (const auto& name : foreign)
    if (std::find(own.begin(), own.end(), name) == own.end()) command_remove_env(command, name);
}

Result<Command> runtime_child_env(RuntimeAdapter adapter, const std::string& executable, const TurnLaunch& launch) {
  if (launch.full_machine && !launch.network)
    return fail("runtime_isolation_unavailable",
                "Full-machine mode uses normal account network access. Select workspace mode to disable tool networking.");
  Command command;
  command.program = executable;
  remove_foreign_keys(command, adapter);
  command_set_env(command, "QUORVANE_BIN", current_binary_path());
  command_set_env(command, "QUORVANE_TURN", launch.turn_id);
  command_set_env(command, "QUORVANE_ROLE", launch.role);
  return command;
}

Result<TurnEconomyRole> read_turn_economy_role(Conn& c, const std::string& turn_id) {
  auto row = query_json_first(c, "SELECT economy_id,role FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return fail(error_from_storage("query returned no rows"));
  return TurnEconomyRole{(*row)["economy_id"].get<std::string>(), (*row)["role"].get<std::string>()};
}

}  // namespace quorvane
