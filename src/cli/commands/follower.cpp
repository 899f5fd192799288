/*
 * Follows one turn in the terminal, printing the economy's events as they arrive until the turn
 * ends. follow_turn finds the newest event, then reads pages of events past a cursor and passes
 * them one by one to render_follow_event, which returns the text to print and whether it ends the
 * follow. Every eighth round it also asks for the turn's state, which catches an end that no event
 * announced. FollowState remembers what was already printed, so a reply is not shown twice. When
 * the caller gives a SeenMap, the messages shown here are marked in it.
 */
#include "cli/commands/follower.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// The pause between rounds is ten slices of 25 ms, so an interruption is noticed within about one
// slice instead of a whole quarter second.
constexpr auto kInterruptSlice = std::chrono::milliseconds(25);
// Counted in rounds: 8 pauses of 250 ms make about two seconds between two questions for the
// turn's state, plus the time the calls take.
constexpr unsigned kWaitEvery = 8;
// Both the size of the page read at the start and the first step of the search past it.
constexpr int64_t kStartPage = 1000;
constexpr std::array<std::string_view, 3> kToolsWithTheirOwnLine = {"quorvane_goal_create", "quorvane_tools_publish",
                                                                     "quorvane_agent_spawn"};

// A string member's value with control characters escaped; anything else (numbers included) is the empty text.
std::string text_of(const Json& object, std::string_view key) {
  return terminal_safe(member_text(object, key).value_or(""));
}

// An event without an integer seq gives nothing, and callers then leave their cursor where it is.
std::optional<int64_t> seq_of(const Json& event) {
  const Json& seq = json_member(event, "seq");
  if (!seq.is_number_integer()) return std::nullopt;
  return seq.get<int64_t>();
}

// The type is tested first because get_ref throws when the value is not a string.
bool string_equals(const Json& value, const std::string& text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// What starts a printed line: on a terminal, the sequence that replaces the spinner line.
std::string clear(const FollowState& state) { return state.terminal ? std::string(style::clear_line) : std::string(); }

// One event's line; a `whole` line is never cut, the others are cut to the terminal's width.
std::string line(const FollowState& state, std::string_view style_code, std::string_view body, bool whole = false) {
  return clear(state) + ansi_style(style_code) + (whole ? std::string(body) : fit_columns(body, state.width)) +
         ansi_style(style::reset) + "\n";
}

// The callers rely on a page holding the events past `after` in rising order of seq: they take its
// front as the oldest and its back as the newest.
Result<Json> events_page(const DaemonConnection& connection, const std::string& economy, int64_t after,
                         int64_t limit) {
  return daemon_call(connection, "events", Json{{"economy", economy}, {"after", after}, {"limit", limit}});
}

// The first event of the page after `after`, if any.
std::optional<int64_t> probe_after(const DaemonConnection& connection, const std::string& economy, int64_t after,
                                   bool& failed) {
  auto page = events_page(connection, economy, after, 1);
  if (!page) {
    // A failed read and an empty page both return nothing; this flag is what tells them apart. It
    // is not reset here, so a caller has to stop at the first failure.
    failed = true;
    return std::nullopt;
  }
  if (!page->is_array() || page->empty()) return std::nullopt;
  return seq_of(page->front());
}

// An event's subject is the conversation its message belongs to, and messages are marked under
// that id. Without a seen map, or when either id is not a string, nothing is marked.
void mark_if_texts(SeenMap* seen, const Json& event, const Json& data) {
  if (!seen) return;
  const Json& subject = json_member(event, "subject");
  const Json& id = json_member(data, "id");
  if (subject.is_string() && id.is_string()) mark_seen(*seen, subject.get<std::string>(), id.get<std::string>());
}

// Shows the errors, updates and assistant messages of the followed turn, the runtime status
// updates of its conversation, and questions. A message of the turn ends the follow unless it is a
// runtime status or a harness summary: an assistant message with the turn's id is printed and ends
// it, while the same message with kind "harness_summary" is printed and the follow goes on.
RenderedEvent render_chat_message(const Json& event, const Json& data, FollowState& state) {
  RenderedEvent out;
  std::string role = text_of(data, "role");
  std::string body = text_of(data, "body");
  const Json& inner = json_member(data, "data");
  bool of_turn = string_equals(json_member(inner, "turn_id"), state.turn_id);
  bool runtime_status = role == "update" && string_equals(json_member(inner, "kind"), "runtime_status") &&
                        state.conversation_id && string_equals(json_member(event, "subject"), *state.conversation_id);

  // A check-in that brings nothing new since the previous one is not repeated in the terminal.
  if (runtime_status && json_member(inner, "unchanged") == Json(true)) return out;
  if ((role == "error" || role == "update" || role == "assistant") && (of_turn || runtime_status)) {
    const Json& id = json_member(data, "id");
    // insert reports false for an id handled before, and that message is then skipped. A message
    // without a string id cannot be recognised again, so it is shown whenever it comes.
    bool repeated = id.is_string() && !state.handled.insert(id.get<std::string>()).second;
    if (!repeated) {
      bool final = !runtime_status && !string_equals(json_member(inner, "kind"), "harness_summary");
      out.text = clear(state) + "\n" + (role == "error" ? ansi_style(style::red) : "") + body + "\n";
      mark_if_texts(state.seen, event, data);
      out.text += ansi_style(style::reset);
      if (final) {
        out.ends_follow = true;
        return out;
      }
      // Kept in its escaped form, as follow_turn compares it with the escaped final reply to avoid
      // printing the same text again.
      if (of_turn) state.last_turn_text = body;
    }
  }
  // Questions are not matched against the followed turn or its conversation: any question in the
  // economy's events is shown here, since another agent's question may also need an answer.
  if (role == "question") {
    out.text += clear(state) + ansi_style(style::yellow) + std::string(kQuestionHeading) + ": " + body +
                ansi_style(style::reset) + "  " + answer_hint(inner, state.chat) + "\n";
    if (std::string words = agent_words_line(json_member(inner, "agent"), json_member(inner, "agent_words"));
        !words.empty())
      out.text += clear(state) + "  " + styled(style::dim, words) + "\n";
    mark_if_texts(state.seen, event, data);
  }
  return out;
}

// Records the turn's messages in the conversation as shown: those whose body is the reply, or with no
// reply the turn's error messages. A failed read changes nothing.
void mark_turn_messages_seen(const DaemonConnection& connection, const std::string& economy, const std::string& turn_id,
                             const std::optional<std::string>& reply, SeenMap& seen) {
  auto page = daemon_call(connection, "chat.page", Json{{"economy", economy}, {"limit", 50}});
  if (!page) return;
  const Json& conversation = json_member(*page, "conversation_id");
  const Json& messages = json_member(*page, "messages");
  if (!conversation.is_string() || !messages.is_array()) return;
  // The turn's result carries text but no message id, so the ids are looked up among the
  // conversation's messages by turn and content. The reply is compared with the stored body as it
  // is, so callers must pass it unescaped.
  for (const Json& message : messages) {
    const Json& id = json_member(message, "id");
    if (!id.is_string() || !string_equals(json_member(json_member(message, "data"), "turn_id"), turn_id)) continue;
    bool shown = reply ? string_equals(json_member(message, "body"), *reply)
                       : string_equals(json_member(message, "role"), "error");
    if (shown) mark_seen(seen, conversation.get<std::string>(), id.get<std::string>());
  }
}

}  // namespace

// Puts the reason in words and adds what lifts it when the reason is one of three known kinds.
// With chat false, the reason "economy is paused" gives "waiting: economy is paused · quorvane
// resume lets it go on". A reason that already starts with "waiting" gets no second prefix, and an
// unknown one is shown alone. The tests depend on the wording of the daemon's reasons.
std::string wait_line(std::string_view reason, bool chat) {
  std::string lift;
  if (reason.starts_with("model token budget reached")) {
    lift = "quorvane limits --token-budget none (or a larger budget) lets turns run again";
  } else if (reason.starts_with("waiting for an execution slot")) {
    lift = std::string("other turns hold the slots; ") + (chat ? "/limits N" : "quorvane limits --max-active N") +
           " lets more run at once";
  } else if (reason.find("paused") != std::string_view::npos) {
    lift = std::string(chat ? "/resume" : "quorvane resume") + " lets it go on";
  }
  std::string shown = (reason.starts_with("waiting") ? "" : "waiting: ") + terminal_safe(reason);
  return lift.empty() ? shown : shown + " · " + lift;
}

// Drops at most one line ending before looking for the last line: "a\nb\r\n" gives "b", while
// "a\n\n" gives the empty text.
std::string last_line(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto nl = text.rfind('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

// Turns an event into its line; a kind not handled here gives empty text and lets the follow go
// on. Goals, tools, progress and new agents are shown for the whole economy, whichever turn caused
// them. Only the end of a turn is matched against the followed one.
RenderedEvent render_follow_event(const Json& event, FollowState& state) {
  std::string kind = text_of(event, "kind");
  const Json& data = json_member(event, "data");
  if (kind == "goal.created") return {line(state, style::cyan, "  + goal " + text_of(data, "title"))};
  if (kind == "tool.published")
    return {line(state, style::green,
                 "  + shared " + text_of(data, "name") + " v" + to_json_text(json_member(data, "seq")))};
  if (kind == "turn.progress") {
    if (string_equals(json_member(data, "kind"), "progress")) return {};
    std::string last = last_line(text_of(data, "text"));
    if (last.empty()) return {};
    return {line(state, style::dim, "  " + truncate_with_ellipsis(last, 160))};
  }
  if (kind == "activity.tool") {
    // What these tools make has a line of its own (a goal, a shared tool, an agent).
    std::string tool = text_of(data, "tool");
    if (std::ranges::find(kToolsWithTheirOwnLine, tool) != kToolsWithTheirOwnLine.end()) return {};
    return {line(state, style::dim, "  ↳ " + tool + " " + truncate_with_ellipsis(text_of(data, "summary"), 110))};
  }
  if (kind == "agent.created") {
    if (!string_equals(json_member(data, "role"), "worker")) return {};
    return {line(state, style::cyan,
                 "  + agent " + text_of(data, "name") + " (" + truncate_with_ellipsis(text_of(data, "reason"), 80) +
                     ")")};
  }
  if (kind == "ledger.posted") {
    if (!string_equals(json_member(data, "kind"), "issue_reuse")) return {};
    return {line(state, style::green,
                 "  ◆ reuse reward " + to_json_text(json_member(data, "amount")) + " credits: " +
                     text_of(data, "reason"))};
  }
  if (kind == "turn.failed" || kind == "turn.cancelled") {
    // Another turn's failure or cancellation is passed over in silence. A successful end has no
    // case here: it shows through the turn's chat message or through the state follow_turn asks
    // for.
    if (!string_equals(json_member(event, "subject"), state.turn_id)) return {};
    const Json& error = json_member(data, "error");
    return {line(state, style::red,
                 error.is_string() ? terminal_safe(error.get_ref<const std::string&>()) : "turn ended", true),
            true};
  }
  if (kind == "chat.message") return render_chat_message(event, data, state);
  return {};
}

// Finds the seq of the newest event, so that following begins with what happens next. It starts
// from the oldest event and reads one page after it; a page that is not full ends with the newest
// event. An empty economy gives 0. Only a failure of the first read is an error; after that the
// best seq known so far is returned.
Result<int64_t> follow_start_seq(const DaemonConnection& connection, const std::string& economy) {
  auto first = events_page(connection, economy, 0, 1);
  if (!first) return fail(first.error());
  int64_t cursor = 0;
  if (first->is_array() && !first->empty()) cursor = seq_of(first->front()).value_or(0);

  auto page = events_page(connection, economy, cursor, kStartPage);
  if (!page || !page->is_array() || page->empty()) return cursor;
  if (auto last = seq_of(page->back())) cursor = *last;
  if (page->size() < static_cast<size_t>(kStartPage)) return cursor;

  // A full page means more history: gallop forward with one-event probes to a point past the newest
  // event, then bisect. `cursor` is always the seq of a real event; a failed probe keeps it.
  bool failed = false;
  int64_t step = kStartPage;
  int64_t beyond = 0;  // an `after` with no event of the economy past it
  for (;;) {
    // Suppose seqs run from 1 to 9500 without gaps. The page ends at 1001, and probes after 2001,
    // 4002 and 8003 find 2002, 4003 and 8004. The probe after 16004 finds nothing and becomes
    // `beyond`, leaving 8004 to 16004 to bisect.
    int64_t probe = cursor + step;
    auto found = probe_after(connection, economy, probe, failed);
    if (failed) return cursor;
    if (!found) {
      beyond = probe;
      break;
    }
    cursor = *found;
    // The step stops doubling before it would overflow.
    step = step > INT64_MAX / 2 ? step : step * 2;
  }
  // No event was found past `beyond`, and `cursor` is a known event. The midpoint lies below
  // `beyond`, so a round either raises the cursor to a later event or lowers `beyond`, and the
  // loop must end. An event arriving meanwhile can lift the cursor past `beyond`, which ends it as
  // well.
  while (cursor < beyond) {
    int64_t mid = cursor + (beyond - cursor) / 2;
    auto found = probe_after(connection, economy, mid, failed);
    if (failed) return cursor;
    if (found && *found > cursor) {
      cursor = *found;
    } else {
      beyond = mid;
    }
  }
  return cursor;
}

// Success means that the follow ended, not that the turn went well: a failed turn and an
// interruption return success too. Errors come only from daemon calls that the follow cannot do
// without.
Result<void> follow_turn(const DaemonConnection& connection, const std::string& economy, const std::string& turn_id,
                         SeenMap* seen, const std::atomic<bool>* interrupted, std::optional<bool> terminal) {
  FollowState state{turn_id, std::nullopt, {}, {}, seen};
  state.terminal = terminal.value_or(::isatty(STDOUT_FILENO) == 1);
  // The presence of the interruption flag, not its value, marks the chat, and it switches the
  // hints to the chat's own commands.
  state.chat = interrupted != nullptr;
  if (state.terminal) state.width = terminal_columns();
  auto overview = daemon_call(connection, "economy.get", Json{{"economy", economy}});
  if (!overview) return fail(overview.error());
  if (const Json& id = json_member(*overview, "conversation_id"); id.is_string()) state.conversation_id = id.get<std::string>();

  // Events up to this point are not shown. A turn that ended before it is still noticed by the
  // question for its state below, which then prints the reply or the error.
  auto start = follow_start_seq(connection, economy);
  if (!start) return fail(start.error());
  int64_t cursor = *start;
  auto started_at = std::chrono::steady_clock::now();
  unsigned tick = 0;
  std::string wait_reason;  // the queued turn's reason last shown

  Json result;
  for (;;) {
    // A backlog of more than 200 events is worked off over several rounds, as the cursor moves on
    // with the events printed.
    auto page = events_page(connection, economy, cursor, 200);
    if (!page) return fail(page.error());
    if (page->is_array()) {
      for (const Json& event : *page) {
        RenderedEvent rendered = render_follow_event(event, state);
        print_text(rendered.text);
        if (rendered.ends_follow) {
          std::fflush(stdout);
          // The failure was shown from its event; the harness's error message of the same turn says it again.
          if (seen && string_equals(json_member(event, "kind"), "turn.failed"))
            mark_turn_messages_seen(connection, economy, turn_id, std::nullopt, *seen);
          return {};
        }
        if (auto seq = seq_of(event)) cursor = *seq;
      }
    }

    ++tick;
    if (state.terminal) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at);
      // The carriage return goes back to the start of the line without ending it, so the next
      // frame or an event's line can overwrite the spinner.
      print_text("\r" + ansi_style(style::dim) + std::string(kSpinnerFrames[tick % kSpinnerFrames.size()]) +
                 (wait_reason.empty() ? " working " : " waiting ") + std::to_string(elapsed.count()) + "s" +
                 ansi_style(style::reset));
      // The spinner line has no newline, so without a flush it could stay in the output buffer.
      std::fflush(stdout);
    }
    // The pause is cut short by an interruption, in slices.
    for (auto slept = std::chrono::milliseconds(0); slept < kPollInterval; slept += kInterruptSlice) {
      if (interrupted && *interrupted) break;
      std::this_thread::sleep_for(kInterruptSlice);
    }
    // Only the following stops; the turn is not cancelled and goes on in the daemon.
    if (interrupted && *interrupted) {
      print_text(clear(state) + ansi_style(style::yellow) + std::string(kStoppedFollowing) +
                 ansi_style(style::reset) + "\n");
      std::fflush(stdout);
      return {};
    }

    if (tick % kWaitEvery != 0) continue;
    auto waited = daemon_call(connection, "turn.wait", Json{{"turn", turn_id}, {"timeout_s", 0}});
    if (!waited) return fail(waited.error());
    const Json& status = json_member(*waited, "status");
    // A queued turn's reason is shown, with what lifts it, each time it changes.
    std::string reason = string_equals(status, "queued") ? member_text(*waited, "wait_reason").value_or("") : "";
    // The reason is empty once the turn is no longer queued, so leaving the queue prints nothing
    // and turns the spinner back to "working".
    if (reason != wait_reason) {
      wait_reason = reason;
      if (!reason.empty()) print_text(line(state, style::yellow, "  " + wait_line(reason, state.chat), true));
    }
    // Any other state, a missing one included, counts as the end of the turn, and its answer is
    // kept for the output below.
    if (string_equals(status, "running") || string_equals(status, "queued")) continue;
    result = std::move(*waited);
    break;
  }

  print_text(clear(state));
  const Json& reply = json_member(result, "reply");
  const Json& error = json_member(result, "error");
  if (reply.is_string()) {
    const std::string& text = reply.get_ref<const std::string&>();
    // A harness summary may already have shown this very text without ending the follow; it was
    // marked as seen then, so both the printing and the marking are skipped.
    if (std::string shown = terminal_safe(text); shown != state.last_turn_text) {
      print_text("\n" + shown + "\n");
      if (seen) mark_turn_messages_seen(connection, economy, turn_id, text, *seen);
    }
  } else if (error.is_string()) {
    print_text(ansi_style(style::red) + terminal_safe(error.get_ref<const std::string&>()) + ansi_style(style::reset) +
               "\n");
    if (seen) mark_turn_messages_seen(connection, economy, turn_id, std::nullopt, *seen);
  }
  std::fflush(stdout);
  return {};
}

}  // namespace quorvane
