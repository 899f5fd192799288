#pragma once
// Environment variables as the program reads them.

#include <optional>
#include <string>

namespace quorvane {

// The variable's value exactly as set, or none when unset.
std::optional<std::string> raw_env_text(const char* name);
// The variable's value; unset or not valid UTF-8 reads as unset.
std::optional<std::string> env_text(const char* name);

}  // namespace quorvane
