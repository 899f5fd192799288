/*
 * Stores posts in threads and reads the threads back. A post resolves its recipients, finds or
 * creates its thread, emits an event, writes the message row with that event's number, updates the
 * thread and the text index, links areas and contributions, and hands the message to delivery.
 * Listing and reading use what posting left: updated_at orders the list, the index answers text
 * searches and seq orders the messages of a thread.
 */
#include "board/messages/board.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/messages/delivery.h"
#include "board/messages/statement.h"
#include "capabilities/search/contribution_search.h"
#include "economy/records/edges.h"
#include "store/events.h"
#include "store/query.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/lowercase.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

constexpr std::array<std::string_view, 8> kMessageKinds = {"discussion", "finding",      "request", "progress",
                                                           "question",   "announcement", "reuse",   "direct"};

constexpr size_t kTitleBytes = 90;
constexpr size_t kEventTextBytes = 400;
constexpr int64_t kDefaultThreads = 30;
constexpr int64_t kMaxThreads = 100;

constexpr std::string_view kCursorError = "cursor must be an integer timestamp; cursor_id requires cursor";
constexpr std::string_view kListNote =
    "Pass both next_cursor as cursor and next_cursor_id as cursor_id for complete pagination in updated_at DESC, "
    "thread_id DESC order. Timestamp-only cursors retain legacy strictly-older semantics and can skip ties. Every "
    "thread in the economy is searchable regardless of delivery recipients or area.";

// Each recipient name (leading "@" removed) as an agent id of the economy within the sender's job
// scope, or the word "user" or "harness".
Result<std::vector<std::string>> resolve_recipients(Conn& c, const std::string& economy_id,
                                                    const std::optional<std::string>& job_id,
                                                    const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& given : names) {
    // Strips every leading "@", so "@@ann" becomes "ann". For a name made only of "@" signs the
    // search returns npos, which min turns into the length, giving an empty name rather than an
    // exception.
    std::string name = given.substr(std::min(given.find_first_not_of('@'), given.size()));
    // IS, unlike =, also matches null with null, so a sender without a job reaches agents without
    // a job.
    auto id = query_text(c,
                         "SELECT id FROM agents WHERE economy_id=?1 AND (id=?2 OR lower(name)=lower(?2)) "
                         "AND job_id IS ?3 LIMIT 1",
                         {economy_id, name, job_id});
    if (!id) return fail(id.error());
    if (*id) {
      out.push_back(**id);
    } else if (name == "user" || name == "harness") {
      out.push_back(name);
    } else {
      return fail(not_found_error("agent", name));
    }
  }
  return out;
}

// Links the thread, not the single message, to each area and to each contribution among the refs.
// It stops at the first failure, with the earlier edges already written.
Result<void> add_edges(Conn& c, const std::string& economy_id, const std::string& thread_id,
                       const std::vector<std::string>& areas, const Json& refs) {
  for (const std::string& area : areas)
    if (auto r = upsert_edge(c, economy_id, "thread", thread_id, "in_area", "area", area); !r) return fail(r.error());
  if (!refs.is_array()) return {};
  for (const Json& ref : refs) {
    // Other refs are skipped here without an error; post_message still stores them in the message
    // row.
    if (!ref.is_string() || !ref.get_ref<const std::string&>().starts_with("ctb_")) continue;
    if (auto r = upsert_edge(c, economy_id, "thread", thread_id, "references", "contribution", ref.get<std::string>());
        !r)
      return fail(r.error());
  }
  return {};
}

// The thread a post goes into: the named one of this economy, or a new open thread.
Result<std::string> post_thread(Conn& c, const std::string& economy_id, const std::string& sender, const Json& params,
                                const std::string& kind, const std::string& body, const std::vector<std::string>& areas,
                                const std::optional<std::string>& goal_id, int64_t now) {
  // A named thread is returned at once, so its stored title, kind, areas and goal stay as they are
  // whatever the post says.
  if (auto given = param_str(params, "thread_id")) {
    auto found = query_text(c, "SELECT id FROM threads WHERE id=?1 AND economy_id=?2", {*given, economy_id});
    if (!found) return fail(found.error());
    if (!*found) return fail(not_found_error("thread", *given));
    return **found;
  }
  auto workspace = query_text(c, "SELECT workspace_id FROM economies WHERE id=?1", {economy_id});
  if (!workspace) return fail(workspace.error());
  if (!*workspace) return fail(not_found_error("economy", economy_id));
  auto id = new_id_at("thr", now);
  if (!id) return fail(id.error());
  std::string title = param_str(params, "title").value_or(derive_thread_title(body));
  std::string areas_text = to_json_text(Json(areas));
  auto inserted = execute(c,
                          "INSERT INTO threads(id,economy_id,workspace_id,kind,title,state,goal_id,areas,created_by,"
                          "created_at,updated_at) VALUES(?1,?2,?3,?4,?5,'open',?6,?7,?8,?9,?9)",
                          {*id, economy_id, **workspace, kind, title, goal_id, areas_text, sender, now});
  if (!inserted) return fail(inserted.error());
  return *id;
}

// The cursor as an integer: an integer, a float truncated, or a decimal string; none when absent or null.
Result<std::optional<int64_t>> read_cursor(const Json& params) {
  if (!params.is_object() || !params.contains("cursor") || params["cursor"].is_null()) return std::nullopt;
  auto cursor = param_i64(params, "cursor");
  // A cursor that is present but unreadable is an error, so a bad value does not silently restart
  // at the first page.
  if (!cursor) return fail("invalid", std::string(kCursorError));
  return cursor;
}

// The LIKE pattern that finds one element of a JSON array of texts, with "%" dropped and "_" and the
// escape character taken literally.
std::string area_pattern(std::string_view area) {
  // Posts store their areas as lower-case JSON text, so the pattern is built in the same form. The
  // JSON quotes keep "ui" from matching "build-ui", and ui_kit becomes %"ui\_kit"%.
  std::string cleaned = unicode_lower(area);
  std::erase(cleaned, '%');
  std::string element = to_json_text(Json(cleaned));
  std::string pattern = "%";
  for (char ch : element) {
    if (ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  return pattern + "%";
}

}  // namespace

// The match is exact and case-sensitive: "finding" is kept, while "Finding" and unknown words
// become "discussion".
std::string normalize_message_kind(std::string_view kind) {
  return std::ranges::find(kMessageKinds, kind) != kMessageKinds.end() ? std::string(kind) : "discussion";
}

// The title is the first line without its line end, whether that is a line feed alone or one after
// a carriage return. A body without a line feed is taken whole before the byte limit applies.
std::string derive_thread_title(std::string_view body) {
  std::string_view line = body.substr(0, body.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return truncate_with_ellipsis(line, kTitleBytes);
}

// A caller's request_id lets post_message recognise a repeat; without one, each call gets a new id
// and counts as a new request.
Result<std::string> request_key(const Json& params, std::string_view prefix) {
  if (auto given = param_str(params, "request_id")) return *given;
  return new_id(prefix);
}

// Gives the inside of an SQL IN (...) list. An empty list becomes NULL, and since a comparison
// with NULL is never true, the condition then matches no rows.
std::string economy_literals(const std::vector<std::string>& economies) {
  std::string out;
  for (const std::string& literal : sql_quote_list(economies)) {
    if (!out.empty()) out += ',';
    out += literal;
  }
  return out.empty() ? "NULL" : out;
}

// Input is checked and recipients are resolved before the first write. The writes after that build
// on each other and run as separate statements with no transaction opened here, so undoing them
// after a failure is up to the caller's transaction. turn_id is stored in the message row, while
// sender_turn goes only to delivery.
Result<Json> post_message(Conn& c, const std::string& economy_id, const std::string& sender,
                          const std::optional<std::string>& turn_id, const Json& params,
                          const std::optional<std::string>& sender_turn) {
  auto request_id = request_key(params, "req");
  if (!request_id) return fail(request_id.error());
  // A repeated request id ends here with the stored row and duplicate set to true: nothing is
  // written, no event is emitted and nothing is delivered again.
  auto earlier = query_json_first(c, "SELECT * FROM messages WHERE request_id=?1", {*request_id});
  if (!earlier) return fail(earlier.error());
  if (!earlier->is_null())
    return Json{{"message", std::move(*earlier)}, {"duplicate", true}, {"note", kAlreadyPostedNote}};

  std::optional<std::string> body = param_str(params, "text");
  if (!body) body = param_str(params, "body");
  if (!body) return fail(invalid_error("missing required field `body`"));
  std::string kind = normalize_message_kind(param_str(params, "kind").value_or("discussion"));

  auto job = query_text(c, "SELECT job_id FROM agents WHERE id=?1", {sender});
  if (!job) return fail(job.error());
  auto recipients = resolve_recipients(c, economy_id, *job, param_string_list(params, "recipients"));
  if (!recipients) return fail(recipients.error());
  bool thread_given = params.is_object() && params.contains("thread_id") && params["thread_id"].is_string();
  // An addressed discussion that opens a thread becomes direct. Kind "note" for "@ann" is first
  // normalised to "discussion" and then becomes "direct"; with a thread_id it stays "discussion",
  // and a "request" keeps its kind.
  if (kind == "discussion" && !recipients->empty() && !thread_given) kind = "direct";

  // Lower-cased here because area_pattern searches for lower-case text.
  std::vector<std::string> areas;
  for (const std::string& area : param_string_list(params, "areas")) areas.push_back(unicode_lower(area));
  Json refs = params.is_object() && params.contains("refs") && !params["refs"].is_null() ? params["refs"]
                                                                                          : Json::array();
  std::optional<std::string> goal_id = param_str(params, "goal_id");
  std::optional<std::string> parent_id = param_string(params, "parent_id");
  // One clock reading serves the new ids and the thread and message times, so a new thread and its
  // first message carry the same time.
  const int64_t now = now_ms();

  auto thread_id = post_thread(c, economy_id, sender, params, kind, *body, areas, goal_id, now);
  if (!thread_id) return fail(thread_id.error());
  // The thread must exist by now. With last_seq 4 this message gets 5, and the update after the
  // insert stores 5 so that the next post gets 6.
  auto seq = query_i64(c, "SELECT last_seq+1 FROM threads WHERE id=?1", {*thread_id});
  if (!seq) return fail(seq.error());
  // Read back from the row, since a named thread keeps its own title, not one sent with the post.
  auto title = query_text(c, "SELECT title FROM threads WHERE id=?1", {*thread_id});
  if (!title) return fail(title.error());
  auto message_id = new_id_at("m", now);
  if (!message_id) return fail(message_id.error());

  Json data = {{"message_id", *message_id},
               {"thread_id", *thread_id},
               {"seq", seq->value_or(1)},
               {"kind", kind},
               {"title", title->value_or("")},
               {"text", truncate_with_ellipsis(*body, kEventTextBytes)},
               {"recipients", *recipients},
               {"areas", areas},
               {"goal_id", goal_id ? Json(*goal_id) : Json()}};
  // Emitted before the message row is inserted, because that row stores the event's number.
  auto event_seq = emit_event(c, economy_id, "message.posted", sender, *thread_id, data);
  if (!event_seq) return fail(event_seq.error());

  std::string refs_text = to_json_text(refs);
  std::string areas_text = to_json_text(Json(areas));
  std::string recipients_text = to_json_text(Json(*recipients));
  auto inserted = execute(c,
                          "INSERT INTO messages(id,request_id,thread_id,seq,economy_id,sender,turn_id,parent_id,kind,"
                          "body,refs,areas,recipients,goal_id,event_seq,created_at) "
                          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)",
                          {*message_id, *request_id, *thread_id, *seq, economy_id, sender, turn_id, parent_id, kind,
                           *body, refs_text, areas_text, recipients_text, goal_id, *event_seq, now});
  if (!inserted) return fail(inserted.error());
  auto bumped = execute(c, "UPDATE threads SET last_seq=?1, updated_at=?2 WHERE id=?3", {*seq, now, *thread_id});
  if (!bumped) return fail(bumped.error());
  // The thread's title is indexed with each message, so a text search can find a thread by its
  // title as well as by its messages. list_threads joins message_id back to the thread.
  auto indexed = execute(c, "INSERT INTO messages_fts(body,title,message_id) VALUES(?1,?2,?3)",
                         {*body, *title, *message_id});
  if (!indexed) return fail(indexed.error());
  if (auto edges = add_edges(c, economy_id, *thread_id, areas, refs); !edges) return fail(edges.error());

  PostedMessage posted{economy_id, *thread_id, *message_id, *event_seq, sender, sender_turn, kind, *recipients, areas,
                       goal_id,    *body};
  auto delivered = deliver_message(c, posted);
  if (!delivered) return fail(delivered.error());
  return Json{{"message_id", *message_id}, {"thread_id", *thread_id}, {"seq", seq->value_or(1)},
              {"event_seq", *event_seq},   {"kind", kind},            {"delivered_to", *delivered},
              {"note", kPostedNote}};
}

// Appends one AND condition per given filter to a single SELECT, then the cursor condition and the
// order. Cursors are validated before any query runs.
Result<Json> list_threads(Conn& c, const std::vector<std::string>& economies, const Json& params) {
  auto cursor = read_cursor(params);
  if (!cursor) return fail(cursor.error());
  std::optional<std::string> cursor_id;
  if (params.is_object() && params.contains("cursor_id") && !params["cursor_id"].is_null()) {
    if (!params["cursor_id"].is_string()) return fail("invalid", "cursor_id must be an exact thread ID string");
    if (!*cursor) return fail("invalid", std::string(kCursorError));
    cursor_id = param_str(params, "cursor_id");
  }
  const int64_t limit = page_limit(params, kDefaultThreads, kMaxThreads);

  std::string sql = fmt::format(
      "SELECT t.id AS thread_id, t.kind, t.title, t.state, t.goal_id, t.areas, t.created_by, a.name AS "
      "created_by_name, t.updated_at, t.last_seq AS messages, t.resolution, (SELECT body FROM messages m WHERE "
      "m.thread_id=t.id ORDER BY seq DESC LIMIT 1) AS latest FROM threads t LEFT JOIN agents a ON "
      "a.id=t.created_by WHERE t.economy_id IN ({})",
      economy_literals(economies));
  StatementParams bound;
  if (auto text = param_str(params, "text")) {
    size_t n = bound.text(fts_or_query(*text));
    sql += fmt::format(
        " AND t.id IN (SELECT m.thread_id FROM messages_fts f JOIN messages m ON m.id=f.message_id WHERE "
        "messages_fts MATCH ?{})",
        n);
  }
  for (auto [name, column] : {std::pair{"kind", "t.kind"}, std::pair{"goal_id", "t.goal_id"},
                              std::pair{"author", "t.created_by"}, std::pair{"state", "t.state"}}) {
    if (auto value = param_str(params, name)) sql += fmt::format(" AND {}=?{}", column, bound.text(*value));
  }
  if (auto area = param_str(params, "area"))
    sql += fmt::format(" AND t.areas LIKE ?{} ESCAPE '\\'", bound.text(area_pattern(*area)));
  // Continues strictly after the pair (updated_at, id). If a page ends with time 500 and id thr_b,
  // a thread with time 500 and id thr_a still comes next, where a test on the time alone would
  // pass over it. The time is bound once and used twice through {0}.
  if (*cursor && cursor_id) {
    size_t at = bound.number(**cursor);
    sql += fmt::format(" AND (t.updated_at<?{0} OR (t.updated_at=?{0} AND t.id<?{1}))", at, bound.text(*cursor_id));
  } else if (*cursor) {
    sql += fmt::format(" AND t.updated_at<?{}", bound.number(**cursor));
  }
  // The order must match the cursor condition above, with the id deciding ties. One extra row is
  // read: a limit of 30 asks for 31.
  sql += fmt::format(" ORDER BY t.updated_at DESC,t.id DESC LIMIT {}", limit + 1);

  auto rows = query_json(c, sql, bound.params());
  if (!rows) return fail(rows.error());
  Json next_cursor, next_cursor_id;
  // The extra row proves that another page exists. It is dropped first, so both cursors come from
  // the last thread returned; otherwise they stay null.
  if (static_cast<int64_t>(rows->size()) > limit) {
    rows->resize(static_cast<size_t>(limit));
    next_cursor = rows->back()["updated_at"];
    next_cursor_id = rows->back()["thread_id"];
  }
  return Json{{"threads", std::move(*rows)},
              {"next_cursor", next_cursor},
              {"next_cursor_id", next_cursor_id},
              {"cursor_mode", *cursor && !cursor_id ? "legacy_timestamp" : "timestamp_and_id"},
              {"note", kListNote}};
}

// Returns messages with seq above after, in ascending order. Request updates are not paged: each
// call returns all of the thread's.
Result<Json> read_thread(Conn& c, const std::vector<std::string>& economies, const std::string& thread_id,
                         int64_t after, int64_t limit) {
  auto thread = query_json_first(
      c, fmt::format("SELECT * FROM threads WHERE id=?1 AND economy_id IN ({})", economy_literals(economies)),
      {thread_id});
  if (!thread) return fail(thread.error());
  // This check also covers the two queries below, which select by thread id alone and do not look
  // at the economy.
  if (thread->is_null()) return fail(not_found_error("thread", thread_id));
  auto messages = query_json(c,
                             "SELECT m.id,m.seq,m.sender,a.name AS sender_name,m.turn_id,m.parent_id,m.kind,m.body,"
                             "m.refs,m.areas,m.recipients,m.goal_id,m.created_at FROM messages m LEFT JOIN agents a "
                             "ON a.id=m.sender WHERE m.thread_id=?1 AND m.seq>?2 ORDER BY m.seq LIMIT ?3",
                             {thread_id, after, limit});
  if (!messages) return fail(messages.error());
  auto updates = query_json(c,
                            "SELECT agent_id, action, ref, note, created_at FROM request_updates WHERE thread_id=?1 "
                            "ORDER BY created_at",
                            {thread_id}, kNoJsonColumns);
  if (!updates) return fail(updates.error());
  // An empty page gives after back unchanged, so the caller can ask again from the same place:
  // from 7, no newer message gives 7, and messages 8 and 9 give 9.
  Json next_after = messages->empty() ? Json(after) : messages->back()["seq"];
  return Json{{"thread", std::move(*thread)},
              {"messages", std::move(*messages)},
              {"request_updates", std::move(*updates)},
              {"next_after", next_after}};
}

}  // namespace quorvane
