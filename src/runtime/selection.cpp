/*
 * Decides which runtime does a piece of work and prepares the environment its child starts with.
 * The environment variables and folders that decide what is installed are read into one cached
 * lookup, which is reused while neither they nor the watched paths change. The finders, the name
 * resolution and the status report all draw on that lookup. Role settings or a job's pin supply
 * the name to resolve, and the model and effort that go with it. One mutex guards the cache, and
 * it is released while runtime versions are being read.
 */
#include "runtime/selection.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "jobs/rows/job_checks.h"
#include "platform/path_watch.h"
#include "runtime/launch.h"
#include "runtime/workspace_isolation.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/env.h"
#include "util/files.h"

namespace quorvane {

namespace fs = std::filesystem;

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

namespace {

// What finding the runtimes reads from the environment.
struct LookupEnv {
  std::string path, home, codex_override, claude_override, codex_home;
  // Kept apart from the text because a CODEX_HOME that is set but empty still replaces the default
  // folder.
  bool codex_home_set = false;
  bool api_key = false;
  friend bool operator==(const LookupEnv&, const LookupEnv&) = default;
};

// Both key flags record presence only, so the cache holds no credential, and a change of the key's
// value alone does not invalidate it.
LookupEnv read_lookup_env() {
  auto env_text = [](const char* name) { return raw_env_text(name).value_or(""); };
  return {env_text("PATH"), env_text("HOME"), env_text("QUORVANE_CODEX"), env_text("QUORVANE_CLAUDE"),
          env_text("CODEX_HOME"), std::getenv("CODEX_HOME") != nullptr, std::getenv("CODEX_API_KEY") != nullptr};
}

fs::path codex_folder(const LookupEnv& env) {
  return env.codex_home_set ? fs::path(env.codex_home) : fs::path(env.home) / ".codex";
}

struct RuntimeLookup {
  std::optional<std::string> codex;
  std::optional<std::string> claude;
  bool codex_signed_in = false;
};

RuntimeLookup look_up_runtimes(const LookupEnv& env) {
  RuntimeLookup found;
  std::optional<std::string> codex;
  // An override that is not a regular file is ignored and the search path is tried instead.
  if (!env.codex_override.empty() && is_regular_file(env.codex_override)) codex = env.codex_override;
  if (!codex) codex = find_executable("codex");
  std::error_code ec;
  if (codex) {
    // Symbolic links are resolved for Codex only. If that fails, Codex counts as not found, even
    // though a path was located.
    fs::path canonical = fs::canonical(*codex, ec);
    if (!ec) found.codex = canonical.string();
  }
  if (!env.claude_override.empty() && is_regular_file(env.claude_override)) found.claude = env.claude_override;
  else found.claude = find_executable("claude");
  found.codex_signed_in = is_regular_file((codex_folder(env) / "auth.json").string()) || env.api_key;
  return found;
}

// The last lookup, kept while nothing it read has changed: every folder searched (or, where one is
// missing, the ancestor it would appear in), the folders of the overrides and of Codex's sign-in, and the
// binaries found. Installing, removing or signing in is seen at the next call.
struct CachedLookup {
  LookupEnv env;
  RuntimeLookup lookup;
  // Empty when the places could not be watched; the entry is then not reused and the next call
  // looks again.
  std::optional<PathWatch> watch;
  std::optional<Json> status;  // made on the first status call
};

// Guards `lookup_cache` and the `status` inside its entry. Functions ending in `_locked` expect
// the caller to hold it.
std::mutex lookup_mu;
std::shared_ptr<CachedLookup> lookup_cache;

std::shared_ptr<CachedLookup> current_lookup_locked() {
  LookupEnv env = read_lookup_env();
  // Reuse needs the same environment and an armed, unchanged watch. The environment is compared
  // because a changed PATH, for instance, touches no watched folder.
  if (lookup_cache && lookup_cache->env == env && lookup_cache->watch && !lookup_cache->watch->changed())
    return lookup_cache;
  auto fresh = std::make_shared<CachedLookup>();
  fresh->env = env;
  // Armed before looking, so that a change while looking is seen by the next call.
  std::vector<std::string> folders = executable_search_folders();
  // The parent folder is watched even when the override names no file yet, so creating the file
  // later is noticed.
  for (const auto& override_path : {env.codex_override, env.claude_override})
    if (!override_path.empty()) folders.push_back(fs::path(override_path).parent_path().string());
  folders.push_back(codex_folder(env).string());
  fresh->watch = PathWatch::arm(folders);
  fresh->lookup = look_up_runtimes(env);
  // One binary that cannot be watched drops the whole watch: replacing it would go unseen, so
  // looking up on each call is preferred to a stale answer.
  for (const auto& binary : {fresh->lookup.codex, fresh->lookup.claude})
    if (binary && fresh->watch && !fresh->watch->add_file(*binary)) fresh->watch.reset();
  // Replaces the shared pointer, not the old entry's contents, so a thread still holding the old
  // entry can go on using it.
  lookup_cache = fresh;
  return fresh;
}

RuntimeLookup current_lookup() {
  // The lookup is copied out while the lock is held, so callers work on their own copy.
  std::lock_guard lock(lookup_mu);
  return current_lookup_locked()->lookup;
}

}  // namespace

std::optional<std::string> find_codex_binary() { return current_lookup().codex; }

std::optional<std::string> find_claude_binary() { return current_lookup().claude; }

bool codex_signed_in() { return current_lookup().codex_signed_in; }

// What "auto" picks: Codex when it is installed and signed in, else Claude Code.
static RuntimeAdapter auto_choice(const RuntimeLookup& found) {
  // An installed Codex without a sign-in is passed over here, even when Claude is missing; the
  // answer is then `unavailable`.
  if (found.codex && found.codex_signed_in) return RuntimeAdapter::codex;
  if (found.claude) return RuntimeAdapter::claude;
  return RuntimeAdapter::unavailable;
}

RuntimeAdapter resolve_runtime_adapter(std::string_view name) {
  // A runtime asked for by name needs only its binary. Sign-in is not checked, unlike in the
  // automatic choice.
  if (name == "codex") return find_codex_binary() ? RuntimeAdapter::codex : RuntimeAdapter::unavailable;
  if (name == "claude") return find_claude_binary() ? RuntimeAdapter::claude : RuntimeAdapter::unavailable;
  if (name == "script") return RuntimeAdapter::script;
  if (name == "heuristic") return RuntimeAdapter::heuristic;
  // Reached for "auto" and for unrecognised names alike, so a misspelt name is not refused here.
  return auto_choice(current_lookup());
}

static Json names_json(std::span<const std::string_view> names) {
  Json out = Json::array();
  for (std::string_view name : names) out.push_back(std::string(name));
  return out;
}

static Json make_runtime_status(const RuntimeLookup& found) {
  const auto& codex = found.codex;
  const auto& claude = found.claude;
  RuntimeAdapter choice = auto_choice(found);
  auto version = [](const std::optional<std::string>& path) {
    // A missing binary and an unreadable version both give null; the caller tells them apart by
    // whether a path was found.
    auto v = path ? read_runtime_version(*path) : std::nullopt;
    return v ? Json(*v) : Json(nullptr);
  };
  Json status = Json::object();
  status["codex"] = {{"path", codex ? Json(*codex) : Json(nullptr)},
                     {"signed_in", found.codex_signed_in},
                     {"version", version(codex)},
                     {"minimum_version", runtime_version_text(kMinimumCodexVersion)},
                     {"efforts", names_json(kCodexEfforts)}};
  status["claude"] = {{"path", claude ? Json(*claude) : Json(nullptr)},
                      {"version", version(claude)},
                      {"minimum_version", runtime_version_text(kMinimumClaudeVersion)},
                      {"efforts", names_json(kClaudeEfforts)}};
  status["auto_choice"] = choice == RuntimeAdapter::unavailable ? Json(nullptr) : Json(runtime_adapter_name(choice));
  return status;
}

Json runtime_status_json() {
  std::shared_ptr<CachedLookup> cached;
  {
    std::lock_guard lock(lookup_mu);
    // The shared pointer keeps this entry alive after the lock is released, even if another thread
    // installs a newer one.
    cached = current_lookup_locked();
    if (cached->status) return *cached->status;
  }
  // Versions are read outside the lock (asking a binary starts it) and after the binaries are watched,
  // so that a binary replaced meanwhile is not remembered.
  Json status = make_runtime_status(cached->lookup);
  // A version that could not be read is asked again next time, as a failed start may pass.
  const bool complete = (!cached->lookup.codex || !status["codex"]["version"].is_null()) &&
                        (!cached->lookup.claude || !status["claude"]["version"].is_null());
  std::lock_guard lock(lookup_mu);
  // Another thread may have stored a status meanwhile, and the first one stays. If the cache has
  // moved on, this writes to the superseded entry and the newer lookup is untouched.
  if (complete && !cached->status) cached->status = status;
  return status;
}

static std::string string_member(const Json& object, const char* name) {
  // A missing member and one of another type both read as empty, which callers treat as not set.
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

RuntimeChoice select_runtime(Store& store, std::string_view role) {
  Json setting = read_setting(store, "runtime").value_or(Json::object());
  Json entry = Json::object();
  // A setting or role entry of the wrong shape leaves `entry` an empty object, which leads to the
  // automatic choice with no model or effort.
  if (setting.is_object()) {
    auto it = setting.find(role);
    if (it != setting.end() && it->is_object()) entry = *it;
  }
  auto adapter_it = entry.find("adapter");
  std::string name = adapter_it != entry.end() && adapter_it->is_string() ? adapter_it->get<std::string>() : "auto";
  RuntimeChoice choice{resolve_runtime_adapter(name), "", ""};
  // Model and effort are chosen by the resolved adapter, not by the configured name. An entry set
  // to "auto" can thus hold both `codex_model` and `claude_model`, and only the matching pair is
  // used. Script, heuristic and unavailable keep both empty.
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
  // A live job without a usable binding or role entry gives null, a success; an error means the
  // job itself could not be loaded as live.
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
  // A null pin yields an empty adapter and so an error; a job without a pin does not drop back to
  // the role's setting. The pin's keys are plain `model` and `effort`, without the runtime prefix
  // the setting uses.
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
  // These two are removed for both native runtimes, Codex included. For Codex the list grows by
  // the three Claude names and CODEX_API_KEY stays; for an adapter with no keys of its own, both
  // runtimes' names are removed.
  std::vector<std::string> foreign = {"OPENAI_API_KEY", "PLUMTIDE_API_KEY"};
  for (RuntimeAdapter other : {RuntimeAdapter::claude, RuntimeAdapter::codex})
    if (other != adapter)
      for (auto& name : runtime_own_key_names(other)) foreign.push_back(std::move(name));
  // Own names win over the foreign list, so a name added to both would still reach the runtime
  // that needs it.
  auto own = runtime_own_key_names(adapter);
  for (const auto& name : foreign)
    if (std::find(own.begin(), own.end(), name) == own.end()) command_remove_env(command, name);
}

Result<Command> runtime_child_env(RuntimeAdapter adapter, const std::string& executable, const TurnLaunch& launch) {
  // Checked before anything is built, so the caller gets an error rather than a command with more
  // network access than the launch allows.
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
  // A query without a match succeeds with null, so an unknown turn id has to be turned into an
  // error before the fields are read.
  if (row->is_null()) return fail(error_from_storage("query returned no rows"));
  return TurnEconomyRole{(*row)["economy_id"].get<std::string>(), (*row)["role"].get<std::string>()};
}

}  // namespace quorvane
