/*
 * Settles which unprivileged host id the current data folder's sandboxes use, and proves that a
 * path can be shown to that id through an idmapped mount. An id comes from memory, else from the
 * record file, else from a random draw that is saved before it is handed out. The mount check
 * takes that id, gets a cached user namespace for it and tries the mapping on a detached clone of
 * the mount. One mutex guards the three caches; helpers ending in `_locked` expect it held, while
 * the public functions take it themselves.
 */
#include "platform/host_id.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/files.h"

namespace quorvane {

namespace {

constexpr const char* kRecordName = "sandbox-id";
constexpr const char* kStagingRoot = "/run/quorvane-staging";
constexpr int kChoiceAttempts = 64;

std::mutex mu;
std::map<std::string, uid_t> chosen;       // behind mu: data folder -> its host id
std::map<uid_t, UniqueFd> namespaces;      // behind mu: host id -> its idmap user namespace
std::set<dev_t> idmap_devices;             // behind mu: file systems an idmapped clone was made on

std::string record_path() { return path_join(private_run_dir(), kRecordName); }

// Both lookups may share one buffer because only whether an entry was found matters, not its text.
// The number is tested as a group too, since the id serves as uid and gid alike.
bool names_account(uid_t id) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* pw_found = nullptr;
  group gr{};
  group* gr_found = nullptr;
  // An error of the lookup counts as an account: the id is not taken on a guess.
  if (::getpwuid_r(id, &pw, buf.data(), buf.size(), &pw_found) != 0 || pw_found) return true;
  if (::getgrgid_r(static_cast<gid_t>(id), &gr, buf.data(), buf.size(), &gr_found) != 0 || gr_found) return true;
  return false;
}

bool in_subordinate_range(uid_t id, std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t first_colon = line.find(':');
    size_t second_colon = first_colon == std::string_view::npos ? first_colon : line.find(':', first_colon + 1);
    // A line with fewer than two colons, such as a blank one, names no range and is skipped.
    if (second_colon == std::string_view::npos) continue;
    std::string_view first_text = line.substr(first_colon + 1, second_colon - first_colon - 1);
    std::string_view count_text = line.substr(second_colon + 1);
    while (!count_text.empty() && (count_text.back() == ' ' || count_text.back() == '\r')) count_text.remove_suffix(1);
    uint64_t first = 0, count = 0;
    auto a = std::from_chars(first_text.data(), first_text.data() + first_text.size(), first);
    auto b = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    if (a.ec != std::errc() || b.ec != std::errc()) continue;
    // Subtracting after the first test avoids the overflow that first + count could bring. With
    // "name:100000:65536", id 165535 gives 65535 < 65536 and is inside, while 165536 is outside.
    if (id >= first && id - first < count) return true;
  }
  return false;
}

// Reads both files afresh on each call, so ranges added since the last call count. A file that
// cannot be read is taken as holding no ranges.
bool is_free_here(uid_t id) {
  std::string subuid = read_regular_file("/etc/subuid", 1 << 20).value_or("");
  std::string subgid = read_regular_file("/etc/subgid", 1 << 20).value_or("");
  return host_id_is_free(id, subuid, subgid);
}

std::optional<uid_t> parse_record(const std::string& text) {
  std::string_view view(text);
  while (!view.empty() && (view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), id);
  // The number must fill the whole text once trailing newlines and spaces are gone, and lie in the
  // allowed range; a record with anything after the number is refused rather than half read.
  if (ec != std::errc() || end != view.data() + view.size() || id < kHostIdFirst || id > kHostIdLast)
    return std::nullopt;
  return static_cast<uid_t>(id);
}

// A recorded id is tested again at each read, because an account or a subordinate range may have
// claimed it since it was written. Unreadable, malformed and taken all give none.
std::optional<uid_t> read_record() {
  auto text = read_regular_file(record_path(), 64);
  if (!text) return std::nullopt;
  auto id = parse_record(*text);
  if (!id || !is_free_here(*id)) return std::nullopt;
  return id;
}

Result<uid_t> choose_free_id() {
  for (int attempt = 0; attempt < kChoiceAttempts; ++attempt) {
    uint32_t drawn = 0;
    if (::getrandom(&drawn, sizeof drawn, 0) != sizeof drawn) return fail(error_from_io(errno, "getrandom"));
    // The span is 268435455 ids, both ends included: a draw of 268435454 gives kHostIdLast, and
    // 268435455 wraps round to kHostIdFirst.
    uid_t id = kHostIdFirst + drawn % (kHostIdLast - kHostIdFirst + 1);
    if (is_free_here(id)) return id;
  }
  return fail("runtime_isolation_unavailable", "No free id was found for the sandbox's unprivileged account");
}

// Writes the file through a descriptor, the whole text at once.
Result<void> write_text(const std::string& path, const std::string& text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || !write_all(fd.get(), text)) return fail(error_from_io(errno, path));
  return {};
}

// A child in a new user namespace whose maps root writes, kept only until its namespace is open.
Result<UniqueFd> make_idmap_namespace(uid_t id) {
  // One static stack is enough: the call is reached only with mu held, and without CLONE_VM the
  // child runs on its own copy of this memory. Its end is passed because the stack grows
  // downwards.
  alignas(16) static char stack[16384];
  pid_t pid = ::clone([](void*) -> int {
        for (;;) ::pause();
      }, stack + sizeof stack, CLONE_NEWUSER | SIGCHLD, nullptr);
  if (pid < 0) return fail(error_from_io(errno, "clone of a user namespace"));
  // Inside id 0, outside the given id, length 1: only root is mapped, for example "0 1879048192
  // 1".
  std::string map = fmt::format("0 {} 1\n", id);
  Result<void> written = write_text(fmt::format("/proc/{}/uid_map", pid), map);
  // Must come before gid_map, as the kernel refuses "deny" once the group map is written.
  if (written) written = write_text(fmt::format("/proc/{}/setgroups", pid), "deny");
  if (written) written = write_text(fmt::format("/proc/{}/gid_map", pid), map);
  UniqueFd ns;
  if (written) {
    std::string path = fmt::format("/proc/{}/ns/user", pid);
    // The open descriptor keeps the namespace alive after its only process is killed below, on
    // success and failure alike.
    ns.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) written = fail(error_from_io(errno, path));
  }
  ::kill(pid, SIGKILL);
  (void)reap_child(pid);
  if (!written) return fail(written.error());
  return ns;
}

// The caller must hold mu. The descriptor returned is borrowed: the map owns it and never drops an
// entry, so callers must not close it.
Result<int> namespace_locked(uid_t id) {
  auto it = namespaces.find(id);
  if (it != namespaces.end()) return it->second.get();
  auto made = make_idmap_namespace(id);
  if (!made) return fail(made.error());
  // Taken before the move, which leaves `made` without the descriptor.
  int fd = made->get();
  namespaces.emplace(id, std::move(*made));
  return fd;
}

}  // namespace

// The account lookups come last, so they run only for an id that passed the range tests.
bool host_id_is_free(uid_t id, std::string_view subuid_text, std::string_view subgid_text) {
  return id >= kHostIdFirst && id <= kHostIdLast && !in_subordinate_range(id, subuid_text) &&
         !in_subordinate_range(id, subgid_text) && !names_account(id);
}

Result<uid_t> sandbox_host_id() {
  // Held from the lookup to the store, so that two threads cannot draw different ids for one data
  // folder.
  std::lock_guard lock(mu);
  std::string data = data_dir();
  if (auto it = chosen.find(data); it != chosen.end()) return it->second;
  std::optional<uid_t> id = read_record();
  if (!id) {
    auto drawn = choose_free_id();
    if (!drawn) return fail(drawn.error());
    // Saved before it is remembered or returned: if the write fails, no caller gets an id that a
    // later run could not find again.
    if (auto saved = atomic_write(record_path(), fmt::format("{}\n", *drawn)); !saved) return fail(saved.error());
    id = *drawn;
  }
  chosen[data] = *id;
  return *id;
}

// The record is read after the lock is released, and what it holds is not put in the cache.
std::optional<uid_t> recorded_sandbox_host_id() {
  {
    std::lock_guard lock(mu);
    if (auto it = chosen.find(data_dir()); it != chosen.end()) return it->second;
  }
  return read_record();
}

Result<int> idmap_user_namespace(uid_t id) {
  std::lock_guard lock(mu);
  return namespace_locked(id);
}

Result<std::string> sandbox_staging_root() {
  // Checked at each launch: the folder may have been removed, or replaced, since the last.
  if (::mkdir(kStagingRoot, 0755) != 0 && errno != EEXIST) return fail(error_from_io(errno, kStagingRoot));
  struct stat st{};
  // lstat does not follow a link, so a symbolic link at this path fails the folder test below.
  if (::lstat(kStagingRoot, &st) != 0) return fail(error_from_io(errno, kStagingRoot));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail("runtime_isolation_unavailable",
                fmt::format("{} must be a folder of root's that no one else can write", kStagingRoot));
  return std::string(kStagingRoot);
}

// Octal escapes in the names are undone.
std::vector<std::string> mount_points() {
  std::vector<std::string> points;
  std::string text = read_regular_file("/proc/self/mountinfo", size_t{16} << 20).value_or("");
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Fields: id, parent, major:minor, root, mount point, ...
    size_t at = 0;
    // Each round steps past one space, so four rounds skip four fields: in "36 35 98:0 /mnt1 /mnt2
    // rw" the position ends at "/mnt2". A line with too few fields is dropped.
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    std::string_view escaped = line.substr(at, line.find(' ', at) - at);
    std::string point;
    for (size_t i = 0; i < escaped.size(); ++i) {
      if (escaped[i] == '\\' && i + 3 < escaped.size()) {
        // Three octal digits make one byte: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        point += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0'));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    points.push_back(std::move(point));
  }
  return points;
}

Result<void> check_idmapped_source(const std::string& path, const std::vector<std::string>& mounts) {
  if (auto lendable = check_idmapped_mount(path); !lendable) return fail(lendable.error());
  // A clone takes the mounts beneath the path with it, and each of them must be lent too.
  for (const auto& point : mounts)
    if (path_within(point, path) && !path_equal(point, path))
      if (auto lendable = check_idmapped_mount(point); !lendable) return fail(lendable.error());
  return {};
}

Result<void> check_idmapped_mount(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Called before mu is taken, because it locks the same non-recursive mutex.
  auto id = sandbox_host_id();
  if (!id) return fail(id.error());
  std::lock_guard lock(mu);
  // Only a success is remembered, by device number; a file system that failed is tried again at
  // the next call.
  if (idmap_devices.contains(st.st_dev)) return {};
  auto ns = namespace_locked(*id);
  if (!ns) return fail(ns.error());
  // Without AT_RECURSIVE the clone holds this one mount, which is why check_idmapped_source goes
  // through those beneath. It is never attached anywhere and goes away with its descriptor.
  UniqueFd clone(::open_tree(AT_FDCWD, path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
  // The path may vanish between the stat and this call, and then passes like one missing from the
  // start.
  if (!clone && errno == ENOENT) return {};
  int err = errno;
  if (clone) {
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_IDMAP;
    attr.userns_fd = static_cast<uint64_t>(*ns);
    // The empty path with AT_EMPTY_PATH applies the mapping to the clone itself, leaving the mount
    // at the path unchanged.
    err = ::mount_setattr(clone.get(), "", AT_EMPTY_PATH, &attr, sizeof attr) == 0 ? 0 : errno;
  }
  if (err != 0)
    return fail("runtime_isolation_unavailable",
                fmt::format("{} cannot be lent to the sandbox's unprivileged id: its file system gives no idmapped "
                            "mount here ({})",
                            path, os_error_text(err)));
  idmap_devices.insert(st.st_dev);
  return {};
}

}  // namespace quorvane
