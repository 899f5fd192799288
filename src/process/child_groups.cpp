/*
 * Leaves an on-disk trace of running child groups so that a later daemon can end what an earlier
 * one left behind. Recording reads the child's facts from /proc and creates an empty file named
 * after them; forgetting finds that file through an in-memory map and unlinks it. The start-up
 * pass parses the names back and scans /proc in rounds, killing what still matches. It must run
 * before new children are recorded, because it ends by clearing the folder.
 */
#include "process/child_groups.h"
#include "process/cli_placeholders.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/host_id.h"
#include "platform/paths.h"
#include "util/files.h"

namespace quorvane {

namespace {

// With the 20 ms pause this bounds the start-up pass to about one second of sleeping.
constexpr int kKillRounds = 50;
constexpr auto kRoundPause = std::chrono::milliseconds(20);

// Held only around the map itself. The registry calls in with its running lock held, so nothing
// under this lock may call back into the registry.
std::mutex g_records_mu;
std::map<pid_t, std::string> g_records;  // behind g_records_mu: leader pid -> record path

std::string children_dir() { return path_join(private_run_dir(), "children"); }

// The whole text must be the number: "12a", an empty text and a value too large for the type all
// fail.
template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// Start times count from boot, so a record names the boot it was made in: <pid>-<pgid>-<start time>-<boot id>.
const std::string& boot_id() {
  static const std::string id = [] {
    std::string text = read_regular_file("/proc/sys/kernel/random/boot_id").value_or("");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

struct Record {
  pid_t pid = 0;
  pid_t pgid = 0;
  uint64_t start_time = 0;
};

// Only the first three hyphens separate fields, as the boot id has its own and is compared whole.
// In "812-812-45210-" followed by the boot id they stand at 3, 7 and 13, giving pid 812, group 812
// and start time 45210. Another boot's ids and times mean nothing now, so such a name yields no
// record.
std::optional<Record> parse_record_name(std::string_view name) {
  size_t first = name.find('-');
  size_t second = first == std::string_view::npos ? first : name.find('-', first + 1);
  size_t third = second == std::string_view::npos ? second : name.find('-', second + 1);
  if (third == std::string_view::npos || name.substr(third + 1) != boot_id()) return std::nullopt;
  Record r;
  if (!parse_number(name.substr(0, first), r.pid) || !parse_number(name.substr(first + 1, second - first - 1), r.pgid) ||
      !parse_number(name.substr(second + 1, third - second - 1), r.start_time) || r.pid <= 1 || r.pgid <= 1)
    return std::nullopt;
  return r;
}

std::vector<pid_t> live_process_ids() {
  std::vector<pid_t> pids;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return pids;
  for (const auto& name : folder_entry_names(proc.get())) {
    pid_t pid = 0;
    if (parse_number(std::string_view(name), pid) && pid > 1) pids.push_back(pid);
  }
  return pids;
}

// Whether the process belongs to the recorded group as the earlier daemon's child made it, as this user or
// as the data folder's host id that a root daemon's workspace programs run as; this process and its own
// group never do, even when a reused id makes them look so.
bool is_ours(pid_t pid, const ProcessFacts& facts, const Record& record, std::optional<uid_t> host_id) {
  bool own_user = facts.uid == ::getuid() || (::getuid() == 0 && host_id && facts.uid == *host_id);
  // An equal start time must pass: the leader itself has it, and so may a child forked within the
  // same clock tick.
  return !facts.zombie && facts.pgid == record.pgid && own_user && facts.start_time >= record.start_time &&
         pid != ::getpid() && facts.pgid != ::getpgrp();
}

// SIGKILL through a pidfd, after checking that the descriptor still names the process that was judged.
bool kill_if_still_ours(pid_t pid, const Record& record, std::optional<uid_t> host_id) {
  // Through syscall(2): glibc's <sys/pidfd.h> declares the wrappers without C linkage for C++.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return false;
  // Facts are read after the pidfd is open. If the id was reused earlier, they describe the
  // process the descriptor holds; if that process ends later, the signal fails instead of reaching
  // a successor.
  auto facts = read_process_facts(pid);
  if (!facts || !is_ours(pid, *facts, record, host_id)) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

}  // namespace

std::optional<ProcessFacts> read_process_stat(pid_t pid) {
  auto stat = read_regular_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ')', so only the last one
  // ends it.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the command name start at the state (field 3): the group is field 5, the start time field 22.
  auto fields = split_fields(std::string_view(*stat).substr(close + 1));
  ProcessFacts facts;
  if (fields.size() < 20 || !parse_number(fields[2], facts.pgid) || !parse_number(fields[19], facts.start_time))
    return std::nullopt;
  facts.zombie = fields[0] == "Z" || fields[0] == "X";
  return facts;
}

std::optional<ProcessFacts> read_process_facts(pid_t pid) {
  auto facts = read_process_stat(pid);
  if (!facts) return std::nullopt;
  auto status = read_regular_file(fmt::format("/proc/{}/status", pid));
  if (!status) return std::nullopt;
  // The leading newline ties the match to a line start, and at + 5 skips it and "Uid:". Tabs
  // become spaces for split_fields, whose first field is then the real user.
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  size_t line_end = status->find('\n', at + 1);
  std::string line = status->substr(at + 5, line_end == std::string::npos ? std::string::npos : line_end - at - 5);
  for (char& c : line)
    if (c == '\t') c = ' ';
  auto uids = split_fields(line);
  if (uids.empty() || !parse_number(uids[0], facts->uid)) return std::nullopt;
  return facts;
}

void record_child_group(pid_t pid) {
  auto facts = read_process_facts(pid);
  if (!facts) return;
  std::string dir = children_dir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  std::string path = path_join(dir, fmt::format("{}-{}-{}-{}", pid, facts->pgid, facts->start_time, boot_id()));
  // The file stays empty, since its name is the whole record. The map learns of it only once it
  // exists.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  std::lock_guard lock(g_records_mu);
  g_records[pid] = std::move(path);
}

void forget_child_group(pid_t pid) {
  std::string path;
  {
    std::lock_guard lock(g_records_mu);
    auto it = g_records.find(pid);
    if (it == g_records.end()) return;
    path = std::move(it->second);
    g_records.erase(it);
  }
  ::unlink(path.c_str());
}

size_t end_recorded_child_groups() {
  std::string dir = children_dir();
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir_fd) {
    sweep_placeholder_records();
    return 0;
  }
  // Taken once and used again for the removal below, so names that did not parse or come from
  // another boot are cleared too.
  std::vector<std::string> names = folder_entry_names(dir_fd.get());
  std::vector<Record> records;
  for (const auto& name : names)
    if (auto record = parse_record_name(name)) records.push_back(*record);
  const std::optional<uid_t> host_id = recorded_sandbox_host_id();
  size_t signalled = 0;
  // A listed process may fork before it is killed, so /proc is scanned afresh until a pass finds
  // no match. A match whose kill failed still counts as found and brings another pass.
  for (int round = 0; round < kKillRounds && !records.empty(); ++round) {
    bool found = false;
    for (pid_t pid : live_process_ids()) {
      auto facts = read_process_facts(pid);
      if (!facts) continue;
      for (const Record& record : records) {
        if (!is_ours(pid, *facts, record, host_id)) continue;
        found = true;
        if (kill_if_still_ours(pid, record, host_id)) ++signalled;
        break;
      }
    }
    if (!found) break;
    std::this_thread::sleep_for(kRoundPause);
  }
  for (const auto& name : names) ::unlinkat(dir_fd.get(), name.c_str(), 0);
  sweep_placeholder_records();
  return signalled;
}

}  // namespace quorvane
