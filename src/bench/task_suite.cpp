/*
 * Turns a JSON task suite and the command-line flags into the printed listing or the set of tasks
 * to run. load_task_suite supplies the parsed suite, which may have any shape; the listing and the
 * selection both reach its tasks through suite_tasks, so a malformed suite looks like an empty one
 * to them. Only select_suite_tasks validates: first every task in the suite, then the flags, then
 * the filtered result. Nothing here starts a run or keeps state between calls, so a refused flag
 * or task costs nothing but the error returned.
 */
#include "bench/task_suite.h"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <limits>
#include <set>

#include "util/files.h"
#include "util/json.h"
#include "util/params.h"
#include "util/text.h"

namespace quorvane {
namespace {

// Gives the listing and the selection one view of the tasks. The result refers into the suite, or
// to a static array, so the suite must outlive its use.
const Json& suite_tasks(const Json& suite) {
  // Static because the function returns a reference; a local array would be gone by the time the
  // caller looped over it.
  static const Json empty = Json::array();
  // The tests run in this order because a key can only be looked up in an object, and a lookup on
  // a const value cannot add a missing one. A suite that is an array, lacks "tasks" or holds
  // "tasks" as a string falls through to the empty array; the listing then reports 0 tasks and the
  // selection fails.
  if (suite.is_object() && suite.contains("tasks") && suite["tasks"].is_array()) return suite["tasks"];
  return empty;
}

// At most 80 bytes, cut on a character boundary and marked with "…" when cut.
std::string listed_prompt(const std::string& prompt) {
  // The limit counts bytes, not characters, so a prompt with many accented letters is cut after
  // fewer visible characters. Past this line the prompt has at least 81 bytes, which makes reading
  // the byte at index 80 valid.
  if (prompt.size() <= 80) return prompt;
  // The byte at the cut is the first one dropped. While it is a UTF-8 continuation byte
  // (10xxxxxx), the cut would split a character, so it moves left to that character's lead byte.
  // With a two-byte character at indexes 79 and 80, the cut moves from 80 to 79 and the whole
  // character goes.
  size_t end = 80;
  while (end > 0 && (static_cast<unsigned char>(prompt[end]) & 0xC0) == 0x80) --end;
  // The mark comes on top of the kept bytes, so a cut prompt can be slightly longer than 80 bytes
  // in all.
  return prompt.substr(0, end) + "…";
}

// Accepts 1 to 128 characters from ASCII letters, digits, hyphen and underscore. Dots, slashes,
// spaces and commas are refused, so an id can neither form a path such as "../x" nor break the
// comma-separated --ids list.
bool filename_safe_id(const std::string& id) {
  if (id.empty() || id.size() > 128) return false;
  for (char ch : id) {
    // The ranges are spelled out rather than left to isalnum, whose answer depends on the locale
    // and which is undefined for negative char values, as bytes of UTF-8 text can be.
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

// Minutes as seconds from "+"? digits, or the reason the value is refused.
Result<int64_t> timeout_seconds_from(const std::string& value) {
  const char* bad = "timeout-min must be a nonnegative integer or none";
  std::string_view digits = value;
  // Only one plus sign is removed. "+5" gives 5 minutes, "++5" fails in the loop at the second
  // sign, and "+" alone is caught by the empty test below. A minus sign is no digit, so negative
  // values fail too.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid", bad);
  uint64_t minutes = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return fail("invalid", bad);
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a next digit of 5 still fits and reaches the uint64_t maximum exactly,
    // while a 6 is refused. A number this long gets the general message, not the "too large" one.
    if (minutes > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail("invalid", bad);
    minutes = minutes * 10 + d;
  }
  const char* large = "timeout-min is too large";
  // Keeps the multiplication by 60 inside int64_t: 153722867280912930 minutes is the largest value
  // that passes. The comparison is done unsigned, before the cast, so a huge count cannot turn
  // negative first.
  if (minutes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 60)) return fail("invalid", large);
  int64_t seconds = static_cast<int64_t>(minutes) * 60;
  // A count that fits int64_t as seconds can still be too far ahead for the steady clock, whose
  // ticks are usually much finer than a second. The remaining range of the clock is measured in
  // whole seconds, so that adding the accepted timeout to the present time does not overflow the
  // time point.
  auto now = std::chrono::steady_clock::now();
  auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  if (seconds > room.count()) return fail("invalid", large);
  return seconds;
}

}  // namespace

// Read and parse errors are returned to the caller, and a --suite path that cannot be read does
// not fall back to the built-in text. Success means only that the text is JSON; task ids, prompts
// and flags are checked later by select_suite_tasks.
Result<Json> load_task_suite(const CliFlags& flags) {
  auto path = flag(flags, "suite");
  if (!path) return parse_json(builtin_task_suite_text());
  auto text = read_regular_file(*path);
  if (!text) return fail(text.error());
  return parse_json(*text);
}

// Lists the tasks in suite order without validating them, so a suite that select_suite_tasks would
// refuse for duplicate ids can still be printed and inspected.
std::string task_suite_listing(const Json& suite) {
  const Json& tasks = suite_tasks(suite);
  std::string out;
  // The widths are minimums that pad but do not cut: "browser-research" has 16 characters in a
  // 12-wide column and pushes the rest of its line to the right. The prompt goes last because its
  // length varies.
  for (const Json& task : tasks)
    out += fmt::format("{:<28} {:<12} {:<9} {}\n", text_member(task, "id"), text_member(task, "category"),
                       text_member(task, "split"), listed_prompt(text_member(task, "prompt")));
  out += fmt::format(
      "\n{} tasks. Run with: quorvane bench tasks run --ids <id,id> [--split dev|heldout|all] [--timeout-min N|none]\n",
      tasks.size());
  out += "Runs default to development tasks with no task deadline. An explicit timeout or cleanup failure halts the "
         "suite and preserves results.\n";
  return out;
}

// Works in a fixed order: validate all tasks, resolve --ids, check --split, filter, then parse
// --timeout-min. The first fault ends the call with an error, so the caller gets either a complete
// selection or none.
Result<TaskSelection> select_suite_tasks(const Json& suite, const CliFlags& flags) {
  const Json& tasks = suite_tasks(suite);
  std::set<std::string> known;
  // Every task is checked, including those the flags would leave out, so one bad entry blocks any
  // run from this suite. The loop also fills the set of known ids that --ids is checked against.
  for (const Json& task : tasks) {
    auto id = required_param(task, "id");
    if (!id) return fail(id.error());
    // insert reports false for an id already in the set, which is how duplicates are found. The
    // character test comes first, so a malformed id is never added to the known ones.
    if (!filename_safe_id(*id) || !known.insert(*id).second)
      return fail("invalid", "task ids must be unique filename-safe letters, digits, hyphens or underscores");
    auto prompt = required_param(task, "prompt");
    if (!prompt) return fail(prompt.error());
    // A prompt made only of whitespace counts as empty. The trimmed text serves this test alone;
    // the task keeps its prompt as written.
    if (trim(*prompt).empty()) return fail("invalid", "task prompt must not be empty");
  }

  // The optional separates "no --ids given", where every id is admitted, from a given list, where
  // only its ids are.
  std::optional<std::set<std::string>> wanted;
  if (auto ids = flag(flags, "ids")) {
    wanted.emplace();
    // The bound is inclusive so that the piece after the last comma is handled as well. For "a,b"
    // the pieces start at 0 and 2, and the next start, 4, lies past the size of 3 and ends the
    // loop. For "a," the second start is 2, equal to the size, and yields an empty id.
    for (size_t at = 0; at <= ids->size();) {
      // find returns npos when no comma is left; min turns that into the end of the text, so the
      // last piece has a proper length and the step past it cannot wrap to 0.
      size_t comma = std::min(ids->find(',', at), ids->size());
      std::string id = trim(std::string_view(*ids).substr(at, comma - at));
      at = comma + 1;
      // An empty piece from "a,,b", a trailing comma or an empty --ids value also ends here,
      // because the empty string can never be a known id.
      if (!known.contains(id)) return fail("invalid", "unknown task id; no benchmark was started");
      // A set merges repeats: "snake,snake" asks for one task. The size comparison after filtering
      // depends on this.
      wanted->insert(id);
    }
  }

  // Without --split only "dev" tasks are eligible, and that holds even for ids named outright:
  // asking for a "heldout" task by id still needs --split heldout or all.
  std::string split_name = flag(flags, "split").value_or("dev");
  if (split_name != "dev" && split_name != "heldout" && split_name != "all")
    return fail("invalid", "split must be dev (default), heldout or all");

  TaskSelection selection;
  std::set<std::string> selected;
  // Walks the suite rather than the requested ids, so the run order follows the suite: --ids
  // tetris,snake still gives snake first if the suite lists it first. A task must pass both
  // filters.
  for (const Json& task : tasks) {
    std::string id = text_member(task, "id");
    if (wanted && !wanted->contains(id)) continue;
    // A task whose split is neither "dev" nor "heldout" is not refused; it can be reached only
    // with --split all.
    if (split_name != "all" && text_member(task, "split") != split_name) continue;
    selection.tasks.push_back(task);
    selected.insert(id);
  }
  // The selected ids are a subset of the wanted ones, so equal sizes mean that none was dropped.
  // With the built-in suite, --ids snake,chess-ui and the default split select only snake; 1
  // differs from 2, and the whole request fails instead of running a part of it.
  if (selection.tasks.empty() || (wanted && selected.size() != wanted->size()))
    return fail("invalid",
                "no matching tasks or requested ids excluded by split; heldout/all require an explicit --split");

  // "none" has the same effect as leaving the flag out: timeout_seconds stays unset. "0" is
  // different, as it stores a timeout of 0 seconds. The value is parsed last, so a bad timeout is
  // reported only when the tasks and the other flags are in order.
  if (auto timeout = flag(flags, "timeout-min"); timeout && *timeout != "none") {
    auto seconds = timeout_seconds_from(*timeout);
    if (!seconds) return fail(seconds.error());
    selection.timeout_seconds = *seconds;
  }
  return selection;
}

}  // namespace quorvane
