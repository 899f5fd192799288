#pragma once
// The daemon role (`quorvane serve`): start-up, the listeners' event loops, and the stop sequence.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "server/http_server.h"
#include "util/error.h"

namespace quorvane {

class EventHub;
class Store;
struct ServerLimits;

inline constexpr uint16_t kDefaultOwnerPort = 47311;

// A started daemon. Its listener event loops serve until their listener fails or the process ends.
struct RunningDaemon {
  std::string home;
  std::shared_ptr<Store> store;
  std::shared_ptr<ServerLimits> limits;  // the `limits` setting's connection bounds, kept current
  std::shared_ptr<EventHub> events;      // serves every open event stream
  std::string owner_token;
  uint16_t owner_port = 0;
  uint16_t agent_port = 0;
  std::unique_ptr<HttpServer> agent_server;
  std::unique_ptr<HttpServer> owner_server;
  std::unique_ptr<HttpServer> relay_server;  // null when the relay socket could not be bound
  std::stop_source scheduler_stop;           // requested when an in-process daemon is destroyed

  RunningDaemon() = default;
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;
  ~RunningDaemon();

  // Waits for the agent listener's event loop, then the owner listener's.
  void wait();
};

// Start-up in order: descriptor limit, data folder, daemon.lock, store, default settings, restart recovery,
// listeners, owner token, owner.json then daemon.json, threads, banner. The first failing step's error ends it.
Result<std::unique_ptr<RunningDaemon>> start_daemon(bool exit_on_stdin_close);
// start_daemon, then waits for the listeners' event loops; returns only when start-up fails. SIGTERM and
// SIGINT run stop_daemon.
Result<void> serve_daemon(bool exit_on_stdin_close);
// Kills every registered child group, stops tool processes, removes daemon.json then owner.json and
// ends the process with status 0. A second caller waits for the first one's exit.
[[noreturn]] void stop_daemon();
// Reads standard input until it ends or fails, then stops the daemon.
[[noreturn]] void watch_owner_stdin();

// An optional "+" then decimal digits up to 65535; anything else is none.
std::optional<uint16_t> parse_port_text(std::string_view text);
// QUORVANE_PORT when it parses, else 47311.
uint16_t owner_port_from_env();
// Raises the soft limit on open descriptors to the hard limit (as far as the system allows), so that
// connections waiting for their head never leave the daemon without room to take the owner's.
void raise_descriptor_limit();

}  // namespace quorvane
