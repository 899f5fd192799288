#include "support/codex_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "store/query.h"
#include "support/helpers.h"
#include "support/outside_temp.h"
#include "util/files.h"
#include "util/hash.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

void CodexFixture::SetUp() {
  ProcessFixture::SetUp();
  // Symbolic links are resolved here, so paths built from `data` compare equal to canonical ones.
  data = fs::canonical(home->path()).string();
  add_economy("eco_a");
  fs::create_directories(data + "/secrets");
  std::ofstream(data + "/token") << "owner-token";
  std::ofstream(data + "/secrets/openai.key") << "sk";
  // A workspace-mode CLI sees none of /tmp and writes only its own state: the stand-in lives elsewhere and
  // keeps its record in its Codex folder.
  outside = testing::make_folder_outside_temp("quorvane-codex");
  ASSERT_FALSE(outside.empty());
  codex_home = outside + "/codex-home";
  record = codex_home + "/record";
  fs::create_directories(codex_home);
  ::chmod(codex_home.c_str(), 0700);
  fs::create_directories(record);
  // A copy per test: passing version checks are remembered per executable and modification time.
  codex = outside + "/codex";
  fs::copy_file(QUORVANE_SOURCE_DIR "/tests/fixtures/fake_codex.sh", codex);
  env.set("QUORVANE_CODEX", codex);
  env.set("CODEX_HOME", codex_home);
  env.set("FAKE_CODEX_RECORD", record);
  env.set("FAKE_CODEX_EVENTS", outside + "/events.jsonl");
  env.set("CODEX_API_KEY", "sk-test");
  for (const char* name : {"FAKE_CODEX_LAST", "FAKE_CODEX_EXIT", "FAKE_CODEX_VERSION", "FAKE_CODEX_THREAD",
                           "FAKE_CODEX_WAIT_FOR", "OPENAI_BASE_URL", "OPENAI_API_KEY"})
    env.unset(name);
  // The events file exists from the start, empty until a test writes to it.
  events("");
  workspace = data + "/economies/eco_a/agents/agt_1";
  fs::create_directories(workspace);
  exec("INSERT INTO agents(id,economy_id,name,workspace,created_at) VALUES('agt_1','eco_a','a','" + workspace + "',0)");
}

// The row gets the digest and the returned launch the plain capability: for turn t1 the launch
// carries "cap-t1" and the row sha256_hex("cap-t1"). Both must be built from the same text to
// match.
TurnLaunch CodexFixture::start_turn(const std::string& id, const std::string& role, const std::string& status) {
  auto r = store->write_transaction([&](Conn& c) {
    return execute(c,
                   "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                   "VALUES(?1,'eco_a','agt_1',?2,'p',?3,0,?4)",
                   {id, role, status, sha256_hex("cap-" + id)});
  });
  EXPECT_TRUE(r) << r.error().text();
  TurnLaunch l;
  l.turn_id = id;
  l.capability = "cap-" + id;
  l.role = role;
  l.cwd = workspace;
  l.adapter = RuntimeAdapter::codex;
  return l;
}

void CodexFixture::set_status(const std::string& turn_id, const std::string& status) {
  auto r = store->write_transaction(
      [&](Conn& c) { return execute(c, "UPDATE turns SET status=?2 WHERE id=?1", {turn_id, status}); });
  EXPECT_TRUE(r) << r.error().text();
}

void CodexFixture::TearDown() {
  fs::remove_all(outside);
  ProcessFixture::TearDown();
}

// Each call replaces the earlier lines. The temporary stream closes at the end of the statement,
// so the file is complete on return.
void CodexFixture::events(const std::string& lines) { std::ofstream(outside + "/events.jsonl") << lines; }

std::string CodexFixture::answer_events(const std::string& text) {
  // The first line is fixed text; the second goes through the JSON writer, so quotes and newlines
  // in `text` are escaped and the event stays on one line.
  return R"({"type":"thread.started","thread_id":"@THREAD@"})" "\n" +
         Json{{"type", "item.completed"}, {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}}.dump() +
         "\n";
}

std::string CodexFixture::usage_event(int64_t in, int64_t cached, int64_t out) {
  return Json{{"type", "turn.completed"},
              {"usage", {{"input_tokens", in}, {"cached_input_tokens", cached}, {"output_tokens", out}}}}
             .dump() +
         "\n";
}

std::vector<std::string> CodexFixture::args() { return nul_fields(recorded("args")); }

std::string CodexFixture::arg_after(const std::string& flag) {
  auto a = args();
  // Writing the bound as i + 1 < size keeps an empty list from underflowing. With the arguments
  // exec, -C, /w, the flag -C gives /w; a flag in last place has no value and gives "".
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == flag) return a[i + 1];
  return "";
}

std::string CodexFixture::recorded(const std::string& name) {
  // A missing or unreadable entry reads as "", the same as an empty one.
  return read_regular_file(record + "/" + name).value_or("");
}

bool CodexFixture::recorded_env(const std::string& line) {
  std::istringstream in(recorded("env"));
  // The whole line has to match: A=1 is not found in a record that holds A=12.
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

void CodexFixture::forget_record() {
  for (const auto& e : fs::directory_iterator(record)) fs::remove(e.path());
}

}  // namespace quorvane::testing
