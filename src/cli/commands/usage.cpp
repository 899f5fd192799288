/*
 * Holds the help texts as fixed strings and hands them out as views, so callers neither own nor
 * free them. The general text is put together once from literals and two constants for the release
 * host and the website; the benchmark text is a plain literal. Nothing here parses arguments, so a
 * change to a command or flag has to be made in these texts separately.
 */
#include "cli/commands/usage.h"

#include <string>

namespace quorvane {

std::string_view usage_text() {
  // Static because the function returns a view: a local string would be destroyed on return and
  // leave the view dangling. The language runs this initialization once, on the first call, even
  // if several threads arrive together. It is a std::string and not one literal because the host
  // and website are joined in at run time. Inside the raw literals every space and line break
  // prints as typed, and a closing parenthesis directly followed by a double quote ends the
  // literal, so help text containing that pair would need a raw string delimiter. Columns are
  // aligned by hand: two spaces, the 15 characters of `quorvane [chat]` and 18 more spaces put its
  // description at character 36.
  static const std::string text = std::string(
R"(Quorvane — an agent harness that runs a swarm as an economy.

Usage:
  quorvane [chat]                  Talk to the harness of the selected economy (interactive)
  quorvane new "<outcome>"         Create an economy for an outcome and start work
  quorvane ask "<message>"         Send one message to the harness and print the reply
  quorvane status                  Overview: goals, agents, shared tools, credits, capacity
  quorvane economies               List economies          quorvane use <id|name>   Select one
  quorvane rename "<name>"         Rename the economy      quorvane turns           Recent agent turns
  quorvane pause|resume|stop       Control scheduling (stop also cancels running turns)
  quorvane share|unshare <economy> Open or close this economy's shared work to another
  quorvane cancel <turn_id>        Cancel one agent turn
  quorvane goals                   List goals              quorvane goal add "<title>" [--reward N] [--kind task|milestone|infrastructure|ongoing]
  quorvane goal done <id> [--evidence "..."]
  quorvane agents                  List agents             quorvane agent <id|name>  Life record, ledger, turns
  quorvane talk <agent> "<msg>"    Talk to one agent directly (the harness is kept informed)
  quorvane spawn <name> "<task>" [--goal ID] [--endowment N]   Start a worker yourself (optional)
  quorvane retire <agent>          Retire an agent (its work and income remain)
  quorvane jobs submit "<objective>" [--context '<json>'|--context-file PATH] [--request-id ID]
  quorvane jobs inspect|wait|results|cancel <job_id>
  quorvane jobs context <job_id> "<additional context>" [--files '<json array>']
  quorvane jobs|job list          Durable jobs across projects
  quorvane tool inspect <tool_id> [--version ID]
  quorvane tool run <tool_id> --version ID --args '<json>' [--request-id ID]
  quorvane tools|search [query]    Search shared tools/work  quorvane tool <id>  Versions, authors, usefulness
  quorvane rankings|categories|usage [--range 7d] [--metric uses|successes|consumers]
  quorvane board [text]            Shared message board    quorvane thread <id>
  quorvane memory "<query>"        Search shared memory across agent lives
  quorvane credits|ledger [agent]  Ledger for the economy or one agent's statement
  quorvane activity [agent]        Executed tool-call activity
  quorvane reviews                 Reviews of shared work
  quorvane questions               Open questions          quorvane answer <id> <approve_once|grant_standing|deny|text>
  quorvane limits [--max-active N] [--token-budget N|none]
  quorvane access workspace|full   What agents may touch on this computer
  quorvane runtime [auto|codex|claude|script|heuristic] [--model M] [--effort E]
  quorvane decision none|selected|all [--provider openai_decisions|plumtide_zun|command] [--tools a,b]
  quorvane authority grant spend --per-action 20 --total 100 ["description"]
  quorvane policy [--set '<json patch>' --note "..."]
  quorvane settings [key [json]]   Show or change settings
  quorvane open                    Open the live workspace in your browser
  quorvane daemon [stop]           The daemon's port and page address, or stop it
  quorvane setup [--json] [--outcome "..."]   First-run setup (used by integrations)
  quorvane bench core|quorvanes|tasks [...]   Measured benchmarks
  quorvane import-legacy [db]      Import a Quorvane 0.9 economy (read-only; original untouched)
  quorvane legacy-history [table]  Inspect the selected imported economy's original records
  quorvane doctor                  Diagnose installation and runtime
  quorvane update                  Update the CLI from )") +
      std::string(kReleaseHost) + R"(
  quorvane call <method> ['<json>']  Raw API call (agents in script runtimes use this)
  quorvane serve | mcp --role host|worker|harness | hook   Daemon / MCP server / hook (used by integrations)
  quorvane help | <command> --help   Every command, or one command's usage and flags
  quorvane version

Chat slash commands: /help /status /agents /goals /tools /board /memory <q> /credits /activity
  /questions /answer <id> <a> /talk <agent> <msg> /new <outcome> /use <economy> /attach <file>
  /pause /resume /stop /cancel /limits <n> /open /checklist [add <text>|done <n>] /exit

Website and docs: )" + std::string(kWebsite);
  // The view stays valid until the static string is destroyed at program exit. The text ends with
  // the website and no line break, so a caller that wants one adds it.
  return text;
}

// String literals live as long as the program, so this view needs no static variable behind it.
std::string_view bench_usage_text() {
  // The compiler joins these adjacent literals into one. The last two form a single output line,
  // so the first of them ends with a space instead of a line break; without that space the words
  // "runs" and "default" would run together.
  return "quorvane bench core [--agents 2000] [--ops 500] [--corpus 2000] [--script-full-access]\n"
         "quorvane bench quorvanes [--script-full-access]\n"
         "quorvane bench tasks list|run [--ids a,b] [--split dev|heldout|all] [--timeout-min N|none]\n"
         "Script full access applies only to the temporary benchmark and permits normal network access. Task runs "
         "default to development tasks; held-out/all require an explicit split.\n";
}

}  // namespace quorvane
