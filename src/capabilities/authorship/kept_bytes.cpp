/*
 * Reads and writes the kept_bytes table, which holds one running total for an economy, a place and
 * an owner. Each function that needs the database works on the caller's connection and opens no
 * transaction of its own. Totals come back as a map by owner, which kept_total adds up. Comparing
 * the sum with a bound is the caller's part, and kept_bytes_refusal only words the outcome.
 */
#include "capabilities/authorship/kept_bytes.h"

#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/query.h"
#include "store/settings.h"

namespace quorvane {

Result<std::map<std::string, int64_t>> kept_bytes_by_owner(Conn& c, std::string_view economy_id,
                                                           std::string_view place) {
  // A row without a text owner or an integer byte count is passed over below, so its owner is
  // absent from the map rather than present with zero.
  auto rows = query_json(c, "SELECT owner,bytes FROM kept_bytes WHERE economy_id=?1 AND place=?2", {economy_id, place},
                         kNoJsonColumns);
  if (!rows) return fail(rows.error());
  std::map<std::string, int64_t> out;
  for (const Json& row : *rows)
    if (row["owner"].is_string() && row["bytes"].is_number_integer())
      out[row["owner"].get<std::string>()] = row["bytes"].get<int64_t>();
  return out;
}

int64_t kept_total(const std::map<std::string, int64_t>& by_owner, std::initializer_list<std::string_view> except) {
  int64_t total = 0;
  for (const auto& [owner, bytes] : by_owner) {
    bool left_out = false;
    for (std::string_view name : except) left_out = left_out || owner == name;
    // The sum stops at INT64_MAX instead of overflowing: with total at INT64_MAX - 5 and bytes 10,
    // 10 > 5 holds and the total becomes INT64_MAX. Skipping counts of zero or less keeps total
    // from going negative, so the subtraction cannot overflow either.
    if (!left_out && bytes > 0) total = bytes > INT64_MAX - total ? INT64_MAX : total + bytes;
  }
  return total;
}

Result<void> set_kept_bytes(Conn& c, std::string_view economy_id, std::string_view place, std::string_view owner,
                            int64_t bytes) {
  // Replaces the total: a row at 100 set to 40 ends at 40.
  auto set = execute(c,
                     "INSERT INTO kept_bytes(economy_id,place,owner,bytes) VALUES(?1,?2,?3,?4) "
                     "ON CONFLICT(economy_id,place,owner) DO UPDATE SET bytes=excluded.bytes",
                     {economy_id, place, owner, bytes});
  if (!set) return fail(set.error());
  return {};
}

Result<void> add_kept_bytes(Conn& c, std::string_view economy_id, std::string_view place, std::string_view owner,
                            int64_t bytes) {
  // Here the unqualified bytes is the stored value and excluded.bytes the new one, so a row at 100
  // given 40 ends at 140. A first call inserts the amount as it is.
  auto added = execute(c,
                       "INSERT INTO kept_bytes(economy_id,place,owner,bytes) VALUES(?1,?2,?3,?4) "
                       "ON CONFLICT(economy_id,place,owner) DO UPDATE SET bytes=bytes+excluded.bytes",
                       {economy_id, place, owner, bytes});
  if (!added) return fail(added.error());
  return {};
}

Result<int64_t> kept_object_bytes(Conn& c, std::string_view economy_id) {
  auto total = query_i64(c, "SELECT bytes FROM kept_bytes WHERE economy_id=?1 AND place=?2 AND owner=''",
                         {economy_id, kKeptObjects});
  if (!total) return fail(total.error());
  // An economy without such a row keeps nothing, which is zero and not an error.
  return total->value_or(0);
}

Result<bool> economy_keeps_object(Conn& c, std::string_view economy_id, std::string_view hash) {
  auto found = query_count(c, "SELECT 1 FROM kept_objects WHERE economy_id=?1 AND content_hash=?2", {economy_id, hash});
  if (!found) return fail(found.error());
  return *found != 0;
}

AppError kept_bytes_refusal(std::string_view what, int64_t kept, int64_t adding, int64_t bound,
                            std::string_view member) {
  return AppError{"limit_reached",
                  fmt::format("{}: the economy keeps {} bytes there, and {} more would pass its bound of {} bytes {}",
                              what, kept, adding, bound, limit_setting_note(member))};
}

}  // namespace quorvane
