#include "support/fake_messages_api.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "util/json.h"

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The first line the child writes, waiting at most `timeout`; empty when none came.
std::string first_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

std::string block_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (!content.is_array()) return text;
  for (const Json& block : content)
    if (block.is_object() && block.contains("text") && block["text"].is_string()) text += block["text"].get<std::string>();
  return text;
}

}  // namespace

std::string pinned_claude() { return std::string(QUORVANE_TEST_RUNTIMES_DIR) + "/claude"; }

FakeMessagesApi::FakeMessagesApi(const std::string& folder, Json script) : log_(folder + "/model-requests.jsonl") {
  script["log"] = log_;
  std::string script_path = folder + "/model-script.json";
  if (auto written = atomic_write(script_path, to_json_text(script)); !written) {
    error_ = written.error().text();
    return;
  }
  Command command;
  command.program = "/usr/bin/env";
  command.args = {"node", QUORVANE_SOURCE_DIR "/tests/fixtures/fake_messages_api.js", script_path};
  command.stdin_mode = StdioMode::pipe;
  command.stdout_mode = StdioMode::pipe;
  auto child = spawn_process(command);
  if (!child) {
    error_ = "the fake Messages API could not start: " + os_error_text(child.error());
    return;
  }
  pid_ = child->pid;
  stdin_fd_ = std::move(child->stdin_fd);
  std::string port = first_line(child->stdout_fd.get(), std::chrono::seconds(60));
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) {
    error_ = "the fake Messages API did not report its port";
    return;
  }
  port_ = static_cast<uint16_t>(std::stoi(port));
}

FakeMessagesApi::~FakeMessagesApi() {
  if (pid_ <= 0) return;
  stdin_fd_.reset();
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!reap_child_if_ended(pid_)) {
    if (Clock::now() >= deadline) {
      signal_group(pid_, SIGKILL);
      (void)reap_child(pid_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string FakeMessagesApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<Json> FakeMessagesApi::requests() const {
  std::vector<Json> out;
  auto text = read_regular_file(log_);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto value = parse_json(line);
    if (value && value->is_object() && value->contains("messages")) out.push_back(std::move(*value));
  }
  return out;
}

std::vector<Json> FakeMessagesApi::conversation(int index) const {
  std::vector<Json> out;
  for (auto& request : requests())
    if (request.value("conversation", -1) == index) out.push_back(std::move(request));
  return out;
}

std::string tool_result_text(const std::vector<Json>& requests, size_t index) {
  for (const Json& request : requests) {
    if (request.value("index", size_t{0}) != index + 1) continue;
    const Json& messages = request["messages"];
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (!m->is_object() || m->value("role", "") != "user" || !(*m)["content"].is_array()) continue;
      for (const Json& block : (*m)["content"])
        if (block.is_object() && block.value("type", "") == "tool_result") return block_text(block["content"]);
    }
  }
  return {};
}

}  // namespace quorvane::testing
