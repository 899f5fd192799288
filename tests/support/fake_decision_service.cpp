/*
 * Runs an HTTP server whose handler records each request, waits while the hold is on and then
 * sends the configured answer. The test's thread and the request threads meet in one State, whose
 * mutex guards the hold, the answer, the counter and the recorded requests. If binding or starting
 * fails, no server is stored and ready() stays false.
 */
#include "support/fake_decision_service.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "server/http_server.h"

namespace quorvane::testing {

struct FakeDecisionService::State {
  mutable std::mutex mu;
  std::condition_variable released;
  bool held = false;
  size_t waiting = 0;
  int status = 200;
  std::string body = "{}";
  std::vector<ReceivedRequest> requests;
  std::unique_ptr<HttpServer> server;
};

FakeDecisionService::FakeDecisionService() : state_(std::make_shared<State>()) {
  auto listener = bind_http_listener(0);
  if (!listener) return;
  // Request threads are detached, so they keep the state alive past the test.
  std::weak_ptr<State> weak = state_;
  // The handler holds the state weakly because the state owns the server, and a shared pointer
  // here would close a cycle.
  auto handler = [weak](const HttpRequest& request, HttpResponder& responder) {
    auto state = weak.lock();
    if (!state) return;
    HttpResponse response;
    {
      std::unique_lock lock(state->mu);
      auto header = [&](const char* name) {
        const std::string* value = request.header(name);
        return value ? *value : std::string();
      };
      state->requests.push_back(
          {std::string(request.path()), header("Authorization"), header("Content-Type"), request.body});
      ++state->waiting;
      // Waiting gives up the mutex, so the test can still call answer(), requests() or hold(). The
      // request is already recorded by now, while status and body are read afterwards, so an
      // answer set during the hold applies to held requests too.
      state->released.wait_for(lock, std::chrono::minutes(1), [&] { return !state->held; });
      --state->waiting;
      response.status = state->status;
      response.body = state->body;
    }
    response.headers.push_back({"Content-Type", "application/json"});
    responder.respond(response);
  };
  HttpServerOptions options;
  options.thread_name = "fake-decisions";
  auto server = HttpServer::start(*listener, std::move(options), handler);
  if (server) state_->server = std::move(*server);
}

// Lifts the hold before stopping, so no request sits out the rest of its minute.
FakeDecisionService::~FakeDecisionService() {
  hold(false);
  if (state_->server) state_->server->stop();
}

bool FakeDecisionService::ready() const { return state_->server != nullptr; }

std::string FakeDecisionService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->server ? state_->server->port() : 0);
}

void FakeDecisionService::answer(int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->status = status;
  state_->body = std::move(body);
}

void FakeDecisionService::hold(bool on) {
  {
    std::lock_guard lock(state_->mu);
    state_->held = on;
  }
  state_->released.notify_all();
}

std::vector<ReceivedRequest> FakeDecisionService::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t FakeDecisionService::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting;
}

// A run folder that cannot be opened counts as zero, because the error code keeps the iterator
// from throwing.
size_t key_header_files(const std::string& home) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/run", ec))
    if (e.path().filename().string().ends_with("-header")) ++n;
  return n;
}

}  // namespace quorvane::testing
