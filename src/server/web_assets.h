#pragma once
// The web page's files, compiled into the program from src/server/web/.

#include <optional>
#include <string_view>

namespace quorvane {

// The bytes of one embedded file ("index.html", "app.js", "app.css", "favicon.svg"); none for any other name.
std::optional<std::string_view> web_asset(std::string_view name);

}  // namespace quorvane
