#pragma once
// Publishing a file or folder of an agent's turn as an immutable version of a shared contribution.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"
#include "util/error.h"

namespace quorvane {

class Store;

struct PublishRequest {
  std::string source;  // canonical, as resolve_publication_source answered it
  std::string root;    // the allowed place the source lies in
  std::string economy_id;
  std::string agent_id;
  const Json& arguments;
  std::optional<std::string> turn_id;
};

// What a publication reads before its transaction: the source opened once beneath its root, its
// manifest, its content identity and, unless it equals the current version, a private copy of it with
// its stored manifest, ready to be renamed into its version folder. A copy never moved into place is
// removed when this ends.
class StagedPublication {
 public:
  struct Parts;
  explicit StagedPublication(std::unique_ptr<Parts> parts);
  StagedPublication(StagedPublication&&) noexcept;
  StagedPublication& operator=(StagedPublication&&) noexcept;
  ~StagedPublication();
  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// Outside any transaction: opens, reads, hashes and copies the source; refusals of the source, its
// manifest, its fields and its destination come from here.
Result<StagedPublication> stage_publication(Store& store, const PublishRequest& request);

// Inside the caller's write transaction: the new version's answer, or the unchanged answer when the
// content and behaviour equal the current version. The staged copy becomes the version folder by one
// rename; a version folder renamed before a later failure stays behind and is replaced by the next
// publication that draws the same sequence number.
Result<Json> publish_tool(Conn& c, const PublishRequest& request, StagedPublication& staged);

Result<void> refresh_contribution_text(Conn& c, const std::string& contribution_id, const std::string& description,
                                       const std::string& usage, const std::vector<std::string>& categories,
                                       const std::string& status, const std::optional<std::string>& command);

// True unless the text is exactly "shared" or "economy".
bool visibility_requests_private(std::string_view visibility);

// The path a single published file takes inside its version folder.
std::string stored_file_name(const std::string& file_name);

// Called on the publishing thread outside the transaction: "resolved" before the source is opened,
// "hashed" once its content is identified, "copied" once the copy is staged.
void set_publication_hook_for_testing(std::function<void(std::string_view stage)> hook);

}  // namespace quorvane
