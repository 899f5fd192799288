// The owner's dollar authorities: what a grant stores and refuses, revocation, the listing with the
// executor's status, and which authority covers an action.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scarce/records/authorities.h"
#include "scarce_fixture.h"

namespace quorvane {
namespace {

using testing::ScarceFixture;

class AuthoritiesTest : public ScarceFixture {};

TEST_F(AuthoritiesTest, GrantReadsBoundsLenientlyAndRefusesWithoutStoring) {
  struct Case {
    const char* name;
    Json params;
    const char* error;  // empty: granted
    double per_action;
    double total;
  } cases[] = {
      {"text bound", {{"action", "spend"}, {"per_action_usd", "12.5"}, {"total_usd", 30}}, "", 12.5, 30},
      {"boolean bound", {{"action", "spend"}, {"per_action_usd", true}}, "", 0, 0},
      {"no bounds", {{"action", "destructive_delete"}}, "", 0, 0},
      {"negative", {{"action", "spend"}, {"total_usd", -1}}, "invalid: authority bounds must be non-negative", 0, 0},
      {"other kind", {{"action", "hire"}}, "invalid: authority can be granted for spend or destructive_delete", 0, 0},
      {"no kind", {{"per_action_usd", 1}}, "invalid: missing required field `action`", 0, 0},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    params["economy"] = "eco_a";
    auto granted = call(owner(), "authority.grant", params);
    if (*c.error) {
      ASSERT_FALSE(granted) << c.name;
      EXPECT_EQ(granted.error().code + ": " + granted.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(granted) << c.name << ": " << granted.error().message;
    Json row = authority((*granted)["authority_id"]);
    EXPECT_EQ(row["per_action_usd"], c.per_action) << c.name;
    EXPECT_EQ(row["total_usd"], c.total) << c.name;
    EXPECT_EQ(row["once"], 0) << c.name;
    EXPECT_TRUE(row["action_id"].is_null()) << c.name;
  }
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM authorities")[0]["n"], 3);
  // The event carries every member the caller sent, those the grant ignores included.
  auto events = rows("SELECT data FROM events WHERE kind='authority.granted' ORDER BY seq");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["data"], (Json{{"action", "spend"}, {"economy", "eco_a"}, {"per_action_usd", "12.5"},
                                     {"total_usd", 30}}));
  EXPECT_EQ(call_refused(worker(), "authority.grant", {{"action", "spend"}}).code, "forbidden");
}

TEST_F(AuthoritiesTest, RevokeWithdrawsAKnownAuthorityAndRefusesAnUnknownId) {
  std::string id = grant_authority_for("spend", 10, 100);
  EXPECT_EQ(call_ok(owner(), "authority.revoke", {{"authority_id", id}}), (Json{{"revoked", id}}));
  EXPECT_EQ(authority(id)["revoked"], 1);
  EXPECT_EQ(call_ok(owner(), "authority.revoke", {{"authority_id", id}}), (Json{{"revoked", id}}));
  AppError unknown = call_refused(owner(), "authority.revoke", {{"authority_id", "auth_nope"}});
  EXPECT_EQ(unknown.code, "not_found");
  EXPECT_EQ(unknown.message, "authority auth_nope does not exist");
  EXPECT_EQ(call_refused(owner(), "authority.revoke").message, "missing required field `authority_id`");
}

TEST_F(AuthoritiesTest, ListingShowsEveryAuthorityNewestFirstWithTheExecutorStatus) {
  Json empty = call_ok(owner(), "authorities.list", {{"economy", "eco_a"}});
  EXPECT_EQ(empty["authorities"], Json::array());
  EXPECT_EQ(empty["executor"]["configured"], false);
  EXPECT_TRUE(empty["executor"]["enforcement"].get<std::string>().starts_with("Quorvane holds no payment credentials."));
  set_setting("spend_executor", R"({"command":""})");
  EXPECT_EQ(call_ok(owner(), "authorities.list")["executor"]["configured"], true);
  set_setting("spend_executor", R"({"command":5})");
  EXPECT_EQ(call_ok(owner(), "authorities.list")["executor"]["configured"], false);

  std::string first = grant_authority_for("spend", 1, 1);
  sql("UPDATE authorities SET created_at=1 WHERE id=?1", {first});
  std::string second = grant_authority_for("destructive_delete", 0, 0);
  call_ok(owner(), "authority.revoke", {{"authority_id", first}});
  Json listed = call_ok(owner(), "authorities.list")["authorities"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], second);
  EXPECT_EQ(listed[1]["id"], first);
}

TEST_F(AuthoritiesTest, TheBoundAuthorityComesFirstThenOneTimeThenTheOldest) {
  auto grant = [&](const Json& params, int64_t at) {
    auto id = store->write_transaction([&](Conn& c) { return grant_authority(c, "eco_a", params); });
    EXPECT_TRUE(id) << id.error().message;
    std::string authority = (*id)["authority_id"];
    sql("UPDATE authorities SET created_at=?1 WHERE id=?2", {at, authority});
    return authority;
  };
  auto find = [&](const std::string& action, double usd, const std::string& kind = "spend") {
    auto found = store->read_pooled([&](Conn& c) { return find_standing_authority(c, "eco_a", kind, action, usd); });
    EXPECT_TRUE(found);
    return found && *found ? **found : std::string("none");
  };
  std::string younger = grant({{"action", "spend"}, {"per_action_usd", 50}, {"total_usd", 100}}, 20);
  std::string older = grant({{"action", "spend"}, {"per_action_usd", 50}, {"total_usd", 100}}, 10);
  EXPECT_EQ(find("sca_a", 10), older);
  std::string once = grant({{"action", "spend"}, {"per_action_usd", 50}, {"total_usd", 100}, {"once", true}}, 30);
  EXPECT_EQ(find("sca_a", 10), once);
  std::string bound = grant({{"action", "spend"}, {"per_action_usd", 50}, {"total_usd", 100}, {"action_id", "sca_a"}}, 40);
  EXPECT_EQ(find("sca_a", 10), bound);
  EXPECT_EQ(find("sca_b", 10), once) << "an authority bound to another action never covers this one";

  // per action 50, total 100, spent 70, reserved 20: 10 dollars remain.
  sql("UPDATE authorities SET revoked=1 WHERE id<>?1", {older});
  sql("UPDATE authorities SET spent_usd=70, reserved_usd=20 WHERE id=?1", {older});
  EXPECT_EQ(find("sca_a", 10), older);
  EXPECT_EQ(find("sca_a", 10.01), "none");
  // Amounts compare in cents: what binary fractions leave of 0.3 - 0.1 still covers 0.2.
  sql("UPDATE authorities SET per_action_usd=0.2, total_usd=0.3, spent_usd=0.1, reserved_usd=0 WHERE id=?1", {older});
  EXPECT_EQ(find("sca_a", 0.2), older);
  EXPECT_EQ(find("sca_a", 0.21), "none");
  sql("UPDATE authorities SET per_action_usd=5, total_usd=100, spent_usd=70, reserved_usd=20 WHERE id=?1", {older});
  EXPECT_EQ(find("sca_a", 10), "none");
  // A deletion authority without bounds covers every deletion; a spend authority without bounds none.
  std::string deletes = grant({{"action", "destructive_delete"}}, 50);
  EXPECT_EQ(find("sca_c", 0, "destructive_delete"), deletes);
  sql("UPDATE authorities SET revoked=1 WHERE action='spend'");
  grant({{"action", "spend"}}, 60);
  EXPECT_EQ(find("sca_c", 0.5), "none");
}

}  // namespace
}  // namespace quorvane
