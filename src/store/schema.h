#pragma once
// The versioned schema: migrations applied in order, each recorded in schema_version.

#include <cstdint>
#include <string_view>

#include "util/error.h"

namespace quorvane {

class Conn;

inline constexpr int kSchemaVersion = 26;

// SQL text of migration n (1..kSchemaVersion).
std::string_view migration_sql(int version);
// Applies every migration above the recorded version, each in its own transaction.
Result<void> apply_migrations(Conn& c);
Result<int64_t> query_schema_version(Conn& c);

}  // namespace quorvane
