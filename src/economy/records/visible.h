#pragma once
// Which economies' shared work an economy may read.

#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// The economy first, then (for any scope but "economy") every economy whose workspace is shared into it.
Result<std::vector<std::string>> visible_economies(Conn& c, const std::string& economy_id, std::string_view scope);

}  // namespace quorvane
