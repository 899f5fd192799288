#pragma once
// The pinned Codex CLI (from scripts/runtimes) set up for one test: its own Codex folder outside the
// temporary folder, a key of its own, and the scripted Responses API it reaches.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "support/env_guard.h"
#include "support/fake_responses_api.h"

namespace quorvane::testing {

class PinnedCodex {
 public:
  PinnedCodex() = default;
  PinnedCodex(const PinnedCodex&) = delete;
  PinnedCodex& operator=(const PinnedCodex&) = delete;
  ~PinnedCodex();

  // Sets QUORVANE_CODEX, CODEX_HOME and the key; false (with why()) when the CLI or a folder is missing.
  bool prepare();
  // Starts the scripted API ({"turns": [...]}) and points Codex at it; false when it does not listen.
  bool serve(const Json& script);
  const std::string& why() const { return why_; }
  FakeResponsesApi& api() { return *api_; }

 private:
  EnvGuard env_;
  std::string outside_;
  std::string why_;
  std::unique_ptr<FakeResponsesApi> api_;
};

}  // namespace quorvane::testing
