#pragma once
// Publishing a file or folder of an agent's turn as an immutable version of a shared contribution.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.h"
#include "util/error.h"

namespace quorvane {

struct PublishRequest {
  std::string source;  // as resolve_publication_source answered it
  std::string economy_id;
  std::string agent_id;
  const Json& arguments;
  std::optional<std::string> turn_id;
};

// Inside the caller's write transaction: the new version's answer, or the unchanged answer when the
// content and behaviour equal the current version. Files written before a failure stay behind and are
// replaced by the next publication that draws the same sequence number.
Result<Json> publish_tool(Conn& c, const PublishRequest& request);

Result<void> refresh_contribution_text(Conn& c, const std::string& contribution_id, const std::string& description,
                                       const std::string& usage, const std::vector<std::string>& categories,
                                       const std::string& status, const std::optional<std::string>& command);

// Copies folders, regular files and links (recreated, never followed); a FIFO, socket or device is
// "invalid". Folders get the source's permission bits once they are filled.
Result<void> copy_tree(const std::string& source, const std::string& destination);

// True unless the text is exactly "shared" or "economy".
bool visibility_requests_private(std::string_view visibility);

// The path a single published file takes inside its version folder.
std::string stored_file_name(const std::string& file_name);

}  // namespace quorvane
