#pragma once
// The daemon's two loopback listeners (and the sandbox relay's Unix socket, an agent listener too):
// one event loop each, one thread per request, the agent listener's gate, and the bounds on
// connections that keep the owner answered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/methods/context.h"
#include "server/http_server.h"
#include "server/replies.h"
#include "server/router.h"
#include "util/error.h"

namespace quorvane {

class Store;
struct AgentLoad;
struct ServerLimits;

// 127.0.0.1 at the port (0: a free one); a port that cannot be bound is replaced by a free one.
Result<std::shared_ptr<HttpListener>> bind_owner_listener(uint16_t port);
// 127.0.0.1 at a free port.
Result<std::shared_ptr<HttpListener>> bind_agent_listener();
// A Unix socket at the path, mode 0600; a stale socket left there is replaced, any other file is kept
// and is an error ("listen").
Result<std::shared_ptr<HttpListener>> bind_relay_listener(const std::string& path);

// The agent listener's gate, decided from the head: GET /health passes, POST /rpc passes with agent
// credentials (401 without usable ones, 403 for the owner's) and a body of at most kAgentRpcBodyBytes;
// anything else is answered 403.
HttpHeadDecision screen_agent_head(Store& store, const HttpRequest& head, const std::string& owner_token);

// Answers one complete request on its request thread. The owner listener routes everything; the agent
// listener routes only what its gate lets through.
void handle_connection_request(Store& store, const HttpRequest& request, HttpResponder& out,
                               const std::string& owner_token, bool from_agent_listener, const ServerLimits& limits,
                               const StopDaemon& stop);

// Starts the listener's event loop on a thread of that name; requests are screened by their head
// (screen_request_head or screen_agent_head), a running turn's connections are bounded by the limits
// across every listener given the same load, as are the bytes of its request bodies, and each complete
// request runs handle_connection_request on a request thread of its own. `stop` is the router's stop of
// the daemon for an owner's "daemon.stop".
Result<std::unique_ptr<HttpServer>> start_listener(std::shared_ptr<HttpListener> listener, std::string thread_name,
                                                   std::shared_ptr<Store> store, std::string owner_token,
                                                   bool from_agent_listener, std::shared_ptr<const ServerLimits> limits,
                                                   const AgentLoad& load, StopDaemon stop);

}  // namespace quorvane
