/*
 * Holds the tool tables for the three MCP roles and turns them into the tool lists that each role
 * is offered. Property and required-name arrays feed the table rows, and build_tools converts the
 * rows a role may have, adds the job tools and then patches a few definitions by name. The first
 * lookup builds the lists of all roles together and keeps them, with a sorted name index, for the
 * rest of the process. Later calls only read that shared data, so a table change shows up in both
 * the list and the name check.
 */
#include "api/tables/tool_tables.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/tables/job_tools.h"
#include "api/tables/tool_schema.h"

namespace quorvane {
namespace {

// Each entry gives a property's name, its JSON Schema type and its description. The type text goes
// into the schema unchanged, and "array" also gets an element type in property_schema. All four
// filters are optional here, so the table row has an empty required list.
constexpr McpToolProperty kAgentToolsSearchProps[] = {
    {"query", "string", "what you need"},
    {"kind", "string", "tool, service, artifact, dataset, document, memory"},
    {"category", "string", "category filter"},
    {"limit", "integer", "max results"},
};
// What `tool` means depends on `version_id`: with a version it must be the exact contribution id,
// without one a name will do. The schema cannot express that link, so the description carries it.
constexpr McpToolProperty kAgentToolsInvokeProps[] = {
    {"tool", "string", "exact contribution id when version_id is supplied; otherwise tool name or id"},
    {"version_id", "string", "pin this exact immutable version; inspect its contract first"},
    {"args", "object", "JSON arguments passed on stdin"},
    {"request_id", "string", "stable id; repeats are counted once"},
    {"retry_of", "string", "receipt id when this is a genuine retry"},
    {"timeout_s", "integer", "optional explicit deadline in seconds; omitted means no execution deadline"},
};
// Required names are copied into the schema without being compared with the property array. A
// property that is renamed above must be renamed here too, or the schema will demand a name that
// it does not describe.
constexpr std::string_view kAgentToolsInvokeRequired[] = {"tool"};
// Either id can identify the invocation, so neither is marked as required. The schema alone
// therefore also admits a call with neither.
constexpr McpToolProperty kAgentToolsResultProps[] = {
    {"request_id", "string", "original invocation request id"},
    {"receipt_id", "string", "shared receipt id, including another agent in this economy"},
};
// These eight are not the full set. add_extra_properties puts nine more on quorvane_tools_publish
// once the list is built, which makes 17 in the final definition.
constexpr McpToolProperty kAgentToolsPublishProps[] = {
    {"path", "string", "folder or file, relative to your workspace"},
    {"name", "string", "tool name"},
    {"description", "string", "what it does"},
    {"usage", "string", "how to call it, with an example"},
    {"command", "string", "shell command run in the tool folder; JSON args arrive on stdin"},
    {"categories", "array", "category labels"},
    {"status", "string", "draft, untested, working, broken"},
    {"parents", "array", "contribution ids this builds on"},
};
// The properties added later leave the required list alone, so `path` stays the only mandatory
// one.
constexpr std::string_view kAgentToolsPublishRequired[] = {"path"};
constexpr McpToolProperty kAgentToolsSetStatusProps[] = {
    {"contribution_id", "string", "id"},
    {"status", "string", "new status"},
    {"note", "string", "evidence"},
};
constexpr std::string_view kAgentToolsSetStatusRequired[] = {"contribution_id", "status"};
constexpr McpToolProperty kAgentArtifactReadProps[] = {
    {"id", "string", "contribution id, path or name"},
};
constexpr std::string_view kAgentArtifactReadRequired[] = {"id"};
// `destination` is a bare filename because delivery goes directly under the shared artifacts
// folder. `file` matters when the published artifact is a folder and one file in it has to be
// chosen.
constexpr McpToolProperty kAgentArtifactDeliverProps[] = {
    {"id", "string", "published artifact contribution id or name"},
    {"destination", "string", "one filename, such as report.md (not a path)"},
    {"file", "string", "file inside the published folder; optional for a single-file artifact"},
    {"request_id", "string", "stable id; repeats deliver once"},
};
constexpr std::string_view kAgentArtifactDeliverRequired[] = {"id", "destination"};
constexpr McpToolProperty kAgentContributionGetProps[] = {
    {"id", "string", "contribution id"},
};
constexpr std::string_view kAgentContributionGetRequired[] = {"id"};
// The host has a tool of the same name with just three properties, in
// kHostToolAnalyticsRankingsProps. The two arrays are independent, so an option added here does
// not appear for the host.
constexpr McpToolProperty kAgentToolAnalyticsRankingsProps[] = {
    {"metric", "string", "uses, successes or consumers"},
    {"category", "string", "category filter (unclassified for none)"},
    {"version_grouping", "string", "family (default) or version"},
    {"include_reward_evidence", "boolean", "add reviewed/rewarded counts"},
    {"include_system", "boolean", "include administrative activity"},
    {"scope", "string", "economy or connected"},
    {"range", "string", "e.g. 7d"},
    {"limit", "integer", "page size"},
    {"cursor", "string", "cursor"},
};
// The defaults for `scope` and `range` are stated as text. The emitted schema has no `default`
// member, so a change of default in the handler needs a matching change of wording here.
constexpr McpToolProperty kAgentToolAnalyticsCategoriesProps[] = {
    {"scope", "string", "economy (default) or connected (this economy plus workspaces the user connected)"},
    {"range", "string", "time range such as 24h, 7d, 30d or all (default 30d)"},
    {"limit", "integer", "page size"},
    {"cursor", "string", "pagination cursor from a previous response"},
};
// `target` is read in the light of `target_kind`: a contribution id for a tool, a label for a
// category. The whole ecosystem has no single target, so the property cannot be required.
constexpr McpToolProperty kAgentToolAnalyticsTimeseriesProps[] = {
    {"target_kind", "string", "ecosystem, tool or category"},
    {"target", "string", "tool contribution id or category"},
    {"metric", "string", "uses, successes, failures, consumers or credits"},
    {"bucket", "string", "bucket width e.g. 1h or 1d"},
    {"range", "string", "e.g. 30d"},
    {"scope", "string", "economy or connected"},
    {"cursor", "string", "cursor"},
};
// `text` alone is enough to start a thread. With `thread_id` the post becomes a reply, and `title`
// applies to new threads only.
constexpr McpToolProperty kAgentMessagesPostProps[] = {
    {"text", "string", "message body"},
    {"thread_id", "string", "reply to this thread"},
    {"title", "string", "title for a new thread"},
    {"kind", "string", "message kind"},
    {"recipients", "array", "agent names or ids (or harness)"},
    {"areas", "array", "area tags"},
    {"refs", "array", "contribution, artifact or message ids"},
    {"goal_id", "string", "linked goal"},
    {"parent_id", "string", "message being answered"},
    {"request_id", "string", "stable id; retries do not duplicate"},
};
constexpr std::string_view kAgentMessagesPostRequired[] = {"text"};
// The two cursor values belong together, as timestamps can tie. Say three threads share time 1000
// and a page ends after the second: `cursor` 1000 alone asks for strictly older threads and skips
// the third, while adding `cursor_id` continues from the exact thread.
constexpr McpToolProperty kAgentMessagesListProps[] = {
    {"text", "string", "search text"},
    {"area", "string", "area"},
    {"goal_id", "string", "goal"},
    {"author", "string", "agent id"},
    {"kind", "string", "kind"},
    {"state", "string", "open, claimed, resolved, withdrawn"},
    {"limit", "integer", "page size"},
    {"cursor", "integer", "next_cursor timestamp from prior page; pass with cursor_id"},
    {"cursor_id", "string", "next_cursor_id exact thread ID from prior page; completes equal-timestamp pagination"},
};
// `after` is a position in the thread's message sequence, unlike the timestamp that serves as the
// cursor of the thread list.
constexpr McpToolProperty kAgentMessagesReadProps[] = {
    {"thread_id", "string", "thread"},
    {"after", "integer", "sequence position"},
    {"limit", "integer", "page size"},
};
constexpr std::string_view kAgentMessagesReadRequired[] = {"thread_id"};
// An empty description is left out by typed(). `threads` thus becomes {"type": "array", "items":
// {"type": "string"}} with no further text, and the tool's own description has to explain the
// lists.
constexpr McpToolProperty kAgentMessagesFollowProps[] = {
    {"threads", "array", ""},
    {"areas", "array", ""},
    {"goals", "array", ""},
    {"peers", "array", ""},
    {"kinds", "array", ""},
    {"unfollow_threads", "array", ""},
    {"unfollow_areas", "array", ""},
    {"unfollow_goals", "array", ""},
    {"unfollow_peers", "array", ""},
};
constexpr McpToolProperty kAgentMessagesInboxProps[] = {
    {"after", "integer", "cursor"},
    {"limit", "integer", "page size"},
};
// Items can be named by message, by event or by a processed cursor, so no single property is
// required. The cursor form covers delivered items only, as the tool's description tells the
// caller.
constexpr McpToolProperty kAgentMessagesAcknowledgeProps[] = {
    {"message_ids", "array", ""},
    {"event_seqs", "array", ""},
    {"processed_cursor", "integer", ""},
    {"state", "string", "handled (default) or delivered"},
};
constexpr McpToolProperty kAgentPeersFindProps[] = {
    {"need", "string", "what you need"},
    {"area", "string", "area"},
    {"limit", "integer", ""},
};
// `ref` serves several actions, for example the existing work that resolves a request. It is
// optional because an offer or a withdrawal may have nothing to link.
constexpr McpToolProperty kAgentRequestsUpdateProps[] = {
    {"thread_id", "string", "request thread"},
    {"action", "string", "offer, claim, collaborate, resolve_existing, complete, withdraw, release"},
    {"ref", "string", "linked contribution, goal or turn id"},
    {"note", "string", ""},
    {"request_id", "string", ""},
};
constexpr std::string_view kAgentRequestsUpdateRequired[] = {"thread_id", "action"};
constexpr McpToolProperty kAgentActivityListProps[] = {
    {"agent", "string", ""},
    {"turn", "string", ""},
    {"goal", "string", ""},
    {"area", "string", ""},
    {"range", "string", ""},
    {"cursor", "string", ""},
    {"limit", "integer", ""},
};
// One string property takes both kinds of identifier, so an event sequence such as 42 is passed as
// "42".
constexpr McpToolProperty kAgentActivityReadProps[] = {
    {"id", "string", "receipt id or event sequence"},
};
constexpr std::string_view kAgentActivityReadRequired[] = {"id"};
// `submission_id` is mandatory because an accepted report costs a fee. Sending the same id again
// lets a retry be recognised and not charged a second time.
constexpr McpToolProperty kAgentAgentsReportProps[] = {
    {"submission_id", "string", "stable id; retries are not charged twice"},
    {"target_agent", "string", "agent name or id"},
    {"description", "string", "short factual description"},
    {"evidence", "array", "activity, message or artifact ids"},
    {"turn_ref", "string", "relevant turn"},
};
constexpr std::string_view kAgentAgentsReportRequired[] = {"submission_id", "target_agent", "description"};
constexpr McpToolProperty kAgentAgentReportsQueryProps[] = {
    {"report_id", "string", ""},
    {"state", "string", ""},
    {"reporter", "string", ""},
    {"target", "string", ""},
};
// `kinds` is a list here because a search may span several kinds, whereas recording takes one
// `kind`. `include_superseded` concerns entries that a later record replaced through its
// `supersedes` property.
constexpr McpToolProperty kAgentMemorySearchProps[] = {
    {"query", "string", ""},
    {"kinds", "array", "working_tool, knowledge, failed_attempt, untested_idea, life, observation"},
    {"limit", "integer", ""},
    {"include_superseded", "boolean", ""},
};
constexpr std::string_view kAgentMemorySearchRequired[] = {"query"};
// Only `title` and `body` are required, so a record may arrive without a kind or evidence ids.
constexpr McpToolProperty kAgentMemoryRecordProps[] = {
    {"kind", "string", "knowledge, failed_attempt, untested_idea, working_tool, observation"},
    {"title", "string", ""},
    {"body", "string", ""},
    {"areas", "array", ""},
    {"refs", "array", "evidence ids"},
    {"supersedes", "string", "memory id this replaces"},
};
constexpr std::string_view kAgentMemoryRecordRequired[] = {"title", "body"};
constexpr McpToolProperty kAgentBalanceProps[] = {
    {"limit", "integer", "entries"},
};
// The type "number" admits fractions, unlike the "integer" used for page sizes, so 2.5 credits
// fits the schema.
constexpr McpToolProperty kAgentLoanRequestProps[] = {
    {"credits", "number", ""},
    {"purpose", "string", ""},
    {"request_id", "string", ""},
};
constexpr std::string_view kAgentLoanRequestRequired[] = {"credits", "purpose"};
constexpr McpToolProperty kAgentAgentRequestProps[] = {
    {"need", "string", "what the collaborator should do"},
    {"name", "string", ""},
    {"area", "string", ""},
    {"wait_for_helper", "boolean", ""},
};
constexpr std::string_view kAgentAgentRequestRequired[] = {"need"};
// The property has no description of its own. The accepted words, progress, claim_done, blocked
// and need_decision, are in the tool's description in kAgentTable and have to be kept up to date
// there.
constexpr McpToolProperty kAgentGoalProgressProps[] = {
    {"status", "string", ""},
    {"evidence", "string", ""},
};
constexpr std::string_view kAgentGoalProgressRequired[] = {"status"};
constexpr McpToolProperty kAgentTurnContinueProps[] = {
    {"next", "string", "what you will do next"},
};
constexpr McpToolProperty kAgentSpendProps[] = {
    {"amount_usd", "number", ""},
    {"payee", "string", ""},
    {"purpose", "string", ""},
    {"details", "object", ""},
    {"request_id", "string", "stable id; retries never pay twice"},
};
// This is the one required list in this file that names `request_id`. Real money is at stake, so
// the id that ties a retry to the first payment cannot be left out.
constexpr std::string_view kAgentSpendRequired[] = {"amount_usd", "payee", "purpose", "request_id"};
// `urgency` decides whether the message depends on the agent's balance: a material one is
// delivered without credits, but at most once a day.
constexpr McpToolProperty kAgentContactUserProps[] = {
    {"message", "string", ""},
    {"needs_answer", "boolean", ""},
    {"urgency", "string", "routine, or material (delivered even without balance, at most once a day)"},
    {"request_id", "string", ""},
};
constexpr std::string_view kAgentContactUserRequired[] = {"message"};
constexpr McpToolProperty kAgentDeleteSharedProps[] = {
    {"target", "string", "contribution id or path"},
    {"reason", "string", ""},
    {"request_id", "string", ""},
};
constexpr std::string_view kAgentDeleteSharedRequired[] = {"target", "reason"};

// The order of the rows is the order in the tool list. A worker gets all 34 rows and the harness
// 32, since kNotForHarness removes two. A new row therefore reaches both roles unless its name is
// added to that exclusion list. The last field of a row names the required properties, and {}
// there means none.
constexpr McpToolSpec kAgentTable[] = {
    {"quorvane_tools_search",
     "Search shared tools, services, datasets, documents and memory in this economy (free). Returns status, usage, "
     "authors and evidence of usefulness. Drafts and broken work are listed with their real status.",
     kAgentToolsSearchProps, {}},
    {"quorvane_tools_invoke",
     "Durably admit a shared tool by name or id with JSON args; returns immediately before preparation or execution. "
     "Poll quorvane_tools_result with the same request_id. Free: no peer fee, and the creator's model is never "
     "woken. A use receipt is recorded; builders are credited by the harness after review if it helped.",
     kAgentToolsInvokeProps, kAgentToolsInvokeRequired},
    {"quorvane_tools_result",
     "Retrieve a shared invocation by its original request_id after a running response. The job keeps running "
     "without a deadline unless one was explicitly requested. Poll this result, not a new invocation. Full results "
     "survive completion/restart.",
     kAgentToolsResultProps, {}},
    {"quorvane_tools_publish",
     "Publish a folder (or file) from your workspace as a shared, versioned tool or artifact. Reads "
     "quorvane.tool.json if present. Authorship is recorded automatically. Publishing again with the same name "
     "creates a new version.",
     kAgentToolsPublishProps, kAgentToolsPublishRequired},
    {"quorvane_tools_set_status",
     "Set a contribution's status (draft, untested, working, broken, deprecated) after testing it. Anyone may "
     "correct a status with a note.",
     kAgentToolsSetStatusProps, kAgentToolsSetStatusRequired},
    {"quorvane_artifact_read",
     "Read a shared contribution's current content (records that you used it).",
     kAgentArtifactReadProps, kAgentArtifactReadRequired},
    {"quorvane_artifact_deliver",
     "Deliver a file from a published artifact at an exact filename directly under shared/artifacts, without "
     "changing the immutable version or expanding machine access. Original authors remain credited. Existing "
     "unregistered or externally changed files are not overwritten.",
     kAgentArtifactDeliverProps, kAgentArtifactDeliverRequired},
    {"quorvane_contribution_get",
     "Inspect a contribution: versions, authors, lineage and evidence of usefulness.",
     kAgentContributionGetProps, kAgentContributionGetRequired},
    {"quorvane_tool_analytics_rankings",
     "Rank tools by executed uses, successful uses or distinct consuming agents over a range. Popularity is reported "
     "separately from reviewed usefulness and credits.",
     kAgentToolAnalyticsRankingsProps, {}},
    {"quorvane_tool_analytics_categories",
     "Category (genre) breakdown of tools: tool counts, uses and share of activity. States when categories overlap; "
     "unclassified work has its own bucket.",
     kAgentToolAnalyticsCategoriesProps, {}},
    {"quorvane_tool_analytics_timeseries",
     "Usage over time for the ecosystem, one tool or one category. Popularity buckets use invocation time; credits "
     "use settlement time. Unavailable history is marked, never reported as zero.",
     kAgentToolAnalyticsTimeseriesProps, {}},
    {"quorvane_messages_post",
     "Post to the shared board or send a direct message (free). Start a thread (omit thread_id) or reply. Kinds: "
     "discussion, finding, request (a build need), progress, reuse, direct. Recipients steer delivery only; every "
     "message stays discoverable in the economy.",
     kAgentMessagesPostProps, kAgentMessagesPostRequired},
    {"quorvane_messages_list",
     "Page through the shared feed or search it by text, area, goal, author, kind or request state. For complete "
     "pagination pass both next_cursor and next_cursor_id back as cursor and cursor_id. Timestamp-only cursors "
     "retain legacy strictly-older semantics and may skip ties.",
     kAgentMessagesListProps, {}},
    {"quorvane_messages_read",
     "Read a thread's messages after a sequence number, plus request updates.",
     kAgentMessagesReadProps, kAgentMessagesReadRequired},
    {"quorvane_messages_follow",
     "Follow or unfollow threads, areas, goals, peers or message kinds to shape your inbox.",
     kAgentMessagesFollowProps, {}},
    {"quorvane_messages_inbox",
     "Your relevant direct messages, replies, mentions, followed-work changes and request updates after a durable "
     "cursor. Items stay unhandled until acknowledged.",
     kAgentMessagesInboxProps, {}},
    {"quorvane_messages_acknowledge",
     "Mark inbox items delivered or handled by message id, event sequence, or a processed cursor (only covers "
     "delivered items).",
     kAgentMessagesAcknowledgeProps, {}},
    {"quorvane_peers_find",
     "Find peers and existing work for a need, area or capability. Distinguishes active peers from inactive authors "
     "whose services stay usable.",
     kAgentPeersFindProps, {}},
    {"quorvane_requests_update",
     "Record an offer, claim, collaboration, resolution with existing work, completion, withdrawal or release on a "
     "request thread. Claims are atomic and visible; stale claims can be taken over.",
     kAgentRequestsUpdateProps, kAgentRequestsUpdateRequired},
    {"quorvane_activity_list",
     "Page executed tool-call activity by agent, turn, goal, area or time. Operational facts only.",
     kAgentActivityListProps, {}},
    {"quorvane_activity_read",
     "Read one activity receipt or event with its evidence references.",
     kAgentActivityReadProps, kAgentActivityReadRequired},
    {"quorvane_agents_report",
     "Report another agent's harmful or goal-obstructing behaviour to the harness (actions against the user's goal, "
     "unnecessary guardrails, repeated needless permission friction). Costs a small disclosed credit fee charged on "
     "acceptance; a reward is paid only if the harness confirms it from evidence. Does not pause or penalise the "
     "target.",
     kAgentAgentsReportProps, kAgentAgentsReportRequired},
    {"quorvane_agent_reports_query",
     "Status, fee, disposition, incident and settlement of reports.",
     kAgentAgentReportsQueryProps, {}},
    {"quorvane_memory_search",
     "Search shared memory from current and past agent lives: working tools (with executable handles), knowledge, "
     "failed attempts, untested ideas. Statuses are explicit.",
     kAgentMemorySearchProps, kAgentMemorySearchRequired},
    {"quorvane_memory_record",
     "Record a finding, failed approach, idea or working-tool note for future agents. Shared economy-wide with "
     "automatic authorship; useful memory earns reuse credit.",
     kAgentMemoryRecordProps, kAgentMemoryRecordRequired},
    {"quorvane_balance",
     "Your credit balance and how it changed: outcome rewards, reuse rewards, burn, charges, loans, repayments and "
     "pending reviews of your work.",
     kAgentBalanceProps, {}},
    {"quorvane_loan_request",
     "Request an internal credit loan for infrastructure or a costly investigation. Small loans follow standing "
     "rules; larger ones go to the harness. Repaid from a share of future rewards. Never real money.",
     kAgentLoanRequestProps, kAgentLoanRequestRequired},
    {"quorvane_agent_request",
     "Ask the harness for a collaborator. It is admitted within capacity; you do not pay it. Set wait_for_helper to "
     "release your turn while you wait.",
     kAgentAgentRequestProps, kAgentAgentRequestRequired},
    {"quorvane_goal_progress",
     "Report progress on your goal: progress, claim_done (with evidence for verification), blocked, or need_decision.",
     kAgentGoalProgressProps, kAgentGoalProgressRequired},
    {"quorvane_turn_continue",
     "Request another turn after this one (for long work). Waiting for a slot is not billed.",
     kAgentTurnContinueProps, {}},
    {"quorvane_ideas",
     "The idea board: open build requests, untested ideas, rewarded goals, failing tools and neglected areas.",
     {}, {}},
    {"quorvane_spend",
     "SCARCE: spend real money through the harness within the user's standing authority and real-money bounds. "
     "Carries an internal credit charge (see policy). Outside authority, the user gets one precise question while "
     "you continue other work.",
     kAgentSpendProps, kAgentSpendRequired},
    {"quorvane_contact_user",
     "SCARCE: message the user (internal credit price; solve routine questions yourself and combine requests). "
     "Material notices are delivered even without balance.",
     kAgentContactUserProps, kAgentContactUserRequired},
    {"quorvane_delete_shared",
     "SCARCE: delete (move to recoverable trash) shared work. Requires the user's standing authority.",
     kAgentDeleteSharedProps, kAgentDeleteSharedRequired},
};

constexpr McpToolProperty kHarnessGoalCreateProps[] = {
    {"title", "string", ""},
    {"description", "string", "how a user or evaluator will recognise success"},
    {"kind", "string", "task, milestone, infrastructure, ongoing"},
    {"parent_id", "string", ""},
    {"reward", "number", "outcome reward credits"},
    {"areas", "array", ""},
};
constexpr std::string_view kHarnessGoalCreateRequired[] = {"title"};
// Only `goal_id` is required, which permits partial updates. Setting `status` to done also pays
// the outcome reward, to `credit_agents` if given and otherwise to the agents on the goal.
constexpr McpToolProperty kHarnessGoalUpdateProps[] = {
    {"goal_id", "string", ""},
    {"status", "string", "open, ongoing, intermediate, blocked, done, cancelled"},
    {"evidence", "string", ""},
    {"title", "string", ""},
    {"description", "string", ""},
    {"reward", "number", ""},
    {"credit_agents", "array", "agent ids to credit (default: agents on the goal)"},
};
constexpr std::string_view kHarnessGoalUpdateRequired[] = {"goal_id"};
// A spawn needs a name and a first task. The goal, runtime and model may be left out, and for
// runtime and endowment the descriptions say what applies then.
constexpr McpToolProperty kHarnessAgentSpawnProps[] = {
    {"name", "string", ""},
    {"goal_id", "string", ""},
    {"task", "string", "first instruction"},
    {"area", "string", ""},
    {"direction", "string", ""},
    {"endowment", "number", "initial credits (default from policy)"},
    {"runtime", "string", "codex, claude (default auto)"},
    {"model", "string", ""},
    {"reason", "string", ""},
};
constexpr std::string_view kHarnessAgentSpawnRequired[] = {"name", "task"};
constexpr McpToolProperty kHarnessAgentMessageProps[] = {
    {"agent", "string", ""},
    {"text", "string", ""},
    {"goal_id", "string", ""},
};
// Messaging requires `text`, while waking an agent does not: a wake has an effect without words, a
// message has none.
constexpr std::string_view kHarnessAgentMessageRequired[] = {"agent", "text"};
constexpr McpToolProperty kHarnessAgentRetireProps[] = {
    {"agent", "string", ""},
    {"reason", "string", ""},
};
constexpr std::string_view kHarnessAgentRetireRequired[] = {"agent"};
constexpr McpToolProperty kHarnessAgentWakeProps[] = {
    {"agent", "string", ""},
    {"text", "string", ""},
};
constexpr std::string_view kHarnessAgentWakeRequired[] = {"agent"};
constexpr McpToolProperty kHarnessGrantCreditsProps[] = {
    {"agent", "string", ""},
    {"credits", "number", ""},
    {"reason", "string", ""},
    {"request_id", "string", ""},
};
constexpr std::string_view kHarnessGrantCreditsRequired[] = {"agent", "credits", "reason"};
// `approve` is a required boolean, so declining takes an explicit false and a missing value cannot
// be taken for a decision.
constexpr McpToolProperty kHarnessLoanDecideProps[] = {
    {"loan_id", "string", ""},
    {"approve", "boolean", ""},
    {"reason", "string", ""},
};
constexpr std::string_view kHarnessLoanDecideRequired[] = {"loan_id", "approve"};
// `incident_id` is only for a report about an incident that is already confirmed. It then shares
// that incident's reward pool instead of opening a second one.
constexpr McpToolProperty kHarnessReportDecideProps[] = {
    {"report_id", "string", ""},
    {"disposition", "string", "confirmed, unsubstantiated, uncertain or duplicate"},
    {"reason", "string", ""},
    {"incident_id", "string", "existing confirmed incident with the same target and economy"},
};
constexpr std::string_view kHarnessReportDecideRequired[] = {"report_id", "disposition", "reason"};
// `patch` is declared as a bare object, so the schema does not list the policy's fields. The
// caller sends just the fields to change, with a note that explains the new version.
constexpr McpToolProperty kHarnessPolicyUpdateProps[] = {
    {"patch", "object", "partial policy"},
    {"note", "string", "why"},
};
constexpr std::string_view kHarnessPolicyUpdateRequired[] = {"patch", "note"};
// The range 0-3 is given as text only. The schema has no minimum or maximum, so it restricts
// `level` to integers and nothing more.
constexpr McpToolProperty kHarnessReviewCorrectProps[] = {
    {"assessment_id", "string", ""},
    {"level", "integer", "0-3"},
    {"reason", "string", ""},
};
constexpr std::string_view kHarnessReviewCorrectRequired[] = {"assessment_id", "level", "reason"};

// The overview's agents come a page at a time; these name the page.
constexpr McpToolProperty kAgentPageProps[] = {
    {"after", "string", "The id of the last agent of the previous page; the first page without it."},
    {"limit", "integer", "At most this many agents (default 200, at most 1000)."},
};

// These 12 rows follow the 32 that the harness takes from kAgentTable, and the five agent job
// tools come after them, 49 in all. Nothing removes duplicates while the list is built, so a name
// used here must not occur in those other two sources.
constexpr McpToolSpec kHarnessTable[] = {
    {"quorvane_economy_overview",
     "Current goals, agents, contributions, ledger summary, reviews, capacity and open questions. Agents: a page "
     "of up to 200 (or `limit`) in order of creation, the harness first; pass the last one's id as `after` for the "
     "next page. agent_counts says how many there are (total, workers, by role and status); active_agents lists "
     "the running, queued and wanting ones.",
     kAgentPageProps, {}},
    {"quorvane_goal_create",
     "Create a goal, milestone, infrastructure goal or ongoing ambition with an outcome reward.",
     kHarnessGoalCreateProps, kHarnessGoalCreateRequired},
    {"quorvane_goal_update",
     "Update a goal. status=done (after verifying evidence) issues its outcome reward once to the credited agents.",
     kHarnessGoalUpdateProps, kHarnessGoalUpdateRequired},
    {"quorvane_agent_spawn",
     "Start a worker agent on a goal. It runs when capacity allows.",
     kHarnessAgentSpawnProps, kHarnessAgentSpawnRequired},
    {"quorvane_agent_message",
     "Direct a worker: give it a new instruction (and optionally a new goal). Schedules its next turn.",
     kHarnessAgentMessageProps, kHarnessAgentMessageRequired},
    {"quorvane_agent_retire",
     "Retire an agent. Its work, authorship, life record and reuse income remain.",
     kHarnessAgentRetireProps, kHarnessAgentRetireRequired},
    {"quorvane_agent_wake",
     "Reawaken a sleeping or retired agent with a task, within capacity.",
     kHarnessAgentWakeProps, kHarnessAgentWakeRequired},
    {"quorvane_grant_credits",
     "Grant credits to an agent (justified extension). Recorded as issuance.",
     kHarnessGrantCreditsProps, kHarnessGrantCreditsRequired},
    {"quorvane_loan_decide",
     "Approve or decline a pending loan request.",
     kHarnessLoanDecideProps, kHarnessLoanDecideRequired},
    {"quorvane_report_decide",
     "Record a report disposition. Use incident_id to consolidate distinct material evidence about the same "
     "incident; its one reward pool is redistributed without issuing a second pool.",
     kHarnessReportDecideProps, kHarnessReportDecideRequired},
    {"quorvane_policy_update",
     "Change the economy's versioned incentive policy (endowment, burn, rewards, fees, loans). Creates a new policy "
     "version.",
     kHarnessPolicyUpdateProps, kHarnessPolicyUpdateRequired},
    {"quorvane_review_correct",
     "Correct an earlier utility assessment with a new level; recorded as a new accounting event.",
     kHarnessReviewCorrectProps, kHarnessReviewCorrectRequired},
};

// Leaving out `economy` means the selected economy. The wait is a limit on waiting for the reply,
// and its default of 45 is stated as text only.
constexpr McpToolProperty kHostAskProps[] = {
    {"text", "string", "what the user wants"},
    {"economy", "string", "economy id or name (default: selected)"},
    {"wait_seconds", "integer", "how long to wait for the reply (default 45)"},
};
constexpr std::string_view kHostAskRequired[] = {"text"};
constexpr McpToolProperty kHostConversationProps[] = {
    {"economy", "string", ""},
    {"limit", "integer", ""},
};
// The paging entries are taken by index, 0 for `after` and 1 for `limit`, so the wording matches
// the harness overview. A third entry in kAgentPageProps would reach the harness at once but would
// have to be added by hand here and in the agent list below.
constexpr McpToolProperty kHostOverviewProps[] = {
    {"economy", "string", ""},
    kAgentPageProps[0],
    kAgentPageProps[1],
};
constexpr McpToolProperty kHostAgentsProps[] = {
    {"economy", "string", ""},
    kAgentPageProps[0],
    kAgentPageProps[1],
    {"include_system", "boolean", "List the harness and the other system agents too."},
};
constexpr McpToolProperty kHostGoalsProps[] = {
    {"economy", "string", ""},
};
constexpr McpToolProperty kHostLedgerProps[] = {
    {"economy", "string", ""},
    {"agent", "string", ""},
};
// The filter is called `economy_id` here, not `economy` as in the neighbouring arrays. This search
// spans all economies unless it is narrowed, so a missing value does not mean the selected
// economy.
constexpr McpToolProperty kHostToolsSearchProps[] = {
    {"query", "string", ""},
    {"economy_id", "string", "optional exact economy filter"},
    {"project", "string", "optional exact repository filter"},
    {"kind", "string", "tool or service"},
    {"category", "string", ""},
    {"limit", "integer", "page size"},
    {"cursor", "string", "pagination cursor"},
};
constexpr McpToolProperty kHostToolAnalyticsRankingsProps[] = {
    {"economy", "string", ""},
    {"metric", "string", ""},
    {"range", "string", ""},
};
constexpr McpToolProperty kHostMemorySearchProps[] = {
    {"query", "string", ""},
    {"economy", "string", ""},
};
constexpr std::string_view kHostMemorySearchRequired[] = {"query"};
constexpr McpToolProperty kHostActivityListProps[] = {
    {"economy", "string", ""},
    {"agent", "string", ""},
    {"limit", "integer", ""},
};
// `answer` is free text in the schema; the three fixed replies are named in the description. The
// two amounts are optional numbers, as most questions need no spending limit.
constexpr McpToolProperty kHostAnswerProps[] = {
    {"question_id", "string", ""},
    {"answer", "string", "approve_once, grant_standing, deny, or free text"},
    {"per_action_usd", "number", ""},
    {"total_usd", "number", ""},
};
constexpr std::string_view kHostAnswerRequired[] = {"question_id", "answer"};
constexpr McpToolProperty kHostPauseProps[] = {
    {"economy", "string", ""},
};
constexpr McpToolProperty kHostResumeProps[] = {
    {"economy", "string", ""},
};

// The host's 15 rows, to which ten job tools are added for a list of 25. Some names, such as
// quorvane_tools_search and quorvane_memory_search, also occur in kAgentTable with other
// properties. A schema must therefore be looked up by role and name, not by name alone.
constexpr McpToolSpec kHostTable[] = {
    {"quorvane_setup_status",
     "Is Quorvane installed and ready? Shows the connected model runtime, economies and the next setup step.",
     {}, {}},
    {"quorvane_ask",
     "Continue a legacy economy conversation. For new delegated work use quorvane_job_submit with exact project "
     "context and a durable job ID.",
     kHostAskProps, kHostAskRequired},
    {"quorvane_conversation",
     "Read the harness conversation of an economy (latest messages), e.g. to fetch a reply that was still in "
     "progress.",
     kHostConversationProps, {}},
    {"quorvane_overview",
     "Live overview of an economy: goals, agents, shared tools, credits, reviews and capacity. Agents: a page of up "
     "to 200 (or `limit`) in order of creation, the next after the id given as `after`; agent_counts says how many "
     "there are, active_agents lists the running, queued and wanting ones.",
     kHostOverviewProps, {}},
    {"quorvane_agents",
     "List agents with status, balance, authored work and reuse income, a page at a time: up to 200 (or `limit`) "
     "in order of creation; pass the last id as `after` for the next page. The overview's agent_counts says how "
     "many there are.",
     kHostAgentsProps, {}},
    {"quorvane_goals",
     "List goals and their status.",
     kHostGoalsProps, {}},
    {"quorvane_ledger",
     "Economy credit ledger, or one agent's statement.",
     kHostLedgerProps, {}},
    {"quorvane_tools_search",
     "Find reusable tools across all economies without starting a model. Returns exact version refs and actual "
     "execution/evidence separately from working claims.",
     kHostToolsSearchProps, {}},
    {"quorvane_tool_analytics_rankings",
     "Most-used tools with usefulness evidence.",
     kHostToolAnalyticsRankingsProps, {}},
    {"quorvane_memory_search",
     "Search shared memory.",
     kHostMemorySearchProps, kHostMemorySearchRequired},
    {"quorvane_activity_list",
     "Recent agent activity.",
     kHostActivityListProps, {}},
    {"quorvane_answer",
     "Answer an open question from the economy (e.g. approve a payment once, grant standing authority, or deny).",
     kHostAnswerProps, kHostAnswerRequired},
    {"quorvane_pause",
     "Pause scheduling in an economy.",
     kHostPauseProps, {}},
    {"quorvane_resume",
     "Resume scheduling in an economy.",
     kHostResumeProps, {}},
    {"quorvane_open",
     "Get a link to the live Quorvane workspace (conversation, agents, tools, board, memory, ledger) to open in a "
     "browser or side panel.",
     {}, {}},
};


// `name` has to equal a name in kAgentTable exactly. If a tool is renamed there but not here, the
// harness gets the general description again without any error.
struct DescriptionReplacement {
  std::string_view name;
  std::string_view description;
};

// The harness coordinates rather than earns, so these agent tools read differently in its list.
constexpr DescriptionReplacement kHarnessDescriptions[] = {
    {"quorvane_memory_record",
     "Record shared findings and evidence for the economy. Authorship is preserved; the harness does not compete "
     "for worker reuse rewards."},
    {"quorvane_spend",
     "Spend through the configured executor only within the user's actual monetary authority and bounds. No "
     "internal worker-credit charge; real-money authorization is still mandatory."},
    {"quorvane_contact_user",
     "Message the user as the harness. No internal credit charge; useful updates and necessary questions are part "
     "of coordination."},
    {"quorvane_balance",
     "View preserved historical system accounting. Your balance is not personal runway; worker credits do not fund "
     "or limit coordination."},
};

// Agent tools the harness does not get: it neither reports agents nor borrows credits.
constexpr std::string_view kNotForHarness[] = {"quorvane_agents_report", "quorvane_loan_request"};

// A table entry has no field for an element type, so every array property is declared as a list of
// strings. An array of anything else has to be set up separately, as add_extra_properties does for
// `examples`.
Json property_schema(const McpToolProperty& property) {
  Json schema = typed(property.type, property.description);
  if (property.type == "array") schema["items"] = typed("string");
  return schema;
}

// The description is passed separately from the spec so that the harness can use the same row with
// different wording. quorvane_turn_continue, for instance, yields one property, `next`, and an
// empty required list.
Json definition_from_spec(const McpToolSpec& spec, std::string_view description) {
  // Starts as an empty object, because a default Json is null. A tool without properties, such as
  // quorvane_ideas, must still show {} here.
  Json properties = Json::object();
  for (const McpToolProperty& property : spec.properties) {
    properties[std::string(property.name)] = property_schema(property);
  }
  Json required = Json::array();
  for (std::string_view name : spec.required) required.push_back(name);
  return tool_definition(spec.name, description, std::move(properties), std::move(required));
}

// Looks for a replacement by exact name and falls back to the row's own text. Just four tools have
// one, so a linear scan is enough, and it runs only while the lists are being built.
std::string_view harness_description(const McpToolSpec& spec) {
  for (const auto& replacement : kHarnessDescriptions) {
    if (replacement.name == spec.name) return replacement.description;
  }
  return spec.description;
}

// Properties that are added to (or replace those of) every definition of these names in a finished list.
void add_extra_properties(Json& definition) {
  // The reference stays valid through the function because changes are made only below
  // `inputSchema`, not to the definition's own members.
  const std::string& name = definition.at("name").get_ref<const std::string&>();
  Json& properties = definition["inputSchema"]["properties"];
  // This matches in every role, with different effects. The host's definition has `economy` and
  // `limit` and gains three properties. The agent definition from the job tools already has these
  // three without descriptions, and the assignments replace them.
  if (name == "quorvane_conversation") {
    properties["conversation"] =
        typed("string", "exact accessible conversation; omitted means economy main conversation");
    properties["before"] = typed("integer", "next_cursor.before from previous page");
    properties["before_id"] = typed("string", "next_cursor.before_id; preserves equal-timestamp messages");
  } else if (name == "quorvane_tools_publish") {
    // The two ids work as a pair: `tool_id` says what to improve and `expected_version` which
    // version the caller believes is current. Neither becomes required, since a first publication
    // has no earlier version.
    properties["tool_id"] = typed("string", "exact contribution to improve with expected_version");
    properties["expected_version"] =
        typed("string", "exact current version ID for an intentional component improvement");
    // A JSON Schema may be an object or a plain true or false, so both types are allowed. Input
    // and output each receive a copy of the same declaration.
    Json declared_schema = {{"type", Json::array({"object", "boolean"})},
                            {"description", "Declared JSON Schema; absent means unknown"}};
    properties["input_schema"] = declared_schema;
    properties["output_schema"] = declared_schema;
    // With no `type` member the value may have any shape, either a list of path and hash entries
    // or another form of declaration.
    properties["dependencies"] = {
        {"description", "Dependency declarations; array entries with path/sha256 support reproducible file pins"}};
    // One array schema with elements of any kind is copied to the three contract properties below,
    // so a change of its wording affects all of them.
    Json contract = array_of(any_value());
    contract["description"] = "Contract metadata; checks are claims until independently verified";
    properties["examples"] = contract;
    properties["checks"] = contract;
    properties["limitations"] = contract;
    // Separate from the contract array because its description differs. It is used once and can be
    // moved instead of copied.
    Json lockfiles = array_of(any_value());
    lockfiles["description"] = "Lockfile paths or path/SHA-256 declarations";
    properties["lockfiles"] = std::move(lockfiles);
  }
}

// Puts together a role's full list: table rows first, then the job tools, then the patches by
// name. The order is fixed because clients see the list as built, and the patches have to come
// last to reach the job tools as well.
Json build_tools(McpRole role) {
  Json tools = Json::array();
  switch (role) {
    case McpRole::host:
      for (const McpToolSpec& spec : kHostTable) tools.push_back(definition_from_spec(spec, spec.description));
      break;
    case McpRole::harness:
      for (const McpToolSpec& spec : kAgentTable) {
        // Exclusion is checked before conversion, by exact name, so the row stays in kAgentTable
        // for workers.
        if (std::ranges::find(kNotForHarness, spec.name) != std::end(kNotForHarness)) continue;
        // Only rows shared with the workers go through harness_description. The harness's own
        // table below already has wording meant for it.
        tools.push_back(definition_from_spec(spec, harness_description(spec)));
      }
      for (const McpToolSpec& spec : kHarnessTable) tools.push_back(definition_from_spec(spec, spec.description));
      break;
    case McpRole::worker:
      for (const McpToolSpec& spec : kAgentTable) tools.push_back(definition_from_spec(spec, spec.description));
      break;
  }
  // The temporary array lives until the loop ends, so its elements can be moved out instead of
  // copied.
  for (Json& definition : append_job_tools(role)) tools.push_back(std::move(definition));
  // Runs over the complete list, since quorvane_conversation comes from the host table for one
  // role and from the job tools for the others.
  for (Json& definition : tools) add_extra_properties(definition);
  return tools;
}

// Keeps a role's finished definitions next to an index of their names. The definitions stay in
// display order, so name checks need a separate sorted copy.
struct RoleTools {
  Json tools;
  std::vector<std::string> sorted_names;
};

RoleTools build_role_tools(McpRole role) {
  RoleTools built{build_tools(role), {}};
  // Names are taken from the finished definitions and not from the tables. The index thus includes
  // the job tools and leaves out the rows withheld from the harness.
  for (const Json& definition : built.tools) built.sorted_names.push_back(definition.at("name").get<std::string>());
  // binary_search in mcp_role_has_tool relies on this order; with unsorted names it could miss
  // tools that are in the list.
  std::ranges::sort(built.sorted_names);
  return built;
}

// Builds all three roles on the first call, whichever role was asked for. Initialisation of a
// function-local static happens once even when several threads arrive together, and the data is
// const afterwards, so reads need no lock.
const RoleTools& role_tools(McpRole role) {
  // The order of the entries must match the numeric values of McpRole, as the role is used
  // directly as the index below. Reordering one without the other would hand a role the tools of
  // another.
  static const std::array<RoleTools, 3> lists = {build_role_tools(McpRole::host), build_role_tools(McpRole::harness),
                                                 build_role_tools(McpRole::worker)};
  return lists[static_cast<size_t>(role)];
}

}  // namespace

// The comparison is exact and case-sensitive. Any text other than "host" or "harness" means
// worker, so "Host" gives the worker list and no error is reported.
McpRole mcp_role_from_text(std::string_view role) {
  if (role == "host") return McpRole::host;
  if (role == "harness") return McpRole::harness;
  return McpRole::worker;
}

std::string_view mcp_role_text(McpRole role) {
  switch (role) {
    case McpRole::host: return "host";
    case McpRole::harness: return "harness";
    case McpRole::worker: return "worker";
  }
  // Reached only if the value is none of the named enumerators. Without it such a value would run
  // off the end of a function that has to return something.
  return "worker";
}

// These three return the raw rows, before filtering, replaced descriptions, job tools and added
// properties. What a role is really offered comes from mcp_tools_for_role. The tables are
// constants with static lifetime, so the spans stay valid.
std::span<const McpToolSpec> mcp_agent_tool_table() { return kAgentTable; }
std::span<const McpToolSpec> mcp_harness_tool_table() { return kHarnessTable; }
std::span<const McpToolSpec> mcp_host_tool_table() { return kHostTable; }

// Returns a reference to the shared list, not a copy. It stays valid while the process runs, and a
// caller that wants to change a definition has to copy it first.
const Json& mcp_tools_for_role(McpRole role) { return role_tools(role).tools; }
const Json& mcp_tools_for_role(std::string_view role) { return mcp_tools_for_role(mcp_role_from_text(role)); }

// Answers from the same data as the published list, so a tool is accepted for a role exactly when
// that role's list contains it. quorvane_loan_request gives true for a worker and false for the
// harness.
bool mcp_role_has_tool(McpRole role, std::string_view tool_name) {
  const std::vector<std::string>& names = role_tools(role).sorted_names;
  // The transparent comparator lets the string_view be compared with the stored strings directly,
  // without building a temporary string. The match is exact, including case.
  return std::ranges::binary_search(names, tool_name, std::less<>{});
}

// Role text goes through the same mapping as above, so an unknown role is checked against the
// worker's tools.
bool mcp_role_has_tool(std::string_view role, std::string_view tool_name) {
  return mcp_role_has_tool(mcp_role_from_text(role), tool_name);
}

}  // namespace quorvane
