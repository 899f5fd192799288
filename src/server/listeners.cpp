/*
 * Binds the daemon's listeners, two on loopback ports and one on a Unix socket, and starts an HTTP
 * server on a given one with its admission rules plugged in. A request passes through two
 * callbacks: the head check runs on the event loop and settles the early answer, body limit,
 * caller and budgets, and the handler later routes the complete request. On the agent listener the
 * handler screens the head a second time. Both callbacks hold shared ownership of the store and
 * the limits, so these outlive the call to start_listener.
 */
#include "server/listeners.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "server/connection_limits.h"
#include "server/request_auth.h"
#include "server/router.h"
#include "util/files.h"

namespace quorvane {

namespace {

// A running turn past its bound of connections is answered 429, naming the bound and its setting.
void bound_turn(HttpHeadDecision& decision, const ServerLimits& limits) {
  // Read once, so the bound that is enforced and the one named in the reply agree even if the
  // setting changes in between.
  const size_t bound = limits.agent_connections_per_turn.load();
  decision.caller_bound = bound;
  // Built ahead for the event loop, which does the counting. The caller must begin with "turn:",
  // as start_listener checks: substr(5) cuts that prefix, so "turn:42" is named as 42.
  decision.over_bound = json_reply(
      429, error_json({"limit_reached",
                       fmt::format("turn {} already has {} connections open to the daemon, the most the setting {} "
                                   "allows; wait for a request to finish before starting another.",
                                   std::string_view(decision.caller).substr(5), bound, kAgentConnectionsSetting)}));
}

}  // namespace

// The port may differ from the one asked for when that one is taken, so the caller has to read it
// back from the listener.
Result<std::shared_ptr<HttpListener>> bind_owner_listener(uint16_t port) { return bind_http_listener(port, true); }

Result<std::shared_ptr<HttpListener>> bind_agent_listener() { return bind_http_listener(0); }

Result<std::shared_ptr<HttpListener>> bind_relay_listener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating null byte, so a length equal to the array's size is
  // refused too.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail("listen", "the relay socket path is too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  struct stat st {};
  // A socket file left by an earlier run would make bind fail, so it is removed. lstat does not
  // follow a symbolic link, so a link counts as something other than a socket and is left alone.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("listen", path + " exists and is not a socket");
    ::unlink(path.c_str());
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("listen", error_from_io(errno).message);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail("listen", error_from_io(errno, path).message);
  }
  // The socket lies in a private folder; its own mode is narrowed as well.
  ::chmod(path.c_str(), 0600);
  // Until this call connecting is refused, so the mode is changed before anyone can get in.
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", error_from_io(errno, path).message);
  return std::make_shared<HttpListener>(fd.release(), 0);
}

// Lets through only GET /health and POST /rpc. Health needs no credentials and names no caller, so
// its connection stays among the unproven. The query is not part of the comparison: "/rpc?x=1"
// counts as /rpc.
HttpHeadDecision screen_agent_head(Store& store, const HttpRequest& head, const std::string& owner_token) {
  const std::string_view path = head.path();
  if (head.method == "GET" && path == "/health") return {std::nullopt, kSmallBodyBytes};
  if (head.method == "POST" && path == "/rpc") {
    auto ctx = authorize_request(store, head, owner_token);
    if (!ctx) return {json_reply(401, error_json(ctx.error())), std::nullopt};
    if (ctx->is_owner())
      return {json_reply(403, error_json({"forbidden", "Owner credentials are not accepted on the agent connection"})),
              std::nullopt};
    HttpHeadDecision admitted{std::nullopt, kAgentRpcBodyBytes};
    // Naming the caller is what makes the event loop treat the connection as proven and count it
    // for that caller.
    admitted.caller = connection_caller(*ctx);
    return admitted;
  }
  return {json_reply(403, error_json({"forbidden", "This connection is for scoped agent RPC only"})), std::nullopt};
}

void handle_connection_request(Store& store, const HttpRequest& request, HttpResponder& out,
                               const std::string& owner_token, bool from_agent_listener, const ServerLimits& limits,
                               const StopDaemon& stop) {
  if (from_agent_listener) {
    // The gate is asked again: a turn may have ended since the head was read.
    if (auto refused = screen_agent_head(store, request, owner_token).answer) {
      out.respond(*refused);
      return;
    }
  }
  route_request(store, request, out, owner_token, limits, stop);
}

Result<std::unique_ptr<HttpServer>> start_listener(std::shared_ptr<HttpListener> listener, std::string thread_name,
                                                   std::shared_ptr<Store> store, std::string owner_token,
                                                   bool from_agent_listener, std::shared_ptr<const ServerLimits> limits,
                                                   const AgentLoad& load, StopDaemon stop) {
  HttpServerOptions options;
  options.thread_name = std::move(thread_name);
  // Asked again at each round of accepts, so a changed setting takes effect without a restart.
  options.unproven_connections = [limits] { return limits->incomplete_heads.load(); };
  options.callers = load.connections;
  // Store and token are copied here because the handler below takes the originals by move.
  options.head_check = [store, token = owner_token, from_agent_listener, limits,
                        parsing = load.parsing](const HttpRequest& head) {
    // The host is checked before any credentials are looked at.
    if (auto misdirected = misdirected_host_reply(head))
      return HttpHeadDecision{std::move(misdirected), std::nullopt, false};
    HttpHeadDecision decision =
        from_agent_listener ? screen_agent_head(*store, head, token) : screen_request_head(*store, head, token);
    // Only admitted turns get a connection bound and a share of the parsing budget; other callers
    // keep what the screening decided.
    if (!decision.answer && decision.caller.starts_with("turn:")) {
      bound_turn(decision, *limits);
      if (parsing) {
        decision.body_budget = parsing;
        decision.over_budget = parse_budget_reply(parsing->capacity());
      }
    }
    return decision;
  };
  return HttpServer::start(std::move(listener), std::move(options),
                           [store = std::move(store), token = std::move(owner_token), from_agent_listener,
                            limits, stop = std::move(stop)](const HttpRequest& request, HttpResponder& out) {
                             handle_connection_request(*store, request, out, token, from_agent_listener, *limits,
                                                       stop);
                           });
}

}  // namespace quorvane
