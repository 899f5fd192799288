#pragma once
// A data folder with a store and one economy, plus the fake Codex CLI (tests/fixtures/fake_codex.sh)
// installed as QUORVANE_CODEX outside the data folder, with its Codex folder there and its record (`record`,
// the one entry it makes) inside that folder.

#include <string>
#include <vector>

#include "support/env_guard.h"
#include "runtime/launch.h"
#include "support/process_fixture.h"

namespace quorvane::testing {

class CodexFixture : public ProcessFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A turn of agent agt_1 (working in `workspace`) whose capability is "cap-" and the turn id.
  TurnLaunch start_turn(const std::string& id, const std::string& role = "worker",
                        const std::string& status = "running");
  void set_status(const std::string& turn_id, const std::string& status);

  // The event lines the fake prints; @THREAD@ stands for the session id.
  void events(const std::string& lines);
  // thread.started and a completed agent message.
  static std::string answer_events(const std::string& text);
  static std::string usage_event(int64_t in, int64_t cached, int64_t out);
  // What the fake recorded of its last run; args() is empty when it did not run.
  std::vector<std::string> args();
  std::string arg_after(const std::string& flag);
  std::string recorded(const std::string& name);
  bool recorded_env(const std::string& line);
  void forget_record();

  EnvGuard env;
  std::string data;     // canonical data folder
  std::string outside;  // a temporary folder outside the data folder and /tmp, removed afterwards
  std::string codex_home, record, codex;
  std::string workspace;  // agt_1's folder in economy eco_a
};

}  // namespace quorvane::testing
