/*
 * Bounds the processes and memory of runs by giving each its own cgroup, under v2 or v1. One
 * detection per process picks the hierarchy and, on v2, may move the daemon into a leaf; creating,
 * listing and sweeping all rest on that choice, while the probes detect afresh and change nothing.
 * A run's folder lies below a parent named after the data folder, or below a group's folder that
 * several runs share through a locked registry of weak pointers. Counter files opened at creation
 * tell which bound was met, and removal kills the members before deleting the folders.
 */
#include "platform/cgroup.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {

namespace {

constexpr std::string_view kLeafPrefix = "quorvane-daemon-";
constexpr int kRemoveAttempts = 200;
constexpr auto kRemovePause = std::chrono::milliseconds(10);

struct Mount {
  std::string root, point, fstype, super_options;
};

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool has_word(std::string_view list, std::string_view word, char sep) {
  for (const auto& w : split(list, sep))
    if (w == word) return true;
  return false;
}

// Whether a controllers file (names separated by spaces, ending with a newline) names the word.
bool names_controller(const std::string& text, std::string_view word) {
  std::istringstream names(text);
  std::string name;
  while (names >> name)
    if (name == word) return true;
  return false;
}

// mountinfo writes space, tab, newline and backslash in paths as a backslash and three octal digits.
std::string unescape_octal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto digit = [](char c) { return c >= '0' && c <= '7'; };
      if (digit(s[i + 1]) && digit(s[i + 2]) && digit(s[i + 3])) {
        // Worked through for \040: 0*64 + 4*8 + 0 = 32, a space. The jump of 3 plus the loop's own
        // step passes all four characters.
        out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// The text of a small control file; empty when it cannot be read.
std::string read_small(const std::string& path) {
  std::string text;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() > (size_t{1} << 20)) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// 0, or the errno of the failed open or write.
int write_small(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return errno;
  // One write carries the whole value, because the kernel takes each write to a control file as a
  // complete request; a short write is reported, not continued.
  ssize_t n = ::write(fd.get(), text.data(), text.size());
  if (n < 0) return errno;
  return static_cast<size_t>(n) == text.size() ? 0 : EIO;
}

std::vector<Mount> read_mounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto words = split(line, ' ');
    // A varying number of optional fields precedes the lone "-", so it is searched for. The root
    // and mount point sit at fixed places before it, the file system type right after it and the
    // super options three words after it.
    size_t dash = 0;
    while (dash < words.size() && words[dash] != "-") ++dash;
    if (dash < 6 || dash + 1 >= words.size()) continue;
    mounts.push_back({unescape_octal(words[3]), unescape_octal(words[4]), words[dash + 1],
                      dash + 3 < words.size() ? words[dash + 3] : std::string()});
  }
  return mounts;
}

// (controllers, path) of each line of /proc/self/cgroup.
std::vector<std::pair<std::string, std::string>> own_cgroups() {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first two colons split the line, so a path may hold more. "0::/a" gives ("", "/a"),
    // the v2 form, and "5:pids:/b" gives ("pids", "/b").
    size_t first = line.find(':');
    size_t second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    out.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
  }
  return out;
}

// The folder of a cgroup path under a mount of its hierarchy.
std::string cgroup_folder(const Mount& m, const std::string& path) {
  // A mount may show only a part of the hierarchy. With root "/box" at "/sys/fs/cgroup", the path
  // "/box/run" becomes "/sys/fs/cgroup/run"; "/boxes" does not count as below "/box" because the
  // slash is compared too.
  std::string rest = path;
  if (m.root != "/" && (path == m.root || path.starts_with(m.root + "/"))) rest = path.substr(m.root.size());
  while (rest.starts_with('/')) rest.erase(0, 1);
  return rest.empty() ? m.point : path_join(m.point, rest);
}

std::atomic<uint64_t> bound_file_opens{0};
std::atomic<uint64_t> bound_file_reads{0};

// The number after `key` in the text of a file of "key number" lines.
std::optional<int64_t> counter_in(std::string_view text, std::string_view key) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The space after the key is required, so "oom" does not match the line "oom_kill 3".
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
    int64_t value = 0;
    for (char c : line.substr(key.size() + 1)) {
      // Stops at the first non-digit, and before another digit could overflow int64_t, keeping
      // what has been read; a word such as "max" gives 0.
      if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) break;
      value = value * 10 + (c - '0');
    }
    return value;
  }
  return std::nullopt;
}

// A counter file held open for a run's whole length.
UniqueFd open_counter_file(const std::string& path) {
  bound_file_opens.fetch_add(1, std::memory_order_relaxed);
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// The text of an open counter file, read from its start; the read also re-arms its POLLPRI notice.
std::string read_counter_file(const UniqueFd& fd) {
  if (!fd) return {};
  bound_file_reads.fetch_add(1, std::memory_order_relaxed);
  char buf[1024];
  ssize_t n;
  do n = ::pread(fd.get(), buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Nothing when the file could not be opened or lacks the key; the callers turn that into 0, so a
// missing counter reads as no hit.
std::optional<int64_t> counter_at(const UniqueFd& fd, std::string_view key) {
  return counter_in(read_counter_file(fd), key);
}

struct Layout {
  std::string version;
  std::vector<std::string> parents;  // v2: the daemon's own cgroup; v1: its pids, then its memory cgroup
  std::string reason;
};

// v2: the daemon's own cgroup must offer both controllers; they are enabled for its children, after the
// process moved itself into a leaf child when `may_move` (a probe only reports).
Layout detect_v2(const std::vector<Mount>& mounts, bool may_move) {
  Layout none;
  const Mount* mount = nullptr;
  for (const auto& m : mounts)
    if (m.fstype == "cgroup2") mount = &m;
  std::optional<std::string> path;
  for (const auto& [controllers, p] : own_cgroups())
    if (controllers.empty()) path = p;
  if (!mount || !path) {
    none.reason = "no cgroup v2 hierarchy is mounted";
    return none;
  }
  std::string own = cgroup_folder(*mount, *path);
  std::string offered = read_small(path_join(own, "cgroup.controllers"));
  if (!names_controller(offered, "pids") || !names_controller(offered, "memory")) {
    none.reason = fmt::format("the cgroup {} does not offer the pids and memory controllers", own);
    return none;
  }
  if (::access(own.c_str(), W_OK) != 0) {
    none.reason = fmt::format("the cgroup {} is not writable: {}", own, os_error_text(errno));
    return none;
  }
  Layout ready{"v2", {own}, ""};
  std::string subtree = read_small(path_join(own, "cgroup.subtree_control"));
  if (names_controller(subtree, "pids") && names_controller(subtree, "memory")) return ready;
  // A probe stops short of enabling anything, so it can report v2 where the real attempt below
  // still fails.
  if (!may_move) return ready;
  std::string control = path_join(own, "cgroup.subtree_control");
  // The kernel refuses to enable the memory controller for the children of a cgroup, other than
  // the root, that holds processes itself. The daemon therefore first moves to a leaf beside the
  // future run cgroups; own remains their parent.
  if (*path != "/") {
    std::string leaf = path_join(own, std::string(kLeafPrefix) + std::to_string(::getpid()));
    if (::mkdir(leaf.c_str(), 0755) != 0 && errno != EEXIST) {
      none.reason = fmt::format("cannot create the cgroup {}: {}", leaf, os_error_text(errno));
      return none;
    }
    if (int e = write_small(path_join(leaf, "cgroup.procs"), std::to_string(::getpid()))) {
      ::rmdir(leaf.c_str());
      none.reason = fmt::format("cannot move the daemon into {}: {}", leaf, os_error_text(e));
      return none;
    }
    if (int e = write_small(control, "+pids +memory")) {
      // The daemon goes back first, since a cgroup that holds a process cannot be removed.
      write_small(path_join(own, "cgroup.procs"), std::to_string(::getpid()));
      ::rmdir(leaf.c_str());
      none.reason = e == EBUSY ? fmt::format("the cgroup {} holds other processes, so no controller can be "
                                             "enabled for its children",
                                             own)
                               : fmt::format("cannot enable the pids and memory controllers in {}: {}", control,
                                             os_error_text(e));
      return none;
    }
    return ready;
  }
  if (int e = write_small(control, "+pids +memory")) {
    none.reason = fmt::format("cannot enable the pids and memory controllers in {}: {}", control, os_error_text(e));
    return none;
  }
  return ready;
}

Layout detect_v1(const std::vector<Mount>& mounts) {
  Layout found{"v1", {}, ""};
  auto own = own_cgroups();
  // The order matters: parents[0] is pids and parents[1] memory, as write_bounds and
  // RunCgroup::create expect. A single missing hierarchy rules out v1 altogether.
  for (std::string_view controller : {"pids", "memory"}) {
    const Mount* mount = nullptr;
    for (const auto& m : mounts)
      if (m.fstype == "cgroup" && has_word(m.super_options, controller, ',')) mount = &m;
    std::optional<std::string> path;
    for (const auto& [controllers, p] : own)
      if (has_word(controllers, controller, ',')) path = p;
    if (!mount || !path) return Layout{"", {}, fmt::format("no v1 {} hierarchy is mounted", controller)};
    std::string folder = cgroup_folder(*mount, *path);
    if (!is_folder(folder) || ::access(folder.c_str(), W_OK) != 0)
      return Layout{"", {}, fmt::format("the cgroup {} is not writable: {}", folder, os_error_text(errno))};
    found.parents.push_back(folder);
  }
  return found;
}

Layout detect(bool may_move) {
  auto mounts = read_mounts();
  Layout v2 = detect_v2(mounts, may_move);
  // v1 is looked at only when v2 fails, as on a host where cgroup2 is mounted but the controllers
  // still belong to v1.
  if (!v2.version.empty()) return v2;
  Layout v1 = detect_v1(mounts);
  if (!v1.version.empty()) return v1;
  return Layout{"", {}, fmt::format("cgroup v2: {}; cgroup v1: {}", v2.reason, v1.reason)};
}

// The static is set up once, even with concurrent first callers, and that first call may move the
// daemon. Detecting again after the move would take the leaf for the daemon's own cgroup and yield
// other parents.
const Layout& layout() {
  static const Layout decided = detect(true);
  return decided;
}

std::string data_folder_name() {
  std::string data = data_dir();
  // The canonical spelling gives one data folder one name even when it is reached through a link,
  // so a later daemon under the same parent finds the same cgroups to sweep.
  auto canonical = canonical_path(data);
  return "quorvane-" + sha256_hex(canonical ? *canonical : data).substr(0, 16);
}

void end_members(const std::string& dir) {
  std::string kill_file = path_join(dir, "cgroup.kill");
  // Where cgroup.kill exists, one write kills the whole subtree at once. Otherwise each listed pid
  // gets SIGKILL, and a child forked meanwhile may be missed until the caller's next round.
  if (::access(kill_file.c_str(), F_OK) == 0 && write_small(kill_file, "1") == 0) return;
  std::istringstream pids(read_small(path_join(dir, "cgroup.procs")));
  long pid = 0;
  // Zero is skipped because kill(0) would signal the daemon's own process group.
  while (pids >> pid)
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Kills the members and removes the folder, retrying while it is busy; true when it is gone.
bool remove_cgroup_folder(const std::string& dir) {
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    // The kill is repeated each round to catch processes forked since the last one. rmdir answers
    // EBUSY until the killed ones are gone; other errors end the loop at once.
    end_members(dir);
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY) return false;
    std::this_thread::sleep_for(kRemovePause);
  }
  return false;
}

// A cgroup and every cgroup below it, the deepest first; true when all are gone.
bool remove_cgroup_tree(const std::string& dir) {
  // Each recursive call stands left of && so that it runs even after an earlier failure; a child
  // that stays makes the rmdir of its parent fail too.
  bool all = true;
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder)
    for (const auto& name : folder_entry_names(folder.get()))
      if (is_folder(path_join(dir, name))) all = remove_cgroup_tree(path_join(dir, name)) && all;
  return remove_cgroup_folder(dir) && all;
}

// The name becomes one folder name: without slash or dot it can neither leave its parent, as
// "../x" would, nor coincide with a control file such as cgroup.procs.
bool valid_group_name(const std::string& name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

// The data folder's parent in one hierarchy, ready to hold bounded children.
Result<void> ready_parent(const std::string& base, bool v2) {
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) return fail(error_from_io(errno, base));
  // v2 hands controllers down level by level; without this the child folders would have no
  // pids.max or memory.max.
  if (v2)
    if (int e = write_small(path_join(base, "cgroup.subtree_control"), "+pids +memory"))
      return fail(error_from_io(e, path_join(base, "cgroup.subtree_control")));
  return {};
}

Result<void> write_bounds(const std::string& version, const std::vector<std::string>& dirs, const RunBounds& bounds) {
  // v2 keeps both limits in one folder, v1 in two. Writing stops at the first failure, which may
  // leave the process limit set without the memory one.
  std::vector<std::pair<std::string, std::string>> limits;
  if (version == "v2") {
    limits = {{path_join(dirs[0], "pids.max"), std::to_string(bounds.processes)},
              {path_join(dirs[0], "memory.max"), std::to_string(bounds.memory_bytes)}};
  } else {
    limits = {{path_join(dirs[0], "pids.max"), std::to_string(bounds.processes)},
              {path_join(dirs[1], "memory.limit_in_bytes"), std::to_string(bounds.memory_bytes)}};
  }
  for (const auto& [file, value] : limits)
    if (int e = write_small(file, value)) return fail(error_from_io(e, file));
  return {};
}

// Weak pointers let a group end with its last run. mu covers the folder work as well as the map,
// so creating and removing a registered group of one name cannot overlap.
struct GroupRegistry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<RunGroup>> live;
};

GroupRegistry& groups() {
  static GroupRegistry registry;
  return registry;
}

}  // namespace

struct RunGroup {
  std::string name;
  std::vector<std::string> dirs;  // as RunCgroup's
  bool registered = false;
  ~RunGroup();
};

// The last run of the group is gone: its cgroup goes too, unless a new run of the same name has taken
// the folder over meanwhile.
RunGroup::~RunGroup() {
  // A group whose set-up failed is destroyed inside acquire_group, which still holds mu; locking
  // again would deadlock, so its folders are removed without taking the lock here.
  if (!registered) {
    for (const auto& dir : dirs) remove_cgroup_tree(dir);
    return;
  }
  std::lock_guard lock(groups().mu);
  auto it = groups().live.find(name);
  if (it != groups().live.end()) {
    // This group's own pointer has already expired by now, so a live entry belongs to a newer
    // group that uses the same folder.
    if (!it->second.expired()) return;
    groups().live.erase(it);
  }
  for (const auto& dir : dirs) remove_cgroup_tree(dir);
}

namespace {

Result<std::shared_ptr<RunGroup>> acquire_group(const Layout& found, const std::string& name, const RunBounds& bounds) {
  std::lock_guard lock(groups().mu);
  // A group lives as long as any of its runs: the bounds it holds are the setting's as it stands now.
  if (auto live = groups().live[name].lock()) {
    if (auto written = write_bounds(found.version, live->dirs, bounds); !written) return fail(written.error());
    return live;
  }
  auto made = std::make_shared<RunGroup>();
  made->name = name;
  bool v2 = found.version == "v2";
  for (const auto& base : run_cgroup_parents()) {
    if (auto ready = ready_parent(base, v2); !ready) return fail(ready.error());
    std::string dir = path_join(base, name);
    // A folder of the same name is one whose last run has just ended; it is taken over as it stands.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(error_from_io(errno, dir));
    made->dirs.push_back(dir);
    if (v2)
      if (int e = write_small(path_join(dir, "cgroup.subtree_control"), "+pids +memory"))
        return fail(error_from_io(e, path_join(dir, "cgroup.subtree_control")));
  }
  if (auto written = write_bounds(found.version, made->dirs, bounds); !written) return fail(written.error());
  // Set only after the last step that can return an error, because from here on the destructor
  // takes mu.
  made->registered = true;
  groups().live[name] = made;
  return made;
}

}  // namespace

const CgroupSupport& run_cgroup_support() {
  static const CgroupSupport support{layout().version, layout().reason};
  return support;
}

CgroupSupport probe_run_cgroup_support() {
  Layout found = detect(false);
  return CgroupSupport{found.version, found.reason};
}

std::vector<std::string> run_cgroup_parents() {
  std::vector<std::string> out;
  std::string name = data_folder_name();
  for (const auto& parent : layout().parents) out.push_back(path_join(parent, name));
  return out;
}

std::vector<std::string> probe_run_cgroup_parents() {
  std::vector<std::string> out;
  std::string name = data_folder_name();
  for (const auto& parent : detect(false).parents) out.push_back(path_join(parent, name));
  return out;
}

bool remove_run_cgroup_tree(const std::string& dir) { return remove_cgroup_tree(dir); }

Result<RunCgroup> RunCgroup::create(const RunBounds& bounds, const std::string& group) {
  const Layout& found = layout();
  if (found.version.empty()) return fail("resource_bounds_unavailable", found.reason);
  if (!group.empty() && !valid_group_name(group))
    return fail(invalid_error(fmt::format("{} cannot name a group of runs", group)));
  auto name = new_id("run");
  if (!name) return fail(name.error());
  RunCgroup made;
  made.version_ = found.version;
  bool v2 = found.version == "v2";
  std::vector<std::string> bases;
  if (group.empty()) {
    bases = run_cgroup_parents();
    for (const auto& base : bases)
      if (auto ready = ready_parent(base, v2); !ready) return fail(ready.error());
  } else {
    // A grouped run shares the bounds set on the group's folder; its own folder gets none and
    // serves for counting, killing and removal.
    auto shared = acquire_group(found, group, bounds);
    if (!shared) return fail(shared.error());
    made.group_ = std::move(*shared);
    bases = made.group_->dirs;
    if (v2) {
      made.group_pids_events_ = open_counter_file(path_join(bases[0], "pids.events"));
      // The group's counter also holds refusals from before this run. If it stands at 3 now, hit()
      // reports the process bound once it reads 4.
      made.group_hits_at_start_ = counter_at(made.group_pids_events_, "max").value_or(0);
    }
  }
  for (const auto& base : bases) {
    std::string dir = path_join(base, *name);
    if (::mkdir(dir.c_str(), 0755) != 0) return fail(error_from_io(errno, dir));
    made.dirs_.push_back(dir);
  }
  if (group.empty())
    if (auto written = write_bounds(found.version, made.dirs_, bounds); !written) return fail(written.error());
  made.pids_events_ = open_counter_file(path_join(made.dirs_[0], "pids.events"));
  if (v2) {
    made.memory_events_ = open_counter_file(path_join(made.dirs_[0], "memory.events"));
  } else if (made.dirs_.size() > 1) {
    made.memory_events_ = open_counter_file(path_join(made.dirs_[1], "memory.oom_control"));
  }
  return made;
}

RunCgroup::RunCgroup(RunCgroup&& o) noexcept
    : version_(std::move(o.version_)),
      dirs_(std::move(o.dirs_)),
      group_(std::move(o.group_)),
      group_hits_at_start_(o.group_hits_at_start_),
      pids_events_(std::move(o.pids_events_)),
      group_pids_events_(std::move(o.group_pids_events_)),
      memory_events_(std::move(o.memory_events_)) {
  // Empty dirs_ is the mark of a cgroup that holds nothing; clearing it keeps the moved-from
  // object from removing folders it no longer owns.
  o.dirs_.clear();
}

RunCgroup& RunCgroup::operator=(RunCgroup&& o) noexcept {
  if (this != &o) {
    // The run held so far is killed and removed first; without the self check, assigning an object
    // to itself would end its own run.
    remove();
    version_ = std::move(o.version_);
    dirs_ = std::move(o.dirs_);
    group_ = std::move(o.group_);
    group_hits_at_start_ = o.group_hits_at_start_;
    pids_events_ = std::move(o.pids_events_);
    group_pids_events_ = std::move(o.group_pids_events_);
    memory_events_ = std::move(o.memory_events_);
    o.dirs_.clear();
  }
  return *this;
}

// One file per hierarchy: on v1 a process has to be entered in both, or one of the bounds would
// not apply to it.
std::vector<std::string> RunCgroup::join_files() const {
  std::vector<std::string> out;
  for (const auto& dir : dirs_) out.push_back(path_join(dir, "cgroup.procs"));
  return out;
}

std::string RunCgroup::members_file() const {
  return dirs_.empty() ? std::string() : path_join(dirs_.front(), "cgroup.procs");
}

const std::string& RunCgroup::group() const {
  static const std::string none;
  return group_ ? group_->name : none;
}

// A fork refused in the run's cgroup counts there (v1, and v2 before the counters became hierarchical);
// later v2 kernels count it where the bound was met, the group's cgroup. The memory bound kills a
// process, and the kill is counted in the cgroup of the process killed.
BoundHit RunCgroup::hit() const {
  if (dirs_.empty()) return BoundHit::none;
  if (counter_at(pids_events_, "max").value_or(0) > 0) return BoundHit::processes;
  // A refusal that a sibling run caused since this run began raises the same counter and counts
  // here too.
  if (group_pids_events_ && counter_at(group_pids_events_, "max").value_or(0) > group_hits_at_start_)
    return BoundHit::processes;
  if (version_ == "v2") {
    // One read of memory.events answers both of its counters.
    std::string text = read_counter_file(memory_events_);
    // A grouped run has no memory limit of its own, so only a kill inside it counts; a lone run
    // also counts an oom that killed nothing.
    if (counter_in(text, "oom_kill").value_or(0) > 0 || (!group_ && counter_in(text, "oom").value_or(0) > 0))
      return BoundHit::memory;
  } else if (counter_at(memory_events_, "oom_kill").value_or(0) > 0) {
    return BoundHit::memory;
  }
  return BoundHit::none;
}

// v1 gives no descriptors. Those returned stay owned by this object and are closed by remove(), so
// polling must end before that.
std::vector<int> RunCgroup::event_fds() const {
  std::vector<int> out;
  if (version_ != "v2") return out;
  for (const UniqueFd* fd : {&pids_events_, &group_pids_events_, &memory_events_})
    if (*fd) out.push_back(fd->get());
  return out;
}

bool RunCgroup::remove() {
  pids_events_.reset();
  group_pids_events_.reset();
  memory_events_.reset();
  bool all = true;
  for (const auto& dir : dirs_) all = remove_cgroup_tree(dir) && all;
  dirs_.clear();
  // Released last, because the run's folder lies inside the group's and the last release removes
  // the group. dirs_ is emptied even after a failure, so what is left behind waits for
  // sweep_run_cgroups.
  group_.reset();
  return all;
}

BoundFileUse bound_file_use() {
  return BoundFileUse{bound_file_opens.load(std::memory_order_relaxed), bound_file_reads.load(std::memory_order_relaxed)};
}

void sweep_run_cgroups() {
  const Layout& found = layout();
  // Kills whatever runs below these parents, groups still in use included, so it must not be
  // called while a run of this data folder is meant to go on.
  for (const auto& base : run_cgroup_parents()) {
    UniqueFd folder(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) continue;
    for (const auto& name : folder_entry_names(folder.get()))
      if (is_folder(path_join(base, name))) remove_cgroup_tree(path_join(base, name));
  }
  // Leaves of earlier daemons that shared this cgroup: removed once nothing lives in them.
  if (found.version != "v2") return;
  std::string own_leaf = std::string(kLeafPrefix) + std::to_string(::getpid());
  UniqueFd parent(::open(found.parents[0].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  // There is no kill here: the kernel refuses to remove a cgroup that holds processes, so the leaf
  // of a living daemon stays.
  for (const auto& name : folder_entry_names(parent.get()))
    if (name.starts_with(kLeafPrefix) && name != own_leaf) ::rmdir(path_join(found.parents[0], name).c_str());
}

// The sweep has to come first, as a cgroup with children cannot be removed; a parent that still
// holds one is left in place.
void remove_run_cgroup_parents() {
  sweep_run_cgroups();
  for (const auto& base : run_cgroup_parents()) ::rmdir(base.c_str());
}

}  // namespace quorvane
