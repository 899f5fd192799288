/*
 * Gives each test its own data folder and open store, and inserts rows with fixed filler values so
 * that a test names just the columns it cares about. Inserts and updates go through the store's
 * write_transaction and queries through read_pooled, and a failure is recorded as a test failure
 * where it happens. The free functions work without the fixture: they find processes through
 * /proc, stage a script that publishes a slow tool, and poll until a condition holds.
 */
#include "support/process_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <sqlite3.h>

#include "store/query.h"
#include "util/hash.h"
#include "util/ids.h"

namespace quorvane::testing {

// Writes to a pipe whose reader has gone must surface as errors in tests too, as in the program.
static const bool kIgnoreSigpipe = [] {
  // The default action of SIGPIPE would end the whole test program; once ignored, such a write
  // fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

void ProcessFixture::SetUp() {
  (void)kIgnoreSigpipe;
  home = std::make_unique<TempHome>();
  auto opened = open_store(home->file("quorvane.db"));
  // A fatal failure in SetUp makes gtest skip the test body, so tests may use the store without
  // checking it.
  ASSERT_TRUE(opened) << opened.error().text();
  store = std::move(*opened);
}

void ProcessFixture::TearDown() {
  // The database file lies inside the home folder, so the store is destroyed first.
  store.reset();
  home.reset();
}

std::vector<Json> ProcessFixture::rows(const std::string& sql, const SqlParams& params) {
  auto found = store->read_pooled([&](Conn& c) { return query_json(c, sql, params); });
  // EXPECT rather than ASSERT, since ASSERT returns no value and fits only void functions.
  EXPECT_TRUE(found) << found.error().text();
  return found ? *found : std::vector<Json>{};
}

Json ProcessFixture::ended_turn(const std::string& turn, int timeout_ms) {
  Json row;
  eventually(
      [&] {
        auto found = rows("SELECT status, final_output, error FROM turns WHERE id=?1", {turn});
        // A turn that is not there yet counts as not ended, like a queued or running one; every
        // other status ends the wait.
        if (found.empty() || found[0]["status"] == "running" || found[0]["status"] == "queued") return false;
        row = found[0];
        return true;
      },
      timeout_ms);
  return row;
}

void ProcessFixture::exec(const std::string& sql) {
  auto r = store->write_transaction([&](Conn& c) -> Result<void> { return c.exec(sql); });
  // ASSERT leaves this helper alone; the calling test goes on after the failure.
  ASSERT_TRUE(r) << r.error().text();
}

std::string ProcessFixture::add_economy(const std::string& id) {
  auto r = store->write_transaction([&](Conn& c) -> Result<int64_t> {
    // The id serves as the name too, and every economy shares the workspace 'ws'.
    return execute(c,
                   "INSERT INTO economies(id,workspace_id,name,created_at,updated_at) VALUES(?1,'ws',?1,0,0)",
                   {id});
  });
  EXPECT_TRUE(r);
  std::string dir = home->file("economies/" + id);
  std::filesystem::create_directories(dir + "/shared/tools");
  std::filesystem::create_directories(dir + "/agents");
  return dir;
}

void ProcessFixture::add_turn(const std::string& id, const std::string& economy, const std::string& status,
                              const std::string& capability) {
  // The digest of an empty string is not empty, so without this case a turn with no capability
  // would seem to have one.
  std::string digest = capability.empty() ? std::string() : sha256_hex(capability);
  auto r = store->write_transaction([&](Conn& c) -> Result<int64_t> {
    return execute(c,
                   "INSERT INTO turns(id,economy_id,agent_id,role,prompt,status,queued_at,capability) "
                   "VALUES(?1,?2,'agt_1','worker','p',?3,0,?4)",
                   {id, economy, status, digest});
  });
  EXPECT_TRUE(r) << r.error().text();
}

void ProcessFixture::add_receipt(const std::string& id, const std::string& economy, const std::string& status) {
  auto r = store->write_transaction([&](Conn& c) -> Result<int64_t> {
    return execute(c, "INSERT INTO receipts(id,economy_id,kind,tool,status,started_at) VALUES(?1,?2,'tool','t',?3,0)",
                   {id, economy, status});
  });
  EXPECT_TRUE(r) << r.error().text();
}

void ProcessFixture::add_job(const std::string& id, const std::string& economy, const std::string& state,
                             int64_t generation) {
  auto r = store->write_transaction([&](Conn& c) -> Result<int64_t> {
    // The id doubles as the request id, so jobs with different ids never share a request.
    return execute(c,
                   "INSERT INTO jobs(id,kind,request_id,request_hash,economy_id,state,generation,binding,context,"
                   "created_at,updated_at) VALUES(?1,'agent',?1,'h',?2,?3,?4,'{}','{}',0,0)",
                   {id, economy, state, generation});
  });
  EXPECT_TRUE(r) << r.error().text();
}

void ProcessFixture::bind_turn_to_job(const std::string& turn, const std::string& job, int64_t generation) {
  auto r = store->write_transaction([&](Conn& c) -> Result<int64_t> {
    // The turn must have been added before: in SQL an UPDATE that matches no row is not an error.
    return execute(c, "UPDATE turns SET job_id=?2,job_generation=?3,job_context_revision=1 WHERE id=?1",
                   {turn, job, generation});
  });
  EXPECT_TRUE(r) << r.error().text();
}

int64_t ProcessFixture::add_event(const std::string& economy, const std::string& kind, const std::string& subject) {
  auto r = store->write_transaction([&](Conn& c) -> Result<int64_t> {
    auto inserted = execute(c, "INSERT INTO events(at,economy_id,kind,subject,data) VALUES(0,?1,?2,?3,'{}')",
                            {economy, kind, subject});
    if (!inserted) return fail(inserted.error());
    // Read on the same connection inside the transaction, before another insert can replace the
    // value.
    return c.last_insert_rowid();
  });
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(0);
}

// A non-zero answer from a commit hook makes SQLite roll the transaction back.
static int refuse_commit(void*) { return 1; }

void ProcessFixture::fail_next_commits(bool on) {
  // The hook is installed inside a transaction; installing it makes that transaction's own commit fail.
  (void)store->write_transaction([&](Conn& c) -> Result<void> {
    // The hook belongs to the connection and outlasts this transaction, so it stays until a call
    // with false. That call's own commit no longer meets it.
    sqlite3_commit_hook(c.raw(), on ? refuse_commit : nullptr, nullptr);
    return {};
  });
}

// Signal 0 delivers nothing and only checks the target; EPERM means that the process exists but
// may not be signalled by this user.
bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The text of a /proc file; what could be read before the process went away.
static std::string read_proc_file(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  // Files in /proc report no usable size, so this reads in pieces until the end or an error.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Live processes (zombies left out) whose command line, arguments joined by NULs, holds the text.
static std::vector<pid_t> live_processes_matching(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  // Processes come and go during the walk, so errors are taken as codes instead of exceptions; one
  // ends the walk with what was found so far.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc_file("/proc/" + name + "/cmdline").find(text) == std::string::npos) continue;
    std::string line = read_proc_file("/proc/" + name + "/stat");
    // The command name stands in parentheses and may itself hold ')' or spaces, so the last ')'
    // ends it. In "42 (a) b) S 1" that is index 8, and the state letter follows at 10. A process
    // reaped since its command line was read gives no text and is skipped.
    size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Every argument in cmdline ends with a NUL, so the added one ties the marker to an argument's
// end: 12301 matches "60.12301" but not "60.123010".
size_t live_processes_with(const std::string& marker) { return live_processes_matching(marker + '\0').size(); }

std::vector<pid_t> live_processes_holding(const std::string& text) {
  std::string joined = text;
  // "sleep 60" becomes sleep, NUL, 60. No NUL is added at the end, so it also matches an argument
  // that merely begins with 60.
  std::replace(joined.begin(), joined.end(), ' ', '\0');
  return live_processes_matching(joined);
}

std::string unique_marker() {
  static std::atomic<int> next{0};
  // Process 123 gets 12301, then 12302; the atomic counter keeps threads from drawing the same
  // number.
  return std::to_string(::getpid()) + "0" + std::to_string(next.fetch_add(1) + 1);
}

std::string stage_script_with_slow_tool(const std::string& economy_folder, const std::string& fixture,
                                        const std::string& as, const std::string& marker) {
  std::string scripts = economy_folder + "/shared/e2e";
  std::filesystem::create_directories(scripts);
  std::string script = scripts + "/" + as;
  // copy_file throws when the target exists, so each name can be staged once per economy folder.
  std::filesystem::copy_file(std::string(QUORVANE_SOURCE_DIR "/tests/fixtures/") + fixture, script);
  // The text is appended with no line break before it, so the fixture has to end with one. The
  // temporary stream closes at the end of this statement, which writes the line out before the
  // path is returned.
  std::ofstream(script, std::ios::app) << "mkdir -p slow && \"$QUORVANE_BIN\" call quorvane_tools_publish "
                                          "'{\"path\":\"slow\",\"name\":\"Slow\",\"command\":\"sleep 60."
                                       << marker << "\"}' > slow.json\n";
  return script;
}

bool eventually(const std::function<bool()>& pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and makes the predicate run even with a timeout of 0.
  return pred();
}

}  // namespace quorvane::testing
