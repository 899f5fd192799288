/*
 * Copies values out of the environment, so later changes to it cannot alter a result; env_text
 * adds a UTF-8 check.
 */
#include "util/env.h"

#include <cstdlib>

#include "util/utf8.h"

namespace quorvane {

std::optional<std::string> raw_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = raw_env_text(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace quorvane
