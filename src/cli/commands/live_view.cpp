/*
 * Polls the daemon for the watched conversation's page and prints harness messages above the
 * chat's prompt as they appear. The chat's thread aims the view with set_live_target; a detached
 * thread runs live_updates_loop, which copies the target, fetches its page, lets new_harness_lines
 * pick the unseen messages and hands live_text's result to the printer. Both threads meet in
 * LiveShared: target_mu guards the target, generation and connection, seen.mu the shown ids,
 * wake_mu the wake flag. Where target_mu and seen.mu are held together, target_mu is taken first.
 */
#include "cli/commands/live_view.h"

#include <chrono>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "util/text.h"

namespace quorvane {

namespace {

constexpr auto kLiveInterval = std::chrono::milliseconds(750);

bool is_harness_role(const Json& role) {
  if (!role.is_string()) return false;
  const auto& r = role.get_ref<const std::string&>();
  return r == "assistant" || r == "question" || r == "update" || r == "error";
}

Result<Json> read_conversation_page(const DaemonConnection& connection, const LiveTarget& target) {
  return daemon_call(connection, "chat.page",
                     Json{{"economy", target.economy}, {"conversation", target.conversation_id}, {"limit", 50}});
}

// A check-in that reports nothing new since the previous one.
bool is_unchanged_check_in(const Json& message) {
  auto data = message.find("data");
  if (data == message.end() || !data->is_object()) return false;
  // A missing member reads as null and so compares unequal, which makes an incomplete message
  // count as news rather than be hidden.
  return data->value("kind", Json()) == Json("runtime_status") && data->value("unchanged", Json()) == Json(true);
}

void wake(LiveShared& shared) {
  {
    // Setting the flag under the mutex closes the gap between the waiter's check of it and its
    // sleep, in which a notification would be lost.
    std::lock_guard lock(shared.wake_mu);
    shared.woken = true;
  }
  shared.wake_cv.notify_all();
}

void wait_for_wake(LiveShared& shared) {
  std::unique_lock lock(shared.wake_mu);
  shared.wake_cv.wait_for(lock, kLiveInterval, [&] { return shared.woken; });
  shared.woken = false;
}

}  // namespace

std::string live_heading(const LiveTarget& target) {
  const std::string& name = target.conversation_title.empty() ? target.conversation_id : target.conversation_title;
  if (name == "Harness") return "Harness";
  return "Harness (" + terminal_safe(name) + ")";
}

std::string answer_hint(const Json& question_data, bool chat) {
  std::string answers;
  const Json& options = json_member(question_data, "options");
  if (options.is_array())
    for (const Json& option : options) {
      if (!option.is_string()) continue;
      if (!answers.empty()) answers += " | ";
      answers += terminal_safe(one_line(option.get_ref<const std::string&>()));
    }
  if (answers.empty()) answers = "<answer>";
  return std::string("(answer with: ") + (chat ? "/answer " : "quorvane answer ") +
         json_field_text(question_data, "question_id") + " " + answers + ")";
}

// A heading opens a run and a question ends it, so with the heading "Harness" the messages A, B,
// question Q and C give "Harness: A", "B", "Needs your decision: Q" and "Harness: C", parted by
// blank lines.
std::string live_text(const std::string& heading, const std::vector<HarnessLine>& lines) {
  std::string out;
  bool in_run = false;
  for (const HarnessLine& line : lines) {
    if (!out.empty()) out += "\n\n";
    if (line.question) {
      out += kQuestionHeading;
      out += ": ";
    } else if (!in_run) {
      out += heading + ": ";
    }
    in_run = !line.question;
    out += line.text;
  }
  return "\n" + out + "\n";
}

void mark_seen(SeenMap& seen, const std::string& conversation_id, const std::string& message_id) {
  std::lock_guard lock(seen.mu);
  // Creates the set when the conversation has none, after which set_live_target counts the
  // conversation as primed.
  seen.ids[conversation_id].insert(message_id);
}

std::vector<HarnessLine> new_harness_lines(const Json& page, std::set<std::string>& seen_ids) {
  std::vector<HarnessLine> lines;
  std::set<std::string> on_page;
  auto messages = page.is_object() ? page.find("messages") : page.end();
  if (page.is_object() && messages != page.end() && messages->is_array()) {
    for (const Json& message : *messages) {
      if (!message.is_object()) continue;
      auto id = message.find("id");
      if (id == message.end() || !id->is_string()) continue;
      const auto& id_text = id->get_ref<const std::string&>();
      // Recorded before the filters below, so messages that are not shown count as seen too.
      on_page.insert(id_text);
      if (seen_ids.contains(id_text)) continue;
      auto body = message.find("body");
      if (!is_harness_role(message.value("role", Json())) || body == message.end() || !body->is_string()) continue;
      if (is_unchanged_check_in(message)) continue;
      HarnessLine line{terminal_safe(body->get_ref<const std::string&>())};
      const Json& data = json_member(message, "data");
      line.question = message.value("role", Json()) == Json("question");
      if (line.question) line.text += "  " + answer_hint(data, true);
      if (std::string words = agent_words_line(json_member(data, "agent"), json_member(data, "agent_words"));
          !words.empty())
        line.text += "\n" + words;
      lines.push_back(std::move(line));
    }
  }
  seen_ids = std::move(on_page);
  return lines;
}

Result<LiveView> start_live_view(ExternalPrinter printer, const DaemonConnection& connection) {
  LiveView view{std::make_shared<LiveShared>()};
  try {
    // The thread holds its own reference to the shared state, so it may outlive the LiveView;
    // until a target is set it polls nothing.
    std::thread(live_updates_loop, view.shared, std::move(printer), connection).detach();
  } catch (const std::system_error& e) {
    return fail("io", std::string("cannot start the live updates thread: ") + e.what());
  }
  return view;
}

void set_live_target(LiveView& view, const DaemonConnection& connection, std::optional<LiveTarget> target) {
  LiveShared& shared = *view.shared;
  if (target) {
    bool primed;
    {
      std::lock_guard lock(shared.seen.mu);
      primed = shared.seen.ids.contains(target->conversation_id);
    }
    if (!primed) {
      std::set<std::string> ids;
      // The returned lines are dropped, so messages already on the page at the first aim count as
      // shown. The set is stored before the target is published, which gives the loop's first poll
      // something to compare with.
      if (auto page = read_conversation_page(connection, *target)) new_harness_lines(*page, ids);
      std::lock_guard lock(shared.seen.mu);
      shared.seen.ids[target->conversation_id] = std::move(ids);
    }
  }
  {
    std::lock_guard lock(shared.target_mu);
    // Raised even when the same target is set again, so a page requested before this call is
    // recognised as stale.
    ++shared.generation;
    shared.target = std::move(target);
    shared.connection = connection;
  }
  wake(shared);
}

void stop_live_view(LiveView& view) {
  view.shared->stop = true;
  wake(*view.shared);
}

void live_updates_loop(std::shared_ptr<LiveShared> shared_ptr, ExternalPrinter printer, DaemonConnection connection) {
  LiveShared& shared = *shared_ptr;
  bool disconnected = false;
  for (;;) {
    if (shared.stop) return;
    wait_for_wake(shared);
    if (shared.stop) return;

    uint64_t generation;
    std::optional<LiveTarget> target;
    {
      std::lock_guard lock(shared.target_mu);
      generation = shared.generation;
      target = shared.target;
      if (shared.connection) connection = *shared.connection;
    }
    if (!target) continue;

    // No lock is held during the call, so aiming the view elsewhere does not have to wait for this
    // poll's answer.
    auto page = read_conversation_page(connection, *target);
    if (page) {
      if (shared.stop) return;
      std::vector<HarnessLine> lines;
      {
        std::lock_guard target_lock(shared.target_mu);
        // The target may have moved during the fetch; a stale page is then neither printed nor
        // recorded as seen.
        if (shared.generation == generation && shared.target == target) {
          std::lock_guard seen_lock(shared.seen.mu);
          auto found = shared.seen.ids.find(target->conversation_id);
          if (found != shared.seen.ids.end()) {
            lines = new_harness_lines(*page, found->second);
          } else {
            std::set<std::string> ids;
            new_harness_lines(*page, ids);
            shared.seen.ids.emplace(target->conversation_id, std::move(ids));
          }
        }
      }
      if (!lines.empty() && !printer(live_text(live_heading(*target), lines))) return;
      disconnected = false;
      continue;
    }

    // One notice per outage: after it, failures stay silent until a poll succeeds.
    if (disconnected) continue;
    if (shared.stop) {
      disconnected = false;
      continue;
    }
    // A failure that belongs to an earlier aim is not reported, since the next poll uses the new
    // target and connection.
    bool unchanged;
    {
      std::lock_guard lock(shared.target_mu);
      unchanged = shared.generation == generation;
    }
    if (unchanged) {
      if (!printer("Live harness updates disconnected; retrying. Saved conversation is unchanged.")) return;
      disconnected = true;
    } else {
      disconnected = false;
    }
  }
}

}  // namespace quorvane
