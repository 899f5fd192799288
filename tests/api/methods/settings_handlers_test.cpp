// Settings, provider keys and economy policies over the RPC layer.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "api/methods/settings_handlers.h"
#include "support/api_fixture.h"
#include "support/env_guard.h"
#include "util/files.h"

namespace quorvane {
namespace {

using testing::ApiFixture;

// Most requests go in as the owner through set or call, while stored and mode_of look behind the
// RPC layer at the settings row and at the file mode, so answers can be held against what was
// really written.
class SettingsHandlersTest : public ApiFixture {
 protected:
  Result<Json> set(const Json& params) { return call(owner(), "settings.set", params); }
  // The value column holds JSON text, hence the parse. The row must exist, because the first
  // result is taken without a check.
  Json stored(const std::string& key) {
    return parse_json(rows("SELECT value FROM settings WHERE key=?1", {key})[0]["value"].get<std::string>()).value();
  }
  // The mask drops the file type bits: a regular file with mode 0100600 gives 0600. The struct
  // starts zeroed, so a failed stat records a failure and returns 0.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
};

TEST_F(SettingsHandlersTest, GetShowsStoredValuesAndWhichKeysExist) {
  testing::EnvGuard env;
  // A key in the environment must not count as a stored one: openai_decisions is still expected to
  // be false below.
  env.set("OPENAI_API_KEY", "from-the-environment");
  set_setting("limits", R"({"max_active":2})");
  // One setting is seeded directly and the other goes through the RPC method; both must come back
  // in the same form.
  ASSERT_TRUE(call(owner(), "settings.set", {{"key", "run_bounds"}, {"value", {{"processes", 90}}}}));
  auto shown = call(owner(), "settings.get");
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_EQ((*shown)["limits"], (Json{{"max_active", 2}}));
  EXPECT_EQ((*shown)["run_bounds"], (Json{{"processes", 90}}));
  for (const char* absent : {"runtime", "access", "decision_route", "ui", "spend_executor", "selected_economy"}) {
    EXPECT_EQ((*shown)[absent], nullptr) << absent;
  }
  EXPECT_EQ((*shown)["secrets"], (Json{{"openai_decisions", false}, {"plumtide_zun", false}}));
  // Two stored settings, six that are null and the secrets entry make nine.
  EXPECT_EQ(shown->size(), 9u);
}

TEST_F(SettingsHandlersTest, SetMergesOrReplaces) {
  set_setting("limits", R"({"max_active":2,"usd_budget":{"day":5,"week":20}})");
  // The merge goes down into nested objects: max_active goes from 2 to 4 and day from 5 to 6,
  // while week keeps its 20 because the patch does not name it.
  auto merged = set({{"key", "limits"}, {"value", {{"max_active", 4}, {"usd_budget", {{"day", 6}}}}}});
  ASSERT_TRUE(merged) << merged.error().message;
  Json want = Json::parse(R"({"max_active":4,"usd_budget":{"day":6,"week":20}})");
  // The answer carries the whole merged value, not just the patch that was sent.
  EXPECT_EQ(*merged, (Json{{"key", "limits"}, {"value", want}}));
  EXPECT_EQ(stored("limits"), want);

  // With replace the old object is dropped as a whole, so usd_budget is gone afterwards.
  ASSERT_TRUE(set({{"key", "limits"}, {"value", {{"max_active", 1}}}, {"replace", true}}));
  EXPECT_EQ(stored("limits"), (Json{{"max_active", 1}}));
  // A value that is not an object replaces even without `replace`.
  ASSERT_TRUE(set({{"key", "ui"}, {"value", Json::array({"dark"})}}));
  EXPECT_EQ(stored("ui"), Json::array({"dark"}));

  // Three accepted calls give three events; seeding through set_setting adds none. The economy is
  // null because settings belong to the whole installation, and the data names the key without its
  // value.
  auto updated = events({"settings.updated"});
  ASSERT_EQ(updated.size(), 3u);
  EXPECT_EQ(updated[0]["economy_id"], nullptr);
  EXPECT_EQ(updated[0]["subject"], "limits");
  EXPECT_EQ(updated[0]["data"], (Json{{"key", "limits"}}));
  EXPECT_EQ(call(harness(), "settings.set", {{"key", "ui"}, {"value", 1}}).error().code, "forbidden");
}

TEST_F(SettingsHandlersTest, DecisionRouteTimeoutIsCheckedBeforeAnythingIsStored) {
  set_setting("decision_route", R"({"coverage":"none"})");
  // The values are JSON text so that the type under test is plain to see: 100 in quotes is a
  // string and is refused, as are zero, a negative number, a fraction and a boolean. Null is
  // accepted.
  const std::pair<const char*, bool> cases[] = {
      {"0", false}, {"-5", false}, {"2.5", false}, {R"("100")", false}, {"true", false}, {"null", true}, {"1500", true},
  };
  for (const auto& [timeout, accepted] : cases) {
    SCOPED_TRACE(timeout);
    auto result = set({{"key", "decision_route"}, {"value", {{"timeout_ms", parse_json(timeout).value()}}}});
    EXPECT_EQ(result.has_value(), accepted);
    if (!accepted) {
      EXPECT_EQ(result.error().message, "decision timeout_ms must be a positive integer or null");
      // A refused call holds no value, so the checks on the answer must be skipped.
      continue;
    }
    EXPECT_EQ((*result)["running_turns"], 2);
    EXPECT_EQ((*result)["note"],
              "Saved. Native hook and hosted-search changes apply to new turns; already-running turns keep their "
              "launch configuration.");
  }
  // Null was stored first and 1500 after it, so the last accepted value remains. The coverage
  // field was in no patch and survives each merge.
  EXPECT_EQ(stored("decision_route"), (Json{{"coverage", "none"}, {"timeout_ms", 1500}}));
  // Two of the seven cases were accepted, and the refused ones left no event.
  EXPECT_EQ(events({"settings.updated"}).size(), 2u);
}

TEST_F(SettingsHandlersTest, ProviderKeysAreOwnerOnlyFilesAndNeverEchoed) {
  const std::string secrets = home.file("secrets");
  // The provider name is checked before anything touches the disk, so the folder must not exist
  // after this refusal.
  auto refused = call(owner(), "secrets.set", {{"provider", "anthropic"}, {"key", "sk-1"}});
  EXPECT_EQ(refused.error().message, "provider must be openai_decisions or plumtide_zun");
  EXPECT_FALSE(std::filesystem::exists(secrets));
  // The folder is made before the key is read.
  EXPECT_EQ(call(owner(), "secrets.set", {{"provider", "plumtide_zun"}}).error().message,
            "missing required field `key`");
  EXPECT_EQ(mode_of(secrets), 0700u);

  // Both keys end in the same text, so one search at the end of the test would find either of
  // them.
  const std::string first = "sk-first-secret-value";
  const std::string second = "sk-second-secret-value";
  for (const std::string& key : {first, second}) {
    auto stored_key = call(owner(), "secrets.set", {{"provider", "openai_decisions"}, {"key", key}});
    ASSERT_TRUE(stored_key) << stored_key.error().message;
    EXPECT_EQ(*stored_key,
              (Json{{"stored", "openai_decisions"},
                    {"note", "Stored owner-only in Quorvane's data folder; never shown again or sent to agents."}}));
  }
  // There is one file per provider: the second key replaced the first, and the file can be read
  // and written by its owner alone.
  const std::string file = home.file("secrets/openai_decisions.key");
  EXPECT_EQ(read_regular_file(file).value(), second);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(call(worker(), "secrets.set", {{"provider", "openai_decisions"}, {"key", "x"}}).error().code, "forbidden");

  auto shown = call(owner(), "settings.get");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["secrets"], (Json{{"openai_decisions", true}, {"plumtide_zun", false}}));
  // The search covers the settings answer and the whole event feed, since a key could leak through
  // either.
  const std::string everything = to_json_text(*shown) + to_json_text(Json(events()));
  EXPECT_EQ(everything.find("secret-value"), std::string::npos);
}

TEST_F(SettingsHandlersTest, PolicyVersionsGrowByMergedPatches) {
  auto first = call(owner(), "policy.get");
  ASSERT_TRUE(first) << first.error().message;
  // Version 1 has no history entry. That is why two updates later give version 3 but a history of
  // two.
  EXPECT_EQ((*first)["version"], 1);
  EXPECT_EQ((*first)["history"], Json::array());
  EXPECT_TRUE((*first)["policy"].is_object());

  auto v2 = call(owner(), "policy.update", {{"patch", {{"issuance", {{"budget", 5000}}}}}, {"note", "cap"}});
  ASSERT_TRUE(v2) << v2.error().message;
  EXPECT_EQ(*v2, (Json{{"version", 2}}));
  // The harness reaches the same policy under its tool name, and its patch continues the owner's
  // version count.
  auto v3 = call(harness(), "quorvane_policy_update", {{"patch", {{"loans", {{"repay_share", 0.25}}}}}});
  ASSERT_TRUE(v3) << v3.error().message;
  EXPECT_EQ(*v3, (Json{{"version", 3}}));

  // The economy is given by name here. Both patches must show together, which proves that version
  // 3 was built on version 2 and not on the first policy.
  auto now = call(owner(), "policy.get", {{"economy", "alpha"}});
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["version"], 3);
  EXPECT_EQ((*now)["policy"]["issuance"]["budget"], 5000);
  EXPECT_EQ((*now)["policy"]["loans"]["repay_share"], 0.25);
  ASSERT_EQ((*now)["history"].size(), 2u);
  // History runs newest first, and an update sent without a note is stored with an empty one.
  EXPECT_EQ((*now)["history"][0]["version"], 3);
  EXPECT_EQ((*now)["history"][0]["note"], "");
  EXPECT_EQ((*now)["history"][1]["note"], "cap");
  auto updated = events({"policy.updated"});
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[1]["subject"], "ag_harness");
  EXPECT_EQ(rows("SELECT policy_version FROM economies WHERE id='eco_a'")[0]["policy_version"], 3);
}

TEST_F(SettingsHandlersTest, PatchThatIsNoObjectIsRefusedAndKeepsTheBudget) {
  // This valid update sets version 2 and a known budget, the state that the refused patches must
  // leave alone.
  ASSERT_TRUE(call(owner(), "policy.update", {{"patch", {{"issuance", {{"budget", 5000}}}}}}));
  for (const Json& patch : {Json(nullptr), Json::array(), Json("x"), Json(3)}) {
    // Each of the four wrong patches is sent under both method names, the owner's and the
    // harness's, which makes eight refusals.
    for (const RequestContext& ctx : {owner(), harness()}) {
      auto refused = call(ctx, ctx.is_owner() ? "policy.update" : "quorvane_policy_update", {{"patch", patch}});
      ASSERT_FALSE(refused) << patch;
      EXPECT_EQ(refused.error().code, "invalid");
      EXPECT_EQ(refused.error().message, "patch must be a JSON object");
    }
  }
  auto policy = call(owner(), "policy.get");
  ASSERT_TRUE(policy);
  // None of the eight calls made a new version, and the budget is unchanged.
  EXPECT_EQ((*policy)["version"], 2);
  EXPECT_EQ((*policy)["policy"]["issuance"]["budget"], 5000);
}

}  // namespace
}  // namespace quorvane
