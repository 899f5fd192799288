#pragma once
// A real daemon whose runtimes run the pinned Codex CLI (from scripts/runtimes) against the scripted
// Responses API: Codex gets a folder of its own outside the temporary folder and a key of its own, and the
// test writes the runtime setting into the store before the daemon starts.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/daemon_fixture.h"
#include "support/env_guard.h"
#include "support/fake_responses_api.h"
#include "support/process_fixture.h"

namespace quorvane::testing {

class CodexDaemonTest : public ProcessFixture {
 protected:
  // Finds the pinned CLI and makes `outside` and `codex_home`; a test fails here when the CLI is missing.
  void SetUp() override;
  // Ends the daemon and the API, then removes `outside`.
  void TearDown() override;

  // Writes the runtime setting, and the access setting unless it is null.
  void set_runtimes(const Json& runtime, const Json& access = nullptr);
  // Starts the scripted API ({"turns": [...]}) and points the daemon's Codex at it.
  void start_api(const Json& script);
  // Starts the daemon on the test's data folder, with an owner caller.
  void start_daemon();

  EnvGuard env;
  std::string codex;       // the pinned CLI
  std::string outside;     // a folder outside the data folder and /tmp, removed afterwards
  std::string codex_home;  // <outside>/codex-home
  std::unique_ptr<FakeResponsesApi> api;
  std::unique_ptr<DaemonProcess> daemon;
  std::unique_ptr<RpcCaller> owner;
};

}  // namespace quorvane::testing
