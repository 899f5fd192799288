/*
 * Checks that a daemon call made over an owner connection leaves a record file in host-requests
 * that tells its fate. The record is written as pending before the call and ends as reply_received
 * or reconcile_required. The fake daemon plays both sides of this: its rpc handler can look at the
 * disk during the call, and raw_reply makes it answer with an error or an unusual result. Scoped
 * connections and bad parameters are shown to leave no record.
 */
#include "cli/client/host_requests.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cli/client/fake_daemon.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"

namespace quorvane {
namespace {

using testing::FakeDaemon;
namespace fs = std::filesystem;

// A missing host-requests directory sets ec and gives an empty list instead of an exception, so
// tests can call this before anything is recorded. Directory order is unspecified, hence the sort.
std::vector<std::string> record_files(const testing::TempHome& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home.file("host-requests"), ec)) out.push_back(entry.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

Json read_record(const std::string& path) { return parse_json(read_regular_file(path).value()).value(); }

class HostRequests : public ::testing::Test {
 protected:
  testing::TempHome home;
  FakeDaemon daemon;
  // Built by hand, so these tests need no discovery records. The fake does not check the token,
  // and the missing agent credentials are what make this an owner connection.
  DaemonConnection owner() const { return {"tok", "cli", std::nullopt, daemon.owner_port()}; }
};

TEST_F(HostRequests, PendingRecordIsOnDiskBeforeTheCall) {
  std::vector<Json> seen_by_daemon;
  // The handler runs while daemon_call_recorded is still waiting for its reply, so it sees the
  // record exactly as it stands during the call.
  daemon.rpc = [&](const testing::ReceivedCall&) {
    for (const auto& f : record_files(home)) seen_by_daemon.push_back(read_record(f));
    return Json{{"result", Json{{"job_id", "job_1"}}}};
  };
  auto result = daemon_call_recorded(owner(), "quorvane_job_submit", Json{{"objective", "o"}});
  ASSERT_TRUE(result) << result.error().message;

  ASSERT_EQ(seen_by_daemon.size(), 1u);
  EXPECT_EQ(seen_by_daemon[0]["state"], "submission_pending");
  EXPECT_FALSE(seen_by_daemon[0].contains("ended_at"));

  // The caller gave no request_id, so one was generated. It is added to the returned object
  // together with the path of the record, which lets the caller find the submission again.
  std::string request_id = (*result)["request_id"];
  EXPECT_TRUE(request_id.starts_with("request_")) << request_id;
  EXPECT_EQ((*result)["job_id"], "job_1");
  auto files = record_files(home);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ((*result)["submission_record"], files[0]);
  std::string name = fs::path(files[0]).filename();
  // The name starts with the SHA-256 of method, colon and request id, so all attempts for one key
  // share a prefix. The part after "-attempt_" tells them apart.
  EXPECT_TRUE(name.starts_with(sha256_hex("quorvane_job_submit:" + request_id) + "-attempt_")) << name;
  EXPECT_TRUE(name.ends_with(".json"));

  std::string text = read_regular_file(files[0]).value();
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\n  \"created_at\""), std::string::npos) << "two-space indentation";
  Json record = parse_json(text).value();
  EXPECT_EQ(record["state"], "reply_received");
  // The stored reply is what the daemon sent, without the request_id and submission_record that
  // were added to the returned object.
  EXPECT_EQ(record["reply"], (Json{{"job_id", "job_1"}}));
  EXPECT_EQ(record["params"], (Json{{"objective", "o"}, {"request_id", request_id}}));
  EXPECT_EQ(record["meaning"], kHostRequestMeaning);
  EXPECT_EQ(record["method"], "quorvane_job_submit");
  EXPECT_TRUE(record["ended_at"].is_number_integer());
  // The id sent to the daemon has to be the one on disk and in the result, otherwise the record
  // could not be matched with the daemon's job.
  EXPECT_EQ(daemon.rpc_calls()[0].rpc["params"]["request_id"], request_id);

  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The record holds the parameters and the reply, so the file is readable by its owner alone, and
  // so is its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.file("host-requests").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(HostRequests, RequestIdIsKeptOrReplaced) {
  // A string such as "r1" is kept as the key. A number like 5 or a null is replaced by a generated
  // id and does not fail the call.
  struct Case {
    Json given;
    bool kept;
  } cases[] = {{"r1", true}, {"", false}, {5, false}, {Json(), false}};
  for (const auto& c : cases) {
    auto result = daemon_call_recorded(owner(), "quorvane_tool_run", Json{{"request_id", c.given}});
    ASSERT_TRUE(result);
    // The fake's default handler echoes the received parameters under "params", so this reads the
    // id that actually reached the daemon.
    std::string used = (*result)["params"]["request_id"];
    if (c.kept) EXPECT_EQ(used, c.given);
    else EXPECT_TRUE(used.starts_with("request_")) << used;
  }
}

TEST_F(HostRequests, FailedCallKeepsAReconcileRecord) {
  daemon.raw_reply = {400, R"({"error":{"code":"idempotency_conflict","message":"differs"}})"};
  auto failed = daemon_call_recorded(owner(), "quorvane_job_cancel", Json{{"request_id", "k1"}});
  ASSERT_FALSE(failed);
  auto files = record_files(home);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(failed.error().code, "idempotency_conflict");
  // The message carries the daemon's own text, the key and the record path, so a user has what is
  // needed to reconcile. The error code is passed through unchanged.
  EXPECT_EQ(failed.error().message, "differs; request_id=k1; retained submission=" + files[0] +
                                        ". Reconcile this same key before submitting another job.");
  Json record = read_record(files[0]);
  EXPECT_EQ(record["state"], "reconcile_required");
  EXPECT_EQ(record["error"], (Json{{"error", Json{{"code", "idempotency_conflict"}, {"message", "differs"}}}}));
  EXPECT_FALSE(record.contains("reply"));

  // A second attempt under the same key: a new file that shares the key's hash.
  ASSERT_FALSE(daemon_call_recorded(owner(), "quorvane_job_cancel", Json{{"request_id", "k1"}}));
  files = record_files(home);
  ASSERT_EQ(files.size(), 2u);
  // A SHA-256 digest is 32 bytes, so its hex form fills the first 64 characters of the file name.
  // Equal prefixes mean the same method and key.
  EXPECT_EQ(fs::path(files[0]).filename().string().substr(0, 64), fs::path(files[1]).filename().string().substr(0, 64));
}

TEST_F(HostRequests, DaemonGoneAfterConnecting) {
  uint16_t port;
  {
    // The inner scope stops this second fake at its end. Its port is copied out first and then has
    // no listener, as if the daemon had gone after the client found it.
    FakeDaemon gone;
    port = gone.owner_port();
  }
  auto failed = daemon_call_recorded({"tok", "cli", std::nullopt, port}, "quorvane_job_submit", Json::object());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "daemon_unreachable");
  EXPECT_TRUE(failed.error().message.ends_with("Reconcile this same key before submitting another job."));
  auto record = read_record(record_files(home).at(0));
  // A call that fails to reach the daemon is treated like one it refused: the record stays and
  // asks for reconciliation.
  EXPECT_EQ(record["state"], "reconcile_required");
  EXPECT_EQ(record["error"]["error"]["code"], "daemon_unreachable");
}

TEST_F(HostRequests, ResultsThatAreNotObjectsAndScopedAndBadParams) {
  daemon.raw_reply = {200, R"({"result":null})"};
  auto plain = daemon_call_recorded(owner(), "tools.invoke", Json::object());
  ASSERT_TRUE(plain);
  // A null result cannot take the request_id and submission_record members, so it is returned as
  // it is. The record is still written, and the count of one further down is this call's.
  EXPECT_TRUE(plain->is_null());

  auto bad = daemon_call_recorded(owner(), "tools.invoke", Json::array());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "invalid");
  EXPECT_EQ(bad.error().message, "submission parameters must be an object");
  EXPECT_EQ(record_files(home).size(), 1u) << "nothing written for bad parameters";

  // The second home gives the scoped call a fresh data directory, so the record left by the first
  // call cannot hide a new one.
  testing::TempHome other_home;
  daemon.raw_reply = {200, R"({"result":{"ok":true}})"};
  DaemonConnection agent{"", "mcp", AgentCredentials{"t", "c"}, daemon.agent_port()};
  auto scoped = daemon_call_recorded(agent, "quorvane_tools_invoke", Json{{"x", 1}});
  ASSERT_TRUE(scoped);
  EXPECT_EQ(*scoped, (Json{{"ok", true}})) << "no additions on a scoped connection";
  EXPECT_FALSE(fs::exists(other_home.file("host-requests")));
  // The parameters arrive without a request_id, so the scoped path changes neither the request nor
  // the result.
  EXPECT_EQ(daemon.rpc_calls().back().rpc["params"], (Json{{"x", 1}}));
}

}  // namespace
}  // namespace quorvane
