#include "authorship/checkpoints.h"

namespace quorvane {

// Authored versions and their object store are not built yet, so a scan finds no version to record.
Result<std::vector<Json>> scan_workspace_checkpoints(Conn&, std::string_view, std::string_view, std::string_view) {
  return std::vector<Json>{};
}

}  // namespace quorvane
