#pragma once
// Contributions and their immutable versions: who made each version and what it derives from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// The agent id credited with work that no agent can be credited with.
inline constexpr std::string_view kUnresolvedAuthor = "unresolved";

struct VersionInput {
  std::string_view economy_id;
  std::string_view kind;         // used only when the contribution is created
  std::string_view name;         // used only when the contribution is created
  std::string_view path;         // the contribution's identity within the economy
  std::string_view content_hash;
  std::string_view content_ref;
  std::string_view agent_id;     // the acting agent, or "unresolved"
  std::string_view description;  // used only when the contribution is created
  std::string_view status;       // used only when the contribution is created
  std::vector<std::string> parents;  // version ids, or contribution ids standing for their current version
  int64_t size = 0;
  std::optional<std::string> turn_id;
};

// A source version the caller identified: the content copies it, or only derives from it.
struct VersionLineage {
  std::string version_id;
  bool is_copy = false;
};

struct RecordedVersion {
  std::string contribution_id;
  std::string version_id;
  bool created = false;  // the contribution was created by this call
};

// Inside the caller's write transaction: records the content as the next version of the contribution at
// (economy, path), creating the contribution when needed, with its authors, lineage edges and a
// contribution.version event. Content equal to the current version answers that version unless forced.
Result<RecordedVersion> record_contribution_version(Conn& c, const VersionInput& input, bool force,
                                                    const std::optional<VersionLineage>& lineage);
// Publication: always a new version.
Result<RecordedVersion> record_published_version(Conn& c, const VersionInput& input,
                                                 const std::optional<VersionLineage>& lineage);

}  // namespace quorvane
