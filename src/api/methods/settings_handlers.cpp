/*
 * Reads and changes the global settings, the providers' key files and the versioned policy of an
 * economy. A settings change is first checked by name on the value given, then merged, stored and
 * announced in one write transaction. Keys take another path: they go to files and never into the
 * settings, and settings_get reports only whether each file exists. Policy changes go through
 * update_policy, which yields the new version number.
 */
#include "api/methods/settings_handlers.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/methods/checks.h"
#include "economy/policy/policy.h"
#include "runtime/runtime_adapter.h"
#include "scarce/decisions/coverage.h"
#include "scheduler/turns/turns.h"
#include "store/events.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/params.h"

namespace quorvane {
namespace {

// settings_get returns exactly these keys plus `secrets`; a stored setting that is not listed here
// stays out of its reply.
constexpr std::string_view kShownSettings[] = {"runtime",        "limits",           "access",     "decision_route",
                                               "ui",             "spend_executor",   "run_bounds", "selected_economy"};
// The names secrets_set accepts and settings_get reports on; each is also the stem of its key
// file. The refusal text in secrets_set spells them out, so a new name has to be added there too.
constexpr std::string_view kProviders[] = {"openai_decisions", "plumtide_zun"};
constexpr std::string_view kRouteNote =
    "Saved. Native hook and hosted-search changes apply to new turns; already-running turns keep their launch "
    "configuration.";
constexpr std::string_view kSecretNote =
    "Stored owner-only in Quorvane's data folder; never shown again or sent to agents.";

// The refusal in check_named_choices repeats these three names in its text, so the two must change
// together.
constexpr std::string_view kCoverages[] = {"none", "selected", "all"};

// The role's `adapter`, when it names one, is a runtime there is: any other name would quietly run as "auto".
Result<void> check_adapter(const Json& role) {
  // Anything but an object has no adapter to check and passes, as does an object whose adapter is
  // missing or null.
  if (!role.is_object()) return {};
  auto adapter = role.find("adapter");
  if (adapter == role.end() || adapter->is_null()) return {};
  if (adapter->is_string() && std::ranges::find(kRuntimeNames, adapter->get_ref<const std::string&>()) !=
                                  kRuntimeNames.end())
    return {};
  // get<std::string> would throw on a value that is not text, so such a value is shown as JSON: an
  // adapter of 7 appears as `7`.
  std::string shown = adapter->is_string() ? adapter->get<std::string>() : adapter->dump();
  return fail("invalid", fmt::format(fmt::runtime(kUnknownRuntimeText), shown));
}

// The limits given, efforts, adapters and the decision coverage are checked before anything is stored.
// Adapters and the decision coverage are checked by name: a coverage outside the three covers nothing,
// which would turn off the decision gate without a word.
Result<void> check_named_choices(std::string_view key, const Json& given) {
  // A value that is not an object has no named members to look up, so it passes every check here,
  // whatever the key.
  if (!given.is_object()) return {};
  if (key == "limits") {
    if (auto refusal = limits_refusal(given)) return fail("invalid", *refusal);
  }
  if (key == "runtime") {
    // Only the roles present in the change are looked at; a role left out is neither checked nor
    // required.
    for (const char* role : {"worker", "harness", "evaluator"}) {
      auto it = given.find(role);
      if (it == given.end()) continue;
      if (auto known = check_adapter(*it); !known) return known;
      if (!it->is_object()) continue;
      for (const char* runtime : {"codex", "claude"}) {
        // The member's name is built from the runtime, giving `codex_effort` and `claude_effort`.
        // Both are checked whichever adapter the role names, so an effort for the runtime not
        // chosen is still held to its rules.
        auto effort = it->find(std::string(runtime) + "_effort");
        if (effort == it->end() || effort->is_null()) continue;
        // An effort that is not text is judged by its JSON form, so the number 3 is passed as `3`
        // and the refusal text comes from the same function.
        auto refusal = effort->is_string() ? effort_refusal(runtime, effort->get_ref<const std::string&>())
                                           : effort_refusal(runtime, effort->dump());
        if (refusal) return fail("invalid", *refusal);
      }
    }
  }
  if (key == "decision_route") {
    if (auto coverage = given.find("coverage"); coverage != given.end() && !coverage->is_null()) {
      bool known = coverage->is_string() && std::ranges::find(kCoverages, coverage->get_ref<const std::string&>()) !=
                                                std::end(kCoverages);
      if (!known)
        return fail("invalid", fmt::format("unknown coverage `{}` (none, selected, all)",
                                           coverage->is_string() ? coverage->get<std::string>() : coverage->dump()));
    }
    // The reviewer follows the same adapter rule as a role. A null reviewer passes, because
    // check_adapter accepts anything but an object.
    if (auto reviewer = given.find("reviewer"); reviewer != given.end())
      if (auto known = check_adapter(*reviewer); !known) return known;
  }
  return {};
}

// The error_code overload does not throw: a missing folder or a failed look-up counts as no key
// stored.
bool key_file_stored(const std::string& provider) {
  std::error_code ec;
  return std::filesystem::is_regular_file(provider_key_path(provider), ec);
}

}  // namespace

std::string secrets_dir() { return (std::filesystem::path(data_dir()) / "secrets").string(); }

// Joins the name into the path as it is given, without checking it; secrets_set and settings_get
// pass only names from kProviders.
std::string provider_key_path(const std::string& provider) {
  return (std::filesystem::path(secrets_dir()) / (provider + ".key")).string();
}

Result<Json> settings_get(Store& store) {
  auto shown = store.read_pooled([](Conn& c) -> Result<Json> {
    Json out = Json::object();
    // A setting that was never stored appears as null, so each listed key is present in the reply.
    for (std::string_view key : kShownSettings) out[std::string(key)] = get_setting(c, key).value_or(Json());
    return out;
  });
  if (!shown) return fail(shown.error());
  Json secrets = Json::object();
  for (std::string_view provider : kProviders) secrets[std::string(provider)] = key_file_stored(std::string(provider));
  (*shown)["secrets"] = std::move(secrets);
  return shown;
}

// Two checks at two moments: the named choices are judged on the given value before any
// transaction, while the decision timeout is judged on the final value, because after a merge it
// can come from the stored part.
Result<Json> settings_set(Store& store, const RequestContext& ctx, const std::string& key, const Json& params) {
  const Json& given = params["value"];
  const bool replace = param_bool(params, "replace").value_or(false);
  if (auto named = check_named_choices(key, given); !named) return fail(named.error());
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    // A merge starts from the stored value, or from an empty object when nothing is stored. It is
    // read inside the write transaction, so no other change can slip in between reading and
    // storing.
    Json value = replace ? given : get_setting(c, key).value_or(Json::object());
    if (!replace) merge_json(value, given);
    if (key == "decision_route") {
      if (auto timeout = decision_timeout(value); !timeout) return fail(timeout.error());
    }
    if (auto stored = set_setting(c, key, value); !stored) return fail(stored.error());
    // The event carries only the key, so whoever follows the feed has to read the new value
    // separately.
    auto event = emit_event(c, std::nullopt, "settings.updated", std::nullopt, key, Json{{"key", key}});
    if (!event) return fail(event.error());
    Json reply = {{"key", key}, {"value", value}};
    if (key == "decision_route") {
      // Counted so that the reply can say how many turns still run with the configuration they
      // were launched with.
      auto running = count_running_turns(c);
      if (!running) return fail(running.error());
      reply["note"] = kRouteNote;
      reply["running_turns"] = *running;
    }
    return reply;
  });
}

Result<Json> secrets_set(const Json& params) {
  auto provider = required_param(params, "provider");
  if (!provider) return fail(provider.error());
  // Must come before the path is built, since the provider's name becomes part of the file name.
  if (std::ranges::find(kProviders, *provider) == std::end(kProviders)) {
    return fail("invalid", "provider must be openai_decisions or plumtide_zun");
  }
  if (auto dir = create_private_dir(secrets_dir()); !dir) return fail(dir.error());
  auto key = required_param(params, "key");
  if (!key) return fail(key.error());
  // Replaces a key stored earlier for the same provider, as the path depends on the provider
  // alone.
  if (auto written = atomic_write(provider_key_path(*provider), *key); !written) return fail(written.error());
  return Json{{"stored", *provider}, {"note", kSecretNote}};
}

Result<Json> policy_get(Store& store, const std::string& economy_id) {
  return store.read_pooled([&](Conn& c) -> Result<Json> {
    auto policy = load_policy(c, economy_id);
    if (!policy) return fail(policy.error());
    // The history lists each version's number, note and time, without its document; only the
    // current policy's body is returned.
    auto history =
        query_json(c, "SELECT version, note, created_at FROM policies WHERE economy_id=?1 ORDER BY version DESC",
                   {economy_id}, kNoJsonColumns);
    if (!history) return fail(history.error());
    return Json{{"version", policy->version}, {"policy", std::move(policy->body)}, {"history", std::move(*history)}};
  });
}

Result<Json> policy_update(Store& store, const RequestContext& ctx, const std::string& economy_id, const Json& params) {
  const Json& patch = params["patch"];
  // Any other patch would replace the whole document, issuance budget and all.
  if (!patch.is_object()) return fail("invalid", "patch must be a JSON object");
  std::string note = param_string(params, "note").value_or("");
  // The author is taken from the caller's context and not from params, so a caller cannot sign a
  // change as someone else.
  std::string author = actor_text(ctx);
  return store.write_transaction([&](Conn& c) -> Result<Json> {
    if (auto live = require_running_turn(c, ctx); !live) return fail(live.error());
    auto version = update_policy(c, economy_id, patch, note, author);
    if (!version) return fail(version.error());
    return Json{{"version", *version}};
  });
}

}  // namespace quorvane
