#include "platform/host_lend.h"

#include <acl/libacl.h>
#include <cerrno>
#include <charconv>
#include <optional>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "util/files.h"

namespace quorvane {

namespace {

constexpr const char* kRecordName = "host-lent";
constexpr int kMaxDepth = 512;

struct Lend {
  uid_t id = 0;
  int holders = 0;
};

std::mutex mu;
std::map<std::string, Lend> lent;  // behind mu: place outside the data folder -> its lend

std::string record_path() { return path_join(private_run_dir(), kRecordName); }

// The record of the places lent now, "id path" a line, so that a daemon cut short can take them back.
void save_record_locked() {
  std::string text;
  for (const auto& [path, lend] : lent) text += fmt::format("{} {}\n", lend.id, path);
  if (text.empty()) ::unlink(record_path().c_str());
  else (void)atomic_write(record_path(), text);
}

AppError no_acl_error(const std::string& path, int err) {
  return AppError{"runtime_isolation_unavailable",
                  fmt::format("{} cannot be lent to the sandbox's unprivileged id: its file system gives neither an "
                              "idmapped mount nor ACLs here ({})",
                              path, os_error_text(err))};
}

using Visit = std::function<Result<void>(int fd, const std::string& path, const struct stat& st)>;

// Visits every entry of the tree, the top first and each folder before what it holds, through descriptors
// opened without following a link, so that a name swapped for a link leads nowhere else.
Result<void> walk_node(UniqueFd fd, const std::string& path, const Visit& visit, int depth) {
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(error_from_io(errno, path));
  if (auto visited = visit(fd.get(), path, st); !visited) return visited;
  if (!S_ISDIR(st.st_mode)) return {};
  if (depth >= kMaxDepth)
    return fail("runtime_isolation_unavailable", fmt::format("{} is nested too deep to lend", path));
  UniqueFd dir(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, path));
  auto entries = read_folder_entries(dir.get(), path);
  if (!entries) return fail(entries.error());
  for (const FolderEntry& entry : *entries) {
    UniqueFd child(::openat(dir.get(), entry.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      if (errno == ENOENT) continue;
      return fail(error_from_io(errno, path_join(path, entry.name)));
    }
    if (auto walked = walk_node(std::move(child), path_join(path, entry.name), visit, depth + 1); !walked)
      return walked;
  }
  return {};
}

Result<void> walk_tree(const std::string& top, const Visit& visit) {
  UniqueFd fd(::open(top.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Result<void>() : Result<void>(fail(error_from_io(errno, top)));
  return walk_node(std::move(fd), top, visit, 0);
}

std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The id's entry in one ACL of the file: set to the permissions, or removed (none). A default ACL left
// with no named entry is removed whole. Answers 0 or the errno.
int edit_acl(const std::string& file, acl_type_t type, uid_t id, std::optional<acl_perm_t> perms) {
  AclPtr acl(::acl_get_file(file.c_str(), type));
  if (!acl) return errno;
  bool empty = ::acl_entries(acl.get()) == 0;
  if (empty && !perms) return 0;
  if (empty) {
    // A new default ACL starts from the folder's mode alone, so that taking the id's entry back removes it whole.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return errno;
    acl.reset(::acl_from_mode(st.st_mode));
    if (!acl) return errno;
  }
  acl_entry_t found = nullptr;
  bool named = false;
  acl_entry_t entry;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0) return errno;
    if (tag == ACL_USER) {
      auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
      bool mine = qualifier && *qualifier == id;
      ::acl_free(qualifier);
      if (mine) found = entry;
      else named = true;
    } else if (tag == ACL_GROUP) {
      named = true;
    }
  }
  if (!perms && !found) return 0;
  if (!perms) {
    if (::acl_delete_entry(acl.get(), found) != 0) return errno;
    if (type == ACL_TYPE_DEFAULT && !named) return ::acl_delete_def_file(file.c_str()) == 0 ? 0 : errno;
  } else {
    acl_t raw = acl.release();
    if (!found && (::acl_create_entry(&raw, &found) != 0 || ::acl_set_tag_type(found, ACL_USER) != 0 ||
                   ::acl_set_qualifier(found, &id) != 0)) {
      acl.reset(raw);
      return errno;
    }
    acl.reset(raw);
    acl_permset_t set;
    if (::acl_get_permset(found, &set) != 0 || ::acl_clear_perms(set) != 0) return errno;
    for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
      if ((*perms & p) && ::acl_add_perm(set, p) != 0) return errno;
  }
  acl_t raw = acl.release();
  int err = ::acl_calc_mask(&raw) == 0 ? 0 : errno;
  acl.reset(raw);
  if (err == 0 && ::acl_set_file(file.c_str(), type, acl.get()) != 0) err = errno;
  return err;
}

// Folders, files and sockets carry the id's entries; links, devices and pipes are left as they are.
bool takes_entries(const struct stat& st) { return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode); }

// What the id may do with the file: read (and run what anyone may run, enter folders), and write too.
acl_perm_t lent_perms(const struct stat& st, bool writable) {
  acl_perm_t perms = ACL_READ;
  if (writable || S_ISSOCK(st.st_mode)) perms |= ACL_WRITE;  // a socket is connected to by writing
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111)) perms |= ACL_EXECUTE;
  return perms;
}

Result<void> grant_acl(const std::string& path, bool writable, uid_t id) {
  return walk_tree(path, [&](int fd, const std::string& at, const struct stat& st) -> Result<void> {
    if (!takes_entries(st)) return {};
    std::string file = fd_path(fd);
    if (int err = edit_acl(file, ACL_TYPE_ACCESS, id, lent_perms(st, writable)); err != 0)
      return fail(err == EOPNOTSUPP ? no_acl_error(at, err) : error_from_io(err, at));
    if (writable && S_ISDIR(st.st_mode))
      if (int err = edit_acl(file, ACL_TYPE_DEFAULT, id, ACL_READ | ACL_WRITE | ACL_EXECUTE); err != 0)
        return fail(err == EOPNOTSUPP ? no_acl_error(at, err) : error_from_io(err, at));
    return {};
  });
}

// The id's entries go, and what the id made goes to the owner of the place.
void withdraw(const std::string& path, uid_t id) {
  struct stat top{};
  if (::lstat(path.c_str(), &top) != 0) return;
  (void)walk_tree(path, [&](int fd, const std::string&, const struct stat& st) -> Result<void> {
    if (st.st_uid == id || st.st_gid == id) {
      uid_t uid = st.st_uid == id ? top.st_uid : st.st_uid;
      gid_t gid = st.st_gid == id ? top.st_gid : st.st_gid;
      ::fchownat(fd, "", uid == id ? 0 : uid, gid == id ? 0 : gid, AT_EMPTY_PATH);
    }
    if (!takes_entries(st)) return {};
    std::string file = fd_path(fd);
    edit_acl(file, ACL_TYPE_ACCESS, id, std::nullopt);
    if (S_ISDIR(st.st_mode)) edit_acl(file, ACL_TYPE_DEFAULT, id, std::nullopt);
    return {};
  });
}

void release(const std::string& path) {
  std::lock_guard lock(mu);
  auto it = lent.find(path);
  if (it == lent.end() || --it->second.holders > 0) return;
  withdraw(path, it->second.id);
  lent.erase(it);
  save_record_locked();
}

// The folders and files of the tree become the id's; a file with more than one name may be another
// place's too, and is left to its owner.
Result<void> give_tree(const std::string& path, uid_t id) {
  return walk_tree(path, [&](int fd, const std::string& at, const struct stat& st) -> Result<void> {
    if (st.st_uid == id && st.st_gid == id) return {};
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return {};
    if (::fchownat(fd, "", id, id, AT_EMPTY_PATH) != 0) return fail(error_from_io(errno, at));
    return {};
  });
}

}  // namespace

Result<std::shared_ptr<void>> lend_without_idmap(const std::string& path, bool writable, uid_t id) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  if (path_within(path, *data)) {
    if (writable) {
      if (auto given = give_tree(path, id); !given) return fail(given.error());
    } else if (auto granted = grant_acl(path, false, id); !granted) {
      return fail(granted.error());
    }
    return std::shared_ptr<void>();
  }
  if (path.find('\n') != std::string::npos)
    return fail("runtime_isolation_unavailable", "A place whose name holds a line break cannot be lent");
  std::lock_guard lock(mu);
  Lend& lend = lent[path];
  if (lend.holders > 0 && lend.id != id) return fail("runtime_isolation_unavailable", path + " is lent to another id");
  lend.id = id;
  ++lend.holders;
  save_record_locked();
  if (auto granted = grant_acl(path, writable, id); !granted) {
    if (--lend.holders == 0) {
      withdraw(path, id);
      lent.erase(path);
      save_record_locked();
    }
    return fail(granted.error());
  }
  return std::shared_ptr<void>(new std::string(path), [](void* p) {
    std::unique_ptr<std::string> owned(static_cast<std::string*>(p));
    release(*owned);
  });
}

void withdraw_recorded_host_lends() {
  auto text = read_regular_file(record_path(), size_t{16} << 20);
  if (!text) return;
  std::string_view rest(*text);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    uid_t id = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + space, id);
    if (ec != std::errc() || ptr != line.data() + space || id == 0) continue;
    withdraw(std::string(line.substr(space + 1)), id);
  }
  ::unlink(record_path().c_str());
}

}  // namespace quorvane
