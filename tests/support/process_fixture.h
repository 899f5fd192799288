#pragma once
// A temporary data folder with an open store and helpers that insert the rows runtime and tool tests
// need (economies, agents, turns, receipts, jobs), written directly with SQL.

#include <memory>
#include <string>

#include "db/query.h"
#include "db/store.h"
#include "support/temp_home.h"

namespace quorvane::testing {

class ProcessFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // An economy folder (created) under <data>/economies/<id>.
  std::string add_economy(const std::string& id);
  // A turn in the given status; the capability column holds the SHA-256 of `capability` ('' when empty).
  void add_turn(const std::string& id, const std::string& economy, const std::string& status,
                const std::string& capability);
  void add_receipt(const std::string& id, const std::string& economy, const std::string& status);
  void add_job(const std::string& id, const std::string& economy, const std::string& state, int64_t generation);
  void bind_turn_to_job(const std::string& turn, const std::string& job, int64_t generation);
  int64_t add_event(const std::string& economy, const std::string& kind, const std::string& subject);
  void exec(const std::string& sql);
  // The rows a query returns (none, with a failed expectation, when it fails).
  std::vector<Json> rows(const std::string& sql, const SqlParams& params = {});
  // Installs (or removes) a commit hook that turns every COMMIT of the writer into a failure.
  void fail_next_commits(bool on);

  std::unique_ptr<TempHome> home;
  std::unique_ptr<Store> store;
};

// Whether a process with this id exists (zombies included).
bool process_exists(int pid);
// Polls until the predicate holds or the time runs out.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 5000);

}  // namespace quorvane::testing
