/*
 * Builds the JSON Schema definitions of the tools that submit, watch, extend, deliver and cancel
 * jobs, and of those that run pinned tool versions. Small functions make the nested parts, such as
 * a file reference or a job context, and two list builders combine them into whole definitions in
 * list order. The caller picks a list by role and gets a new array each time, as nothing here is
 * cached. Defaults named in the descriptions are text for the caller, not schema keywords.
 */
#include "api/tables/job_tools.h"

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/tables/tool_schema.h"

namespace quorvane {
namespace {

// Only `path` is required. The three roles appear in the description alone, so the schema itself
// accepts any string there.
Json file_ref_schema() {
  return object_schema({{"path", typed("string")},
                        {"role", typed("string", "input, optional or output")},
                        {"sha256", typed("string")}},
                       {"path"});
}

// All three ids are required, so a reference always names one version in one economy and cannot
// mean "the latest".
Json capability_ref_schema() {
  return object_schema(
      {{"economy_id", typed("string")}, {"tool_id", typed("string")}, {"version_id", typed("string")}},
      {"economy_id", "tool_id", "version_id"});
}

// Accepts either a bare path or an object that also pins the branch and the expected head.
Json repository_schema() {
  Json git = object_schema(
      {{"root", typed("string")}, {"branch", typed("string")}, {"expected_head", typed("string")}}, {"root"});
  // oneOf demands exactly one match, which holds because a value cannot be both a string and an
  // object. "/work/app" fits the first form and {"root": "/work/app", "branch": "main"} the
  // second.
  return {{"oneOf", Json::array({typed("string"), std::move(git)})},
          {"description", "exact absolute Git root; omit for non-Git tasks"}};
}

// No member is required, so an empty object is a valid context. Job submission and pinned tool
// runs both use this schema, and a change here alters both tools.
Json job_context_schema() {
  return object_schema({{"repository", repository_schema()},
                        {"cwd", typed("string", "exact absolute execution directory")},
                        {"files", array_of(file_ref_schema())},
                        {"instructions", any_value()},
                        {"capability_refs", array_of(capability_ref_schema())}});
}

// The order of the calls is the order of the list. The braced members and names select the
// tool_definition overload that takes initializer lists, and an empty last argument still yields
// an empty `required` array.
Json host_job_tools() {
  Json tools = Json::array();
  tools.push_back(tool_definition(
      "quorvane_job_submit",
      "Submit work and immediately receive a durable job ID. Exact project context binds its economy; current UI "
      "selection is never used. Reuse request_id to reconcile uncertain admission.",
      {{"objective", typed("string")},
       {"request_id", typed("string", "stable caller key; generated if omitted")},
       {"context", job_context_schema()},
       {"economy_id", typed("string")},
       {"parent_job_id", typed("string")}},
      {"objective"}));
  tools.push_back(tool_definition("quorvane_job_inspect",
                                  "Read one exact job: binding, meaningful revision, progress, questions, result, "
                                  "timing and actual usage. Starts no model.",
                                  {{"job_id", typed("string")}}, {"job_id"}));
  // `after_revision` is optional, so a first wait needs only the job id. The default of 30000
  // stands in the description and is not emitted as a schema default.
  tools.push_back(tool_definition("quorvane_job_wait",
                                  "Wait for a meaningful revision or observation expiry. This never sets a work "
                                  "deadline. The job continues after this call returns.",
                                  {{"job_id", typed("string")},
                                   {"after_revision", typed("integer")},
                                   {"wait_ms", typed("integer", "observation window only; default 30000")}},
                                  {"job_id"}));
  // Text, files and instructions are all optional in the schema, since any one of them may be the
  // addition. A call with just `job_id` therefore passes the schema too.
  tools.push_back(tool_definition(
      "quorvane_job_context",
      "Add instructions, file refs or text to an exact active agent job once. A deterministic code invocation "
      "retains its admitted inputs; changing them requires a new pinned run. Increments its acknowledged context "
      "revision; cannot change repository/cwd/economy. For a terminal job submit a follow-up with parent_job_id.",
      {{"job_id", typed("string")},
       {"request_id", typed("string")},
       {"text", typed("string")},
       {"files", array_of(file_ref_schema())},
       {"instructions", any_value()}},
      {"job_id"}));
  tools.push_back(tool_definition(
      "quorvane_job_results",
      "Retrieve a durable structured result or available partial evidence: actual files, checks, pinned tool refs, "
      "input versions, time, usage and uncertainty. Model claims stay distinct from recorded execution and "
      "independent acceptance.",
      {{"job_id", typed("string")}}, {"job_id"}));
  tools.push_back(tool_definition("quorvane_job_cancel",
                                  "Cancel this exact job and its owned queued/running work. Other jobs remain "
                                  "active. Reports cancelling until drained; already committed effects are not "
                                  "rolled back.",
                                  {{"job_id", typed("string")},
                                   {"request_id", typed("string")},
                                   {"reason", typed("string")}},
                                  {"job_id"}));
  tools.push_back(tool_definition(
      "quorvane_job_list",
      "Find durable jobs across projects, including completed work. Pagination does not change current selection.",
      {{"after", typed("integer")},
       {"limit", typed("integer")},
       {"query", typed("string")},
       {"state", typed("string")},
       {"project", typed("string", "exact repository filter")}},
      {}));
  tools.push_back(tool_definition(
      "quorvane_tool_inspect",
      "Inspect an immutable capability contract, exact versions, dependencies, lockfile hashes, limitations, "
      "execution receipts and accepted checker evidence. Metadata inspection runs no program or model.",
      {{"tool_id", typed("string")}, {"version_id", typed("string")}}, {"tool_id"}));
  // `version_id` is required here but optional for quorvane_tool_inspect: a run needs one pinned
  // version, while an inspection can start from the tool alone.
  tools.push_back(tool_definition(
      "quorvane_tool_run",
      "Run an exact shared tool version as ordinary code, with zero new Quorvane model turns. Returns a durable job "
      "and quick results/receipt when available. Pin version_id and reuse request_id for retries; no model "
      "fallback or dependency installation.",
      {{"tool_id", typed("string")},
       {"version_id", typed("string")},
       {"args", any_value()},
       {"request_id", typed("string")},
       {"context", job_context_schema()},
       {"wait_ms", typed("integer", "brief result observation only, default 1000; no execution cutoff")}},
      {"tool_id", "version_id"}));
  // Built ahead of the list because typed() has no parameter for allowed values. The enum must be
  // added before the schema is moved into the definition below.
  Json expected_status = typed("string",
                               "Expected completed invocation status; default success. An expected validator "
                               "rejection can be tested as failure.");
  expected_status["enum"] = Json::array({"success", "failure"});
  // `actual` and `expected` take any JSON value, including null, but both keys must be present.
  // {"name": "rows", "actual": 3, "expected": 3} is a complete check.
  Json check = object_schema({{"name", typed("string")}, {"actual", any_value()}, {"expected", any_value()}},
                             {"name", "actual", "expected"});
  // `independent` is required, so the caller has to state true or false. The two required arrays
  // must be present, yet the schema sets no minimum length for them.
  tools.push_back(tool_definition(
      "quorvane_tool_record_evidence",
      "Record an external check against an exact completed tool invocation receipt and version. Hashes retained "
      "evidence files; independence and expected results remain owner asserted. Never executes a checker or model.",
      {{"tool_id", typed("string")},
       {"version_id", typed("string")},
       {"receipt_id", typed("string")},
       {"request_id", typed("string")},
       {"expected_receipt_status", std::move(expected_status)},
       {"independent", typed("boolean")},
       {"checks", array_of(std::move(check))},
       {"evidence_files", array_of(file_ref_schema())},
       {"input_refs", any_value()},
       {"dependency_refs", any_value()},
       {"note", typed("string")}},
      {"tool_id", "version_id", "receipt_id", "independent", "checks", "evidence_files"}));
  return tools;
}

// Worker and harness get the same five definitions. quorvane_tool_inspect also exists in the host
// list with another description, so a name has to be looked up within a role.
Json agent_job_tools() {
  Json tools = Json::array();
  // build_tools later passes this definition through add_extra_properties, which replaces
  // `conversation`, `before` and `before_id` with described versions. Of the four properties only
  // `limit` stays as written here.
  tools.push_back(tool_definition("quorvane_conversation",
                                  "Read complete conversation message bodies in this exact economy/job scope. Page "
                                  "older messages with both next_cursor fields; reading starts no model.",
                                  {{"conversation", typed("string")},
                                   {"before", typed("integer")},
                                   {"before_id", typed("string")},
                                   {"limit", typed("integer")}},
                                  {}));
  tools.push_back(tool_definition("quorvane_tool_inspect",
                                  "Inspect the exact pinned version contract, dependencies, limitations and "
                                  "execution evidence of a tool shared with this economy. Runs no program or model.",
                                  {{"tool_id", typed("string")}, {"version_id", typed("string")}}, {"tool_id"}));
  // `job_id` is optional because the tool reads the calling agent's own job.
  tools.push_back(tool_definition("quorvane_job_context_read",
                                  "Read your exact job's latest context revision, binding and parent result "
                                  "references. Legacy unbound turns report no job. Reading does not acknowledge "
                                  "changed instructions.",
                                  {{"job_id", typed("string")}}, {}));
  // The revision is required so that an acknowledgement names what was read. If revision 4 was
  // read and 5 has arrived since, acknowledging 4 does not cover 5.
  tools.push_back(tool_definition("quorvane_job_ack_context",
                                  "Acknowledge the exact context revision you have read and incorporated. A stale "
                                  "revision cannot acknowledge newer instructions.",
                                  {{"revision", typed("integer")}}, {"revision"}));
  // None of these members is required, so partial work still fits the schema. `artifacts` and
  // `checks` take entries of any shape, whereas `tool_refs` needs full version references.
  Json result = object_schema({{"summary", typed("string")},
                               {"artifacts", array_of(any_value())},
                               {"checks", array_of(any_value())},
                               {"remaining", any_value()},
                               {"tool_refs", array_of(capability_ref_schema())},
                               {"status", typed("string")}});
  tools.push_back(tool_definition(
      "quorvane_job_deliver",
      "Deliver your job's structured work after reading and acknowledging its latest context. Include actual paths, "
      "checks, failures and exact tool version refs. Terminal completion waits for owned work to drain; execution "
      "and independent acceptance stay separate.",
      {{"result", std::move(result)}, {"context_revision", typed("integer")}}, {"result"}));
  return tools;
}

}  // namespace

// Nothing is appended here: the caller receives a new array by value and may move its elements
// out. Every role other than host takes the agent list.
Json append_job_tools(McpRole role) { return role == McpRole::host ? host_job_tools() : agent_job_tools(); }

}  // namespace quorvane
