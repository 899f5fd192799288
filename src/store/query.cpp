/*
 * Runs a single SQL statement per call and returns JSON rows, one value or a change count. The
 * calls all lead to prepared, which borrows a statement from the connection's cache and binds the
 * parameters. The Stmt is a local of the function that steps it, so it goes back to the cache on
 * every return, errors included.
 */
#include "store/query.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quorvane {

static Result<Stmt> prepared(Conn& c, std::string_view sql, const SqlParams& params) {
  auto stmt = c.cached(sql);
  if (!stmt) return stmt;
  if (auto b = stmt->bind(params); !b) return fail(b.error());
  return stmt;
}

Result<std::vector<Json>> query_json(Conn& c, std::string_view sql, const SqlParams& params,
                                     std::span<const std::string_view> json_columns) {
  auto stmt = prepared(c, sql, params);
  if (!stmt) return fail(stmt.error());
  int n = stmt->column_count();
  // Names and parse flags are worked out once, before the first step, since they are the same for
  // all rows.
  std::vector<std::string> names(static_cast<size_t>(n));
  std::vector<bool> parse(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    names[static_cast<size_t>(i)] = stmt->column_name(i);
    parse[static_cast<size_t>(i)] =
        std::find(json_columns.begin(), json_columns.end(), names[static_cast<size_t>(i)]) != json_columns.end();
  }
  std::vector<Json> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    Json row = Json::object();
    // Rows are keyed by column name, so of two columns with one name the later wins; joins need
    // aliases.
    for (int i = 0; i < n; ++i) row[names[static_cast<size_t>(i)]] = stmt->json(i, parse[static_cast<size_t>(i)]);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<Json> query_json_first(Conn& c, std::string_view sql, const SqlParams& params,
                              std::span<const std::string_view> json_columns) {
  auto stmt = prepared(c, sql, params);
  if (!stmt) return fail(stmt.error());
  auto more = stmt->step();
  if (!more) return fail(more.error());
  // No match is a JSON null, not an error. Rows after the first are never fetched.
  if (!*more) return Json(nullptr);
  Json row = Json::object();
  for (int i = 0, n = stmt->column_count(); i < n; ++i) {
    std::string name = stmt->column_name(i);
    bool parse = std::find(json_columns.begin(), json_columns.end(), name) != json_columns.end();
    row[name] = stmt->json(i, parse);
  }
  return row;
}

Result<int64_t> execute(Conn& c, std::string_view sql, const SqlParams& params) {
  auto stmt = prepared(c, sql, params);
  if (!stmt) return fail(stmt.error());
  if (auto r = stmt->run(); !r) return fail(r.error());
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after another kind of statement
  // it still shows the earlier one's.
  return c.changes();
}

template <class T, class Read>
static Result<std::optional<T>> query_one(Conn& c, std::string_view sql, const SqlParams& params, Read read) {
  auto stmt = prepared(c, sql, params);
  if (!stmt) return fail(stmt.error());
  auto more = stmt->step();
  if (!more) return fail(more.error());
  // No row and a NULL in the first column both give none, so callers cannot tell them apart.
  if (!*more || stmt->is_null(0)) return std::optional<T>();
  return std::optional<T>(read(*stmt));
}

Result<std::optional<int64_t>> query_i64(Conn& c, std::string_view sql, const SqlParams& params) {
  return query_one<int64_t>(c, sql, params, [](Stmt& s) { return s.i64(0); });
}
Result<int64_t> query_count(Conn& c, std::string_view sql, const SqlParams& params) {
  auto value = query_i64(c, sql, params);
  if (!value) return fail(value.error());
  // None becomes 0, as for a SUM over no rows.
  return value->value_or(0);
}
Result<std::optional<double>> query_f64(Conn& c, std::string_view sql, const SqlParams& params) {
  return query_one<double>(c, sql, params, [](Stmt& s) { return s.f64(0); });
}
Result<std::optional<std::string>> query_text(Conn& c, std::string_view sql, const SqlParams& params) {
  return query_one<std::string>(c, sql, params, [](Stmt& s) { return s.text(0); });
}

}  // namespace quorvane
