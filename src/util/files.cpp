/*
 * Decides where the data folder lies and gives the file operations that work in and around it. The
 * folder functions share one order of choice: QUORVANE_HOME, then the older folder while it is the
 * only one, then the standard one; require_data_dir is the check to make before relying on
 * data_dir. Writes go through a temporary sibling and a rename, and reads go through
 * open_regular_file, which hands its descriptor to read_fd. UniqueFd closes descriptors on early
 * returns. The program's own path is state shared between threads, behind g_binary_mu.
 */
#include "util/files.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {

namespace fs = std::filesystem;

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The source is emptied first, then the descriptor held here is closed and replaced, so one
  // object owns it throughout.
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Closes what is held and takes ownership of fd; the default -1 leaves the object empty. fd must
// not be the descriptor already held, which would be closed and then kept.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

// Nothing can be made beneath it, so a caller that skipped the check fails instead of writing elsewhere.
constexpr const char* kNoDataFolder = "/dev/null/quorvane-needs-home";

std::optional<std::string> user_home() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since joining to it would give a relative path.
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

}  // namespace

std::string standard_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask.
  if (xdg && xdg[0] == '/') return (fs::path(xdg) / "quorvane/v1").string();
  auto home = user_home();
  if (!home) return "";
  return (fs::path(*home) / ".local/share/quorvane/v1").string();
}

std::optional<std::string> old_data_dir_in_use() {
  if (std::getenv("QUORVANE_HOME")) return std::nullopt;
  auto home = user_home();
  if (!home) return std::nullopt;
  std::string standard = standard_data_dir();
  if (is_folder(standard)) return std::nullopt;
  fs::path old = fs::path(*home) / "Library/Application Support/quorvane/v1";
  if (!is_folder(old.string())) return std::nullopt;
  return old.string();
}

std::string data_dir() {
  // Even an empty or relative value is returned here; require_data_dir is what refuses it.
  if (const char* home = std::getenv("QUORVANE_HOME")) return home;
  // Tested before the standard folder, so XDG_DATA_HOME without HOME is not enough.
  // require_data_dir applies the same rule.
  if (!user_home()) return kNoDataFolder;
  if (auto old = old_data_dir_in_use()) return *old;
  return standard_data_dir();
}

Result<void> require_data_dir() {
  // A relative folder would name another place from each working folder, and the sandboxes resolve it
  // from theirs; an empty one names none.
  if (const char* home = std::getenv("QUORVANE_HOME")) {
    if (home[0] == '/') return {};
    return fail(invalid_error(std::string("QUORVANE_HOME must be an absolute path (got `") + home + "`)"));
  }
  if (user_home()) return {};
  return fail(invalid_error("set HOME or QUORVANE_HOME"));
}

std::string private_run_dir() {
  std::string dir = (std::filesystem::path(data_dir()) / "run").string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  return dir;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    // An interrupted call wrote nothing, so the same bytes are offered again. After a short write,
    // say 5 of 8 bytes, the next call offers the last 3.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

Result<void> atomic_write(const std::string& target, std::string_view bytes) {
  // <stem>.tmp<pid> plus a random suffix: unique per call, so concurrent writers never share a file.
  auto suffix = random_bytes(6);
  if (!suffix) return fail(suffix.error());
  // The extension is replaced, so with process 41 "/d/owner.json" becomes "/d/owner.tmp41-" and 12
  // hexadecimal digits. Staying in the target's folder keeps both names on one file system, which
  // rename needs.
  fs::path tmp = fs::path(target).replace_extension("tmp" + std::to_string(::getpid()) + "-" + hex_encode(*suffix));
  // O_EXCL makes the call fail if the name is already taken, even by a link, instead of writing
  // into what is there.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_from_io(errno, tmp.string()));
  UniqueFd guard(fd);
  int rc;
  // The umask can take bits away from the mode given to open; fchmod sets it exactly.
  do rc = ::fchmod(fd, 0600);
  while (rc < 0 && errno == EINTR);
  if (rc < 0 || !write_all(fd, bytes) || ::fsync(fd) < 0) {
    // Saved before the clean-up, because close and unlink may overwrite errno.
    int err = errno;
    guard.reset();
    ::unlink(tmp.c_str());
    return fail(error_from_io(err, tmp.string()));
  }
  guard.reset();
  // rename replaces the name itself, so a target that is a symbolic link is replaced, not
  // followed.
  if (::rename(tmp.c_str(), target.c_str()) < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(error_from_io(err, target));
  }
  return {};
}

Result<UniqueFd> open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting forever on a named pipe that has no writer. The type is
  // then checked on the open descriptor, so swapping the path afterwards cannot change what is
  // read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error_from_io(errno, path));
  UniqueFd guard(fd);
  struct stat st{};
  if (::fstat(fd, &st) < 0) return fail(error_from_io(errno, path));
  if (!S_ISREG(st.st_mode))
    return fail("io", "Cannot read live special file " + path + "; a regular file is required");
  // Reads of a regular file never block; clear the flag so ordinary reads behave normally.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return guard;
}

Result<std::string> read_regular_file(const std::string& path, size_t max_bytes) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error());
  return read_fd(fd->get(), path, max_bytes);
}

Result<std::string> read_fd(int fd, const std::string& shown, size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(error_from_io(errno, shown));
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    // Tested after a whole piece is added, so the result may run past the limit: with max_bytes
    // 10, a 100-byte file can come back with all 100 bytes. A size above max_bytes is the caller's
    // sign that the file is too large.
    if (out.size() > max_bytes) break;
  }
  return out;
}

Result<void> create_private_dir(const std::string& path) {
  std::error_code ec;
  // A folder that already exists is no error, and its mode is then set to 0700 as well.
  fs::create_directories(path, ec);
  if (ec) return fail(error_from_io(ec.value(), path));
  ::chmod(path.c_str(), 0700);
  return {};
}

std::span<const std::string_view> private_state_names() {
  static constexpr std::array<std::string_view, 9> kNames = {"secrets",     "run",         "token",
                                                             "owner.json",  "daemon.json", "daemon.lock",
                                                             "quorvane.db", "quorvane.db-wal", "quorvane.db-shm"};
  return kNames;
}

bool is_private_state_name(std::string_view name) {
  for (auto n : private_state_names())
    if (name == n) return true;
  return false;
}

bool is_private_state_path(std::string_view path, std::string_view data_folder) {
  std::string_view root = data_folder;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  std::string_view rel = path.substr(root.size());
  // The remainder must start at a component boundary: "/data/v10" begins with "/data/v1" but is a
  // sibling, not an entry. The root "/" already ends in its slash, so it is exempt.
  if (!rel.empty() && rel.front() != '/' && root != "/") return false;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // The data folder itself is not a private entry.
  if (rel.empty()) return false;
  std::string_view first = rel.substr(0, rel.find('/'));
  // These two folders cover everything below them, while the other names count only directly in
  // the data folder. With data folder "/d", "/d/run/x/y" and "/d/token" match, but "/d/sub/token"
  // does not.
  if (first == "secrets" || first == "run") return true;
  return first == rel && is_private_state_name(rel);
}

static std::mutex g_binary_mu;

// Made on first use, so that a static initializer elsewhere may already set it.
static std::string& binary_path_slot() {
  static std::string path;  // behind g_binary_mu
  return path;
}

// Returns a copy made under the lock, so a later set_current_binary_path cannot change the text a
// caller is using.
static std::string binary_path_or(std::string_view fallback) {
  std::lock_guard lock(g_binary_mu);
  return binary_path_slot().empty() ? std::string(fallback) : binary_path_slot();
}

void set_current_binary_path(std::string path) {
  std::lock_guard lock(g_binary_mu);
  binary_path_slot() = std::move(path);
}

std::string current_binary_path() {
  if (std::string path = binary_path_or(""); !path.empty()) return path;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return "quorvane";
  return self.string();
}

std::string current_binary_file() { return binary_path_or("/proc/self/exe"); }

Result<std::vector<FolderEntry>> read_folder_entries(int dir_fd, const std::string& path) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and
  // dir_fd stays open. The duplicate shares its read position with dir_fd: the listing starts
  // where that stands and moves it.
  int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return fail(error_from_io(errno, path));
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    int err = errno;
    ::close(listing_fd);
    return fail(error_from_io(err, path));
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(listing);
    if (!entry) break;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(FolderEntry{std::string(name), entry->d_type});
  }
  int err = errno;
  ::closedir(listing);
  if (err) return fail(error_from_io(err, path));
  return entries;
}

std::vector<std::string> folder_entry_names(int dir_fd, size_t limit) {
  std::vector<std::string> names;
  // Opening "." anew gives a separate read position, so the listing starts at the first entry
  // however far dir_fd has been read.
  int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return names;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    ::close(listing_fd);
    return names;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() >= limit) break;
    names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

static bool is_regular(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Empty PATH parts are kept: "/a::/b" gives "/a", "" and "/b", and an unset PATH gives a single
// "". Repeated folders are not removed, and the fixed ones come last, so PATH wins.
std::vector<std::string> executable_search_folders() {
  std::vector<std::string> folders;
  std::string_view path_var = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (;;) {
    size_t colon = path_var.find(':');
    folders.emplace_back(path_var.substr(0, colon));
    if (colon == std::string_view::npos) break;
    path_var.remove_prefix(colon + 1);
  }
  if (const char* home = std::getenv("HOME"))
    for (const char* sub : {".local/bin", ".npm-global/bin", ".bun/bin", ".cargo/bin"})
      folders.push_back((fs::path(home) / sub).string());
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}) folders.emplace_back(dir);
  return folders;
}

std::optional<std::string> find_executable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is taken as a path and is not searched for on PATH.
  if (name.find('/') != std::string_view::npos) {
    if (is_regular(fs::path(name))) return std::string(name);
    return std::nullopt;
  }
  for (const auto& dir : executable_search_folders()) {
    fs::path candidate = dir.empty() ? fs::path(name) : fs::path(dir) / name;
    if (is_regular(candidate)) return candidate.string();
  }
  return std::nullopt;
}

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quorvane
