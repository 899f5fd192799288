/*
 * Flattens a job binding into one JSON object, after checking that its path strings can be carried
 * as JSON text.
 */
#include "runtime/job_binding.h"

#include <nlohmann/json.hpp>

#include "util/utf8.h"

namespace quorvane {

Result<Json> serialize_turn_job_binding(const TurnJobBinding& b) {
  // By default nlohmann's dump throws on a string that is not UTF-8, so a bad path becomes an
  // error result here.
  for (const std::string* path : {&b.economy_root, &b.artifact_workspace, &b.cwd})
    if (!is_valid_utf8(*path)) return fail("invalid", "path contains invalid UTF-8 characters");
  if (b.repository && !is_valid_utf8(*b.repository))
    return fail("invalid", "path contains invalid UTF-8 characters");
  Json files = Json::array();
  for (const auto& f : b.files) files.push_back(f);
  // A binding without a repository still gets the key, with null as its value.
  return Json{{"artifact_workspace", b.artifact_workspace},
              {"context_revision", b.context_revision},
              {"cwd", b.cwd},
              {"economy_id", b.economy_id},
              {"economy_root", b.economy_root},
              {"files", std::move(files)},
              {"generation", b.generation},
              {"job_id", b.job_id},
              {"repository", b.repository ? Json(*b.repository) : Json(nullptr)}};
}

}  // namespace quorvane
