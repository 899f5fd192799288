/*
 * Writes a script file, starts a Node server on it and learns what the server received by reading
 * its JSON-lines log. Nothing is cached: requests() reads the log afresh on each call, and
 * conversation() filters that result.
 */
#include "support/fake_messages_api.h"


#include <sstream>

#include "util/json.h"

namespace quorvane::testing {

namespace {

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
  // Started only once the script is on disk. After a failed write server_ stays null, so check
  // ready() before base_url().
  server_ = std::make_unique<NodeFixture>("fake_messages_api.js", std::vector<std::string>{script_path});
}

std::string FakeMessagesApi::base_url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::vector<Json> FakeMessagesApi::requests() const {
  std::vector<Json> out;
  auto text = read_regular_file(log_);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    auto value = parse_json(line);
    // Lines that do not parse or carry no "messages" member are skipped.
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
    // The result of a call made in reply 0 arrives with request 1, hence the + 1.
    if (request.value("index", size_t{0}) != index + 1) continue;
    const Json& messages = request["messages"];
    // Searches from the newest message back, since a request can repeat earlier turns with older
    // tool results.
    for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
      if (!m->is_object() || m->value("role", "") != "user" || !(*m)["content"].is_array()) continue;
      for (const Json& block : (*m)["content"])
        if (block.is_object() && block.value("type", "") == "tool_result") return block_text(block["content"]);
    }
  }
  return {};
}

}  // namespace quorvane::testing
