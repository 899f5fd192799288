#pragma once
// A stand-in daemon whose RPC methods answer from handlers a test installs, with an event feed that
// pages like the daemon's `events`.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cli/client/connection.h"
#include "cli/client/fake_daemon.h"
#include "cli/commands/runner.h"
#include "support/env_guard.h"
#include "support/temp_home.h"
#include "util/json.h"

namespace quorvane::testing {

class ScriptedDaemon {
 public:
  using Handler = std::function<Json(const Json& params)>;  // the reply body: {"result":…} or {"error":…}

  ScriptedDaemon() {
    fake.rpc = [this](const ReceivedCall& call) { return answer(call); };
    fake.write_records();
  }

  // Answers the method with this result.
  void reply(const std::string& method, Json result) {
    on(method, [result](const Json&) { return Json{{"result", result}}; });
  }
  void refuse(const std::string& method, const std::string& code, const std::string& message) {
    on(method, [=](const Json&) { return Json{{"error", {{"code", code}, {"message", message}}}}; });
  }
  void on(const std::string& method, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[method] = std::move(handler);
  }

  // Appends events of the one economy the feed serves, numbering them from the last seq on.
  void add_events(std::vector<Json> events) {
    std::lock_guard lock(mu_);
    for (Json& e : events) {
      if (!e.contains("seq")) e["seq"] = ++last_seq_;
      last_seq_ = std::max(last_seq_, e["seq"].get<int64_t>());
      events_.push_back(std::move(e));
    }
  }
  // Serves `events` from the feed; `on_poll` runs before each answer to a call with limit 200.
  void serve_events(std::function<void()> on_poll = {}) {
    on("events", [this, on_poll](const Json& params) {
      if (on_poll && params.value("limit", 0) == 200) on_poll();
      std::lock_guard lock(mu_);
      int64_t after = params.value("after", int64_t{0});
      int64_t limit = std::clamp<int64_t>(params.value("limit", int64_t{200}), 1, 1000);
      Json page = Json::array();
      for (const Json& e : events_) {
        if (e["seq"].get<int64_t>() <= after) continue;
        if (static_cast<int64_t>(page.size()) == limit) break;
        page.push_back(e);
      }
      return Json{{"result", page}};
    });
  }

  // Methods and params of the RPC calls received, in order.
  std::vector<std::pair<std::string, Json>> sent() {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& call : fake.rpc_calls())
      if (call.rpc.is_object()) out.emplace_back(call.rpc.value("method", ""), call.rpc.value("params", Json()));
    return out;
  }
  // Runs the command line in process: its standard output lands in `out`, the calls it sent in `calls`.
  Result<void> run_captured(const std::vector<std::string>& args, std::string& out,
                            std::vector<std::pair<std::string, Json>>& calls) {
    size_t before = sent().size();
    ::testing::internal::CaptureStdout();
    auto r = run_cli(args);
    out = ::testing::internal::GetCapturedStdout();
    auto all = sent();
    calls.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    return r;
  }
  std::vector<Json> params_of(const std::string& method) {
    std::vector<Json> out;
    for (auto& [m, p] : sent())
      if (m == method) out.push_back(p);
    return out;
  }

  DaemonConnection connection() const { return DaemonConnection{"feedface", "cli", std::nullopt, fake.owner_port()}; }

  FakeDaemon fake;

 private:
  Json answer(const ReceivedCall& call) {
    std::string method = call.rpc.value("method", "");
    Handler handler;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(method);
      if (it == handlers_.end())
        return Json{{"error", {{"code", "invalid"}, {"message", "unknown method " + method}}}};
      handler = it->second;
    }
    return handler(call.rpc.value("params", Json::object()));
  }

  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<Json> events_;
  int64_t last_seq_ = 0;
};

// A temporary home, the owner's environment and a stand-in daemon, with the runner in this process.
class ScriptedCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"QUORVANE_TURN", "QUORVANE_CAPABILITY", "QUORVANE_NO_UPGRADE", "NO_COLOR"})
      env.unset(name);
  }
  Result<void> run(std::vector<std::string> args) { return daemon.run_captured(args, out, calls); }

  TempHome home;
  EnvGuard env;
  ScriptedDaemon daemon;
  std::string out;
  std::vector<std::pair<std::string, Json>> calls;  // of the last run
};

}  // namespace quorvane::testing
