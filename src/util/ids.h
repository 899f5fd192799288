#pragma once
// Record ids, the clock, random bytes and tokens.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quorvane {

// Unix time in milliseconds from the host's clock; 0 when the clock reads before 1970 (util/clock.cpp).
int64_t now_ms();
// n bytes from the system random source; fails with "io" rather than returning predictable bytes.
Result<std::string> random_bytes(size_t n);
// prefix "_" 9 time characters and 8 random characters of the id alphabet; later ids sort later.
Result<std::string> new_id(std::string_view prefix);
// Like new_id, at a given time (for tests and for callers that already read the clock).
Result<std::string> new_id_at(std::string_view prefix, int64_t ms);
// 24 random bytes as 48 lower-case hexadecimal characters.
Result<std::string> new_token_hex();

inline constexpr std::string_view kIdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

}  // namespace quorvane
