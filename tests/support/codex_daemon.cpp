/*
 * Prepares folders and environment for a real Codex CLI, then starts the scripted API and the
 * daemon when a test asks. A test calls set_runtimes and start_api before start_daemon, since a
 * process gets its environment when it is spawned.
 */
#include "support/codex_daemon.h"

#include <filesystem>

#include "store/settings.h"
#include "support/outside_temp.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

void CodexDaemonTest::SetUp() {
  ProcessFixture::SetUp();
  codex = QUORVANE_TEST_RUNTIMES_DIR "/codex";
  ASSERT_TRUE(fs::exists(codex)) << "the pinned Codex CLI is missing; run scripts/runtimes";
  outside = make_folder_outside_temp("codex");
  ASSERT_FALSE(outside.empty());
  codex_home = outside + "/codex-home";
  fs::create_directories(codex_home);
  env.set("QUORVANE_CODEX", codex);
  env.set("CODEX_HOME", codex_home);
  env.set("CODEX_API_KEY", "sk-e2e");
  // A value inherited from the shell that runs the tests would otherwise reach the daemon.
  for (const char* name : {"OPENAI_API_KEY", "QUORVANE_CLAUDE", "OPENAI_BASE_URL"}) env.unset(name);
}

void CodexDaemonTest::TearDown() {
  // The daemon ends first, while the API it talks to and the folder it uses still exist.
  daemon.reset();
  api.reset();
  if (!outside.empty()) {
    std::error_code ec;
    fs::remove_all(outside, ec);
  }
  ProcessFixture::TearDown();
}

void CodexDaemonTest::set_runtimes(const Json& runtime, const Json& access) {
  auto set = store->write_transaction([&](Conn& c) -> Result<void> {
    // A failed first write returns its error, and the access setting is then not attempted.
    if (auto r = set_setting(c, "runtime", runtime); !r) return r;
    if (!access.is_null()) return set_setting(c, "access", access);
    return {};
  });
  ASSERT_TRUE(set) << set.error().text();
}

void CodexDaemonTest::start_api(const Json& script) {
  api = std::make_unique<FakeResponsesApi>(outside, script);
  ASSERT_TRUE(api->ready());
  env.set("OPENAI_BASE_URL", api->base_url());
}

void CodexDaemonTest::start_daemon() {
  daemon = std::make_unique<DaemonProcess>(home->path());
  ASSERT_TRUE(daemon->ready()) << daemon->log();
  owner = std::make_unique<RpcCaller>(RpcCaller::owner(*daemon));
}

}  // namespace quorvane::testing
