#pragma once
// The fake Messages API (tests/fixtures/fake_messages_api.js) as a child process on 127.0.0.1, scripted
// per test, with the requests it received; and the pinned Claude Code the end-to-end tests drive.
// Shared by the tests and the launch benchmark.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "support/node_fixture.h"

namespace quorvane::testing {

// The pinned `claude` that scripts/runtimes installs into the build tree.
std::string pinned_claude();

class FakeMessagesApi {
 public:
  // Writes the script (its "log" member is set here) into `folder` and starts the server.
  FakeMessagesApi(const std::string& folder, Json script);
  FakeMessagesApi(const FakeMessagesApi&) = delete;
  FakeMessagesApi& operator=(const FakeMessagesApi&) = delete;

  bool ready() const { return server_ && server_->port() != 0; }
  // Why it is not ready.
  const std::string& error() const { return server_ ? server_->error() : error_; }
  std::string base_url() const;
  // Every model request so far, oldest first, as the server logged them.
  std::vector<Json> requests() const;
  // The requests of one scripted conversation, oldest first.
  std::vector<Json> conversation(int index) const;

 private:
  std::string log_;
  std::string error_;
  std::unique_ptr<NodeFixture> server_;
};

// The text of a tool result the model received for the call it made in reply `index` of a conversation.
std::string tool_result_text(const std::vector<Json>& requests, size_t index);

}  // namespace quorvane::testing
