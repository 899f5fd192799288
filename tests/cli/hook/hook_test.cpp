/*
 * Tests `quorvane hook`, which reads a tool call as JSON from standard input and answers with one
 * JSON line: an empty object to let the call go on, or an object that denies it with a reason. The
 * denial object is checked first, then the command in a home without a daemon, then the command
 * against a daemon holding one running and one completed turn. A denial travels in the output
 * alone; the exit status is 0 in every case run here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/hook/hook.h"
#include "support/daemon_fixture.h"
#include "support/temp_home.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {
namespace {

using testing::run_command;
using testing::TempHome;

// Uses the same builder as the first test, which returns the object and prints nothing itself. A
// long parser message in an expected reason is thus shortened by the 500-byte rule too.
std::string denial_line(const std::string& reason) { return to_json_text(print_pre_tool_use_denial(reason)) + "\n"; }

// Runs `quorvane hook` with the payload on standard input and the environment assignments given.
testing::CommandResult run_hook(const std::string& home, const std::string& args, const std::string& payload,
                                const std::string& env = "") {
  // The payload lies beside the home, not in it, so the home's content stays as the test set it
  // up. A home /x/h1 gives /x/h1-payload, which keeps different homes apart.
  std::string payload_file = home + "/../" + std::filesystem::path(home).filename().string() + "-payload";
  // The unnamed stream closes at the end of this statement, so the bytes are on file before the
  // shell opens it.
  std::ofstream(payload_file, std::ios::binary) << payload;
  // The payload is redirected from a file because the deep one has 200,000 brackets, too long for
  // a single shell argument. `env` is put in front of the program as it stands, so it may be an
  // assignment or a command such as `env -u NAME`.
  auto r = run_command("( " + env + " " + testing::quorvane_bin() + " hook " + args + " < " + shell_quote(payload_file) + " )");
  std::filesystem::remove(payload_file);
  return r;
}

const std::string kBash = R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"},"cwd":"/"})";

TEST(HookDenial, LongReasonsAreCutAtFiveHundredBytes) {
  EXPECT_EQ(to_json_text(print_pre_tool_use_denial("no")),
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"no"}})");
  // 600 bytes are cut to 500 plus the ellipsis; exactly 500 pass unchanged below.
  Json cut = print_pre_tool_use_denial(std::string(600, 'r'));
  EXPECT_EQ(cut["hookSpecificOutput"]["permissionDecisionReason"], std::string(500, 'r') + "…");
  Json exact = print_pre_tool_use_denial(std::string(500, 'r'));
  EXPECT_EQ(exact["hookSpecificOutput"]["permissionDecisionReason"], std::string(500, 'r'));
}

TEST(HookCommand, MissingPiecesDenyWithoutAskingAndExitZero) {
  TempHome home;
  // The parser's own messages are taken here and reused as expected reasons, so rewording them
  // does not break the table.
  auto not_json = parse_json("{\"tool_name\":");
  ASSERT_FALSE(not_json);
  // Valid JSON, but nested past the depth limit: refused before the daemon is asked.
  const std::string deep = "{\"tool_name\":\"Bash\",\"tool_input\":" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  auto too_deep = parse_json(deep);
  ASSERT_FALSE(too_deep);
  // Each row lacks one thing and has what comes before it in place: turn, capability, readable
  // payload, daemon. An empty value counts as missing for both the turn and the capability. In the
  // UTF-8 row the text before the bad byte is 14 bytes long, hence index 14. The last row is
  // complete and fails because nothing is running to answer it.
  struct Case {
    std::string args, env, payload, reason;
  } cases[] = {
      {"", "QUORVANE_CAPABILITY=cap", kBash, "Quorvane turn identity is missing"},
      {"--turn=", "QUORVANE_CAPABILITY=cap", kBash, "Quorvane turn identity is missing"},
      {"--turn trn_1", "QUORVANE_CAPABILITY=", kBash, "Quorvane turn capability is missing"},
      {"--turn trn_1", "env -u QUORVANE_CAPABILITY", kBash, "Quorvane turn capability is missing"},
      {"--turn trn_1", "QUORVANE_CAPABILITY=cap", "{\"tool_name\":", not_json.error().message},
      {"--turn trn_1", "QUORVANE_CAPABILITY=cap", deep, too_deep.error().message},
      {"--turn trn_1", "QUORVANE_CAPABILITY=cap", "{\"tool_name\":\"\xff\"}",
       "standard input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 14"},
      {"--turn trn_1", "QUORVANE_CAPABILITY=cap", kBash, "The owning Quorvane daemon is not available"},
  };
  for (const auto& c : cases) {
    auto r = run_hook(home.path(), c.args, c.payload, c.env);
    EXPECT_EQ(r.status, 0) << c.args << " " << c.env;
    EXPECT_EQ(r.out, denial_line(c.reason)) << c.args << " " << c.env;
  }
}

class HookDaemonTest : public testing::DaemonTest {};

TEST_F(HookDaemonTest, ALiveTurnIsAskedAndGetsAllowOrTheDaemonsDenial) {
  // This folder is the working directory of the permitted read below, where the relative path
  // notes.md is resolved. It lies inside the same home as the token file, so being under the home
  // is not by itself a ground for denial.
  std::filesystem::create_directories(home->file("economies/eco_1/agents/agt_1"));
  add_turn("trn_live", "eco_1", "running", "cap-live");
  add_turn("trn_done", "eco_1", "completed", "cap-done");
  std::string token_read = to_json_text(
      Json{{"tool_name", "Read"}, {"tool_input", {{"file_path", home->file("token")}}}, {"cwd", home->path()}});
  std::string own_read = to_json_text(Json{{"tool_name", "Read"},
                                           {"tool_input", {{"file_path", "notes.md"}}},
                                           {"cwd", home->file("economies/eco_1/agents/agt_1")}});
  const std::string forbidden = "Native tools cannot access Quorvane's private owner state. Use scoped Quorvane tools.";
  // An empty `expected` stands for a denial whose wording is not pinned. The last two rows use it:
  // a completed turn with its right capability, and a live turn with a wrong one.
  struct Case {
    std::string turn, capability, payload, expected;
  } cases[] = {
      {"trn_live", "cap-live", kBash, "{}\n"},
      {"trn_live", "cap-live", own_read, "{}\n"},
      {"trn_live", "cap-live", token_read, denial_line(forbidden)},
      {"trn_live", "cap-live", R"({"tool_input":{}})", denial_line("missing required field `tool_name`")},
      {"trn_done", "cap-done", kBash, ""},
      {"trn_live", "wrong", kBash, ""},
  };
  for (const auto& c : cases) {
    auto r = run_hook(home->path(), "--turn " + c.turn, c.payload, "QUORVANE_CAPABILITY=" + shell_quote(c.capability));
    EXPECT_EQ(r.status, 0) << c.turn << " " << c.payload;
    if (!c.expected.empty()) {
      EXPECT_EQ(r.out, c.expected) << c.turn << " " << c.payload;
      continue;
    }
    // Refused credentials: the daemon's own refusal is the reason.
    auto printed = parse_json(r.out);
    // Stops the test here if the output is not JSON, since the next lines dereference the parsed
    // value.
    ASSERT_TRUE(printed) << r.out;
    EXPECT_EQ((*printed)["hookSpecificOutput"]["permissionDecision"], "deny") << r.out;
    EXPECT_FALSE((*printed)["hookSpecificOutput"]["permissionDecisionReason"].get<std::string>().empty());
  }
}

}  // namespace
}  // namespace quorvane
