// A spend within a standing authority runs the user's executor once; what it answers settles the credit
// charge, the authority's dollars and the payment attempt, or leaves them held for reconciliation.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scarce_fixture.h"

namespace quorvane {
namespace {

using testing::ScarceFixture;

class SpendExecutorTest : public ScarceFixture {};

TEST_F(SpendExecutorTest, TheExecutorsAnswerSettlesOrHoldsTheReservations) {
  // `answer` is what the executor prints and `exit_code` how it ends; `state` is expected alike on
  // the action, on the payment attempt and in the stored detail. Blank space around the one object
  // does no harm, but a payment answered by not_found, a success with exit code 1 and two objects
  // in a row all count as unknown.
  struct Case {
    const char* name;
    const char* answer;
    int exit_code;
    const char* state;
    const char* provider_ref;  // on the payment attempt; empty: none
  } cases[] = {
      {"succeeded", " \n{\"status\":\"succeeded\",\"provider_ref\":\"p1\"}\n\n", 0, "succeeded", "p1"},
      {"failed", R"({"status":"failed","provider_ref":"r1"})", 0, "failed", "r1"},
      {"not found while paying", R"({"status":"not_found"})", 0, "unknown", ""},
      {"success with exit 1", R"({"status":"succeeded"})", 1, "unknown", ""},
      {"two objects", R"({"status":"succeeded"} {"status":"succeeded"})", 0, "unknown", ""},
  };
  // The five spends take at most 50 of the 1000 dollars, so the authority never runs out during
  // the loop.
  std::string authority = grant_authority_for("spend", 50, 1000);
  int n = 0;
  for (const auto& c : cases) {
    use_executor(c.answer, c.exit_code);
    // Read afresh for each case, since an unknown outcome leaves its credits and dollars reserved
    // for the rounds that follow; the checks below compare differences, not totals.
    double balance_before = balance("ag_worker"), reserved_before = reserved("ag_worker");
    // The local string hides the fixture's method of the same name, so the call needs this->.
    Json before = this->authority(authority);
    const std::string request = "r" + std::to_string(++n);
    Json answer = spend(request, 10);
    ASSERT_EQ(answer["state"], c.state) << c.name << ": " << answer;
    const std::string id = answer["action_id"];
    Json row = action(id);
    EXPECT_EQ(row["authority_id"], authority) << c.name;
    Json now = this->authority(authority);
    auto ops = rows("SELECT * FROM external_ops WHERE scarce_id=?1", {id});
    // One action has exactly one payment attempt, whatever the executor answered.
    ASSERT_EQ(ops.size(), 1u) << c.name;
    EXPECT_EQ(ops[0]["state"], c.state) << c.name;
    EXPECT_EQ(ops[0]["attempt"], 1) << c.name;
    // Without a reference from the executor the column stays NULL rather than holding an empty
    // string.
    if (*c.provider_ref) EXPECT_EQ(ops[0]["provider_ref"], c.provider_ref) << c.name;
    else EXPECT_TRUE(ops[0]["provider_ref"].is_null()) << c.name;
    // The result is a string that itself holds JSON, so it is parsed once more here.
    Json detail = Json::parse(answer["result"].get<std::string>());
    EXPECT_EQ(detail["status_code"], c.exit_code) << c.name;
    EXPECT_EQ(detail["applied_state"], c.state) << c.name;
    EXPECT_EQ(detail["operation"], "pay") << c.name;
    if (std::string(c.state) == "succeeded") {
      // Credits and dollars are settled separately: the balance falls by the charge of 5 while the
      // authority's spent dollars rise by 10, and both reservations return to their earlier level.
      EXPECT_EQ(answer["internal_charge"], 5.0);
      EXPECT_EQ(balance("ag_worker"), balance_before - 5);
      EXPECT_EQ(reserved("ag_worker"), reserved_before);
      EXPECT_EQ(now["spent_usd"], before["spent_usd"].get<double>() + 10);
      EXPECT_EQ(now["reserved_usd"], before["reserved_usd"]);
      EXPECT_EQ(rows("SELECT idempotency_key FROM ledger WHERE ref_id=?1", {id})[0]["idempotency_key"],
                "scarce:" + id);
    } else if (std::string(c.state) == "failed") {
      // A definite failure costs nothing and releases both reservations.
      EXPECT_EQ(answer["internal_charge"], 0);
      EXPECT_EQ(balance("ag_worker"), balance_before);
      EXPECT_EQ(reserved("ag_worker"), reserved_before);
      EXPECT_EQ(now["spent_usd"], before["spent_usd"]);
      EXPECT_EQ(now["reserved_usd"], before["reserved_usd"]);
    } else {
      EXPECT_EQ(answer["note"], "Outcome unknown. It will be reconciled with the executor before any retry; it will "
                                "not be repeated blindly.");
      // Nothing is spent yet, but 5 credits and 10 dollars stay held. The three unknown cases add
      // up, to 15 credits and 30 dollars by the end of the loop.
      EXPECT_EQ(balance("ag_worker"), balance_before) << c.name;
      EXPECT_EQ(reserved("ag_worker"), reserved_before + 5) << c.name;
      EXPECT_EQ(now["reserved_usd"], before["reserved_usd"].get<double>() + 10) << c.name;
      EXPECT_EQ(now["spent_usd"], before["spent_usd"]) << c.name;
    }
    auto observed = rows("SELECT data FROM events WHERE kind='executor.observed' AND subject=?1", {id});
    ASSERT_EQ(observed.size(), 1u) << c.name;
    EXPECT_EQ(observed[0]["data"]["operation_id"], ops[0]["id"]) << c.name;
    EXPECT_EQ(observed[0]["data"]["action_state_before_application"], "executing") << c.name;
  }
  // The stored result reads back parsed.
  Json parse_failed = action(rows("SELECT id FROM scarce_actions WHERE request_id='ag_worker:r5'")[0]["id"])["result"];
  // Request r5 is the case with two objects. Its answer cannot be read as one outcome, so the
  // record keeps the error and a null outcome.
  EXPECT_TRUE(parse_failed["parse_error"].is_string());
  EXPECT_TRUE(parse_failed["parsed_outcome"].is_null());

  // Every run got one input, the same on standard input and in QUORVANE_ARGS.
  auto inputs = logged("stdin.log");
  ASSERT_EQ(inputs.size(), std::size(cases));
  EXPECT_EQ(logged("args.log"), inputs);
  EXPECT_EQ(Json::parse(inputs[0]), (Json{{"action", "pay"}, {"amount_usd", 10}, {"details", {{"plan", "small"}}},
                                          {"idempotency_key", "ag_worker:r1"}, {"payee", "ACME"},
                                          {"purpose", "hosting"}}));
  // The comparison above ignores layout; this one compares the raw text, so added blanks would
  // fail it.
  EXPECT_EQ(inputs[0], Json::parse(inputs[0]).dump()) << "compact, keys in order";

  // A settled spend is answered from its record and never paid again.
  Json retry = spend("r1", 10);
  EXPECT_EQ(retry["duplicate_request"], true);
  EXPECT_EQ(retry["state"], "succeeded");
  EXPECT_EQ(logged("stdin.log").size(), std::size(cases));
}

TEST_F(SpendExecutorTest, AnAuthorityThatRunsOutStopsCoveringAndTheCreditsMustCoverTheCharge) {
  use_executor(R"({"status":"succeeded"})");
  // Of 25 dollars the first two spends use 20. The third wants 10 with 5 left, so it asks for
  // authority instead of running.
  std::string authority = grant_authority_for("spend", 20, 25);
  EXPECT_EQ(spend("a", 10)["state"], "succeeded");
  EXPECT_EQ(spend("b", 10)["state"], "succeeded");
  EXPECT_EQ(spend("c", 10)["state"], "needs_authority") << "5 dollars remain";
  EXPECT_EQ(this->authority(authority)["spent_usd"], 20.0);

  // A worker without credits is refused and its dollars are given back.
  add_agent("ag_poor", "eco_a", "worker");
  add_turn("turn_poor", "ag_poor", "eco_a", "worker", "running", "poor-capability");
  RequestContext poor = RequestContext::for_agent({"ag_poor", "turn_poor", "eco_a", "worker"});
  // The 5 dollars fit what the authority has left, so the refusal can come only from the missing
  // credits.
  Json refused = spend("d", 5, poor);
  EXPECT_EQ(refused["state"], "rejected");
  EXPECT_EQ(refused["reason"], "balance cannot cover the 5 credit charge; request a loan or wait for pending rewards");
  EXPECT_EQ(this->authority(authority)["reserved_usd"], 0.0);
  // Only spends a and b reached the executor; c and d were stopped before it ran.
  EXPECT_EQ(logged("stdin.log").size(), 2u);
}

TEST_F(SpendExecutorTest, DollarsAreReckonedInWholeCents) {
  use_executor(R"({"status":"succeeded"})");
  // The authority holds 30 cents, which the first two spends, of 10 and 20 cents, use up exactly.
  std::string authority = grant_authority_for("spend", 0.3, 0.3);
  // 0.3 - 0.1 is 0.19999999999999998 in binary fractions; in cents it is 20.
  EXPECT_EQ(spend("a", 0.1)["state"], "succeeded");
  Json second = spend("b", 0.195);
  EXPECT_EQ(second["state"], "succeeded") << "0.195 dollars are 20 cents, which remain";
  // The rounded amount is what gets stored: 19.5 cents become 20.
  EXPECT_EQ(action(second["action_id"])["usd"], 0.2);
  EXPECT_EQ(Json::parse(logged("stdin.log").at(1))["amount_usd"], 0.2) << "the executor pays the rounded amount";
  Json spent = this->authority(authority);
  // Added as binary fractions, 0.1 and 0.2 give 0.30000000000000004, so this exact match needs the
  // sum to be made in cents.
  EXPECT_EQ(spent["spent_usd"], 0.3);
  EXPECT_EQ(spent["reserved_usd"], 0.0);
  EXPECT_EQ(spend("c", 0.01)["state"], "needs_authority");
}

}  // namespace
}  // namespace quorvane
