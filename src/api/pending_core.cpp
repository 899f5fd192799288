/*
 * Settles which economy a request is about, names an economy's directory and counts links between
 * stored items. An explicitly given economy comes first, then the selected one, then the one
 * updated last. Database failures go back to the caller as errors instead of moving on to the next
 * choice.
 */
#include "api/pending_core.h"

#include <nlohmann/json.hpp>

#include "db/query.h"
#include "db/settings.h"
#include "util/files.h"
#include "util/ids.h"

namespace quorvane {

Result<std::string> resolve_economy(Conn& c, const std::optional<std::string>& economy) {
  if (economy) {
    // Names may repeat, so the newest match wins. An id match gets no preference over a name
    // match.
    auto id = query_text(c, "SELECT id FROM economies WHERE id=?1 OR name=?1 ORDER BY created_at DESC LIMIT 1",
                         {*economy});
    // The outer result tells whether the query ran, the inner one whether a row matched. An
    // unmatched request stops here and does not fall back to the selected economy.
    if (!id) return fail(id.error());
    if (!*id) return fail(not_found_error("economy", *economy));
    return **id;
  }
  if (auto selected = get_setting(c, "selected_economy"); selected && selected->is_string()) {
    const std::string& sel = selected->get_ref<const std::string&>();
    // The setting can outlive its economy, so a stale id falls through to the newest one.
    auto exists = query_i64(c, "SELECT 1 FROM economies WHERE id=?1", {sel});
    if (!exists) return fail(exists.error());
    if (*exists) return sel;
  }
  auto newest = query_text(c, "SELECT id FROM economies ORDER BY updated_at DESC LIMIT 1");
  if (!newest) return fail(newest.error());
  if (!*newest) {
    return fail("no_economy",
                "No economy exists yet. Create one with `quorvane new \"<outcome>\"` or by describing an outcome in "
                "the app.");
  }
  return **newest;
}

// Only joins the path; nothing here checks for or creates the directory.
std::string economy_dir(std::string_view economy_id) {
  return data_dir() + "/economies/" + std::string(economy_id);
}

// The first call stores weight 1 and a third identical call leaves 3. The conflict key is from_id,
// rel and to_id, so a repeat keeps the first row's economy, kinds and creation time.
Result<void> upsert_edge(Conn& c, std::string_view economy_id, std::string_view from_kind, std::string_view from_id,
                         std::string_view rel, std::string_view to_kind, std::string_view to_id) {
  auto done = execute(c,
                      "INSERT INTO edges(economy_id,from_kind,from_id,rel,to_kind,to_id,weight,created_at) "
                      "VALUES(?1,?2,?3,?4,?5,?6,1,?7) ON CONFLICT(from_id,rel,to_id) DO UPDATE SET weight=weight+1",
                      {economy_id, from_kind, from_id, rel, to_kind, to_id, now_ms()});
  if (!done) return fail(done.error());
  return {};
}

}  // namespace quorvane
