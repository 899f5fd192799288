/*
 * Checks what is put on a Codex command line and how a Codex folder is boiled down to one identity
 * hash. The command tests build their input by hand and compare the whole argument list, so a
 * change of order fails them as well. The identity tests share a fixture that clears environment
 * variables the machine may carry, writes auth.json into a fresh folder and rebuilds the expected
 * hash from its parts. They show which parts of the credentials make two runs count as the same
 * account.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/codex_command.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(CodexHookOverrides, WebSearchAndTheHookFollowTheLaunch) {
  testing::TempHome home;
  struct Case {
    bool network;
    bool gated;
    std::string coverage;
    // Search is expected off when the launch has no network or when web search is gated, so {true,
    // true} disables it although the network is open.
    bool search_off;
    bool hook;
  } cases[] = {{true, false, "none", false, false},
               {false, false, "", true, false},
               {true, true, "none", true, false},
               {true, false, "all", false, true}};
  for (const auto& c : cases) {
    TurnLaunch launch;
    launch.turn_id = "turn_it's";
    launch.capability = "cap";
    launch.network = c.network;
    launch.web_search_gated = c.gated;
    launch.decision_coverage = c.coverage;
    Command command;
    codex_hook_overrides(command, launch);
    std::vector<std::string> expected;
    if (c.search_off) expected = {"-c", "web_search=\"disabled\""};
    if (c.hook) {
      // The hook is run through a shell, so the quote in turn_it's must close the quoted word, add
      // an escaped quote and open it again: 'turn_it'\''s'. json_quote then turns the whole
      // command into one string of the inline table.
      std::string hook = "'" + current_binary_path() + "' hook --turn 'turn_it'\\''s'";
      expected.insert(expected.end(), {"--dangerously-bypass-hook-trust", "-c", "features.hooks=true", "-c",
                                       "hooks.PreToolUse=[{hooks=[{type=\"command\",command=" + json_quote(hook) + "}]}]"});
    }
    EXPECT_EQ(command.args, expected) << c.coverage;
    // Both variables go with the hook: without it the child gets neither the capability nor the
    // data folder.
    EXPECT_EQ(command_env_value(command, "QUORVANE_CAPABILITY"), c.hook ? std::optional<std::string>("cap") : std::nullopt);
    EXPECT_EQ(command_env_value(command, "QUORVANE_HOME"), c.hook ? std::optional(data_dir()) : std::nullopt);
  }
}

// The pinned Codex type-checks these keys, and an unknown key of either section fails every run.
TEST(CodexNoOwnTraffic, TurnsOffPluginSyncAndAnalytics) {
  Command command;
  codex_no_own_traffic(command);
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"-c", "features.plugins=false", "-c", "analytics.enabled=false"}));
}

TEST(CodexServiceTier, MissingStepsReadAsNull) {
  Json setting = {{"economies", {{"eco_a", {{"worker", {{"codex_service_tier", "fast"}}}}}}}};
  EXPECT_EQ(codex_service_tier_setting(setting, "eco_a"), Json("fast"));
  EXPECT_TRUE(codex_service_tier_setting(setting, "eco_b").is_null());
  EXPECT_TRUE(codex_service_tier_setting(Json("x"), "eco_a").is_null());
  EXPECT_TRUE(codex_service_tier_setting(std::nullopt, "eco_a").is_null());
}

class CodexIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = home.path() + "/codex";
    fs::create_directories(folder);
    env.unset("CODEX_API_KEY");
    env.unset("OPENAI_BASE_URL");
    // This key must leave no trace in the identity; expected() leaves it out, so reading it would
    // change the hash.
    env.set("OPENAI_API_KEY", "sk-not-read-by-codex");
  }
  void write_auth(const std::string& text) { std::ofstream(folder + "/auth.json") << text; }
  std::string identity() {
    auto id = codex_runtime_identity(folder);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // Two layers of hashing: the account or key is hashed first, then that digest together with the
  // folder and the environment key. base_url is null because SetUp unset OPENAI_BASE_URL.
  std::string expected(const Json& value, const char* env_key = nullptr) {
    Json runtime{{"home", folder},
                 {"identity", sha256_hex(value.dump())},
                 {"api_key_digest", env_key ? Json(sha256_hex(env_key)) : Json()},
                 {"base_url", nullptr}};
    return sha256_hex(runtime.dump());
  }
  testing::TempHome home;
  testing::EnvGuard env;
  std::string folder;
};

TEST_F(CodexIdentity, AnAccountIsKnownByItsIdAndSubjectNotItsTokens) {
  // {"sub":"user-1"} as base64url without padding.
  std::string jwt = "e30.eyJzdWIiOiJ1c2VyLTEifQ.sig";
  write_auth(R"({"auth_mode":"chatgpt","tokens":{"id_token":")" + jwt + R"(","account_id":"acct","access_token":"a1"}})");
  std::string first = identity();
  EXPECT_EQ(first, expected(Json{{"mode", "chatgpt"}, {"account", "acct"}, {"user", "user-1"}}));
  write_auth(R"({"auth_mode":"chatgpt","tokens":{"id_token":")" + jwt + R"(","account_id":"acct","access_token":"a2"}})");
  EXPECT_EQ(identity(), first);  // a refreshed token is the same account

  // With no account id to go by, the digest covers the whole text of the file, so here even a
  // refreshed token would give another identity.
  std::string without_account = R"({"tokens":{"access_token":"a1"}})";
  write_auth(without_account);
  EXPECT_EQ(identity(), expected(Json{{"credential_digest", sha256_hex(without_account)}}));
}

TEST_F(CodexIdentity, KeysAreKnownByTheirDigestAndNoCredentialsNeverMatch) {
  write_auth(R"({"OPENAI_API_KEY":"sk-file"})");
  EXPECT_EQ(identity(), expected(Json{{"api_key_digest", sha256_hex("sk-file")}}));
  fs::remove(folder + "/auth.json");
  env.set("CODEX_API_KEY", "sk-env");
  // A key from the environment counts twice, as the identity and as api_key_digest; with a key
  // from the file the second stays null.
  EXPECT_EQ(identity(), expected(Json{{"api_key_digest", sha256_hex("sk-env")}}, "sk-env"));
  env.unset("CODEX_API_KEY");
  // Two calls on the same unchanged folder must differ, so that runs without known credentials are
  // not taken for one account.
  std::string a = identity(), b = identity();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("sk-"), std::string::npos);
}

}  // namespace
}  // namespace quorvane
