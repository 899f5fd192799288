/*
 * Carries one agent turn from its stored row to a recorded end, on a thread of its own. The thread
 * prepares the job context, loads the turn and agent, picks a runtime, builds the launch, runs it,
 * then revokes the turn's capability and stores the outcome. Errors and exceptions on that path
 * become a failed turn. When even that cannot be stored, the turn id goes into a mutex-guarded map
 * shared by the process, and a later settling call fails the turn and stops its processes.
 */
#include "scheduler/turns/turn_thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "process/child_registry.h"
#include "process/process_registry.h"
#include "runtime/run_turn.h"
#include "runtime/turn_launch_context.h"
#include "scheduler/turns/disk_room.h"
#include "scarce/decisions/coverage.h"
#include "scheduler/progress/turn_progress.h"
#include "scheduler/turns/outcome.h"
#include "scheduler/turns/prompts.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/json.h"

namespace quorvane {

namespace {

constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kLongestRetry = std::chrono::seconds(5);
constexpr std::string_view kThreadEndedText =
    "the turn's thread ended before its end could be recorded; the store refused the write";

std::atomic<int64_t> live_threads{0};

// Turns of this process whose thread ended, or never started, before their end was recorded.
std::mutex ended_mu;
// An entry stays until settle_unrecorded_turn_ends has dealt with its turn.
std::map<std::string, std::string> ended_unrecorded;  // turn id: the failure to record

// Runs the write until the store takes it. A storage fault (a full disk, a file that cannot be written) may
// pass, so it is tried again with a growing pause and logged once; any other error, and a store that refuses
// writes because the daemon is stopping, is answered at once.
Result<void> write_until_stored(const std::string& turn_id, const std::function<Result<void>()>& write) {
  // This blocks the calling thread for as long as the fault lasts. The write may run many times,
  // so it must be safe to repeat from its beginning.
  auto pause = kFirstRetry;
  bool logged = false;
  for (;;) {
    auto written = write();
    if (written) {
      if (logged) std::fprintf(stderr, "Quorvane recorded the end of turn %s\n", turn_id.c_str());
      return written;
    }
    if (written.error().code != "storage" && written.error().code != "io") return written;
    if (!logged) {
      std::fprintf(stderr, "Quorvane could not record the end of turn %s (%s); retrying until it can\n",
                   turn_id.c_str(), written.error().text().c_str());
      logged = true;
    }
    std::this_thread::sleep_for(pause);
    // The pauses run 50, 100, 200, 400, 800, 1600 and 3200 ms; the next doubling would be 6400 ms
    // and is cut to 5 seconds, where it stays.
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetry);
  }
}

// The agent's member when it is non-empty text.
std::optional<std::string> agent_choice(const Json& agent, std::string_view key) {
  // An empty string counts as no choice, so the value from the settings stands.
  auto value = member_text(agent, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view turn_system_prompt(std::string_view role) {
  return role == "harness" ? kHarnessSystemPrompt : kWorkerSystemPrompt;
}

// Row, agent, access setting and prompt are gathered on one connection, and any failure among them
// except an absent access setting ends the launch.
Result<TurnForLaunch> read_turn_for_launch(Store& store, const std::string& turn_id) {
  return store.read_pooled([&](Conn& c) -> Result<TurnForLaunch> {
    auto turn = query_json_first(c, "SELECT * FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
    if (!turn) return fail(turn.error());
    if (turn->is_null()) return fail(not_found_error("turn", turn_id));
    auto agent = load_agent(c, text_member(*turn, "agent_id"));
    if (!agent) return fail(agent.error());
    // Without an access setting the empty object stands in, which build_turn_launch reads as no
    // full machine access and network allowed.
    TurnForLaunch loaded{std::move(*turn), std::move(*agent), get_setting(c, "access").value_or(Json::object()), {}};
    auto prompt = text_member(loaded.turn, "role") == "harness" ? build_harness_prompt(c, loaded.turn)
                                                           : build_worker_prompt(c, loaded.turn, loaded.agent);
    if (!prompt) return fail(prompt.error());
    loaded.prompt = std::move(*prompt);
    return loaded;
  });
}

Result<std::vector<std::string>> latest_user_image_paths(Store& store, const Json& turn) {
  std::string conversation = text_member(turn, "conversation_id");
  return store.read_pooled([&](Conn& c) -> Result<std::vector<std::string>> {
    // Only the newest user message counts, with rowid breaking ties between equal times. If it has
    // no attachments the result is empty, even when an earlier message carried images.
    auto row = query_json_first(c,
                                "SELECT data FROM chat WHERE conversation_id=?1 AND role='user' "
                                "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                {conversation});
    if (!row) return fail(row.error());
    std::vector<std::string> paths;
    if (!row->is_object() || !(*row)["data"].is_object()) return paths;
    const Json& data = (*row)["data"];
    auto attachments = data.find("attachments");
    if (attachments == data.end() || !attachments->is_array()) return paths;
    for (const auto& a : *attachments) {
      std::string mime = text_member(a, "mime");
      if (mime.size() < 6 || !mime.starts_with("image/")) continue;
      if (auto path = a.find("path"); path != a.end() && path->is_string()) paths.push_back(path->get<std::string>());
    }
    return paths;
  });
}

// The agent's own fields win over the role's settings one by one: an agent that names only a model
// keeps the runtime and effort of the settings.
RuntimeChoice choose_turn_runtime(Store& store, std::string_view role, const Json& agent) {
  RuntimeChoice choice = select_runtime(store, role == "harness" ? "harness" : "worker");
  if (auto runtime = agent_choice(agent, "runtime")) {
    choice.adapter = resolve_runtime_adapter(*runtime);
    // The model and effort selected from the settings are dropped for these two adapters. The
    // agent's own values are applied afterwards and so still take effect.
    if (choice.adapter == RuntimeAdapter::script || choice.adapter == RuntimeAdapter::heuristic) {
      choice.model.clear();
      choice.effort.clear();
    }
  }
  if (auto model = agent_choice(agent, "model")) choice.model = *model;
  if (auto effort = agent_choice(agent, "effort")) choice.effort = *effort;
  return choice;
}

// An integer 30 gives 30 minutes, that is 1,800,000 ms, and 0 gives a limit of zero rather than
// none. A missing setting, -5, 30.5 or the text "30" all give no limit.
std::optional<std::chrono::milliseconds> turn_time_limit(const std::optional<Json>& runtime_setting) {
  if (!runtime_setting || !runtime_setting->is_object()) return std::nullopt;
  auto minutes = runtime_setting->find("turn_timeout_minutes");
  if (minutes == runtime_setting->end() || !minutes->is_number_integer()) return std::nullopt;
  // The JSON library keeps signed and unsigned integers apart and is_number_integer accepts both,
  // so the unsigned kind is read first and only signed values need the test for a negative.
  if (minutes->is_number_unsigned()) return std::chrono::minutes(minutes->get<uint64_t>());
  int64_t n = minutes->get<int64_t>();
  if (n < 0) return std::nullopt;
  return std::chrono::minutes(n);
}

TurnLaunch build_turn_launch(Store& store, const TurnForLaunch& loaded, const std::string& capability,
                             const RuntimeChoice& choice, std::optional<TurnJobBinding> job_binding) {
  TurnLaunch launch;
  launch.turn_id = text_member(loaded.turn, "id");
  launch.capability = capability;
  launch.role = text_member(loaded.turn, "role", "worker");
  launch.prompt = loaded.prompt;
  launch.system_prompt = std::string(turn_system_prompt(launch.role));
  std::string agent_id = text_member(loaded.agent, "id");
  std::string economy_folder = economy_dir(text_member(loaded.turn, "economy_id"));
  // A job binding's folder takes precedence over the agent's workspace; an agent without either
  // runs in the current folder.
  launch.cwd = job_binding ? job_binding->cwd : text_member(loaded.agent, "workspace", ".");
  std::string artifacts = economy_folder + "/shared/artifacts/" + agent_id;
  std::error_code ignored;
  // A failure to create the folder is ignored here and does not stop the launch.
  std::filesystem::create_directories(artifacts, ignored);
  launch.roots = {artifacts, economy_folder + "/agents/" + agent_id};
  launch.model = choice.model;
  launch.effort = choice.effort;
  launch.adapter = choice.adapter;
  launch.script = text_member(loaded.agent, "script");
  // The binding is moved only now because the choice of cwd above still reads it.
  launch.job_binding = std::move(job_binding);
  if (launch.role == "harness") {
    // Images are optional: when reading them fails, the turn goes ahead without them.
    if (auto images = latest_user_image_paths(store, loaded.turn)) launch.images = std::move(*images);
  }
  launch.time_limit = turn_time_limit(read_setting(store, "runtime"));
  Json route = read_setting(store, "decision_route").value_or(Json::object());
  launch.decision_coverage = text_member(route, "coverage", "none");
  // The same tool goes by two names, and a route that covers either one gates it.
  launch.web_search_gated = decision_covers_tool(route, "web_search") || decision_covers_tool(route, "WebSearch");
  launch.full_machine = text_member(loaded.access, "machine") == "full";
  auto network = loaded.access.is_object() ? loaded.access.find("network") : loaded.access.end();
  // The network is off only when the access object holds a boolean false under "network"; a
  // missing or non-boolean member leaves it on. The object test comes first so that find's result
  // is compared only for an object.
  launch.network = !loaded.access.is_object() || network == loaded.access.end() || !network->is_boolean() ||
                   network->get<bool>();
  return launch;
}

// The capability is cleared only while the turn is still running, whereas the turn's open native
// receipts are closed whatever its status.
Result<void> revoke_turn_capability(Store& store, const std::string& turn_id) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto r = execute(c, "UPDATE turns SET capability='' WHERE id=?1 AND status='running'", {turn_id});
    if (!r) return fail(r.error());
    return mark_native_receipts_unknown_txn(c, turn_id);
  });
}

// Takes the caller's connection so that the receipts change in the same transaction as the turn.
// COALESCE matters because joining text to a null summary would give null and lose the note.
Result<void> mark_native_receipts_unknown_txn(Conn& c, const std::string& turn_id) {
  auto r = execute(c,
                   "UPDATE receipts SET status='unknown', ended_at=?2, "
                   "summary=COALESCE(summary,'') || ' (no native result observed)' "
                   "WHERE turn_id=?1 AND kind='native' AND status='running'",
                   {turn_id, now_ms()});
  if (!r) return fail(r.error());
  return {};
}

// Both updates share one transaction, so the turn is not interrupted without its agent being asked
// for a new one. The agent is found through the turn row.
Result<void> requeue_turn_on_context_change(Store& store, const std::string& turn_id) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto interrupted = execute(c,
                               "UPDATE turns SET status='interrupted', ended_at=?2, "
                               "error='Context changed before model launch; requeued with current context' WHERE id=?1",
                               {turn_id, now_ms()});
    if (!interrupted) return fail(interrupted.error());
    auto requeued = execute(c,
                            "UPDATE agents SET status='idle', wants_turn=1, "
                            "next_prompt='Continue with the newly added exact-job context.' "
                            "WHERE id=(SELECT agent_id FROM turns WHERE id=?1)",
                            {turn_id});
    if (!requeued) return fail(requeued.error());
    return {};
  });
}

// Success means that an end was stored, not that the turn went well: a missing runtime, low disk
// room and a changed context also return through here. An error tells turn_thread_main that the
// turn still needs an end.
Result<void> run_turn(const std::shared_ptr<Store>& store, const std::string& turn_id, const std::string& capability) {
  auto binding = prepare_job_turn_context(*store, turn_id);
  if (!binding) {
    // A changed context is no failure of the turn: nothing has been launched yet, so the agent
    // simply gets another turn.
    if (binding.error().code == "context_revision") return requeue_turn_on_context_change(*store, turn_id);
    return fail(binding.error());
  }
  auto loaded = read_turn_for_launch(*store, turn_id);
  if (!loaded) return fail(loaded.error());
  std::string role = text_member(loaded->turn, "role", "worker");
  RuntimeChoice choice = choose_turn_runtime(*store, role, loaded->agent);
  if (choice.adapter == RuntimeAdapter::unavailable) return fail_turn_txn(*store, turn_id, std::string(kNoRuntimeText));

  // The disk's room is read at each launch: short of it, the agent's program does not start.
  if (DiskRoom room = measure_disk_room(*store); room.low()) return interrupt_turn_for_disk_room(*store, turn_id, room);
  TurnLaunch launch = build_turn_launch(*store, *loaded, capability, choice, std::move(*binding));
  // The launch's identity is stored before the program starts; if that write fails, nothing is
  // run.
  if (auto recorded = record_turn_execution_identity(*store, launch); !recorded) return fail(recorded.error());
  ProgressSink sink = make_progress_sink(
      store, TurnProgressScope{text_member(loaded->turn, "economy_id"), text_member(loaded->agent, "id"), turn_id, role});

  auto started = std::chrono::steady_clock::now();
  RuntimeOutcome outcome = run_runtime_turn(*store, launch, sink);
  // Measured before the storing loop, so time spent waiting for the store is not counted as the
  // turn's.
  int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The outcome is known now; a store that cannot take it yet keeps the turn running until it can.
  return write_until_stored(turn_id, [&]() -> Result<void> {
    // Revoking comes first because its update matches only a running turn. If a later step fails
    // and the loop starts over, repeating it is harmless: the capability is already empty and no
    // native receipt is left running.
    if (auto revoked = revoke_turn_capability(*store, turn_id); !revoked) return fail(revoked.error());
    return finish_turn_txn(*store, turn_id, outcome, elapsed_ms, runtime_adapter_name(launch.adapter), launch.model);
  });
}

// For a turn whose thread never ran. The write is tried once, without the waiting loop, and a
// failure is left to settle_unrecorded_turn_ends; waiters are woken either way.
Result<void> fail_unstarted_turn(Store& store, const std::string& turn_id, const std::string& error) {
  auto failed = fail_turn_txn(store, turn_id, error);
  if (!failed) note_unrecorded_turn_end(turn_id, error);
  store.notify_event_waiters();
  return failed;
}

void note_unrecorded_turn_end(const std::string& turn_id, std::string failure) {
  if (failure.empty()) failure = kThreadEndedText;
  std::lock_guard lock(ended_mu);
  // emplace does not overwrite, so the first failure noted for a turn is the one kept.
  ended_unrecorded.emplace(turn_id, std::move(failure));
}

Result<void> settle_unrecorded_turn_ends(Store& store) {
  std::vector<std::pair<std::string, std::string>> ended;
  {
    std::lock_guard lock(ended_mu);
    // Works on a copy so that the mutex is not held during store calls, while ending threads may
    // need it to add their own entries.
    ended.assign(ended_unrecorded.begin(), ended_unrecorded.end());
  }
  if (ended.empty()) return {};
  for (const auto& [turn_id, failure] : ended) {
    // A turn no longer running got its end some other way; its entry is then just dropped.
    auto running = store.read_pooled([&](Conn& c) {
      return query_count(c, "SELECT 1 FROM turns WHERE id=?1 AND status='running'", {turn_id});
    });
    if (!running) return fail(running.error());
    if (*running != 0) {
      // On an error the entry stays in the map and the next call tries it again, while the turns
      // handled before it have already been erased.
      if (auto failed = fail_turn_txn(store, turn_id, failure); !failed) return failed;
      kill_child(turn_id);
      stop_tool_processes(turn_id);
    }
    std::lock_guard lock(ended_mu);
    ended_unrecorded.erase(turn_id);
  }
  store.notify_event_waiters();
  return {};
}

int64_t live_turn_threads() { return live_threads.load(); }

void turn_thread_main(std::shared_ptr<Store> store, std::string turn_id, std::string capability) {
  // Ties the count to the scope, so it goes down however the function is left.
  struct Live {
    Live() { ++live_threads; }
    ~Live() { --live_threads; }
  } live;
  std::optional<std::string> failure;
  bool recorded = false;
  try {
    // Nothing may escape this function, since an exception leaving a thread's main function ends
    // the whole process. Returned errors and exceptions are therefore both turned into a failure
    // text.
    if (auto ran = run_turn(store, turn_id, capability); !ran)
      failure = fmt::format("internal error: {}: {}", ran.error().code, ran.error().message);
    else
      recorded = true;
  } catch (const std::exception& e) {
    failure = fmt::format("internal error (panic): {}", e.what());
  } catch (...) {
    failure = "internal error (panic): ";
  }
  if (failure) {
    try {
      // An exception thrown here leaves `recorded` false, so the turn is noted below like one
      // whose write was refused.
      recorded = write_until_stored(turn_id, [&] { return fail_turn_txn(*store, turn_id, *failure); }).has_value();
    } catch (...) {
    }
    // Runs whether or not the failure was stored, so the turn's child and tool processes do not
    // outlive its thread.
    kill_child(turn_id);
    stop_tool_processes(turn_id);
  }
  // Only a stopping store or a fault that is not the store's leaves the turn running; the scheduler settles it.
  if (!recorded) note_unrecorded_turn_end(turn_id, failure.value_or(""));
  store->notify_event_waiters();
}

}  // namespace quorvane
