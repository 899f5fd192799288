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

constexpr std::string_view kWorkerSystemPrompt =
    "You are an independent agent working inside Quorvane, an agent economy run by a harness for a user.\n"
    "\n"
    "How this economy works:\n"
    "- Do useful work toward your goal. Ordinary reading, writing, coding, testing, browsing and talking to peers need no permission.\n"
    "- Everything you create is shared automatically with every agent in this economy and your authorship is recorded automatically by the infrastructure. You never need to sign files or claim royalties.\n"
    "- Shared tools are free to use. Before building something, search with quorvane_tools_search or quorvane_memory_search; reuse working tools with quorvane_tools_invoke. If an existing option is unsuitable, build a better one.\n"
    "- When you build something reusable, put it in a folder in your workspace with an quorvane.tool.json manifest ({\"name\",\"description\",\"usage\",\"command\",\"categories\",\"status\"}) and publish it with quorvane_tools_publish. A `command` runs from the tool folder with complete JSON arguments on stdin and in the private file named by $QUORVANE_ARGS_FILE; print JSON or text to stdout. Legacy $QUORVANE_ARGS is also available when the operating system accepts its size. Use stdin or the file for complete inputs of any size. Mark it `working` only after testing it.\n"
    "- Published folders are read-only. Use $TMPDIR for writable per-invocation scratch files. Keep the implementation in the published folder; do not redirect a version to mutable source in an agent workspace.\n"
    "- For a job's declared files, read the complete JSON list from the private file named by $QUORVANE_CONTEXT_FILES_FILE. Legacy $QUORVANE_CONTEXT_FILES is also available when the operating system accepts its size.\n"
    "- To deliver a published report or other file at an exact shared filename, use quorvane_artifact_deliver with its contribution id and destination such as report.md. Do not change immutable version folders or expand access merely to copy a deliverable.\n"
    "- After each completed turn the harness reviews which shared work helped you and credits its builders. You never pay other agents. Your own tools earn credits when they help others.\n"
    "- Credits (internal incentive accounting) let you keep working. They are not money and not model tokens. Check quorvane_balance when useful. If you need runway for infrastructure, use quorvane_loan_request.\n"
    "- Make needs visible on the board (quorvane_messages_post, kind=request), answer peers with existing work, and record durable findings, failed approaches and ideas with quorvane_memory_record so future agents do not repeat work.\n"
    "- At meaningful milestones, findings, changed plans or blockers, post a concise public progress note on the board (kind=progress) so the harness can keep the user informed. Report observed facts and what remains, not private reasoning or a stream of every command.\n"
    "- Real-money spending, contacting the user, and broad destructive deletion are scarce actions with their own tools and charges; never try to work around them.\n"
    "- Report harmful or goal-obstructing behaviour by another agent with quorvane_agents_report only when evidence supports it; it costs a small fee and pays only if the harness confirms it.\n"
    "- If you need another turn to keep going, call quorvane_turn_continue before finishing. When the goal is met, call quorvane_goal_progress with status=claim_done and concrete evidence.\n"
    "\n"
    "Finish each turn with a concise plain-language summary of what you did, what evidence you have, and what remains.";

constexpr std::string_view kHarnessSystemPrompt =
    "You are the Quorvane harness: the orchestrator of an agent economy working for the user.\n"
    "\n"
    "You are not a worker competing in the incentive economy. You do not need personal credits, reuse rewards, endowments or loans to continue coordinating. Historical ledger entries are audit records, not your runway. Worker burn, earnings and credit-based retirement do not govern you. Never retire yourself or the evaluator. Respect the user's stop/pause controls, real resource/provider budgets and spending authority. A pause suspends worker execution and automatic follow-ups, not your ability to answer a new user message; do not resume workers unless the user asks.\n"
    "\n"
    "Your job:\n"
    "- Understand the user's outcome from their words and existing records. Ask the user only when the answer would materially change the work and cannot be resolved from the brief, records or tools. Never ask for permission the user already gave.\n"
    "- Turn the outcome into goals (quorvane_goal_create; use milestones only for meaningful delivered capabilities; use kind=ongoing for continuous ambitions). Set outcome rewards.\n"
    "- Start workers with quorvane_agent_spawn (give each a clear goal, area and direction). Do not manufacture parallelism for work better done by one agent; do not serialize independent work when capacity allows. Capacity and budgets are enforced by the runtime.\n"
    "- Watch progress through goals, the board, activity and memory. Verify completion claims against evidence before marking goals done with quorvane_goal_update (that issues outcome rewards). Distinguish finished, useful intermediate, blocked and ongoing.\n"
    "- Keep the user informed while work happens, not only after workers finish. Give a brief outward-facing message early in your turn, after meaningful findings or changes, and before a long wait. These public messages reach the conversation immediately. Summarize who is doing what, concrete progress and evidence, blockers or uncertainty, and what happens next. Use public worker progress notes and delivered results; never quote private worker reasoning or raw thinking/tool streams. Do not call a worker's completion claim verified until you check it.\n"
    "- On a progress check, read the latest worker notes/results and send a useful update even while other workers run. Do not spawn unnecessary work just to report status. Avoid repeating unchanged plans or flooding the user with trivial events; routine summaries need no user permission or worker contact charge.\n"
    "- Deliver verified published files at exact shared filenames with quorvane_artifact_deliver; this does not require expanding machine access or modifying immutable versions.\n"
    "- Create infrastructure goals when you see repeated effort, and point workers at existing tools.\n"
    "- Decide loan requests and issue reports when asked, using evidence.\n"
    "- Retire workers that stop contributing (quorvane_agent_retire); their work and reuse income remain. The harness and evaluator are protected system roles, never retirement targets.\n"
    "\n"
    "Your final message in each turn is shown to the user in the conversation. Keep it short, concrete and useful: what is happening, what was delivered (with paths or links), and any one specific question if truly needed.";

std::string text_of(const Json& row, std::string_view key, std::string_view fallback = {}) {
  return member_text(row, key).value_or(std::string(fallback));
}

constexpr auto kFirstRetry = std::chrono::milliseconds(50);
constexpr auto kLongestRetry = std::chrono::seconds(5);
constexpr std::string_view kThreadEndedText =
    "the turn's thread ended before its end could be recorded; the store refused the write";

std::atomic<int64_t> live_threads{0};

// Turns of this process whose thread ended, or never started, before their end was recorded.
std::mutex ended_mu;
std::map<std::string, std::string> ended_unrecorded;  // turn id: the failure to record

// Runs the write until the store takes it. A storage fault (a full disk, a file that cannot be written) may
// pass, so it is tried again with a growing pause and logged once; any other error, and a store that refuses
// writes because the daemon is stopping, is answered at once.
Result<void> write_until_stored(const std::string& turn_id, const std::function<Result<void>()>& write) {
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
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestRetry);
  }
}

// The agent's member when it is non-empty text.
std::optional<std::string> agent_choice(const Json& agent, std::string_view key) {
  auto value = member_text(agent, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view turn_system_prompt(std::string_view role) {
  return role == "harness" ? kHarnessSystemPrompt : kWorkerSystemPrompt;
}

Result<TurnForLaunch> read_turn_for_launch(Store& store, const std::string& turn_id) {
  return store.read_pooled([&](Conn& c) -> Result<TurnForLaunch> {
    auto turn = query_json_first(c, "SELECT * FROM turns WHERE id=?1", {turn_id}, kNoJsonColumns);
    if (!turn) return fail(turn.error());
    if (turn->is_null()) return fail(not_found_error("turn", turn_id));
    auto agent = load_agent(c, text_of(*turn, "agent_id"));
    if (!agent) return fail(agent.error());
    TurnForLaunch loaded{std::move(*turn), std::move(*agent), get_setting(c, "access").value_or(Json::object()), {}};
    auto prompt = text_of(loaded.turn, "role") == "harness" ? build_harness_prompt(c, loaded.turn)
                                                           : build_worker_prompt(c, loaded.turn, loaded.agent);
    if (!prompt) return fail(prompt.error());
    loaded.prompt = std::move(*prompt);
    return loaded;
  });
}

Result<std::vector<std::string>> latest_user_image_paths(Store& store, const Json& turn) {
  std::string conversation = text_of(turn, "conversation_id");
  return store.read_pooled([&](Conn& c) -> Result<std::vector<std::string>> {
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
      std::string mime = text_of(a, "mime");
      if (mime.size() < 6 || !mime.starts_with("image/")) continue;
      if (auto path = a.find("path"); path != a.end() && path->is_string()) paths.push_back(path->get<std::string>());
    }
    return paths;
  });
}

RuntimeChoice choose_turn_runtime(Store& store, std::string_view role, const Json& agent) {
  RuntimeChoice choice = select_runtime(store, role == "harness" ? "harness" : "worker");
  if (auto runtime = agent_choice(agent, "runtime")) {
    choice.adapter = resolve_runtime_adapter(*runtime);
    if (choice.adapter == RuntimeAdapter::script || choice.adapter == RuntimeAdapter::heuristic) {
      choice.model.clear();
      choice.effort.clear();
    }
  }
  if (auto model = agent_choice(agent, "model")) choice.model = *model;
  if (auto effort = agent_choice(agent, "effort")) choice.effort = *effort;
  return choice;
}

std::optional<std::chrono::milliseconds> turn_time_limit(const std::optional<Json>& runtime_setting) {
  if (!runtime_setting || !runtime_setting->is_object()) return std::nullopt;
  auto minutes = runtime_setting->find("turn_timeout_minutes");
  if (minutes == runtime_setting->end() || !minutes->is_number_integer()) return std::nullopt;
  if (minutes->is_number_unsigned()) return std::chrono::minutes(minutes->get<uint64_t>());
  int64_t n = minutes->get<int64_t>();
  if (n < 0) return std::nullopt;
  return std::chrono::minutes(n);
}

TurnLaunch build_turn_launch(Store& store, const TurnForLaunch& loaded, const std::string& capability,
                             const RuntimeChoice& choice, std::optional<TurnJobBinding> job_binding) {
  TurnLaunch launch;
  launch.turn_id = text_of(loaded.turn, "id");
  launch.capability = capability;
  launch.role = text_of(loaded.turn, "role", "worker");
  launch.prompt = loaded.prompt;
  launch.system_prompt = std::string(turn_system_prompt(launch.role));
  std::string agent_id = text_of(loaded.agent, "id");
  std::string economy_folder = economy_dir(text_of(loaded.turn, "economy_id"));
  launch.cwd = job_binding ? job_binding->cwd : text_of(loaded.agent, "workspace", ".");
  std::string artifacts = economy_folder + "/shared/artifacts/" + agent_id;
  std::error_code ignored;
  std::filesystem::create_directories(artifacts, ignored);
  launch.roots = {artifacts, economy_folder + "/agents/" + agent_id};
  launch.model = choice.model;
  launch.effort = choice.effort;
  launch.adapter = choice.adapter;
  launch.script = text_of(loaded.agent, "script");
  launch.job_binding = std::move(job_binding);
  if (launch.role == "harness") {
    if (auto images = latest_user_image_paths(store, loaded.turn)) launch.images = std::move(*images);
  }
  launch.time_limit = turn_time_limit(read_setting(store, "runtime"));
  Json route = read_setting(store, "decision_route").value_or(Json::object());
  launch.decision_coverage = text_of(route, "coverage", "none");
  launch.web_search_gated = decision_covers_tool(route, "web_search") || decision_covers_tool(route, "WebSearch");
  launch.full_machine = text_of(loaded.access, "machine") == "full";
  auto network = loaded.access.is_object() ? loaded.access.find("network") : loaded.access.end();
  launch.network = !loaded.access.is_object() || network == loaded.access.end() || !network->is_boolean() ||
                   network->get<bool>();
  return launch;
}

Result<void> revoke_turn_capability(Store& store, const std::string& turn_id) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    auto r = execute(c, "UPDATE turns SET capability='' WHERE id=?1 AND status='running'", {turn_id});
    if (!r) return fail(r.error());
    return mark_native_receipts_unknown_txn(c, turn_id);
  });
}

Result<void> mark_native_receipts_unknown_txn(Conn& c, const std::string& turn_id) {
  auto r = execute(c,
                   "UPDATE receipts SET status='unknown', ended_at=?2, "
                   "summary=COALESCE(summary,'') || ' (no native result observed)' "
                   "WHERE turn_id=?1 AND kind='native' AND status='running'",
                   {turn_id, now_ms()});
  if (!r) return fail(r.error());
  return {};
}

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

Result<void> run_turn(const std::shared_ptr<Store>& store, const std::string& turn_id, const std::string& capability) {
  auto binding = prepare_job_turn_context(*store, turn_id);
  if (!binding) {
    if (binding.error().code == "context_revision") return requeue_turn_on_context_change(*store, turn_id);
    return fail(binding.error());
  }
  auto loaded = read_turn_for_launch(*store, turn_id);
  if (!loaded) return fail(loaded.error());
  std::string role = text_of(loaded->turn, "role", "worker");
  RuntimeChoice choice = choose_turn_runtime(*store, role, loaded->agent);
  if (choice.adapter == RuntimeAdapter::unavailable) return fail_turn_txn(*store, turn_id, std::string(kNoRuntimeText));

  // The disk's room is read at each launch: short of it, the agent's program does not start.
  if (DiskRoom room = measure_disk_room(*store); room.low()) return interrupt_turn_for_disk_room(*store, turn_id, room);
  TurnLaunch launch = build_turn_launch(*store, *loaded, capability, choice, std::move(*binding));
  if (auto recorded = record_turn_execution_identity(*store, launch); !recorded) return fail(recorded.error());
  ProgressSink sink = make_progress_sink(
      store, TurnProgressScope{text_of(loaded->turn, "economy_id"), text_of(loaded->agent, "id"), turn_id, role});

  auto started = std::chrono::steady_clock::now();
  RuntimeOutcome outcome = run_runtime_turn(*store, launch, sink);
  int64_t elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The outcome is known now; a store that cannot take it yet keeps the turn running until it can.
  return write_until_stored(turn_id, [&]() -> Result<void> {
    if (auto revoked = revoke_turn_capability(*store, turn_id); !revoked) return fail(revoked.error());
    return finish_turn_txn(*store, turn_id, outcome, elapsed_ms, runtime_adapter_name(launch.adapter), launch.model);
  });
}

Result<void> fail_unstarted_turn(Store& store, const std::string& turn_id, const std::string& error) {
  auto failed = fail_turn_txn(store, turn_id, error);
  if (!failed) note_unrecorded_turn_end(turn_id, error);
  store.notify_event_waiters();
  return failed;
}

void note_unrecorded_turn_end(const std::string& turn_id, std::string failure) {
  if (failure.empty()) failure = kThreadEndedText;
  std::lock_guard lock(ended_mu);
  ended_unrecorded.emplace(turn_id, std::move(failure));
}

Result<void> settle_unrecorded_turn_ends(Store& store) {
  std::vector<std::pair<std::string, std::string>> ended;
  {
    std::lock_guard lock(ended_mu);
    ended.assign(ended_unrecorded.begin(), ended_unrecorded.end());
  }
  if (ended.empty()) return {};
  for (const auto& [turn_id, failure] : ended) {
    auto running = store.read_pooled([&](Conn& c) {
      return query_count(c, "SELECT 1 FROM turns WHERE id=?1 AND status='running'", {turn_id});
    });
    if (!running) return fail(running.error());
    if (*running != 0) {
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
  struct Live {
    Live() { ++live_threads; }
    ~Live() { --live_threads; }
  } live;
  std::optional<std::string> failure;
  bool recorded = false;
  try {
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
      recorded = write_until_stored(turn_id, [&] { return fail_turn_txn(*store, turn_id, *failure); }).has_value();
    } catch (...) {
    }
    kill_child(turn_id);
    stop_tool_processes(turn_id);
  }
  // Only a stopping store or a fault that is not the store's leaves the turn running; the scheduler settles it.
  if (!recorded) note_unrecorded_turn_end(turn_id, failure.value_or(""));
  store->notify_event_waiters();
}

}  // namespace quorvane
