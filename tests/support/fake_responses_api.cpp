#include "support/fake_responses_api.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/process.h"
#include "util/json.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

FakeResponsesApi::FakeResponsesApi(const std::string& folder, const Json& script) : log_(folder + "/requests") {
  fs::create_directories(log_);
  std::string script_path = folder + "/script.json";
  std::ofstream(script_path) << script.dump();
  Command command;
  command.program = "/usr/bin/env";
  command.args = {"node", QUORVANE_SOURCE_DIR "/tests/fixtures/fake_responses_api.js", script_path, log_};
  command.stdin_mode = StdioMode::pipe;
  command.stdout_mode = StdioMode::pipe;
  command.stderr_mode = StdioMode::inherit;
  auto child = spawn_process(command);
  if (!child) return;
  pid_ = child->pid;
  stdin_fd_ = std::move(child->stdin_fd);
  // The first line is the port; Node may take a while to start on a loaded machine.
  UniqueFd out = std::move(child->stdout_fd);
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.find('\n') != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(line.substr(0, line.find('\n'))));
  // The request lines that follow are not read here; the server ignores a closed pipe.
  ::close(out.release());
}

FakeResponsesApi::~FakeResponsesApi() {
  if (pid_ <= 0) return;
  stdin_fd_.reset();
  signal_group(pid_, SIGKILL);
  (void)reap_child(pid_);
}

std::string FakeResponsesApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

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
