/*
 * Drives the quorvane binary as a host would, by writing tool calls as JSON lines to a file,
 * feeding it to one process and parsing each line printed back; host_session unwraps those
 * replies, while script_answer just reads a worker's file.
 */
#include "support/host_session.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "economy/records/economy.h"
#include "support/temp_home.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane::testing {

// Replies are matched to calls by position, not by id. The path is put in single quotes for the
// shell, so it must not contain one.
std::vector<Json> host_mcp_session(const std::string& input_file, const std::vector<std::pair<std::string, Json>>& calls) {
  std::ofstream out(input_file);
  int id = 1;
  for (const auto& [name, arguments] : calls)
    out << to_json_text(Json{{"jsonrpc", "2.0"},
                             {"id", id++},
                             {"method", "tools/call"},
                             {"params", {{"name", name}, {"arguments", arguments}}}})
        << "\n";
  // Closing flushes the buffered lines before the child process reads them.
  out.close();
  auto ran = run_command("(" + quorvane_bin() + " mcp --role host < '" + input_file + "')");
  EXPECT_EQ(ran.status, 0) << ran.err;
  std::vector<Json> results;
  std::istringstream replies(ran.out);
  // An unreadable line or one without a result becomes null, keeping later replies in place.
  for (std::string line; std::getline(replies, line);) results.push_back(parse_json(line).value_or(Json())["result"]);
  EXPECT_EQ(results.size(), calls.size()) << ran.out << ran.err;
  return results;
}

std::vector<Json> host_session(const std::string& input_file, const std::vector<std::pair<std::string, Json>>& calls) {
  std::vector<Json> results;
  for (const Json& result : host_mcp_session(input_file, calls)) {
    EXPECT_EQ(result["isError"], false) << result;
    results.push_back(result["structuredContent"]);
  }
  return results;
}

Json script_answer(const std::string& economy, const std::string& agent, const std::string& name) {
  std::string text = read_regular_file(economy_dir(economy) + "/agents/" + agent + "/" + name).value_or("");
  auto parsed = parse_json(text);
  if (!parsed) return text;
  return parsed->contains("result") ? (*parsed)["result"] : *parsed;
}

}  // namespace quorvane::testing
