#pragma once
// Environment variables as the client reads them.

#include <optional>
#include <string>

namespace quorvane {

// The variable's value; unset or not valid UTF-8 reads as unset.
std::optional<std::string> env_text(const char* name);

}  // namespace quorvane
