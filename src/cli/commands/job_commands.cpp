/*
 * Turns the words and flags of three commands into JSON parameters, sends them to the daemon in
 * one call and prints the answer. Parameters are built in steps that return at the first bad flag,
 * so the call comes last. Submissions that must not run twice carry a request_id and go through
 * daemon_call_recorded; the rest use a plain call. An absent flag leaves its member out, apart
 * from a few defaults set beforehand. The jobs command picks its method from a table, while the
 * tool command branches by hand.
 */
#include "cli/commands/job_commands.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "cli/client/host_requests.h"
#include "cli/client/output.h"
#include "cli/client/rpc.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/text.h"

namespace quorvane {

namespace {

// One row per jobs subcommand; run_jobs_command reads from it which method to call, whether a job
// id must follow and whether a request_id is added.
struct JobForm {
  std::string_view word;
  std::string_view method;
  bool needs_job_id;
  bool recorded;  // a submission that must not run twice: sent with a local recovery record
};

// A new row is accepted by run_jobs_command at once, but parameters of its own need a branch
// there, and the usage error lists the words separately.
constexpr auto kJobForms = std::to_array<JobForm>({
    {"list", "quorvane_job_list", false, false},
    {"wait", "quorvane_job_wait", true, false},
    {"inspect", "quorvane_job_inspect", true, false},
    {"results", "quorvane_job_results", true, false},
    {"context", "quorvane_job_context", true, true},
    {"submit", "quorvane_job_submit", false, true},
    {"cancel", "quorvane_job_cancel", true, true},
});

constexpr auto kToolsColumns = std::to_array<ListColumn>(
    {{"tool_id", 24}, {"name", 28}, {"version_id", 24}, {"claimed_status", 10}, {"successful_executions", 8}});

void copy_text_flag(Json& params, const CliFlags& flags, const std::string& name, const char* member) {
  if (auto value = flag(flags, name)) params[member] = *value;
}

// The flag's text becomes a JSON value, so --files '["a"]' is sent as an array, not a string.
// Without the flag a value set earlier stays; text that does not parse fails before params is
// touched.
Result<void> copy_json_flag(Json& params, const CliFlags& flags, const std::string& name, const char* member) {
  auto value = flag(flags, name);
  if (!value) return {};
  auto parsed = parse_json(*value);
  if (!parsed) return fail(parsed.error());
  params[member] = std::move(*parsed);
  return {};
}

// A caller that repeats a submission can pass the same --request-id again; otherwise each call
// asks for a new one.
std::string request_id_or_new(const CliFlags& flags) {
  if (auto given = flag(flags, "request-id")) return *given;
  return new_id("cli").value_or("");
}

// The context of a submission: the file, else --context, then --repository and --cwd written into it.
Result<void> add_submit_context(Json& params, const CliFlags& flags) {
  std::optional<Json> context;
  // --context-file wins: with it present, --context is not even parsed.
  if (auto file = flag(flags, "context-file")) {
    auto text = read_regular_file(*file);
    if (!text) return fail(text.error());
    auto parsed = parse_json(*text);
    if (!parsed) return fail(parsed.error());
    context = std::move(*parsed);
  } else if (auto inline_context = flag(flags, "context")) {
    auto parsed = parse_json(*inline_context);
    if (!parsed) return fail(parsed.error());
    context = std::move(*parsed);
  }
  auto repository = flag(flags, "repository");
  auto cwd = flag(flags, "cwd");
  if (repository || cwd) {
    if (!context) context = Json::object();
    // Only an object can take the two members; a context such as [1] is passed on unchanged when
    // neither flag is given, and refused otherwise.
    if (!context->is_object())
      return fail(invalid_error("--context must be a JSON object to add repository or cwd"));
    // The flags override the context: {"cwd":"/a"} with --cwd /b is sent as {"cwd":"/b"}.
    if (repository) (*context)["repository"] = *repository;
    if (cwd) (*context)["cwd"] = *cwd;
  }
  if (context) params["context"] = std::move(*context);
  return {};
}

Result<void> call_and_print_recorded(const CommandContext& context, std::string_view method, Json params,
                                     bool recorded) {
  auto answer = recorded ? daemon_call_recorded(context.connection, method, std::move(params))
                         : daemon_call(context.connection, method, params);
  if (!answer) return fail(answer.error());
  print_json_result(*answer);
  return {};
}

}  // namespace

Result<void> run_jobs_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  std::string sub = word(context.args, 2);
  if (sub.empty()) sub = "list";
  const JobForm* form = nullptr;
  for (const JobForm& f : kJobForms)
    if (f.word == sub) form = &f;
  if (!form) return fail(invalid_error("jobs: submit, inspect, wait, context, results, cancel or list"));

  Json params = Json::object();
  if (form->needs_job_id) {
    std::string job_id = word(context.args, 3);
    if (job_id.empty()) return fail(invalid_error("exact job_id required"));
    params["job_id"] = job_id;
  }
  if (sub == "submit") {
    params["objective"] = words_from(context.args, 3);
    if (auto added = add_submit_context(params, flags); !added) return fail(added.error());
    if (context.economy) params["economy_id"] = *context.economy;
    copy_text_flag(params, flags, "parent-job", "parent_job_id");
  }
  if (sub == "context") {
    // The text starts at word 4, as word 3 is the job id; submit takes no id and starts its
    // objective at 3.
    params["text"] = words_from(context.args, 4);
    if (auto r = copy_json_flag(params, flags, "files", "files"); !r) return fail(r.error());
    if (auto r = copy_json_flag(params, flags, "instructions", "instructions"); !r) return fail(r.error());
  }
  // From here on, flags are copied for whichever subcommand was given, so query or limit is not
  // tied to list.
  copy_text_flag(params, flags, "query", "query");
  copy_text_flag(params, flags, "state", "state");
  copy_text_flag(params, flags, "project", "project");
  // These go as numbers: --limit 10 sends 10, while --limit ten fails with "limit must be an
  // integer".
  for (auto [name, member] : {std::pair{"wait-ms", "wait_ms"}, std::pair{"after-revision", "after_revision"},
                              std::pair{"after", "after"}, std::pair{"limit", "limit"}}) {
    auto text = flag(flags, name);
    if (!text) continue;
    auto value = parse_i64_text(*text);
    if (!value) return fail(invalid_error(fmt::format("{} must be an integer", name)));
    params[member] = *value;
  }
  if (form->recorded) params["request_id"] = request_id_or_new(flags);
  copy_text_flag(params, flags, "reason", "reason");
  return call_and_print_recorded(context, form->method, std::move(params), form->recorded);
}

Result<void> run_tool_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  std::string sub = word(context.args, 2);
  if (sub.empty()) sub = "inspect";
  // `tool run X` and `tool inspect X` have the id in word 3; in `tool X` the word itself is the
  // id. A bare `tool` becomes inspect without an id and fails.
  const bool named_form = sub == "inspect" || sub == "run";
  std::string tool_id = named_form ? word(context.args, 3) : sub;
  if (tool_id.empty()) return fail(invalid_error("exact tool_id required"));
  Json params{{"tool_id", tool_id}};
  copy_text_flag(params, flags, "version", "version_id");

  if (sub == "inspect") return call_and_print_recorded(context, "quorvane_tool_inspect", std::move(params), false);
  if (sub == "run") {
    // A run needs one fixed version, while inspect and the plain lookup go out without it.
    if (!params.contains("version_id"))
      return fail(invalid_error("tool run requires --version with an exact version_id"));
    // Default for a run without --args; the flag replaces the whole object.
    params["args"] = Json::object();
    if (auto r = copy_json_flag(params, flags, "args", "args"); !r) return fail(r.error());
    params["request_id"] = request_id_or_new(flags);
    if (auto r = copy_json_flag(params, flags, "context", "context"); !r) return fail(r.error());
    if (auto text = flag(flags, "wait-ms")) {
      auto value = parse_u64_text(*text);
      if (!value) return fail(invalid_error("wait-ms must be a nonnegative integer"));
      params["wait_ms"] = *value;
    }
    return call_and_print_recorded(context, "quorvane_tool_run", std::move(params), true);
  }
  // contribution.get names the tool `id`, not `tool_id`, so the parameters are built anew and only
  // the version is carried over.
  Json lookup{{"id", tool_id}};
  if (params.contains("version_id")) lookup["version_id"] = params["version_id"];
  return call_and_print_recorded(context, "contribution.get", std::move(lookup), false);
}

Result<void> run_tools_command(const CommandContext& context) {
  const CliFlags& flags = context.args.flags;
  Json params{{"query", words_from(context.args, 2)}, {"limit", 25}};
  if (context.economy) params["economy_id"] = *context.economy;
  copy_text_flag(params, flags, "project", "project");
  copy_text_flag(params, flags, "cursor", "cursor");
  copy_text_flag(params, flags, "category", "category");
  copy_text_flag(params, flags, "kind", "kind");
  return call_and_show(context, "quorvane_tools_search", params, [](const Json& answer) {
    const Json& tools = json_member(answer, "tools");
    // An answer whose tools member is not an array prints as an empty list.
    print_list(tools.is_array() ? tools : Json::array(), kToolsColumns);
    const Json& cursor = json_member(answer, "next_cursor");
    if (!cursor.is_null()) print_text(fmt::format("Next cursor: {}\n", terminal_safe(to_json_text(cursor))));
  });
}

}  // namespace quorvane
