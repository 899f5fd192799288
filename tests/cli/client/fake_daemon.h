#pragma once
// An in-process stand-in for the daemon's discovery records, /health and /rpc, for client tests.
// Header-only so that the client, CLI and MCP tests can share it.

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/http_server.h"
#include "support/env_guard.h"
#include "util/files.h"
#include "util/json.h"

namespace quorvane::testing {


struct ReceivedCall {
  std::string listener;  // "owner" or "agent"
  std::string method;    // the HTTP method
  std::string target;
  std::vector<HttpHeader> headers;  // in arrival order
  std::string body;
  Json rpc;  // the parsed /rpc body, or null

  std::string header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.name == name) return h.value;
    return {};
  }
};

// Owner and agent listeners on free ports. /health answers with `version` and `health_pid`; /rpc
// answers with `rpc(call)` as the whole reply body; daemon.stop answers "stopping" and turns /health
// off. Records are written only by write_records.
class FakeDaemon {
 public:
  std::string version = "1.0.4";
  int64_t health_pid = ::getpid();
  std::function<Json(const ReceivedCall&)> rpc = [](const ReceivedCall& call) {
    return Json{{"result", Json{{"method", call.rpc.value("method", "")}, {"params", call.rpc.value("params", Json())}}}};
  };
  // When set, answers every request but /health and daemon.stop with these exact status and body.
  std::optional<std::pair<int, std::string>> raw_reply;

  FakeDaemon() {
    owner_ = start("owner");
    agent_ = start("agent");
  }
  ~FakeDaemon() {
    owner_->stop();
    agent_->stop();
  }

  uint16_t owner_port() const { return owner_->port(); }
  uint16_t agent_port() const { return agent_->port(); }

  static Json record(int64_t pid, uint16_t port, const std::string& version = "1.0.4") {
    return Json{{"api_protocol", 2}, {"auth", "owner-token-file"}, {"home", data_dir()}, {"pid", pid},
                {"port", port},      {"started_at", 1},             {"version", version}};
  }
  // owner.json, daemon.json and the token file of this daemon, naming `pid` (default: this process).
  void write_records(std::optional<int64_t> pid = std::nullopt, const std::string& token = "feedface\n") {
    int64_t p = pid.value_or(::getpid());
    ASSERT_TRUE(create_private_dir(data_dir()));
    ASSERT_TRUE(atomic_write(data_dir() + "/token", token));
    ASSERT_TRUE(atomic_write(data_dir() + "/owner.json", to_json_text(record(p, owner_port()))));
    ASSERT_TRUE(atomic_write(data_dir() + "/daemon.json", to_json_text(record(p, agent_port()))));
  }

  std::vector<ReceivedCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ReceivedCall> rpc_calls() {
    std::vector<ReceivedCall> out;
    for (auto& c : calls())
      if (c.target == "/rpc" || c.target.starts_with("/upload")) out.push_back(c);
    return out;
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  std::unique_ptr<HttpServer> start(std::string listener_name) {
    auto listener = bind_http_listener(0);
    if (!listener) throw std::runtime_error(listener.error().message);
    HttpServerOptions options;
    options.thread_name = "fake-http";
    auto server = HttpServer::start(*listener, std::move(options),
                                    [this, listener_name](const HttpRequest& request, HttpResponder& responder) {
                                      handle(listener_name, request, responder);
                                    });
    if (!server) throw std::runtime_error(server.error().message);
    return std::move(*server);
  }

  void handle(const std::string& listener, const HttpRequest& request, HttpResponder& responder) {
    ReceivedCall call{listener, request.method, request.target, request.headers, request.body, Json()};
    if (request.target == "/rpc") {
      auto parsed = parse_json(request.body);
      if (parsed) call.rpc = *parsed;
    }
    bool stopped;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      stopped = stopped_;
    }
    const HttpHeader json_type{"Content-Type", "application/json; charset=utf-8"};
    if (request.target == "/health") {
      if (stopped) {
        responder.respond(HttpResponse{503, {}, {}});
        return;
      }
      Json health = {{"api_protocol", 2}, {"ok", true}, {"pid", health_pid}, {"product", "Quorvane"},
                     {"version", version}};
      responder.respond(HttpResponse{200, {json_type}, to_json_text(health)});
      return;
    }
    if (call.rpc.is_object() && call.rpc.value("method", "") == "daemon.stop") {
      {
        std::lock_guard lock(mu_);
        stopped_ = true;
      }
      responder.respond(HttpResponse{200, {json_type}, R"({"result":"stopping"})"});
      return;
    }
    if (raw_reply) {
      responder.respond(HttpResponse{raw_reply->first, {json_type}, raw_reply->second});
      return;
    }
    responder.respond(HttpResponse{200, {json_type}, to_json_text(rpc(call))});
  }

  std::mutex mu_;
  std::vector<ReceivedCall> calls_;
  bool stopped_ = false;
  std::unique_ptr<HttpServer> owner_;
  std::unique_ptr<HttpServer> agent_;
};

}  // namespace quorvane::testing
