/*
 * Prepares one worker with 100 credits and a payment executor whose behaviour is set through
 * files, then lets a test request scarce actions through the API and read the rows, events and
 * logs they leave. The base class must be set up first, because the executor's folder lies in its
 * data directory. No executor is configured here until use_executor is called, so a test can also
 * see what happens without one. Files written later replace earlier ones, so the executor can be
 * given a new answer between requests.
 */
#pragma once
// The API fixture with credits for the worker, the test executor in a folder the test steers, and helpers
// that request scarce actions and read what they left.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/api_fixture.h"
#include "util/files.h"

namespace quorvane::testing {

class ScarceFixture : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    executor_dir = data_dir() + "/executor-test";
    std::filesystem::create_directories(executor_dir);
    grant("ag_worker", 100);
  }

  // The test executor answers `answer` and exits with `code`.
  void use_executor(const std::string& answer, int code = 0) {
    write_file("answer", answer);
    write_file("exit", std::to_string(code));
    set_setting("spend_executor",
                Json{{"command", "sh " QUORVANE_SOURCE_DIR "/tests/fixtures/spend_executor.sh " + executor_dir}}.dump());
  }
  void write_file(const std::string& name, const std::string& text) {
    std::ofstream(executor_dir + "/" + name) << text;
  }
  // Lines the executor logged to stdin.log or args.log.
  std::vector<std::string> logged(const std::string& name) {
    // A missing log reads as empty, which is how tests check that the executor did not run.
    std::ifstream in(executor_dir + "/" + name);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string grant_authority_for(const std::string& action, double per_action, double total) {
    Json granted = call_ok(owner(), "authority.grant",
                           {{"economy", "eco_a"}, {"action", action}, {"per_action_usd", per_action},
                            {"total_usd", total}});
    return granted.value("authority_id", std::string());
  }
  Json spend(const std::string& request_id, double usd, const RequestContext& by = worker()) {
    // The same payee, purpose and details each time, so two calls differ only in request id,
    // amount and caller.
    return call_ok(by, "quorvane_spend", {{"amount_usd", usd}, {"payee", "ACME"}, {"purpose", "hosting"},
                                          {"details", {{"plan", "small"}}}, {"request_id", request_id}});
  }
  Json action(const std::string& id) { return rows("SELECT * FROM scarce_actions WHERE id=?1", {id}).at(0); }
  Json authority(const std::string& id) { return rows("SELECT * FROM authorities WHERE id=?1", {id}).at(0); }
  double reserved(const std::string& agent) {
    Json found = rows("SELECT reserved FROM balances WHERE account=?1", {agent});
    // An account without a row counts as zero, so a test cannot tell it from one that holds
    // nothing.
    return found.empty() ? 0.0 : found[0]["reserved"].get<double>();
  }
  double balance(const std::string& agent) {
    Json found = rows("SELECT balance FROM balances WHERE account=?1", {agent});
    return found.empty() ? 0.0 : found[0]["balance"].get<double>();
  }
  // The states an action announced, in order.
  std::vector<std::string> announced_states(const std::string& id) {
    std::vector<std::string> states;
    for (const Json& e : rows("SELECT data FROM events WHERE kind='scarce.state' AND subject=?1 ORDER BY seq", {id}))
      states.push_back(e["data"]["state"]);
    return states;
  }

  std::string executor_dir;
};

}  // namespace quorvane::testing
