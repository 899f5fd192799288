#pragma once
// A temporary data folder with an open store and helpers that insert the rows runtime and tool tests
// need (economies, agents, turns, receipts, jobs), written directly with SQL.

#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "store/query.h"
#include "store/store.h"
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
  // The rows a query answers on the test's own store; none, with a failure recorded, when it fails.
  std::vector<Json> rows(const std::string& sql, const SqlParams& params = {});
  // The turn's status, final_output and error once it has ended (a JSON null when it has not within the time).
  Json ended_turn(const std::string& turn, int timeout_ms = 90000);
  // Installs (or removes) a commit hook that turns every COMMIT of the writer into a failure.
  void fail_next_commits(bool on);

  std::unique_ptr<TempHome> home;
  std::unique_ptr<Store> store;
};

// Whether a process with this id exists (zombies included).
bool process_exists(int pid);
// How many live processes of the machine (zombies not counted) have an argument that ends with the marker.
size_t live_processes_with(const std::string& marker);
// Live processes of the machine whose command line holds the text (spaces stand for argument breaks).
std::vector<pid_t> live_processes_holding(const std::string& text);
// A marker no other run of the tests uses: digits only, so it can be a sleep's fraction.
std::string unique_marker();
// Copies the script tests/fixtures/<fixture> to <economy folder>/shared/e2e/<as>, ending with a line that
// publishes "Slow", a tool that sleeps 60.<marker> seconds; answers the copy's path.
std::string stage_script_with_slow_tool(const std::string& economy_folder, const std::string& fixture,
                                        const std::string& as, const std::string& marker);
// Polls until the predicate holds or the time runs out. The default is generous: a loaded two-core machine
// may take seconds to start a shell, and a wait that holds returns as soon as it does.
bool eventually(const std::function<bool()>& pred, int timeout_ms = 60000);

}  // namespace quorvane::testing
