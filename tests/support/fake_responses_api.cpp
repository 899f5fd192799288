#include "support/fake_responses_api.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "util/json.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

namespace {

// Makes the request log folder and writes the script the server reads; answers the log folder.
std::string prepare(const std::string& folder, const Json& script) {
  std::string log = folder + "/requests";
  fs::create_directories(log);
  std::ofstream(folder + "/script.json") << script.dump();
  return log;
}

}  // namespace

// log_ is declared before server_, so the script is written before the server starts.
FakeResponsesApi::FakeResponsesApi(const std::string& folder, const Json& script)
    : log_(prepare(folder, script)), server_("fake_responses_api.js", {folder + "/script.json", log_}) {}

std::string FakeResponsesApi::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()) + "/v1"; }

bool FakeResponsesApi::received(size_t n) const {
  return ::access((log_ + "/request-" + std::to_string(n) + ".json").c_str(), F_OK) == 0;
}

std::vector<Json> FakeResponsesApi::requests() const {
  std::vector<Json> found;
  for (int n = 1;; ++n) {
    auto text = read_regular_file(log_ + "/request-" + std::to_string(n) + ".json");
    if (!text) break;
    auto value = parse_json(*text);
    found.push_back(value ? *value : Json());
  }
  return found;
}

std::vector<Json> FakeResponsesApi::model_requests() const {
  std::vector<Json> found;
  for (auto& r : requests())
    if (r.value("method", "") == "POST" && r["body"].is_object()) found.push_back(std::move(r));
  return found;
}

std::vector<std::string> FakeResponsesApi::call_outputs(int script_turn) const {
  std::vector<std::string> outputs;
  std::set<std::string> seen;
  for (const auto& r : model_requests()) {
    if (r.value("script_turn", -2) != script_turn) continue;
    for (const auto& item : r["body"].value("input", Json::array())) {
      if (!item.is_object() || item.value("type", "") != "function_call_output") continue;
      std::string id = item.value("call_id", "");
      if (!seen.insert(id).second) continue;
      const Json& output = item["output"];
      std::string text = output.is_string() ? output.get<std::string>() : output.dump();
      // A command Codex left running answers in the output of the wait that follows.
      if (text.find("Process running with session ID") == std::string::npos) outputs.push_back(std::move(text));
    }
  }
  return outputs;
}

}  // namespace quorvane::testing
