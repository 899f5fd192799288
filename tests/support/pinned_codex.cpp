/*
 * Prepares the environment and folders for a real Codex CLI, then starts a scripted API in the
 * same folder and points the CLI at it. prepare() must succeed before serve(), which uses the
 * folder it makes; both leave the reason for a failure in why().
 */
#include "support/pinned_codex.h"

#include <sys/stat.h>

#include <filesystem>

#include "support/outside_temp.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

PinnedCodex::~PinnedCodex() {
  // The API was given this folder, so it is destroyed before the folder is removed.
  api_.reset();
  std::error_code ec;
  if (!outside_.empty()) fs::remove_all(outside_, ec);
}

bool PinnedCodex::prepare() {
  const std::string codex = QUORVANE_TEST_RUNTIMES_DIR "/codex";
  if (!fs::exists(codex)) {
    why_ = "the pinned Codex CLI is missing; run scripts/runtimes";
    return false;
  }
  outside_ = make_folder_outside_temp("codex");
  if (outside_.empty()) {
    why_ = "no folder outside the temporary folder";
    return false;
  }
  fs::create_directories(outside_ + "/codex-home");
  ::chmod((outside_ + "/codex-home").c_str(), 0700);
  env_.set("QUORVANE_CODEX", codex);
  env_.set("CODEX_HOME", outside_ + "/codex-home");
  env_.set("CODEX_API_KEY", "sk-test");
  for (const char* name : {"OPENAI_API_KEY", "QUORVANE_CLAUDE"}) env_.unset(name);
  return true;
}

bool PinnedCodex::serve(const Json& script) {
  api_ = std::make_unique<FakeResponsesApi>(outside_, script);
  if (!api_->ready()) {
    why_ = "the scripted Responses API did not start";
    return false;
  }
  env_.set("OPENAI_BASE_URL", api_->base_url());
  return true;
}

}  // namespace quorvane::testing
