/*
 * Pins down the tool lists that each role is offered, so that a change in a name, an order, a
 * schema or a description shows up as a failed test. The lists are joined from three tables and
 * two groups of job tools, and the tests check both the tables and the joined result. Small
 * helpers take names, ranges and single definitions out of a list, and whole definitions are
 * compared as JSON text. The counts hang together: 34 agent tools and 5 job tools make 39 for a
 * worker, 34 less 2 plus 12 plus 5 make 49 for the harness, and 15 plus 10 make 25 for the host.
 */
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/tables/tool_tables.h"
#include "util/json.h"

namespace quorvane {
namespace {

using ::testing::ElementsAreArray;

// Keeps the order of the list, which the position checks depend on. A tool without a name makes
// the lookup throw.
std::vector<std::string> names_of(const Json& tools) {
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool.at("name").get<std::string>());
  return names;
}

// Takes the range from the first index up to but not including the second, so 34 and 39 give five
// names. The bounds are not checked, so the list must be at least as long as the second index. The
// casts are there because iterators are moved by signed distances.
std::vector<std::string> slice(const std::vector<std::string>& names, size_t from, size_t to) {
  return {names.begin() + static_cast<std::ptrdiff_t>(from), names.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The result refers into the list itself and is not a copy, so callers may hold it only as long as
// that list lives.
const Json& find_tool(std::string_view role, std::string_view name) {
  for (const Json& tool : mcp_tools_for_role(role)) {
    if (tool.at("name") == name) return tool;
  }
  // A static null gives the function something valid to refer to when the tool is not found. The
  // failure is recorded without ending the test, and a later lookup in the null value throws.
  static const Json none;
  ADD_FAILURE() << name << " is not in the " << role << " list";
  return none;
}

// In spite of its name this does not stop the test: bad text is recorded as a failure and null is
// returned, which then differs from any real definition as well.
Json parse_or_die(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << parsed.error().message;
  return parsed ? *parsed : Json();
}

TEST(McpToolTables, TablesHaveTheirSizes) {
  EXPECT_EQ(mcp_agent_tool_table().size(), 34u);
  EXPECT_EQ(mcp_harness_tool_table().size(), 12u);
  EXPECT_EQ(mcp_host_tool_table().size(), 15u);
}

TEST(McpToolTables, RoleTextSelectsList) {
  struct Case {
    std::string_view role;
    size_t count;
    McpRole resolved;
  };
  // The match is exact. A capital letter or a space at the end is enough to fall back to the
  // worker list, and so is a role without a list of its own, such as evaluator.
  const Case cases[] = {
      {"host", 25, McpRole::host},       {"worker", 39, McpRole::worker},    {"harness", 49, McpRole::harness},
      {"evaluator", 39, McpRole::worker}, {"", 39, McpRole::worker},         {"Harness", 39, McpRole::worker},
      {"HOST", 39, McpRole::worker},      {"harness ", 39, McpRole::worker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.role));
    EXPECT_EQ(mcp_role_from_text(c.role), c.resolved);
    EXPECT_EQ(mcp_tools_for_role(c.role).size(), c.count);
    // The lists can be asked for by text or by resolved role, and both ways must lead to the same
    // names in the same order.
    EXPECT_EQ(names_of(mcp_tools_for_role(c.role)), names_of(mcp_tools_for_role(c.resolved)));
  }
  EXPECT_EQ(mcp_role_text(McpRole::harness), "harness");
  // Turning a role into text and back must give the same role.
  EXPECT_EQ(mcp_role_from_text(mcp_role_text(McpRole::host)), McpRole::host);
}

// Positions 0 to 33 come from the agent table and 34 to 38 are the job tools. The names at 21 and
// 26 are the two that the harness list leaves out, so their places are fixed here.
TEST(McpToolTables, WorkerListIsAgentTableThenAgentJobTools) {
  const auto names = names_of(mcp_tools_for_role("worker"));
  ASSERT_EQ(names.size(), 39u);
  EXPECT_EQ(names.front(), "quorvane_tools_search");
  EXPECT_EQ(names[21], "quorvane_agents_report");
  EXPECT_EQ(names[26], "quorvane_loan_request");
  EXPECT_EQ(names[33], "quorvane_delete_shared");
  EXPECT_THAT(slice(names, 34, 39),
              ElementsAreArray({"quorvane_conversation", "quorvane_tool_inspect", "quorvane_job_context_read",
                                "quorvane_job_ack_context", "quorvane_job_deliver"}));
}

TEST(McpToolTables, HarnessListDropsReportAndLoanThenAddsHarnessTable) {
  const auto names = names_of(mcp_tools_for_role("harness"));
  ASSERT_EQ(names.size(), 49u);
  // The expected part is built from the table itself. It therefore proves that the remaining tools
  // keep their order, whatever the table holds.
  std::vector<std::string> expected_agent_part;
  for (const McpToolSpec& spec : mcp_agent_tool_table()) {
    if (spec.name != "quorvane_agents_report" && spec.name != "quorvane_loan_request") {
      expected_agent_part.emplace_back(spec.name);
    }
  }
  // 34 agent tools less the two dropped ones leave 32, the harness table fills 32 to 43, and the
  // job tools take the last five places.
  EXPECT_EQ(slice(names, 0, 32), expected_agent_part);
  EXPECT_THAT(slice(names, 32, 44),
              ElementsAreArray({"quorvane_economy_overview", "quorvane_goal_create", "quorvane_goal_update",
                                "quorvane_agent_spawn", "quorvane_agent_message", "quorvane_agent_retire",
                                "quorvane_agent_wake", "quorvane_grant_credits", "quorvane_loan_decide",
                                "quorvane_report_decide", "quorvane_policy_update", "quorvane_review_correct"}));
  // The harness ends with the same five job tools as the worker, in the same order.
  EXPECT_EQ(slice(names, 44, 49), slice(names_of(mcp_tools_for_role("worker")), 34, 39));
}

TEST(McpToolTables, HostListIsHostTableThenHostJobTools) {
  const auto names = names_of(mcp_tools_for_role("host"));
  ASSERT_EQ(names.size(), 25u);
  EXPECT_THAT(slice(names, 0, 15),
              ElementsAreArray({"quorvane_setup_status", "quorvane_ask", "quorvane_conversation",
                                "quorvane_overview", "quorvane_agents", "quorvane_goals", "quorvane_ledger",
                                "quorvane_tools_search", "quorvane_tool_analytics_rankings", "quorvane_memory_search",
                                "quorvane_activity_list", "quorvane_answer", "quorvane_pause", "quorvane_resume",
                                "quorvane_open"}));
  // These ten follow the 15 of the host table. The group differs from the agents' one, though
  // quorvane_tool_inspect is in both.
  EXPECT_THAT(slice(names, 15, 25),
              ElementsAreArray({"quorvane_job_submit", "quorvane_job_inspect", "quorvane_job_wait",
                                "quorvane_job_context", "quorvane_job_results", "quorvane_job_cancel",
                                "quorvane_job_list", "quorvane_tool_inspect", "quorvane_tool_run",
                                "quorvane_tool_record_evidence"}));
}

TEST(McpToolTables, NoRoleListsANameTwice) {
  for (std::string_view role : {"host", "worker", "harness"}) {
    const auto names = names_of(mcp_tools_for_role(role));
    // A set drops repeated names, so its size equals the length of the list only when there are
    // none. The risk is real because the lists are joined: quorvane_conversation, for one, is in
    // the host table and also among the agents' job tools.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << role;
  }
}

// Checks a schema and every schema nested in it: object schemas list only known required names.
void expect_well_formed_schema(const Json& schema, const std::string& where) {
  // A failed assertion leaves only this call of the function, so the schemas beside the broken one
  // are still checked.
  ASSERT_TRUE(schema.is_object()) << where;
  if (schema.contains("properties")) {
    ASSERT_TRUE(schema["properties"].is_object()) << where;
    EXPECT_EQ(schema.value("type", ""), "object") << where;
    for (const auto& [name, property] : schema["properties"].items()) {
      // The path grows on the way down, so a failure names its place: the path of a context file
      // in a submitted job reads quorvane_job_submit.context.files[].path.
      expect_well_formed_schema(property, where + "." + name);
    }
  }
  if (schema.contains("required")) {
    ASSERT_TRUE(schema["required"].is_array()) << where;
    for (const Json& name : schema["required"]) {
      ASSERT_TRUE(name.is_string()) << where;
      // A required name with no matching property would ask callers for an argument that the
      // schema does not describe.
      EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << where << " requires " << name;
    }
  }
  // The default is a JSON null and not a text because the type may itself be a list, as in
  // input_schema of the publish tool. Reading such a list as text would throw.
  if (schema.value("type", Json()) == "array") {
    ASSERT_TRUE(schema.contains("items")) << where;
    expect_well_formed_schema(schema["items"], where + "[]");
  }
  if (schema.contains("oneOf")) {
    // Each choice is a schema of its own, such as a plain path or an object with a root, and gets
    // the same checks.
    for (const Json& choice : schema["oneOf"]) expect_well_formed_schema(choice, where + "|");
  }
  if (schema.contains("description")) {
    // A description may be left out but not left empty. The type is tested first, so the text is
    // read only when there is one.
    EXPECT_TRUE(schema["description"].is_string() && !schema["description"].get<std::string>().empty()) << where;
  }
}

TEST(McpToolTables, EveryDefinitionIsWellFormed) {
  for (std::string_view role : {"host", "worker", "harness"}) {
    for (const Json& tool : mcp_tools_for_role(role)) {
      const std::string name = tool.value("name", "");
      SCOPED_TRACE(std::string(role) + " " + name);
      // The three fields are the name, the description and the input schema; anything more would
      // be sent along to the model's tool list unnoticed.
      EXPECT_EQ(tool.size(), 3u);
      EXPECT_TRUE(name.starts_with("quorvane_"));
      EXPECT_FALSE(tool.value("description", "").empty());
      const Json& schema = tool.at("inputSchema");
      EXPECT_EQ(schema.at("type"), "object");
      // At the top level the required list must be present even when it is empty. Nested schemas
      // may leave it out, as the context of quorvane_job_submit does.
      EXPECT_TRUE(schema.at("required").is_array());
      expect_well_formed_schema(schema, name);
    }
  }
}

TEST(McpToolTables, TableEntriesListRequiredNamesInPropertyOrder) {
  for (auto table : {mcp_agent_tool_table(), mcp_harness_tool_table(), mcp_host_tool_table()}) {
    for (const McpToolSpec& spec : table) {
      // The index moves only forward through the properties and is not reset between required
      // names. With properties a, b, c, the list a, c stops at 0 and then 2 and passes; the list
      // c, a stops at 2, then runs to 3, the end, and fails. A name that is no property at all
      // fails in the same way.
      size_t next = 0;
      for (std::string_view required : spec.required) {
        while (next < spec.properties.size() && spec.properties[next].name != required) ++next;
        EXPECT_LT(next, spec.properties.size()) << spec.name << " requires " << required << " out of order";
      }
    }
  }
}

// The expected text is parsed and written out again by the same writer as the real definition, so
// its spacing and line breaks do not matter. The order inside arrays, such as the required names,
// does.
void expect_definition(std::string_view role, std::string_view name, std::string_view expected) {
  EXPECT_EQ(to_json_text(find_tool(role, name)), to_json_text(parse_or_die(expected))) << role << " " << name;
}

TEST(McpToolTables, AgentTableDefinitionMatchesText) {
  expect_definition("worker", "quorvane_messages_acknowledge", R"({
    "description": "Mark inbox items delivered or handled by message id, event sequence, or a processed cursor (only covers delivered items).",
    "inputSchema": {
      "properties": {
        "event_seqs": {"items": {"type": "string"}, "type": "array"},
        "message_ids": {"items": {"type": "string"}, "type": "array"},
        "processed_cursor": {"type": "integer"},
        "state": {"description": "handled (default) or delivered", "type": "string"}
      },
      "required": [],
      "type": "object"
    },
    "name": "quorvane_messages_acknowledge"
  })");
  // A tool without arguments still carries an empty properties object and an empty required list.
  expect_definition("worker", "quorvane_ideas", R"({
    "description": "The idea board: open build requests, untested ideas, rewarded goals, failing tools and neglected areas.",
    "inputSchema": {"properties": {}, "required": [], "type": "object"},
    "name": "quorvane_ideas"
  })");
}

TEST(McpToolTables, HarnessTableDefinitionMatchesText) {
  // All three properties are required here, and the level keeps its range in the description,
  // since the schema itself sets no bounds.
  expect_definition("harness", "quorvane_review_correct", R"({
    "description": "Correct an earlier utility assessment with a new level; recorded as a new accounting event.",
    "inputSchema": {
      "properties": {
        "assessment_id": {"type": "string"},
        "level": {"description": "0-3", "type": "integer"},
        "reason": {"type": "string"}
      },
      "required": ["assessment_id", "level", "reason"],
      "type": "object"
    },
    "name": "quorvane_review_correct"
  })");
}

TEST(McpToolTables, HostConversationGainsCursorProperties) {
  // The host may name an economy, a property that the worker's tool of the same name does not
  // have. The two also differ in their descriptions, so they are checked separately.
  expect_definition("host", "quorvane_conversation", R"({
    "description": "Read the harness conversation of an economy (latest messages), e.g. to fetch a reply that was still in progress.",
    "inputSchema": {
      "properties": {
        "before": {"description": "next_cursor.before from previous page", "type": "integer"},
        "before_id": {"description": "next_cursor.before_id; preserves equal-timestamp messages", "type": "string"},
        "conversation": {"description": "exact accessible conversation; omitted means economy main conversation", "type": "string"},
        "economy": {"type": "string"},
        "limit": {"type": "integer"}
      },
      "required": [],
      "type": "object"
    },
    "name": "quorvane_conversation"
  })");
}

TEST(McpToolTables, JobToolDefinitionsMatchText) {
  // This is the most deeply nested definition checked in full. It covers an array of objects with
  // their own required lists, a property with an empty schema that takes any value, and a choice
  // between a text and an object. Only the objective is required; context and all that lies in it
  // can be left out.
  expect_definition("host", "quorvane_job_submit", R"({
    "description": "Submit work and immediately receive a durable job ID. Exact project context binds its economy; current UI selection is never used. Reuse request_id to reconcile uncertain admission.",
    "inputSchema": {
      "properties": {
        "context": {
          "properties": {
            "capability_refs": {
              "items": {
                "properties": {"economy_id": {"type": "string"}, "tool_id": {"type": "string"}, "version_id": {"type": "string"}},
                "required": ["economy_id", "tool_id", "version_id"],
                "type": "object"
              },
              "type": "array"
            },
            "cwd": {"description": "exact absolute execution directory", "type": "string"},
            "files": {
              "items": {
                "properties": {
                  "path": {"type": "string"},
                  "role": {"description": "input, optional or output", "type": "string"},
                  "sha256": {"type": "string"}
                },
                "required": ["path"],
                "type": "object"
              },
              "type": "array"
            },
            "instructions": {},
            "repository": {
              "description": "exact absolute Git root; omit for non-Git tasks",
              "oneOf": [
                {"type": "string"},
                {
                  "properties": {"branch": {"type": "string"}, "expected_head": {"type": "string"}, "root": {"type": "string"}},
                  "required": ["root"],
                  "type": "object"
                }
              ]
            }
          },
          "type": "object"
        },
        "economy_id": {"type": "string"},
        "objective": {"type": "string"},
        "parent_job_id": {"type": "string"},
        "request_id": {"description": "stable caller key; generated if omitted", "type": "string"}
      },
      "required": ["objective"],
      "type": "object"
    },
    "name": "quorvane_job_submit"
  })");
  // The worker reads within its own economy or job scope, so no economy property is offered. The
  // cursor properties are the same as the host's.
  expect_definition("worker", "quorvane_conversation", R"({
    "description": "Read complete conversation message bodies in this exact economy/job scope. Page older messages with both next_cursor fields; reading starts no model.",
    "inputSchema": {
      "properties": {
        "before": {"description": "next_cursor.before from previous page", "type": "integer"},
        "before_id": {"description": "next_cursor.before_id; preserves equal-timestamp messages", "type": "string"},
        "conversation": {"description": "exact accessible conversation; omitted means economy main conversation", "type": "string"},
        "limit": {"type": "integer"}
      },
      "required": [],
      "type": "object"
    },
    "name": "quorvane_conversation"
  })");
}

TEST(McpToolTables, RecordEvidenceKeepsRequiredOrderAndEnum) {
  const Json& schema = find_tool("host", "quorvane_tool_record_evidence").at("inputSchema");
  // Comparing the written text fixes the order of the names as well as the names themselves.
  EXPECT_EQ(to_json_text(schema.at("required")),
            R"(["tool_id","version_id","receipt_id","independent","checks","evidence_files"])");
  EXPECT_EQ(to_json_text(schema.at("properties").at("expected_receipt_status").at("enum")), R"(["success","failure"])");
  EXPECT_EQ(to_json_text(schema.at("properties").at("checks").at("items").at("required")),
            R"(["name","actual","expected"])");
  // Evidence files are described by the same item schema as the files of a job's context, so a
  // change to one must reach the other.
  EXPECT_EQ(schema.at("properties").at("evidence_files").at("items"),
            find_tool("host", "quorvane_job_context").at("inputSchema").at("properties").at("files").at("items"));
}

TEST(McpToolTables, ToolInspectDiffersByRoleOnlyInDescription) {
  const Json& host = find_tool("host", "quorvane_tool_inspect");
  const Json& worker = find_tool("worker", "quorvane_tool_inspect");
  // The schemas must be equal, while the descriptions are told apart by how they begin; the rest
  // of each text is not fixed here.
  EXPECT_EQ(host.at("inputSchema"), worker.at("inputSchema"));
  EXPECT_EQ(to_json_text(worker.at("inputSchema").at("required")), R"(["tool_id"])");
  EXPECT_TRUE(host.at("description").get<std::string>().starts_with("Inspect an immutable capability contract"));
  EXPECT_TRUE(worker.at("description").get<std::string>().starts_with("Inspect the exact pinned version contract"));
}

TEST(McpToolTables, PublishGainsContractProperties) {
  const Json& properties = find_tool("worker", "quorvane_tools_publish").at("inputSchema").at("properties");
  EXPECT_EQ(properties.size(), 17u);
  // The type is a list of two because a JSON Schema can be an object or just true or false.
  EXPECT_EQ(to_json_text(properties.at("input_schema")),
            R"({"description":"Declared JSON Schema; absent means unknown","type":["object","boolean"]})");
  // No type is given for the dependencies, so arrays and other forms are both let through.
  EXPECT_EQ(
      to_json_text(properties.at("dependencies")),
      R"({"description":"Dependency declarations; array entries with path/sha256 support reproducible file pins"})");
  // The empty items schema accepts entries of any kind, unlike the categories below, which must be
  // texts.
  EXPECT_EQ(
      to_json_text(properties.at("checks")),
      R"({"description":"Contract metadata; checks are claims until independently verified","items":{},"type":"array"})");
  EXPECT_EQ(to_json_text(properties.at("categories")),
            R"({"description":"category labels","items":{"type":"string"},"type":"array"})");
  // All the contract properties are optional: a path alone is enough to publish.
  EXPECT_EQ(to_json_text(find_tool("worker", "quorvane_tools_publish").at("inputSchema").at("required")),
            R"(["path"])");
}

TEST(McpToolTables, HarnessSharesAgentToolsWithFourNewDescriptions) {
  // These four are the tools whose wording differs for the harness; their schemas stay the same.
  const std::set<std::string> replaced = {"quorvane_memory_record", "quorvane_spend", "quorvane_contact_user",
                                          "quorvane_balance"};
  const Json& worker = mcp_tools_for_role("worker");
  int shared = 0;
  for (const Json& tool : mcp_tools_for_role("harness")) {
    for (const Json& other : worker) {
      // Names do not repeat within a list, so each harness tool finds at most one partner. The
      // twelve tools of the harness table find none and are not counted.
      if (other.at("name") != tool.at("name")) continue;
      ++shared;
      const std::string name = tool.at("name").get<std::string>();
      EXPECT_EQ(tool.at("inputSchema"), other.at("inputSchema")) << name;
      // The check works in both directions: a listed tool must have a different description, and
      // an unlisted one must have the same. A new difference therefore fails until its name is
      // added to the set.
      EXPECT_EQ(tool.at("description") != other.at("description"), replaced.contains(name)) << name;
    }
  }
  // 32 tools from the agent table and 5 job tools make 37. The count also guards the loop, which
  // would otherwise pass without comparing anything.
  EXPECT_EQ(shared, 37);
  EXPECT_EQ(find_tool("harness", "quorvane_spend").at("description"),
            "Spend through the configured executor only within the user's actual monetary authority and bounds. No "
            "internal worker-credit charge; real-money authorization is still mandatory.");
  EXPECT_EQ(to_json_text(find_tool("harness", "quorvane_spend").at("inputSchema").at("required")),
            R"(["amount_usd","payee","purpose","request_id"])");
}

TEST(McpToolTables, RoleHasToolFollowsTheLists) {
  struct Case {
    std::string_view role;
    std::string_view tool;
    bool has;
  };
  // The cases go by exact name: a space at the end is enough to miss. An evaluator gets the
  // worker's answers, and method names without the tool prefix, such as economy.list, belong to no
  // list.
  const Case cases[] = {
      {"worker", "quorvane_agents_report", true},  {"harness", "quorvane_agents_report", false},
      {"harness", "quorvane_loan_request", false}, {"worker", "quorvane_grant_credits", false},
      {"harness", "quorvane_grant_credits", true}, {"evaluator", "quorvane_job_deliver", true},
      {"host", "quorvane_job_submit", true},       {"worker", "quorvane_job_submit", false},
      {"host", "quorvane_job_deliver", false},     {"host", "quorvane_tool_inspect", true},
      {"worker", "economy.list", false},           {"worker", "_native_tool_pre", false},
      {"worker", "", false},                       {"worker", "quorvane_tools_search ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mcp_role_has_tool(c.role, c.tool), c.has) << c.role << " " << c.tool;
  }
  // The table above holds chosen cases only. This loop goes through each listed name, so the
  // lookup and the lists cannot drift apart.
  for (std::string_view role : {"host", "worker", "harness"}) {
    for (const std::string& name : names_of(mcp_tools_for_role(role))) {
      EXPECT_TRUE(mcp_role_has_tool(role, name)) << role << " " << name;
    }
  }
}

}  // namespace
}  // namespace quorvane
