#pragma once
// Who is making an RPC call: the owner of the machine, or an agent inside one of its running turns.
// Built once per request by the server and read-only afterwards.

#include <string>
#include <variant>

namespace quorvane {

struct OwnerCaller {
  std::string origin = "web";  // the client's own word (cli, app, mcp, ...); it grants nothing
  std::string page_credential;  // the key of the web page's credential it came with; empty for the owner token
};

struct AgentCaller {
  std::string agent_id;
  std::string turn_id;
  std::string economy_id;
  std::string role;  // the turn's role; only "harness" is the harness role, anything else a worker
};

struct RequestContext {
  std::variant<OwnerCaller, AgentCaller> caller;

  static RequestContext for_owner(std::string origin = "web") { return {OwnerCaller{std::move(origin), {}}}; }
  static RequestContext for_agent(AgentCaller agent) { return {std::move(agent)}; }
  static RequestContext for_page(std::string origin, std::string credential_key) {
    return {OwnerCaller{std::move(origin), std::move(credential_key)}};
  }

  bool is_owner() const { return std::holds_alternative<OwnerCaller>(caller); }
  // The agent's identity, or null for the owner.
  const AgentCaller* agent() const { return std::get_if<AgentCaller>(&caller); }
  bool is_harness() const { return agent() && agent()->role == "harness"; }
  // The key of the page credential the owner came with, or null (the owner token, or an agent).
  const std::string* page_credential() const {
    const OwnerCaller* o = std::get_if<OwnerCaller>(&caller);
    return o && !o->page_credential.empty() ? &o->page_credential : nullptr;
  }
};

// "user" for the owner, else the calling agent's id: the actor recorded for the call's writes.
inline std::string actor_text(const RequestContext& ctx) {
  const AgentCaller* a = ctx.agent();
  return a ? a->agent_id : "user";
}

}  // namespace quorvane
