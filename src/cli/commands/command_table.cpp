/*
 * Answers questions about command words from two constant tables: their usage text, the flags they
 * read, and the list of the words themselves. A typed word is first resolved to its row in the
 * command table, so an alias behaves like the word it stands beside. The first word of that row is
 * then the key into the table of flag forms, and word 2 of the command line picks the form. The
 * two tables are tied together only by that first word, so renaming or reordering the words of a
 * row means changing its flag forms too. Nothing here runs a command or changes state.
 */
#include "cli/commands/command_table.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>


namespace quorvane {

namespace {

struct CommandSpec {
  // Exactly one space between words: the splitting loops below would take a doubled space for an
  // empty word. The first word is the row's key in kFlagForms, so adding an alias in front of it
  // would cut the command off from its flag forms.
  std::string_view words;  // the command word, then its aliases, separated by spaces
  std::string_view usage;  // the lines of `--help`, each ending with a newline
};

// The flags a form reads besides --json, --economy and --help. A form selects by word 2; one with no words
// holds for every word 2 that no other form of its command names, and for none.
struct FlagForm {
  // Compared with the first word of the row only, so an alias here would match nothing: the forms
  // of `quorvane job` are listed under "jobs", and those of `quorvane search` under "tools".
  std::string_view command;  // the first word of a CommandSpec
  std::string_view subs;     // the words 2 that select it, separated by spaces
  // Names stand without their leading dashes. An empty list is still a form: it selects the
  // command and then refuses any flag but the three global ones.
  std::string_view flags;    // separated by spaces
};

// A lookup returns the first row that holds the word, so a word must stand in one row only; a
// second row with it would be out of reach. The order of the rows is also the order in which
// command_words lists them.
constexpr auto kCommands = std::to_array<CommandSpec>({
    {"chat", "quorvane [chat]                  Talk to the harness of the selected economy (interactive)\n"},
    {"help -h", "quorvane help                    Every command, with its usage\n"
                "quorvane <command> --help        One command's usage\n"},
    {"version -V", "quorvane version\n"},
    {"setup", "quorvane setup [--json] [--outcome \"...\"] [--create]   First-run setup (used by integrations)\n"},
    {"open", "quorvane open                    Open the live workspace in your browser\n"},
    {"daemon", "quorvane daemon                  The daemon's port and page address\n"
               "quorvane daemon stop             Stop the daemon\n"},
    {"doctor", "quorvane doctor                  Diagnose installation and runtime\n"},
    {"update", "quorvane update [--check]        Update the CLI (--check: only say whether one is available)\n"},
    {"new", "quorvane new \"<outcome>\" [--name \"...\"]   Create an economy for an outcome and start work\n"},
    {"ask", "quorvane ask \"<message>\" [--no-wait]   Send one message to the harness and print the reply\n"},
    {"status", "quorvane status                  Overview: goals, agents, shared tools, credits, capacity\n"},
    {"economies", "quorvane economies               List economies\n"},
    {"use", "quorvane use <id|name>           Select an economy\n"},
    {"rename", "quorvane rename \"<name>\"         Rename the economy\n"},
    {"pause resume stop", "quorvane pause|resume|stop [economy]   Control scheduling (stop also cancels running turns)\n"},
    {"share unshare", "quorvane share|unshare <other economy>   Open or close shared work to another economy\n"},
    {"turns", "quorvane turns                   Recent agent turns\n"},
    {"cancel", "quorvane cancel <turn_id>        Cancel one agent turn\n"},
    {"goals", "quorvane goals                   List goals\n"},
    {"goal", "quorvane goal add \"<title>\" [--reward N] [--kind task|milestone|infrastructure|ongoing] "
             "[--description \"...\"]\n"
             "quorvane goal done|block|open|cancel <id> [--evidence \"...\"]\n"},
    {"agents", "quorvane agents [--all]          List agents (--all: the harness and evaluator too)\n"},
    {"agent", "quorvane agent <id|name>         Life record, ledger, turns\n"},
    {"talk", "quorvane talk <agent> \"<msg>\"    Talk to one agent directly (the harness is kept informed)\n"},
    {"spawn", "quorvane spawn <name> \"<task>\" [--goal ID] [--endowment N] [--area A] "
              "[--runtime auto|codex|claude|script|heuristic] [--model M] [--script \"...\"]\n"},
    {"retire", "quorvane retire <agent> [--reason \"...\"]   Retire an agent (its work and income remain)\n"},
    {"jobs job",
     "quorvane jobs submit \"<objective>\" [--context '<json>'|--context-file PATH] [--repository R] [--cwd D] "
     "[--parent-job ID] [--request-id ID]\n"
     "quorvane jobs inspect|wait|results|cancel <job_id>\n"
     "quorvane jobs context <job_id> \"<additional context>\" [--files '<json array>'] [--instructions '<json>']\n"
     "quorvane jobs list              Durable jobs across projects\n"
     "  every form also takes [--query Q] [--state S] [--project P] [--wait-ms N] [--after-revision N] [--after N] "
     "[--limit N] [--reason \"...\"]; cancel and context take [--request-id ID]\n"},
    {"tool", "quorvane tool inspect <tool_id> [--version ID]\n"
             "quorvane tool run <tool_id> --version ID --args '<json>' [--context '<json>'] [--wait-ms N] "
             "[--request-id ID]\n"
             "quorvane tool <id> [--version ID]   Versions, authors, usefulness\n"},
    {"tools search", "quorvane tools|search [query] [--project P] [--kind K] [--category C] [--cursor C]   Search "
                     "shared tools/work\n"},
    {"board", "quorvane board [text]            Shared message board\n"},
    {"thread", "quorvane thread <id>             One thread of the board\n"},
    {"memory", "quorvane memory \"<query>\"        Search shared memory across agent lives\n"},
    {"credits ledger", "quorvane credits|ledger [agent]  Ledger for the economy or one agent's statement\n"},
    {"activity", "quorvane activity [agent]        Executed tool-call activity\n"},
    {"reviews", "quorvane reviews                 Reviews of shared work\n"},
    {"rankings categories usage",
     "quorvane rankings|categories|usage [--range 7d] [--metric uses|successes|consumers] [--scope S] [--bucket B] "
     "[--target T] [--target_kind K] [--category C]\n"},
    {"questions", "quorvane questions               Open questions\n"},
    {"answer", "quorvane answer <id> <approve_once|grant_standing|deny|text> [--per-action N] [--total N]\n"},
    {"limits", "quorvane limits [--max-active N] [--token-budget N|none]\n"},
    {"access", "quorvane access workspace|full   What agents may touch on this computer\n"},
    {"runtime", "quorvane runtime [auto|codex|claude|script|heuristic] [--model M] [--effort E]\n"},
    {"decision", "quorvane decision [none|selected|all] [--provider openai_decisions|plumtide_zun|command] "
                 "[--tools a,b] [--model M] [--fallback escalate|deny|execute] [--command C] [--timeout-ms N|none] "
                 "[--key KEY|-]\n"},
    {"authority", "quorvane authority                List standing authorities\n"
                  "quorvane authority grant spend --per-action 20 --total 100 [\"description\"]\n"
                  "quorvane authority revoke <authority_id>\n"},
    {"policy", "quorvane policy [--set '<json patch>' --note \"...\"]\n"},
    {"settings", "quorvane settings [key [json]]   Show or change settings\n"
                 "  spend_executor {\"command\": \"...\"}: the program that makes payments, run with /bin/sh once per\n"
                 "    payment with a JSON request on standard input (and in QUORVANE_ARGS): {\"action\":\"pay\",\n"
                 "    \"amount_usd\",\"payee\",\"purpose\",\"details\",\"idempotency_key\"}, or {\"action\":\"reconcile\",\n"
                 "    \"idempotency_key\"} when asked what became of one. It exits 0 printing one JSON object:\n"
                 "    {\"status\":\"succeeded\"} or {\"status\":\"failed\"} (a reconcile may also answer \"not_found\"),\n"
                 "    with an optional \"provider_ref\". Any other answer leaves the payment unknown, its credits held,\n"
                 "    until a reconcile learns the outcome: quorvane call scarce.reconcile '{\"action_id\":\"...\"}'\n"},
    {"import-legacy", "quorvane import-legacy [db]      Import a Quorvane 0.9 economy (read-only; original untouched)\n"},
    {"legacy-history",
     "quorvane legacy-history [table] [--offset N]   Inspect the selected imported economy's original records\n"},
    {"call", "quorvane call <method> ['<json>']  Raw API call (agents in script runtimes use this)\n"},
    {"bench", "quorvane bench core [--agents 2000] [--ops 500] [--corpus 2000] [--script-full-access] [--out FILE] "
              "[--keep]\n"
              "quorvane bench quorvanes [--script-full-access] [--out FILE] [--keep]\n"
              "quorvane bench tasks list|run [--ids a,b] [--split dev|heldout|all] [--timeout-min N|none] "
              "[--suite FILE]\n"},
    {"serve", "quorvane serve [--exit-on-stdin-close]   The daemon (used by integrations)\n"},
    {"mcp", "quorvane mcp [--role host|worker|harness] [--turn ID] [--capability C]   MCP server (used by "
            "integrations)\n"},
    {"hook", "quorvane hook [--turn ID]        The native runtimes' hook (used by integrations)\n"},
});

// The flags common to the `jobs` forms. The cancel, context and submit rows below spell the same
// list out again before their own additions, so a flag added here has to be added to those three
// by hand.
constexpr std::string_view kJobFlags = "query state project wait-ms after-revision after limit reason";

// A command without a row here, such as `status`, takes the global flags alone. A command whose
// rows all name a word 2, such as `goal`, has no form for other words, and its flags are then left
// unchecked so that the command can report the wrong word itself. `bench` and `authority` have an
// empty wordless row instead, so `quorvane bench --agents 5` is refused for its flag.
constexpr auto kFlagForms = std::to_array<FlagForm>({
    {"version", "", "version"},
    {"setup", "", "outcome create"},
    {"update", "", "check"},
    {"new", "", "name"},
    {"ask", "", "no-wait"},
    {"goal", "add", "reward kind description"},
    {"goal", "done block open cancel", "evidence"},
    {"agents", "", "all"},
    {"spawn", "", "goal area runtime model script endowment"},
    {"retire", "", "reason"},
    {"jobs", "", kJobFlags},
    {"jobs", "list wait inspect results", kJobFlags},
    {"jobs", "cancel", "query state project wait-ms after-revision after limit reason request-id"},
    {"jobs", "context", "query state project wait-ms after-revision after limit reason request-id files instructions"},
    {"jobs", "submit",
     "query state project wait-ms after-revision after limit reason request-id context-file context repository cwd "
     "parent-job"},
    {"tool", "", "version"},
    {"tool", "inspect", "version"},
    {"tool", "run", "version args request-id context wait-ms"},
    {"tools", "", "project cursor category kind"},
    {"rankings", "", "range metric scope bucket target target_kind category"},
    {"answer", "", "per-action total"},
    {"limits", "", "max-active token-budget"},
    {"runtime", "", "model effort"},
    {"decision", "", "provider model fallback command timeout-ms tools key"},
    {"authority", "grant", "per-action total"},
    {"authority", "revoke", ""},
    {"authority", "", ""},
    {"policy", "", "set note"},
    {"legacy-history", "", "offset"},
    {"bench", "core", "agents ops corpus script-full-access out keep"},
    {"bench", "quorvanes", "script-full-access out keep fail-after-start"},
    {"bench", "tasks", "suite ids split timeout-min"},
    {"bench", "", ""},
    {"serve", "", "exit-on-stdin-close"},
    {"mcp", "", "role turn capability"},
    {"hook", "", "turn"},
});

// Compares whole words, so "after" is not found in a list that holds just "after-revision". An
// empty list holds nothing, not even the empty word, and a word with a space inside it cannot
// match, since the pieces compared have none.
bool has_word(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    size_t space = list.find(' ');
    if (list.substr(0, space) == word) return true;
    // The last word has no space after it. Going on would add 1 to npos, which wraps to 0, remove
    // nothing and loop forever.
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// Returns a pointer into the constant table, which stays valid for the whole run, or null for a
// word that is neither a command nor an alias.
const CommandSpec* find_command(std::string_view word) {
  // A bare `quorvane` is the chat, so its usage and its flags are those of the `chat` row.
  if (word.empty()) word = "chat";
  for (const CommandSpec& spec : kCommands)
    if (has_word(spec.words, word)) return &spec;
  return nullptr;
}

// With a single word, find gives npos and substr returns the whole text; "jobs job" gives "jobs".
std::string_view first_word(std::string_view words) { return words.substr(0, words.find(' ')); }

}  // namespace

// An alias answers with the whole text of its row: `job` gives the same lines as `jobs`. The empty
// word gives the usage of the chat.
std::optional<std::string> command_usage(std::string_view word) {
  const CommandSpec* spec = find_command(word);
  if (!spec) return std::nullopt;
  return std::string(spec->usage);
}

// Resolves the word to its row, picks one flag form by word 2, then tests the given flags against
// that form and stops at the first it does not read. For `quorvane job cancel --request-id 7` the
// row is "jobs job", the key "jobs" and word 2 "cancel"; the cancel form lists request-id, so the
// flag passes. With `quorvane job list --request-id 7` the list form lacks it and the call fails.
Result<void> check_command_flags(std::string_view command, const ParsedArgs& args) {
  const CommandSpec* spec = find_command(command);
  if (!spec) return {};
  std::string_view name = first_word(spec->words);
  std::string sub = word(args, 2);
  const FlagForm* chosen = nullptr;
  bool has_forms = false;
  for (const FlagForm& form : kFlagForms) {
    if (form.command != name) continue;
    has_forms = true;
    // A form that names word 2 replaces a wordless one chosen before it, and the next line takes a
    // wordless form only while nothing is chosen, so the order of the rows does not matter. `tool
    // run` first takes the wordless row and then the "run" row; `tool abc` stays with the wordless
    // one.
    if (!form.subs.empty() && has_word(form.subs, sub)) chosen = &form;
    if (form.subs.empty() && !chosen) chosen = &form;
  }
  // A word 2 that selects no form is the command's own usage error, which the command reports.
  if (has_forms && !chosen) return {};
  for (const auto& [flag_name, value] : args.flags) {
    if (flag_name == "json" || flag_name == "economy" || flag_name == "help") continue;
    // Past the check above, a null `chosen` means that the command has no forms at all, so the
    // flag falls through to the error: `quorvane goals --all` is refused, while `quorvane agents
    // --all` passes.
    if (chosen && has_word(chosen->flags, flag_name) && !flag_name.empty()) continue;
    std::string shown = "quorvane";
    // The message repeats the command as it was typed, alias included, and adds word 2 only when
    // that word selected the form. `quorvane agents bob --x` is therefore reported for `quorvane
    // agents`, without the name.
    if (!command.empty()) shown += " " + std::string(command);
    if (chosen && !chosen->subs.empty()) shown += " " + sub;
    return fail(invalid_error(fmt::format("unknown flag --{} for `{}`", flag_name, shown)));
  }
  return {};
}

// Aliases come out as entries of their own, right after the word they share a row with, and so do
// the dashed ones such as -h. The views point into string literals, so they outlive the returned
// vector.
std::vector<std::string_view> command_words() {
  std::vector<std::string_view> words;
  for (const CommandSpec& spec : kCommands) {
    std::string_view list = spec.words;
    while (!list.empty()) {
      size_t space = list.find(' ');
      words.push_back(list.substr(0, space));
      if (space == std::string_view::npos) break;
      list.remove_prefix(space + 1);
    }
  }
  return words;
}

}  // namespace quorvane
