#pragma once
// The scripted Responses API of tests/fixtures/fake_responses_api.js as a running child for one test:
// its port, its script and the requests it received.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/node_fixture.h"

namespace quorvane::testing {

class FakeResponsesApi {
 public:
  // Writes the script ({"turns": [...]}) into `folder` and starts the server; ready() tells whether it listens.
  FakeResponsesApi(const std::string& folder, const Json& script);
  FakeResponsesApi(const FakeResponsesApi&) = delete;
  FakeResponsesApi& operator=(const FakeResponsesApi&) = delete;

  bool ready() const { return server_.port() != 0; }
  uint16_t port() const { return server_.port(); }
  // What OPENAI_BASE_URL names for Codex.
  std::string base_url() const;
  // Whether the n-th request (counted from 1) has arrived.
  bool received(size_t n) const;
  // Every request received so far, in order: {"method", "path", "headers", "body", "script_turn"}.
  std::vector<Json> requests() const;
  // The POST /responses requests only.
  std::vector<Json> model_requests() const;
  // The output texts Codex sent back for the calls of one script entry, in order of arrival; a command
  // that outlived its first wait counts once, with the output of the wait that saw it end.
  std::vector<std::string> call_outputs(int script_turn) const;

 private:
  std::string log_;
  NodeFixture server_;
};

}  // namespace quorvane::testing
