#pragma once
// An outside decision service on 127.0.0.1 for one test, on the program's own HTTP server: it answers
// every request with the status and body it is given, records what arrived, and can hold requests
// until released.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvane::testing {

struct ReceivedRequest {
  std::string path;
  std::string authorization;  // the Authorization header, empty when absent
  std::string content_type;
  std::string body;
};

class FakeDecisionService {
 public:
  FakeDecisionService();
  ~FakeDecisionService();
  FakeDecisionService(const FakeDecisionService&) = delete;
  FakeDecisionService& operator=(const FakeDecisionService&) = delete;

  bool ready() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // What every later request is answered with.
  void answer(int status, std::string body);
  // While held, requests wait (up to a minute) before they are answered.
  void hold(bool on);
  std::vector<ReceivedRequest> requests() const;
  // How many requests are waiting on the hold.
  size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// How many files of the data folder's run folder end in "-header" (a decision request's key).
size_t key_header_files(const std::string& home);

}  // namespace quorvane::testing
