#pragma once
// Workspace checkpoints: files an agent changed during a turn, recorded as versions it authored.

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.h"

namespace quorvane {

// One regular file met by the walk, open without following links; rel_path is its path below the
// walked folder as the file system spells it.
struct WalkedFile {
  std::string rel_path;
  int fd = -1;
  struct stat st{};
};

// Visits the regular files below the folder in the order the file system lists them, never following a
// link nor entering hidden, dependency, build or cache folders; hidden files are left out, and so are
// top-level entries that skip_top names. A missing folder yields nothing; an error of the visit ends the
// walk and is answered.
Result<void> collect_workspace_files(const std::string& folder,
                                     const std::function<Result<void>(const WalkedFile&)>& visit,
                                     const std::function<bool(std::string_view)>& skip_top = nullptr);
// code, document, dataset, image or file, by the lower-cased extension of the name.
std::string contribution_kind_for_file(std::string_view name);

// Inside the caller's write transaction: records the agent's new or changed workspace and shared
// artifact files as contribution versions of the turn and answers them.
Result<std::vector<Json>> scan_workspace_checkpoints(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                                     std::string_view turn_id);

}  // namespace quorvane
