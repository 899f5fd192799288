/*
 * Holds the fixed system prompts of the worker and the harness and builds the text for one of
 * their turns. Both builders ask first for a job section: a turn that has one gets a short prompt
 * built around it, and the economy-wide material is not read at all. Otherwise the records are
 * loaded first and the text is put together afterwards, so a required load that fails answers an
 * error and not half a prompt. The turn's own prompt comes last in every variant, after the
 * context it is to be read in.
 */
#include "scheduler/turns/prompts.h"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "board/memory/memory_search.h"
#include "capabilities/search/contribution_search.h"
#include "economy/ledger/ledger.h"
#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "economy/records/questions.h"
#include "jobs/records/job_prompt_section.h"
#include "store/query.h"
#include "store/settings.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

// Standing rules for workers, with nothing in them that depends on the turn; build_worker_prompt
// does not add them to its text. Tool names, environment variables and the manifest's members are
// spelled out here, so renaming one elsewhere needs the same change in this string. The board
// notes asked for with kind=progress and kind=request are among those build_harness_prompt later
// picks out of the messages by exactly these words.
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

// Standing rules for the harness, again without data of the turn. They lean on the briefing from
// build_harness_prompt, which supplies the goals, worker notes and conversation they speak of. The
// rule that a pause holds back workers but not answers to the user is repeated in that briefing
// beside the economy's status, so both places have to change together.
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

namespace {

// These bound the worker prompt: the row counts serve both as search limits and as loop bounds,
// the others cut single texts, so one long record cannot crowd out the rest.
constexpr size_t kSharedWorkRows = 6;
constexpr size_t kMemoryRows = 5;
constexpr size_t kDescriptionLimit = 160;
constexpr size_t kExcerptLimit = 200;
constexpr size_t kEventDataLimit = 220;

// A member written as compact JSON text; a missing member is "null".
std::string json_text(const Json& row, const char* name) {
  // Anything but an object has no members, so it reads as a missing one. The callers use this for
  // values that need not be strings, such as a reward of 5, printed as 5, or an event's data.
  if (!row.is_object()) return "null";
  auto it = row.find(name);
  return it == row.end() ? "null" : to_json_text(*it);
}

// Parts must be relative: operator/= drops the base when it meets an absolute path. The parts
// "shared", "artifacts" and "a1" on "/e" give "/e/shared/artifacts/a1".
std::string join_path(const std::string& base, std::initializer_list<std::string_view> parts) {
  std::filesystem::path path(base);
  for (std::string_view part : parts) path /= part;
  return path.string();
}

}  // namespace

// Reads id, economy_id and prompt from the turn row, and id, workspace, goal_id, name, area and
// direction from the agent row, so callers must pass rows that carry them. A failed load of the
// job section, economy, goal or inbox ends the call.
Result<std::string> build_worker_prompt(Conn& c, const Json& turn, const Json& agent) {
  const std::string turn_id = text_member(turn, "id");
  const std::string economy_id = text_member(turn, "economy_id");
  const std::string turn_prompt = text_member(turn, "prompt");
  const std::string agent_id = text_member(agent, "id");
  const std::string workspace = text_member(agent, "workspace");

  auto job_section = job_turn_prompt_section(c, turn_id);
  if (!job_section) return fail(job_section.error());
  // A job turn stops here with the section, the workspace and the turn's prompt; economy, goal,
  // memory, inbox and balance are not added to it.
  if (*job_section)
    return fmt::format("{}\nYour artifact workspace: {}\nThis turn: {}", **job_section, workspace, turn_prompt);

  auto economy = load_economy(c, economy_id);
  if (!economy) return fail(economy.error());

  // Stays null when the agent has no goal or its goal row is gone; the goal lines are then left
  // out and the searches run with an empty text.
  Json goal;
  if (std::optional<std::string> goal_id = member_text(agent, "goal_id")) {
    auto row = query_json_first(c, "SELECT id,title,description,kind,status,reward FROM goals WHERE id=?1", {*goal_id},
                                kNoJsonColumns);
    if (!row) return fail(row.error());
    goal = std::move(*row);
  }
  const std::string search_text =
      goal.is_null() ? std::string() : text_member(goal, "title") + " " + text_member(goal, "description");
  const std::vector<std::string> scope{economy_id};

  // The searches only help; a failed one shows no section.
  auto shared_work = search_contributions(c, scope, search_text, std::nullopt, std::nullopt, kSharedWorkRows);
  Json memories = Json::array();
  // The answer's shape is checked before it is used, so a failed search or one without a memories
  // array leaves the empty array from above and no section.
  if (auto found = search_memory(c, scope, search_text, Json{{"limit", kMemoryRows}});
      found && found->is_object() && found->contains("memories") && (*found)["memories"].is_array())
    memories = std::move((*found)["memories"]);

  // The count covers all unhandled items, the query after it only the five newest, so an inbox of
  // 12 is announced as 12 and lists five.
  auto unhandled = query_count(c, "SELECT COUNT(*) FROM inbox WHERE agent_id=?1 AND state!='handled'", {agent_id});
  if (!unhandled) return fail(unhandled.error());
  // An inbox row whose event is gone is counted above but not listed, because of the inner join.
  auto inbox = query_json(c,
                          "SELECT i.event_seq, i.reason, e.kind, e.data FROM inbox i JOIN events e ON "
                          "e.seq=i.event_seq WHERE i.agent_id=?1 AND i.state!='handled' ORDER BY i.event_seq DESC "
                          "LIMIT 5",
                          {agent_id});
  if (!inbox) return fail(inbox.error());
  const std::string economy_folder = economy_dir(economy_id);
  const double balance = balance_of(c, agent_id);

  // From here on nothing can fail with an error. Optional sections without content are left out
  // along with their heading.
  std::string out = "# You\n";
  out += fmt::format("Agent {} ({}) in economy \"{}\". Area: {}. Direction: {}.\n", text_member(agent, "name"), agent_id,
                     text_member(*economy, "name"), text_member(agent, "area", "-"), text_member(agent, "direction", "-"));
  out += fmt::format("Economy outcome: {}\n", text_member(*economy, "outcome"));
  if (!goal.is_null())
    out += fmt::format("Goal {}: {} [{} / {}; outcome reward {} credits]\n{}\n", text_member(goal, "id"),
                       text_member(goal, "title"), text_member(goal, "kind"), text_member(goal, "status"),
                       json_text(goal, "reward"), text_member(goal, "description"));
  // The output folder is shared/artifacts under the economy folder with one subfolder for each
  // agent id, so deliverables of the same name from two agents do not collide.
  out += fmt::format(
      "Workspace (files here are attributed to you automatically): {}\n"
      "Your shared output folder for deliverables (also attributed to you): {}\n"
      "Shared economy folder (read anything; published tools live in shared/tools): {}\n"
      "Balance: {} credits.\n",
      workspace, join_path(economy_folder, {"shared", "artifacts", agent_id}), join_path(economy_folder, {"shared"}),
      format_credits(balance));
  if (shared_work && !shared_work->empty()) {
    out += "\n# Existing shared work that may help (free to use)\n";
    // The bound holds even if the search answers more rows than it was asked for.
    for (size_t i = 0; i < shared_work->size() && i < kSharedWorkRows; ++i) {
      const Json& row = (*shared_work)[i];
      out += fmt::format("- {} [{} · {}] {} — {}\n", text_member(row, "name"), text_member(row, "kind"), text_member(row, "status"),
                         text_member(row, "id"), truncate_with_ellipsis(text_member(row, "description"), kDescriptionLimit));
    }
  }
  if (!memories.empty()) {
    out += "\n# Relevant memory from earlier agents\n";
    for (size_t i = 0; i < memories.size() && i < kMemoryRows; ++i) {
      const Json& entry = memories[i];
      out += fmt::format("- [{} · {}] {} — {}\n", text_member(entry, "kind"), text_member(entry, "status"),
                         text_member(entry, "title"), truncate_with_ellipsis(text_member(entry, "excerpt"), kExcerptLimit));
    }
  }
  if (*unhandled > 0) {
    out += fmt::format("\n# Inbox: {} unhandled item(s). Newest:\n", *unhandled);
    // data is written as compact JSON and cut, so a long event still takes one short line.
    for (const Json& item : *inbox)
      out += fmt::format("- ({}) {}\n", text_member(item, "reason"),
                         truncate_with_ellipsis(json_text(item, "data"), kEventDataLimit));
    out += "Read with quorvane_messages_inbox; acknowledge what you handle.\n";
  }
  out += fmt::format("\n# This turn\n{}\n", turn_prompt);
  return out;
}

namespace {

// The harness's counterpart of the short worker prompt for a job. Agents and goals go in as JSON
// text and not as formatted lines; goals are read with SELECT *, so a column added to that table
// appears in the prompt without a change here. Neither query filters by status.
Result<std::string> build_job_harness_prompt(Conn& c, const Json& turn, const std::string& job_section) {
  const std::string job_id = text_member(turn, "job_id");
  auto agents = query_json(c, "SELECT id,name,role,status,wants_turn,goal_id FROM agents WHERE job_id=?1", {job_id});
  if (!agents) return fail(agents.error());
  auto goals = query_json(c, "SELECT * FROM goals WHERE job_id=?1", {job_id});
  if (!goals) return fail(goals.error());
  // Reads the conversation named by the turn, where the economy-wide briefing takes the economy's
  // harness conversation.
  auto page = chat_page(c, text_member(turn, "conversation_id"), std::nullopt, std::nullopt, 8);
  if (!page) return fail(page.error());
  return fmt::format("{}\nJob agents: {}\nJob goals: {}\nRecent job conversation: {}\nThis turn: {}", job_section,
                     to_json_text(Json(std::move(*agents))), to_json_text(Json(std::move(*goals))), to_json_text(*page),
                     text_member(turn, "prompt"));
}

}  // namespace

// Builds the harness's briefing for one turn. A failed read ends the call, with two exceptions:
// the start of the last harness turn falls back to 0 and the limits to an empty object.
Result<std::string> build_harness_prompt(Conn& c, const Json& turn) {
  const std::string economy_id = text_member(turn, "economy_id");
  auto job_section = job_turn_prompt_section(c, text_member(turn, "id"));
  if (!job_section) return fail(job_section.error());
  if (*job_section) return build_job_harness_prompt(c, turn, **job_section);

  auto economy = load_economy(c, economy_id);
  if (!economy) return fail(economy.error());
  // Sorts goals as open, ongoing, intermediate, blocked, then any other status, with the oldest
  // first within each group. Agents are counted by their current goal, completed turns by the goal
  // stored with the turn, so a worker moved to another goal leaves its finished turns counted
  // under the old one.
  auto goals = query_json(c,
                          "SELECT g.id, g.title, g.description, g.kind, g.status, g.reward, "
                          "(SELECT COUNT(*) FROM agents a WHERE a.goal_id=g.id) AS agents, "
                          "(SELECT COUNT(*) FROM turns t WHERE t.goal_id=g.id AND t.status='completed') AS "
                          "completed_turns FROM goals g WHERE g.economy_id=?1 ORDER BY CASE g.status "
                          "WHEN 'open' THEN 0 WHEN 'ongoing' THEN 1 WHEN 'intermediate' THEN 2 WHEN 'blocked' THEN 3 "
                          "ELSE 4 END, g.created_at",
                          {economy_id}, kNoJsonColumns);
  if (!goals) return fail(goals.error());
  // A worker without a row in balances still appears, with 0, thanks to the left join. Retired
  // workers are listed as well, since the status is shown but not filtered.
  auto workers = query_json(c,
                            "SELECT a.id, a.name, a.status, a.wait_reason, a.goal_id, COALESCE(b.balance,0) AS "
                            "balance FROM agents a LEFT JOIN balances b ON b.account=a.id WHERE a.economy_id=?1 AND "
                            "a.role='worker' ORDER BY a.created_at",
                            {economy_id}, kNoJsonColumns);
  if (!workers) return fail(workers.error());
  auto conversation_id = ensure_harness_conversation(c, economy_id);
  if (!conversation_id) return fail(conversation_id.error());
  // Asks for 14 messages; when the page reports more, the text below names the cursor to go on
  // from.
  auto page = chat_page(c, *conversation_id, std::nullopt, std::nullopt, 14);
  if (!page) return fail(page.error());
  // A failed read counts as "never": the briefing then shows everything, which is safe.
  const int64_t last_start = query_count(c,
                                         "SELECT COALESCE(MAX(started_at),0) FROM turns WHERE economy_id=?1 AND "
                                         "role='harness' AND status='completed'",
                                         {economy_id})
                                 .value_or(0);
  // last_start is when the last completed harness turn began, not when it ended, so that what
  // happened while it ran is not missed. If it ran from 10:00 to 10:05, a worker turn that ended
  // at 10:03 is still reported. Failed and cancelled harness turns do not move the mark, so news
  // they were given is shown again next time.
  auto finished = query_json(c,
                             "SELECT a.name, t.id, t.status, t.final_output AS result, t.error FROM turns t "
                             "LEFT JOIN agents a ON a.id=t.agent_id WHERE t.economy_id=?1 AND t.role='worker' AND "
                             "t.ended_at>?2 ORDER BY t.ended_at DESC, t.id DESC",
                             {economy_id, last_start}, kNoJsonColumns);
  if (!finished) return fail(finished.error());
  // The six threads updated last, whatever their state.
  auto threads =
      query_json(c, "SELECT id, kind, title, state FROM threads WHERE economy_id=?1 ORDER BY updated_at DESC LIMIT 6",
                 {economy_id}, kNoJsonColumns);
  if (!threads) return fail(threads.error());
  auto questions = list_questions(c, economy_id, true);
  if (!questions) return fail(questions.error());
  // The pending reports and requested loans only feed the "Waiting on you" line: the harness gets
  // their number, not the records.
  auto reports = query_count(c, "SELECT COUNT(*) FROM reports WHERE economy_id=?1 AND state='pending'", {economy_id});
  if (!reports) return fail(reports.error());
  auto loans = query_count(c, "SELECT COUNT(*) FROM loans WHERE economy_id=?1 AND status='requested'", {economy_id});
  if (!loans) return fail(loans.error());
  // Only the capacity line needs this setting, so failing to read it does not end the briefing.
  const Json limits = get_setting(c, "limits").value_or(Json::object());
  // The inner join on sender keeps only messages written by agents, and the role test only those
  // of workers; rowid settles the order of messages with the same created_at.
  auto updates = query_json(c,
                            "SELECT a.name, m.kind, m.body FROM messages m JOIN agents a ON a.id=m.sender WHERE "
                            "m.economy_id=?1 AND a.role='worker' AND m.kind IN ('progress','finding','request') AND "
                            "m.created_at>?2 ORDER BY m.created_at DESC, m.rowid DESC",
                            {economy_id, last_start}, kNoJsonColumns);
  if (!updates) return fail(updates.error());

  std::string out =
      fmt::format("# Economy \"{}\" ({})\nOutcome: {}\nCapacity: {} active turns at once.\n", text_member(*economy, "name"),
                  economy_id, text_member(*economy, "outcome"), json_text(limits, "max_active"));
  // The reminder is printed for every status, paused or not; only the status word changes.
  out += fmt::format(
      "Worker execution: {}. You can answer the user while workers are paused. Keep a pause in place unless the "
      "user asks to resume work. You are the coordinator, not a credit-competing worker.\n",
      text_member(*economy, "status", "unknown"));
  // Goals and Workers keep their headings even when empty, which tells the harness there are none;
  // the three sections after them appear only when they have rows.
  out += "\n# Goals\n";
  for (const Json& g : *goals)
    out += fmt::format("- {} [{} {}] {} (reward {}, agents {}, completed turns {})\n{}\n", text_member(g, "id"),
                       text_member(g, "kind"), text_member(g, "status"), text_member(g, "title"), json_text(g, "reward"),
                       json_text(g, "agents"), json_text(g, "completed_turns"), text_member(g, "description"));
  out += "\n# Workers\n";
  for (const Json& w : *workers) {
    const std::string wait_reason = text_member(w, "wait_reason");
    // operator[] on a const object requires the key to exist; the SELECT above names the column,
    // so it does. The same goes for error in the finished turns below.
    const Json& balance = w["balance"];
    out += fmt::format("- {} {} [{}{}] balance {} goal {}\n", text_member(w, "name"), text_member(w, "id"),
                       text_member(w, "status"), wait_reason.empty() ? "" : ": " + wait_reason,
                       format_credits(balance.is_number() ? balance.get<double>() : 0.0), text_member(w, "goal_id", "-"));
  }
  if (!finished->empty()) {
    out += "\n# Worker turns finished since your last turn\n";
    // Results go in whole; finish_turn has already cut them to kFinalOutputMaxBytes when it stored
    // them.
    for (const Json& t : *finished) {
      const Json& error = t["error"];
      out += fmt::format("- {} turn {} ({}): {}{}\n", text_member(t, "name"), text_member(t, "id"), text_member(t, "status"),
                         text_member(t, "result"), error.is_string() ? " ERROR: " + error.get<std::string>() : "");
    }
  }
  if (!threads->empty()) {
    out += "\n# Board\n";
    for (const Json& th : *threads)
      out += fmt::format("- {} [{} {}] {}\n", text_member(th, "id"), text_member(th, "kind"), text_member(th, "state"),
                         text_member(th, "title"));
  }
  if (!updates->empty()) {
    out += "\n# Public worker updates (reported facts, not yet independently verified)\n";
    for (const Json& m : *updates)
      out += fmt::format("- {} [{}]: {}\n", text_member(m, "name", "Worker"), text_member(m, "kind", "progress"),
                         text_member(m, "body"));
  }
  // One line for all three counts, shown as soon as one of them is not 0; the others are then
  // printed as 0.
  if (!questions->empty() || *reports > 0 || *loans > 0)
    out += fmt::format("\n# Waiting on you: {} open user question(s), {} pending report(s), {} loan request(s)\n",
                       questions->size(), *reports, *loans);
  out += fmt::format("\n# Conversation {} (latest last; complete message bodies)\n", *conversation_id);
  // Comparing with true also covers a page without has_more: the lookup then gives null, which is
  // not equal.
  if ((*page)["has_more"] == true)
    out += fmt::format(
        "Earlier messages remain available through quorvane_conversation with conversation={} and cursor {}. "
        "Follow next_cursor until exhausted when prior instructions matter.\n",
        *conversation_id, json_text(*page, "next_cursor"));
  // Bodies are not cut here, in keeping with the heading's promise of complete messages.
  for (const Json& m : (*page)["messages"]) out += fmt::format("{}: {}\n", text_member(m, "role"), text_member(m, "body"));
  out += fmt::format("\n# Now\n{}\n", text_member(turn, "prompt"));
  return out;
}

}  // namespace quorvane
