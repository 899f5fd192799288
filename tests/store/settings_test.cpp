/*
 * Covers the settings table as a store of JSON values by key: filling in defaults, keeping stored
 * values, reading unusable ones and replacing. Writes go through the fixture's transaction
 * wrapper, and most checks read back with read_setting on the store. Raw SQL is used where the
 * stored text or the number of rows matters.
 */
#include <gtest/gtest.h>

#include "store/query.h"
#include "store/settings.h"
#include "support/store_fixture.h"
#include "util/json.h"

namespace quorvane {
namespace {

using Settings = testing::StoreTest;

TEST_F(Settings, DefaultsFillAFreshDatabaseWithFiveKeys) {
  ASSERT_TRUE(write([](Conn& c) { return ensure_default_settings(c); }));
  auto rows = read([](Conn& c) { return query_json(c, "SELECT key, value FROM settings ORDER BY key", {}, kNoJsonColumns); });
  ASSERT_TRUE(rows);
  std::vector<std::string> keys;
  for (const auto& r : *rows) keys.push_back(r["key"]);
  // Rows come sorted by key, so the positions used below follow from this list: 2 is limits and 5
  // is ui. A new default key that sorts earlier shifts them.
  EXPECT_EQ(keys, (std::vector<std::string>{"access", "decision_route", "limits", "run_bounds", "runtime", "ui"}));

  // Compares the stored text byte for byte. Its keys are in alphabetical order, so a new limit
  // belongs at its sorted place in this string, not at the end.
  EXPECT_EQ((*rows)[2]["value"],
            R"({"agent_connections_per_turn":64,"agent_parse_bytes":67108864,"agent_rpc_values":100000,)"
            R"("event_streams":256,"incomplete_heads":1024,"max_active":2,)"
            R"("max_agent_text_bytes":65536,"max_helpers_per_agent":3,"max_live_agents_per_economy":1000,"max_object_bytes_per_economy":68719476736,)"
            R"("max_open_questions_per_agent":3,"max_pending_loans_per_agent":1,)"
            R"("max_shared_bytes_per_economy":17179869184,"max_workspace_bytes_per_economy":68719476736,)"
            R"("min_free_disk_bytes":1073741824,"model_token_budget":null,"note":"Budgets are optional. Unset means no invented cap; )"
            R"(real machine and provider capacity still apply.","report_reask_minutes":60,"scan_max_bytes":17179869184,"scan_max_files":10000,)"
            R"("usd_budget":null})");
  EXPECT_EQ((*rows)[5]["value"], R"({"checklist_mode":false})");

  auto runtime = read_setting(*store, "runtime");
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)["worker"]["codex_effort"], "xhigh");
  EXPECT_EQ((*runtime)["evaluator"]["claude_model"], "sonnet");
  EXPECT_EQ((*runtime)["evaluator"]["batch"], 6);
  EXPECT_TRUE((*runtime)["turn_timeout_minutes"].is_null());
  auto route = read_setting(*store, "decision_route");
  ASSERT_TRUE(route);
  EXPECT_EQ((*route)["coverage"], "none");
  EXPECT_EQ((*route)["tools"], Json::array());
  EXPECT_EQ((*route)["reviewer"], (Json{{"adapter", "auto"}, {"effort", "high"}}));
  EXPECT_EQ((*route)["fallback"], "escalate");
  auto access = read_setting(*store, "access");
  ASSERT_TRUE(access);
  EXPECT_EQ((*access)["machine"], "workspace");
  EXPECT_EQ((*access)["network"], true);
}

TEST_F(Settings, StoredValuesSurviveARestartUntouched) {
  // Both values are deliberately partial and are written before any defaults, so a merge with the
  // defaults would show up as extra keys.
  ASSERT_TRUE(write([](Conn& c) -> Result<void> {
    if (auto r = set_setting(c, "limits", Json{{"max_active", 4}}); !r) return r;
    return set_setting(c, "runtime", Json{{"worker", {{"adapter", "codex"}}}});
  }));
  ASSERT_TRUE(write([](Conn& c) { return ensure_default_settings(c); }));
  // Lets go of the first store before the same file is opened again, so what is read afterwards
  // comes from disk.
  store.reset();
  auto reopened = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(reopened);
  store = std::move(*reopened);
  // Defaults are applied a second time, as on a restart, and again may add only keys that have no
  // row.
  ASSERT_TRUE(write([](Conn& c) { return ensure_default_settings(c); }));
  EXPECT_EQ(read_setting(*store, "limits"), Json({{"max_active", 4}}));
  auto runtime = read_setting(*store, "runtime");
  ASSERT_TRUE(runtime);
  // A stored value is kept whole: the default runtime has an evaluator part, and it is not added
  // to the stored one.
  EXPECT_FALSE(runtime->contains("evaluator"));
  EXPECT_TRUE(read_setting(*store, "ui").has_value());
}

TEST_F(Settings, MissingOrNonJsonValuesReadAsAbsent) {
  ASSERT_TRUE(write([](Conn& c) {
    // Written with plain SQL because set_setting takes a Json value and so can't be handed broken
    // text.
    return execute(c, "INSERT INTO settings(key,value) VALUES('broken','{not json'),('empty','')");
  }));
  for (const char* key : {"broken", "empty", "never_set"}) {
    EXPECT_FALSE(read_setting(*store, key).has_value()) << key;
    auto direct = read([&](Conn& c) -> Result<std::optional<Json>> { return get_setting(c, key); });
    // The read succeeds and holds no value; unparseable text counts as a missing setting, not as
    // an error.
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->has_value()) << key;
  }
}

TEST_F(Settings, SetInsertsThenReplaces) {
  ASSERT_TRUE(write([](Conn& c) { return set_setting(c, "selected_economy", Json("eco_1")); }));
  EXPECT_EQ(read_setting(*store, "selected_economy"), Json("eco_1"));
  ASSERT_TRUE(write([](Conn& c) { return set_setting(c, "selected_economy", Json("eco_2")); }));
  EXPECT_EQ(read_setting(*store, "selected_economy"), Json("eco_2"));
  auto count = read([](Conn& c) { return query_i64(c, "SELECT COUNT(*) FROM settings WHERE key='selected_economy'"); });
  ASSERT_TRUE(count);
  // The first star opens the result and the second the optional number in it. One row shows that
  // the second write replaced the first.
  EXPECT_EQ(**count, 1);
}

}  // namespace
}  // namespace quorvane
