#pragma once
// The daemon's two loopback listeners (and the sandbox relay's Unix socket, an agent listener too):
// accept threads, one thread per request, and the agent listener's gate.

#include <cstdint>
#include <memory>
#include <string>

#include "server/http_server.h"
#include "util/error.h"

namespace quorvane {

class Store;

// 127.0.0.1 at the port (0: a free one); a port that cannot be bound is replaced by a free one.
Result<std::shared_ptr<HttpListener>> bind_owner_listener(uint16_t port);
// 127.0.0.1 at a free port.
Result<std::shared_ptr<HttpListener>> bind_agent_listener();
// A Unix socket at the path, mode 0600; a stale socket left there is replaced, any other file is kept
// and is an error ("listen").
Result<std::shared_ptr<HttpListener>> bind_relay_listener(const std::string& path);

// Answers one accepted request. The owner listener routes everything; the agent listener lets through
// only GET /health and POST /rpc with agent credentials.
void handle_connection_request(Store& store, const HttpRequest& request, HttpResponder& out,
                               const std::string& owner_token, bool from_agent_listener);

// Starts `threads` accept threads named prefix + index on the listener; each request runs on a
// detached thread of its own through handle_connection_request.
Result<std::unique_ptr<HttpServer>> start_listener_threads(std::shared_ptr<HttpListener> listener, int threads,
                                                           std::string thread_prefix, std::shared_ptr<Store> store,
                                                           std::string owner_token, bool from_agent_listener);

}  // namespace quorvane
