#pragma once
// Record queries on an open connection: rows as JSON objects keyed by column, and single values.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/conn.h"

namespace quorvane {

// Columns whose text is parsed back into JSON by query_json when it is given this list.
inline constexpr std::array<std::string_view, 11> kJsonColumns = {
    "data", "categories", "areas", "refs", "recipients", "evidence", "result", "args", "options", "body_json",
    "life_record"};
inline constexpr std::span<const std::string_view> kNoJsonColumns{};

// Every row as an object; prepared through the connection's statement cache.
Result<std::vector<Json>> query_json(Conn& c, std::string_view sql, const SqlParams& params = {},
                                     std::span<const std::string_view> json_columns = kJsonColumns);
// The first row's object, or JSON null when there is none.
Result<Json> query_json_first(Conn& c, std::string_view sql, const SqlParams& params = {},
                              std::span<const std::string_view> json_columns = kJsonColumns);
// Runs one statement; returns the number of rows it changed.
Result<int64_t> execute(Conn& c, std::string_view sql, const SqlParams& params = {});
// Column 0 of the first row, or none when there is no row (or it is NULL).
// Column 0 of the first row, 0 when there is no row or it is NULL: for counts, maxima and EXISTS.
Result<int64_t> query_count(Conn& c, std::string_view sql, const SqlParams& params = {});
Result<std::optional<int64_t>> query_i64(Conn& c, std::string_view sql, const SqlParams& params = {});
Result<std::optional<double>> query_f64(Conn& c, std::string_view sql, const SqlParams& params = {});
Result<std::optional<std::string>> query_text(Conn& c, std::string_view sql, const SqlParams& params = {});

}  // namespace quorvane
