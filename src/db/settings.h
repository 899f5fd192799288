#pragma once
// Installation-wide settings: one JSON value per key in the settings table.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/conn.h"

namespace quorvane {

class Store;

// The stored value parsed; none for a missing key, a failed query or text that is not JSON.
std::optional<Json> get_setting(Conn& c, std::string_view key);
// Replaces any earlier value; the caller announces the change where it should be.
Result<void> set_setting(Conn& c, std::string_view key, const Json& value);
// get_setting on a pooled read-only connection; none also when no reader can be opened.
std::optional<Json> read_setting(Store& store, std::string_view key);
// The standard settings with their defaults, in the order they are written.
std::vector<std::pair<std::string, Json>> default_settings();
// Writes each standard setting that has no row yet; stored values are left exactly as they are.
Result<void> ensure_default_settings(Conn& c);

}  // namespace quorvane
