#pragma once
// Which file or folder an agent's publication means, whether the agent may publish it, and the record
// of where the published bytes came from.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/conn.h"
#include "util/error.h"

namespace quorvane {

class Store;

struct PublicationContext {
  std::optional<Json> binding;  // the turn's job binding
  bool full_machine_access = false;
};

// True when the `access` setting's `machine` member is "full"; an absent or unreadable setting is not.
bool full_machine_access(Conn& c);

// "turn_not_running" unless the turn still runs with its capability and live job generation.
Result<PublicationContext> read_publication_context(Conn& c, const std::optional<std::string>& turn_id,
                                                    const std::string& economy_id);
// None for no turn or an unbound turn; "context_identity" for a binding of another economy.
Result<std::optional<Json>> load_publication_binding(Conn& c, const std::optional<std::string>& turn_id,
                                                     const std::string& economy_id);
// None when the binding has no non-empty text under the key; else its canonical path, which must
// still be the bound text ("context_identity").
Result<std::optional<std::string>> check_bound_path(const Json& binding, std::string_view key);
// All links resolved; "publication_source" when the path cannot be resolved.
Result<std::string> canonicalize_publication_source(const std::string& path);
// The places a publisher may publish from: its workspace or its shared output folder, or for a
// job-bound turn the job's bound folders and supplied files. Answers the canonical place the source lies
// in, beneath which it is then opened.
Result<std::string> check_publication_source_scope(const std::string& source, const std::string& economy_id,
                                                   const std::string& workspace, const std::optional<Json>& binding);

struct PublicationSource {
  std::string path;  // canonical
  std::string root;  // the allowed place it lies in; "/" with full machine access
};
// The canonical source of a publish request, checked against the places the turn may publish from.
Result<PublicationSource> resolve_publication_source(Store& store, const std::optional<std::string>& turn_id,
                                                     const std::string& economy_id, const std::string& workspace,
                                                     const std::string& requested_path);

struct ProvenanceRequest {
  std::string canonical_source;
  std::string agent_id;
  std::optional<std::string> turn_id;
  const Json& arguments;
};

// The `source_provenance` object of a publication; `retained_version` is the recorded version the
// source folder is, with its integrity members, or none.
Result<Json> build_publication_provenance(Conn& c, const ProvenanceRequest& request, const std::optional<Json>& binding,
                                          const std::string& content_hash, const std::optional<Json>& retained_version);

}  // namespace quorvane
