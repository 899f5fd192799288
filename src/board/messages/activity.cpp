/*
 * Builds read-only answers about agents from receipts, events, agents and contributions. The
 * activity list assembles one SQL statement from optional filters and pages it by receipt id; the
 * single lookup tries receipts before events; the peer search scores workers in memory by words,
 * authored work and area. Economy ids are bound values in the list but quoted literals in the SQL
 * of the other two.
 */
#include "board/messages/activity.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/messages/board.h"
#include "board/messages/statement.h"
#include "board/messages/words.h"
#include "capabilities/search/contribution_search.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/lowercase.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

constexpr int64_t kDefaultActivity = 40;
constexpr int64_t kMaxActivity = 200;
constexpr int64_t kDefaultPeers = 10;
constexpr int64_t kMaxPeers = 50;
constexpr int64_t kFoundWork = 10;
constexpr size_t kShortestWord = 3;

// Folds only A to Z, as SQLite's built-in lower() does, so that both sides of the area comparison
// in list_activity agree. Bytes of non-ASCII characters pass unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string availability(std::string_view status) {
  bool active = status == "idle" || status == "queued" || status == "running" || status == "waiting";
  return active ? "active: can be messaged and may respond"
                : "inactive author: its services remain usable without waking it";
}

bool authored_by(const Json& work, const std::string& agent_id) {
  if (!work.contains("authors") || !work["authors"].is_array()) return false;
  return std::ranges::any_of(work["authors"], [&](const Json& author) {
    return member_text(author, "agent_id") == agent_id;
  });
}

}  // namespace

Result<Json> list_activity(Conn& c, const std::vector<std::string>& economies, const Json& params) {
  StatementParams bound;
  std::string filters;
  // Each fragment carries the placeholder number its value was given, so filters can be absent in
  // any combination and the same text can stand in several arms of the union.
  for (auto [name, column] : {std::pair{"agent", "r.agent_id"}, std::pair{"turn", "r.turn_id"},
                              std::pair{"goal", "r.goal_id"}, std::pair{"tool", "r.tool"}}) {
    if (auto value = param_str(params, name)) filters += fmt::format(" AND {}=?{}", column, bound.text(*value));
  }
  if (auto area = param_str(params, "area"))
    filters += fmt::format(" AND r.agent_id IN (SELECT id FROM agents WHERE lower(area)=?{})",
                           bound.text(ascii_lower(*area)));
  // The range becomes an absolute start: one hour keeps receipts that started at or after now
  // minus 3,600,000 ms.
  if (auto window = parse_range_ms(param_str(params, "range")))
    filters += fmt::format(" AND r.started_at>=?{}", bound.number(now_ms() - *window));
  if (auto cursor = param_str(params, "cursor")) filters += fmt::format(" AND r.id<?{}", bound.text(*cursor));
  const int64_t limit = page_limit(params, kDefaultActivity, kMaxActivity);
  // Each economy's newest page is read from its own index range; with several, only those pages are sorted.
  std::set<std::string> distinct(economies.begin(), economies.end());
  std::string sql;
  // The set has dropped repeated economies, whose receipts UNION ALL would otherwise return twice.
  for (const std::string& economy : distinct) {
    // Each arm reads one row more than the page, 41 for a limit of 40, so a single economy can
    // fill the page and still show that more exist. The economy is bound per arm; the filters are
    // shared.
    std::string arm = fmt::format(
        "SELECT r.id, r.agent_id, a.name AS agent, r.turn_id, r.kind, r.tool, r.status, r.started_at, r.ended_at, "
        "r.duration_ms, r.summary, r.contribution_id, r.goal_id FROM receipts r LEFT JOIN agents a ON a.id=r.agent_id "
        "WHERE r.economy_id=?{} AND r.system=0{} ORDER BY r.id DESC LIMIT {}",
        bound.text(economy), filters, limit + 1);
    if (distinct.size() == 1) {
      sql = std::move(arm);
      break;
    }
    sql += fmt::format("{}SELECT * FROM ({})", sql.empty() ? "" : " UNION ALL ", arm);
  }
  // The arms are sorted only within themselves, so the merged rows need their own order and limit.
  if (distinct.size() > 1) sql += fmt::format(" ORDER BY id DESC LIMIT {}", limit + 1);
  if (sql.empty()) return Json{{"activity", Json::array()}, {"next_cursor", Json()}, {"note", kActivityNote}};

  auto rows = query_json(c, sql, bound.params(), kNoJsonColumns);
  if (!rows) return fail(rows.error());
  Json next_cursor;
  // The extra row only signals another page. It is cut off before the cursor is taken, so the next
  // page begins right after the last receipt returned.
  if (static_cast<int64_t>(rows->size()) > limit) {
    rows->resize(static_cast<size_t>(limit));
    next_cursor = rows->back()["id"];
  }
  return Json{{"activity", std::move(*rows)}, {"next_cursor", next_cursor}, {"note", kActivityNote}};
}

Result<Json> read_activity(Conn& c, const std::vector<std::string>& economies, const std::string& id) {
  std::string in = economy_literals(economies);
  auto receipt = query_json_first(c, fmt::format("SELECT * FROM receipts WHERE id=?1 AND economy_id IN ({})", in), {id});
  if (!receipt) return fail(receipt.error());
  if (!receipt->is_null()) return Json{{"receipt", std::move(*receipt)}};
  // Only an id that reads as an integer can name an event; other text goes straight to the
  // not-found error.
  if (auto seq = parse_i64_text(id)) {
    auto event = query_json_first(c, fmt::format("SELECT * FROM events WHERE seq=?1 AND economy_id IN ({})", in), {*seq});
    if (!event) return fail(event.error());
    if (!event->is_null()) return Json{{"event", std::move(*event)}};
  }
  return fail(not_found_error("activity", id));
}

Result<Json> find_peers(Conn& c, const std::vector<std::string>& economies, const Json& params) {
  std::string text = param_str(params, "need").value_or(param_str(params, "query").value_or(""));
  // Length is counted in bytes, and words of one or two bytes are ignored. A repeated word stays
  // in the list and counts each time.
  std::vector<std::string> words;
  for (std::string_view word : split_unicode_space(text))
    if (word.size() >= kShortestWord) words.push_back(unicode_lower(word));
  std::optional<std::string> area = param_str(params, "area");
  const int64_t limit = page_limit(params, kDefaultPeers, kMaxPeers);

  auto candidates = query_json(
      c,
      fmt::format("SELECT a.id,a.name,a.status,a.area,a.direction,a.goal_id,a.role,a.retired_at,(SELECT COUNT(*) FROM "
                  "version_authors va WHERE va.agent_id=a.id AND va.kind='direct') AS authored FROM agents a WHERE "
                  "a.economy_id IN ({}) AND a.role='worker'",
                  economy_literals(economies)),
      {}, kNoJsonColumns);
  if (!candidates) return fail(candidates.error());
  // The search runs once for all candidates: its hits raise their authors' scores below and are
  // also returned as existing_work.
  auto work = search_contributions(c, economies, text, std::nullopt, area, kFoundWork);
  if (!work) return fail(work.error());

  const std::string wanted_area = area ? unicode_lower(*area) : "";
  std::vector<std::pair<int64_t, Json>> kept;
  for (Json& peer : *candidates) {
    const std::string id = member_text(peer, "id").value_or("");
    const std::string peer_area = member_text(peer, "area").value_or("");
    std::string haystack = unicode_lower(member_text(peer, "name").value_or("") + " " + peer_area + " " +
                                         member_text(peer, "direction").value_or(""));
    int64_t score = std::ranges::count_if(words, [&](const std::string& w) { return haystack.contains(w); });
    Json relevant = Json::array();
    for (const Json& found : *work)
      if (authored_by(found, id))
        relevant.push_back({{"contribution_id", found["id"]}, {"name", found["name"]}, {"status", found["status"]}});
    // Authored hits weigh double: two matching words, one found work and the same area give 2 + 2
    // + 1 = 5.
    score += 2 * static_cast<int64_t>(relevant.size());
    if (area && unicode_lower(peer_area) == wanted_area) score += 1;
    // Without usable words no worker is dropped, and a matching area only moves a worker forward.
    if (!words.empty() && score <= 0) continue;
    peer["availability"] = availability(member_text(peer, "status").value_or(""));
    peer["relevant_work"] = std::move(relevant);
    kept.emplace_back(score, std::move(peer));
  }
  // Only the score is compared, and equal scores keep the order in which the query returned the
  // workers.
  std::ranges::stable_sort(kept, std::greater<>{}, &std::pair<int64_t, Json>::first);
  Json peers = Json::array();
  for (auto& [score, peer] : kept) {
    if (static_cast<int64_t>(peers.size()) >= limit) break;
    peers.push_back(std::move(peer));
  }
  return Json{{"peers", std::move(peers)}, {"existing_work", std::move(*work)}, {"hint", kPeersHint}};
}

}  // namespace quorvane
