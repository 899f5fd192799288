/*
 * Turns an absolute path into an O_PATH descriptor without following a link, holds it against the
 * data folder's private entries by device and inode, and only then reopens it for reading.
 * open_checked_file runs the whole chain: open_checked resolves the root, the folders below it and
 * the object through open_beneath, check_ancestors climbs from the parent to the top, and
 * reopen_for_reading goes through /proc/self/fd. open_beneath uses openat2 until the kernel
 * refuses the call, then walks one component at a time. The opening functions each hold an
 * AgentRightsScope, and a per-thread count lets these nest.
 */
#include "platform/checked_open.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/paths.h"

namespace quorvane {

namespace {

// Set by open_beneath on the first ENOSYS or EPERM and not cleared again, so later opens in the
// process go straight to the component walk.
std::atomic<bool> g_openat2_unavailable{false};
std::atomic<bool> g_component_walk{false};
// Set while an AgentRightsScope of the agent's rights holds on this thread.
thread_local int t_agent_scopes = 0;

// Version 3 of the interface splits each 64-bit set into two 32-bit halves, hence two data
// elements. Pid 0 in the header means the calling thread.
int capability_call(long call, __user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return static_cast<int>(::syscall(call, &header, data));
}

// errno must still hold the reason capget or capset failed, so call this directly after ok()
// answered false.
AppError rights_unavailable(const std::string& shown) {
  return AppError{"io", shown + ": the opening thread could not take the agent's rights: " + std::string(std::strerror(errno))};
}

// An open refused by the file's permissions, under the agent's rights, says whose rights refused it.
AppError open_error(int err, const std::string& shown) {
  // The count is also above zero when the thread had no capabilities to clear, so an unprivileged
  // daemon gives the same refusal. With the daemon's own rights EACCES stays a plain io error.
  if (err == EACCES && t_agent_scopes > 0) return agent_rights_refusal(shown);
  return error_from_io(err, shown);
}

// More folders above an object than any path can have: the walk up stops at the file system's root.
constexpr size_t kMaxAncestors = 4096;
// Bounds on the walk through secrets/, which holds a handful of keys.
constexpr int kSecretsDepth = 8;
// One budget for the whole tree, passed by reference through the recursion, not a limit per
// folder.
constexpr size_t kSecretsEntries = 4096;

// Every file below the open folder, by identity, links not followed: a hard link elsewhere to one of
// them is still that file.
void add_files_below(int folder_fd, int depth, std::vector<FileIdentity>& out, size_t& budget) {
  // A folder entered with depth 0 still has its files listed, but its subfolders are not opened.
  // Starting at 8, that covers secrets/ and eight levels of folders below it.
  for (const auto& name : folder_entry_names(folder_fd)) {
    if (budget == 0) return;
    --budget;
    struct stat st {};
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
    if (!S_ISDIR(st.st_mode)) {
      out.push_back(identity_of(st));
      continue;
    }
    if (depth == 0) continue;
    UniqueFd inner(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner) add_files_below(inner.get(), depth - 1, out, budget);
  }
}

// The components of a relative path; "." and ".." are refused, so nothing is resolved upwards.
Result<std::vector<std::string>> relative_components(std::string_view rel, const std::string& shown) {
  // Empty parts are dropped: "a//b/" gives "a" and "b", and an empty text gives no parts, which
  // the callers take as the folder itself.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (part == "." || part == "..") return fail(invalid_error(shown + " is not a canonical path"));
    if (!part.empty()) parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

// Takes over the descriptor. The status is read from the descriptor and not from the path, so it
// describes exactly the object that was opened.
Result<PathHandle> handle_of(UniqueFd fd, const std::string& shown) {
  PathHandle h{std::move(fd), {}};
  if (::fstat(h.fd.get(), &h.st) < 0) return fail(error_from_io(errno, shown));
  return h;
}

// Returns a raw descriptor the caller must own, or -1 with errno left for the caller to judge.
// With attempts counted from 0 to 16, a resolution that keeps being raced is tried 17 times before
// its error is returned.
int call_openat2(int dir_fd, const std::string& path, uint64_t flags) {
  struct open_how how {};
  how.flags = flags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced the resolution; trying again is what the kernel asks for.
    if ((errno == EAGAIN || errno == EINTR) && attempt < 16) continue;
    return -1;
  }
}

Result<PathHandle> walk_components(int dir_fd, const std::vector<std::string>& parts, FinalLink final_link,
                                   const std::string& shown) {
  if (parts.empty()) {
    // Opening "." gives the handle a descriptor of its own, so the caller's dir_fd is neither
    // taken over nor closed.
    UniqueFd self(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!self) return fail(open_error(errno, shown));
    return handle_of(std::move(self), shown);
  }
  UniqueFd current;
  // Borrowed: first the caller's folder, later the descriptor that current owns. It must be set
  // again whenever current is replaced.
  int at = dir_fd;
  for (size_t i = 0; i < parts.size(); ++i) {
    bool last = i + 1 == parts.size();
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, so the link has to be
    // recognised by its type below and refused there with ELOOP.
    UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(open_error(errno, shown));
    auto h = handle_of(std::move(next), shown);
    if (!h) return fail(h.error());
    if (S_ISLNK(h->st.st_mode) && !(last && final_link == FinalLink::keep)) return fail(error_from_io(ELOOP, shown));
    if (last) return h;
    if (!S_ISDIR(h->st.st_mode)) return fail(error_from_io(ENOTDIR, shown));
    current = std::move(h->fd);
    at = current.get();
  }
  return fail(error_from_io(ENOENT, shown));
}

// Joining the parsed parts again removes doubled and leading slashes. A leading slash would make
// the path absolute, which RESOLVE_BENEATH rejects.
std::string relative_text(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// Every folder above `start` (itself included) up to the file system's root is checked, so that no
// private folder holds the object whatever name it was reached by.
Result<void> check_ancestors(const PathHandle& start, const PrivateState& state, const std::string& shown) {
  // For a start at /a/b the loop tests b, then a, then "/", and ends there. Each step opens ".."
  // from a descriptor, so it follows the folders as they are now and not the text of the path.
  struct stat st = start.st;
  UniqueFd current;
  int at = start.fd.get();
  for (size_t i = 0; i < kMaxAncestors; ++i) {
    if (state.is_private(st)) return fail(private_state_refusal(shown));
    UniqueFd up(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return fail(open_error(errno, shown));
    struct stat up_st {};
    if (::fstat(up.get(), &up_st) < 0) return fail(error_from_io(errno, shown));
    // The root's ".." is the root itself, so the same identity twice means the top is reached, and
    // it has already been tested above.
    if (identity_of(up_st) == identity_of(st)) return {};
    current = std::move(up);
    at = current.get();
    st = up_st;
  }
  return fail(invalid_error(shown + " lies too deep"));
}

}  // namespace

FileIdentity identity_of(const struct stat& st) { return FileIdentity{st.st_dev, st.st_ino}; }

AgentRightsScope::AgentRightsScope(OpenRights rights) {
  if (rights != OpenRights::agent) return;
  // Noted before anything can fail, so the destructor takes the count back even when the
  // capabilities could not be cleared.
  counted_ = true;
  // Inside another scope of the agent's rights the thread has none to clear.
  if (t_agent_scopes++ > 0) return;
  __user_cap_data_struct data[2]{};
  if (capability_call(SYS_capget, data) != 0) {
    ok_ = false;
    return;
  }
  // Nothing to clear means nothing to restore, so cleared_ stays false and the destructor leaves
  // the sets alone.
  if (data[0].effective == 0 && data[1].effective == 0) return;
  static_assert(sizeof restore_ == sizeof data);
  // Two elements of three 32-bit sets fill the six words of restore_. The copy must be taken
  // before the effective sets are zeroed.
  std::memcpy(restore_, data, sizeof restore_);
  data[0].effective = data[1].effective = 0;
  if (capability_call(SYS_capset, data) != 0) {
    ok_ = false;
    return;
  }
  cleared_ = true;
}

AgentRightsScope::~AgentRightsScope() {
  // The permitted set is untouched, so raising the effective set again within it cannot fail.
  if (cleared_) {
    __user_cap_data_struct data[2];
    std::memcpy(data, restore_, sizeof data);
    (void)capability_call(SYS_capset, data);
  }
  if (counted_) --t_agent_scopes;
}

PrivateState PrivateState::load() { return load(data_dir()); }

PrivateState PrivateState::load(const std::string& data_folder) {
  PrivateState state;
  // The private entries and secrets/ are looked up through this one descriptor, so they come from
  // the same folder even if the path is renamed meanwhile.
  UniqueFd dir(::open(data_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return state;
  struct stat st {};
  if (::fstat(dir.get(), &st) < 0) return state;
  state.data_folder_ = identity_of(st);
  state.data_path_ = canonical_path(data_folder).value_or("");
  for (std::string_view name : private_state_names()) {
    std::string entry(name);
    // Both the entry itself and, were it a link, what it leads to.
    for (int flags : {AT_SYMLINK_NOFOLLOW, 0})
      if (::fstatat(dir.get(), entry.c_str(), &st, flags) == 0) state.entries_.push_back(identity_of(st));
  }
  UniqueFd secrets(::openat(dir.get(), "secrets", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  size_t budget = kSecretsEntries;
  if (secrets) add_files_below(secrets.get(), kSecretsDepth, state.entries_, budget);
  return state;
}

bool PrivateState::is_private(const struct stat& st) const {
  return std::find(entries_.begin(), entries_.end(), identity_of(st)) != entries_.end();
}

// Works by name and place, so it also covers a private entry created after load(), whose identity
// is not in entries_.
bool PrivateState::is_private_entry(const struct stat& parent, std::string_view name) const {
  return data_folder_ && identity_of(parent) == *data_folder_ && is_private_state_name(name);
}

// Compares text only and opens nothing, which lets open_checked refuse before it touches the path.
bool PrivateState::is_private_path(std::string_view canonical) const {
  return !data_path_.empty() && is_private_state_path(canonical, data_path_);
}

AppError private_state_refusal(const std::string& path) {
  return AppError{"forbidden", path + " is Quorvane's private owner state and is never read for agents, jobs or tools"};
}

AppError agent_rights_refusal(const std::string& path) {
  return AppError{"forbidden", path + " cannot be read with the rights of the agent or job it was named for, so the "
                                      "daemon does not read it either"};
}

void use_component_walk_for_testing(bool on) { g_component_walk = on; }

Result<PathHandle> open_beneath(int dir_fd, std::string_view rel, FinalLink final_link, const std::string& shown,
                                OpenRights rights) {
  AgentRightsScope scope(rights);
  if (!scope.ok()) return fail(rights_unavailable(shown));
  auto parts = relative_components(rel, shown);
  if (!parts) return fail(parts.error());
  if (!g_component_walk && !g_openat2_unavailable) {
    // For a kept final link, O_PATH with O_NOFOLLOW yields the link itself even under
    // RESOLVE_NO_SYMLINKS. Without O_NOFOLLOW it fails with ELOOP.
    uint64_t flags = O_PATH | O_CLOEXEC | (final_link == FinalLink::keep ? O_NOFOLLOW : 0);
    // openat2 answers ENOENT to an empty path, so the folder itself is asked for as ".".
    int fd = call_openat2(dir_fd, parts->empty() ? "." : relative_text(*parts), flags);
    if (fd >= 0) return handle_of(UniqueFd(fd), shown);
    // Older kernels, and container filters that refuse the call, answer these.
    if (errno != ENOSYS && errno != EPERM) return fail(open_error(errno, shown));
    g_openat2_unavailable = true;
  }
  return walk_components(dir_fd, *parts, final_link, shown);
}

Result<PathHandle> open_checked(const std::string& root, const std::string& path, const PrivateState& state,
                                OpenRights rights) {
  AgentRightsScope scope(rights);
  if (!scope.ok()) return fail(rights_unavailable(path));
  if (!root.starts_with('/') || !path.starts_with('/') || !path_within(path, root))
    return fail(invalid_error(path + " does not lie within " + root));
  if (state.is_private_path(path)) return fail(private_state_refusal(path));
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return fail(error_from_io(errno, "/"));
  auto all = path_components(path);
  // The first component stands for "/". With root /srv/data and path /srv/data/x/y.txt the sizes
  // are 3 and 5: to_root is srv/data, below_root is x and the name is y.txt. When path equals
  // root, to_root is only srv and data is opened as the object, so there is a parent to check in
  // every case but "/".
  size_t root_size = path_components(root).size();
  if (all.size() == 1) {
    // The file system's root itself.
    auto self = handle_of(std::move(top), path);
    if (!self) return fail(self.error());
    if (auto above = check_ancestors(*self, state, path); !above) return fail(above.error());
    return self;
  }
  // The folder holding the object: the root from "/" and the rest beneath the root, then the object.
  std::vector<std::string> to_root(all.begin() + 1, all.begin() + static_cast<std::ptrdiff_t>(std::min(root_size, all.size() - 1)));
  std::vector<std::string> below_root;
  for (size_t i = std::max<size_t>(root_size, 1); i + 1 < all.size(); ++i) below_root.push_back(all[i]);
  auto base = open_beneath(top.get(), relative_text(to_root), FinalLink::refuse, path, rights);
  if (!base) return fail(base.error());
  auto parent = below_root.empty()
                    ? std::move(base)
                    : open_beneath(base->fd.get(), relative_text(below_root), FinalLink::refuse, path, rights);
  if (!parent) return fail(parent.error());
  // An O_PATH open succeeds on a plain file too, so the type of the parent has to be tested here.
  if (!S_ISDIR(parent->st.st_mode)) return fail(error_from_io(ENOTDIR, path));
  const std::string& name = all.back();
  auto object = open_beneath(parent->fd.get(), name, FinalLink::refuse, path, rights);
  if (!object) return fail(object.error());
  // The identity finds a private object under another name, such as a hard link; the place finds a
  // private name in the data folder whatever its inode. The object is settled here, so the climb
  // below starts at its parent.
  if (state.is_private(object->st) || state.is_private_entry(parent->st, name)) return fail(private_state_refusal(path));
  if (auto above = check_ancestors(*parent, state, path); !above) return fail(above.error());
  return object;
}

Result<UniqueFd> reopen_for_reading(const PathHandle& handle, const std::string& shown, OpenRights rights) {
  AgentRightsScope scope(rights);
  if (!scope.ok()) return fail(rights_unavailable(shown));
  int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
  // The type is settled before the real open, because opening a FIFO can block and opening a
  // device can have effects of its own.
  if (S_ISDIR(handle.st.st_mode)) flags |= O_DIRECTORY;
  else if (!S_ISREG(handle.st.st_mode)) return fail(invalid_error(shown + " is not a regular file or folder"));
  // The descriptor's own entry in /proc reopens the very object it names; no path is resolved again.
  std::string self = fmt::format("/proc/self/fd/{}", handle.fd.get());
  // O_NOFOLLOW must not be added, since this entry is itself a link. The read permission is
  // checked at this open, under the scope above; the O_PATH open did not ask for it.
  UniqueFd fd(::open(self.c_str(), flags));
  if (!fd) return fail(open_error(errno, shown));
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return fail(error_from_io(errno, shown));
  if (identity_of(st) != identity_of(handle.st)) return fail(error_from_io(ESTALE, shown));
  return fd;
}

Result<CheckedFile> open_checked_file(const std::string& root, const std::string& path, const PrivateState& state,
                                      std::string_view not_regular, OpenRights rights) {
  // Held across both steps, so the scopes inside them only raise the count and the capabilities
  // are cleared and restored once.
  AgentRightsScope scope(rights);
  if (!scope.ok()) return fail(rights_unavailable(path));
  auto handle = open_checked(root, path, state, rights);
  if (!handle) return fail(handle.error());
  if (!S_ISREG(handle->st.st_mode)) return fail(invalid_error(std::string(not_regular)));
  auto fd = reopen_for_reading(*handle, path, rights);
  if (!fd) return fail(fd.error());
  // The status dates from the O_PATH open, so the size may have changed by the time the file is
  // read.
  return CheckedFile{std::move(*fd), handle->st};
}

}  // namespace quorvane
