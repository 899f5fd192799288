// The job, tool and search commands of the real executable against the daemon it starts, and the chat's
// /tools over the same daemon's search.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/commands/chat.h"
#include "cli/commands/chat_commands.h"
#include "cli/commands/real_daemon.h"
#include "economy/records/economy.h"
#include "util/text.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

class JobCommandsEndToEnd : public testing::RealDaemon {
 protected:
  size_t host_records() {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(home.file("host-requests"), ec); !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
  // Tools of the economy written straight into the store, named "Filler 00" onwards.
  void add_tools(const std::string& economy, int count) {
    auto store = open_store(home.file("quorvane.db"));
    ASSERT_TRUE(store) << store.error().message;
    auto written = (*store)->write_transaction([&](Conn& c) -> Result<void> {
      for (int i = 0; i < count; ++i) {
        std::string id = fmt::format("filler_{:02}", i);
        auto tool = execute(c,
                            "INSERT INTO contributions(id,economy_id,workspace_id,kind,name,path,description,"
                            "current_version,created_at,updated_at) VALUES(?1,?2,'w','tool',?3,?1,'stand-in',?4,1,1)",
                            {id, economy, fmt::format("Filler {:02}", i), id + "_v1"});
        if (!tool) return fail(tool.error());
        auto version = execute(c,
                               "INSERT INTO versions(id,contribution_id,seq,content_hash,content_ref,created_at) "
                               "VALUES(?1,?2,1,'h',?2,1)",
                               {id + "_v1", id});
        if (!version) return fail(version.error());
      }
      return {};
    });
    ASSERT_TRUE(written) << written.error().message;
  }
};

TEST_F(JobCommandsEndToEnd, SubmissionsAreRecordedAndTheSameRequestIdIsTheSameJob) {
  Json first = run_json("jobs submit Count the birds --request-id birds-1");
  const std::string job = first.value("job_id", "");
  ASSERT_FALSE(job.empty()) << first;
  EXPECT_EQ(run_json("job submit Count the birds --request-id birds-1").value("job_id", ""), job);
  Json other = run_json("jobs submit Count the birdz");
  EXPECT_NE(other.value("job_id", ""), job);
  EXPECT_EQ(host_records(), 3u) << "one record per attempt";

  Json listed = run_json("jobs --query Count");
  ASSERT_TRUE(listed["jobs"].is_array()) << listed;
  EXPECT_EQ(listed["jobs"].size(), 2u) << listed;
  EXPECT_EQ(run_json("jobs inspect " + job)["job_id"], job);
  EXPECT_EQ(run_json("jobs results " + job)["job_id"], job);

  run("jobs context " + job + " Also count the ducks");
  run("jobs cancel " + job);
  EXPECT_EQ(host_records(), 5u) << "context and cancel leave their records";

  auto refused = run("jobs wait " + job + " --wait-ms 5s");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("wait-ms must be an integer"), std::string::npos) << refused.err;
}

TEST_F(JobCommandsEndToEnd, SearchPagesTheChatFindsAPublishedToolAndItsVersionRunsAsOneJob) {
  Json created = run_json("call economy.create '{\"outcome\":\"Count words\",\"start\":false}'");
  const std::string economy = created["economy"]["id"];
  ASSERT_FALSE(economy.empty()) << created;
  add_tools(economy, 26);

  auto listed = run("tools");
  ASSERT_EQ(listed.status, 0) << listed.err;
  size_t rows = 0;
  std::string last;
  for (size_t at = 0, end; at < listed.out.size(); at = end + 1) {
    end = listed.out.find('\n', at);
    if (end == std::string::npos) end = listed.out.size();
    last = listed.out.substr(at, end - at);
    if (last.starts_with("  filler_")) ++rows;
  }
  EXPECT_EQ(rows, 25u) << listed.out;
  EXPECT_TRUE(last.starts_with("Next cursor: \"")) << listed.out;
  Json page = run_json("search --json");
  EXPECT_EQ(page["tools"].size(), 25u);
  Json rest = run_json("tools --json --cursor " + page["next_cursor"].get<std::string>());
  EXPECT_EQ(rest["tools"].size(), 1u) << rest;
  EXPECT_TRUE(rest["next_cursor"].is_null()) << rest;

  // A tool published by a script worker, found by the chat's search in the economy.
  std::string scripts = economy_dir(economy) + "/shared/e2e";
  fs::create_directories(scripts);
  fs::copy_file(std::string(QUORVANE_SOURCE_DIR "/tests/fixtures/tool_publisher.sh"), scripts + "/publisher.sh");
  Json spawned = run_json("call agent.spawn " + shell_quote(to_json_text(Json{{"economy", economy},
                                                                                 {"name", "Toolsmith"},
                                                                                 {"runtime", "script"},
                                                                                 {"script", "sh " + scripts + "/publisher.sh"},
                                                                                 {"task", "Publish the word counter."}})));
  const std::string worker = spawned.value("id", "");
  ASSERT_FALSE(worker.empty()) << spawned;
  auto store = open_store(home.file("quorvane.db"));
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto done = (*store)->read_pooled([&](Conn& c) {
          return query_count(c, "SELECT count(*) FROM turns WHERE agent_id=?1 AND status='completed'", {worker});
        });
        return done && *done > 0;
      },
      std::chrono::seconds(90)));

  auto owner = parse_json(read_regular_file(home.file("owner.json")).value_or("{}")).value_or(Json());
  std::string token = read_regular_file(home.file("token")).value_or("");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  ChatState chat;
  chat.connection = DaemonConnection{token, "cli", std::nullopt, owner.value("port", uint16_t{0})};
  chat.economy = economy;
  ::testing::internal::CaptureStdout();
  auto shown = run_slash_command("tools", std::string("word"), std::nullopt, chat);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(shown) << shown.error().message;
  EXPECT_NE(out.find("Word Count"), std::string::npos) << out;
  EXPECT_EQ(out.find("Filler"), std::string::npos) << out;

  // The published version runs as a tool job; the same request id is the same job, new arguments another.
  Json found = run_json("tools Word --json");
  ASSERT_EQ(found["tools"].size(), 1u) << found;
  const std::string tool = found["tools"][0]["tool_id"];
  const std::string version = found["tools"][0]["version_id"];
  EXPECT_EQ(run_json("tool inspect " + tool)["version_ref"]["version_id"], version);
  EXPECT_EQ(run_json("tool " + tool)["id"], tool);
  const size_t records = host_records();
  const std::string run_once = "tool run " + tool + " --version " + version + " --wait-ms 0 --args ";
  Json ran = run_json(run_once + "'{\"n\":1}' --request-id run-1");
  ASSERT_TRUE(ran.contains("job_id")) << ran;
  EXPECT_EQ(run_json(run_once + "'{\"n\":1}' --request-id run-1")["job_id"], ran["job_id"]);
  EXPECT_NE(run_json(run_once + "'{\"n\":2}'")["job_id"], ran["job_id"]);
  EXPECT_EQ(host_records(), records + 3);
}

}  // namespace
}  // namespace quorvane
