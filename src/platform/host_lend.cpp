#include "platform/host_lend.h"

#include <acl/libacl.h>
#include <cerrno>
#include <charconv>
#include <optional>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/host_id.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "util/files.h"

namespace quorvane {

namespace {

constexpr const char* kRecordName = "host-lent";

struct Lend {
  uid_t id = 0;
  int holders = 0;  // 0: no launch holds it, and taking it back left something of the id's
};

std::mutex mu;
std::map<std::string, Lend> lent;  // behind mu: place outside the data folder -> its lend

std::mutex once_mu;
std::set<std::pair<std::string, uid_t>> economies_lent;  // behind once_mu: economy folders known lent

std::string record_path() { return path_join(private_run_dir(), kRecordName); }

// The record of the places lent now or not wholly taken back, "id path" a line, so that a daemon cut
// short can take them back.
void save_record_locked() {
  std::string text;
  for (const auto& [path, lend] : lent) text += fmt::format("{} {}\n", lend.id, path);
  if (text.empty()) ::unlink(record_path().c_str());
  else (void)atomic_write(record_path(), text);
}

// The recorded places and their ids; lines that are not "id path" are left out.
std::vector<std::pair<uid_t, std::string>> read_record() {
  std::vector<std::pair<uid_t, std::string>> places;
  // Read where private_run_dir() lies without making it: doctor reads this too.
  auto text = read_regular_file(path_join(path_join(data_dir(), "run"), kRecordName), size_t{16} << 20);
  if (!text) return places;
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
    places.emplace_back(id, std::string(line.substr(space + 1)));
  }
  return places;
}

AppError no_acl_error(const std::string& path, int err) {
  return AppError{"runtime_isolation_unavailable",
                  fmt::format("{} cannot be lent to the sandbox's unprivileged id: its file system gives neither an "
                              "idmapped mount nor ACLs here ({})",
                              path, os_error_text(err))};
}

using Visit = std::function<Result<void>(int fd, const std::string& path, const struct stat& st)>;

// A folder being walked: the names still to visit in it and who it is, to know it again on the way up.
struct Frame {
  std::string path;
  std::vector<std::string> names;
  size_t next = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The names in the folder open at `dir` (any descriptor of it), as a frame.
Result<Frame> open_frame(int fd, const std::string& path, const struct stat& st, UniqueFd& dir) {
  dir.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(error_from_io(errno, path));
  auto entries = read_folder_entries(dir.get(), path);
  if (!entries) return fail(entries.error());
  Frame frame{path, {}, 0, st.st_dev, st.st_ino};
  frame.names.reserve(entries->size());
  for (auto& entry : *entries) frame.names.push_back(std::move(entry.name));
  return frame;
}

// Visits every entry of the tree, the top first and each folder before what it holds, through descriptors
// opened without following a link, so that a name swapped for a link leads nowhere else. One folder is
// open at a time, whatever the depth: the walk climbs back through "..", and a folder moved meanwhile (its
// parent is no longer the one it came from) ends the walk with an error. An entry gone before it is
// reached is passed over. A visit's error ends the walk.
Result<void> walk_tree(const std::string& top, const Visit& visit) {
  UniqueFd fd(::open(top.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Result<void>() : Result<void>(fail(error_from_io(errno, top)));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(error_from_io(errno, top));
  if (auto visited = visit(fd.get(), top, st); !visited) return visited;
  if (!S_ISDIR(st.st_mode)) return {};
  UniqueFd dir;
  auto first = open_frame(fd.get(), top, st, dir);
  if (!first) return fail(first.error());
  std::vector<Frame> stack;
  stack.push_back(std::move(*first));
  while (!stack.empty()) {
    if (stack.back().next == stack.back().names.size()) {
      std::string left = std::move(stack.back().path);
      stack.pop_back();
      if (stack.empty()) break;
      UniqueFd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat up_st{};
      if (!up || ::fstat(up.get(), &up_st) != 0) return fail(error_from_io(errno, stack.back().path));
      if (up_st.st_dev != stack.back().dev || up_st.st_ino != stack.back().ino)
        return fail("io", fmt::format("{} was moved while it was walked", left));
      dir = std::move(up);
      continue;
    }
    Frame& frame = stack.back();
    const std::string path = path_join(frame.path, frame.names[frame.next++]);
    UniqueFd child(::openat(dir.get(), frame.names[frame.next - 1].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!child) {
      if (errno == ENOENT) continue;
      return fail(error_from_io(errno, path));
    }
    if (::fstat(child.get(), &st) != 0) return fail(error_from_io(errno, path));
    if (auto visited = visit(child.get(), path, st); !visited) return visited;
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd inner;
    auto next = open_frame(child.get(), path, st, inner);
    if (!next) return fail(next.error());
    stack.push_back(std::move(*next));
    dir = std::move(inner);
  }
  return {};
}

std::string fd_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The id's entry in one ACL of the file: set to the permissions, or removed (none). A default ACL left
// with no named entry is removed whole. Answers 0 or the errno; `changed`, when given, is set where the
// ACL was written. A file system with no ACLs has no entry to remove.
int edit_acl(const std::string& file, acl_type_t type, uid_t id, std::optional<acl_perm_t> perms,
             bool* changed = nullptr) {
  AclPtr acl(::acl_get_file(file.c_str(), type));
  if (!acl) return !perms && (errno == EOPNOTSUPP || errno == ENOENT) ? 0 : errno;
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
    if (type == ACL_TYPE_DEFAULT && !named) {
      if (::acl_delete_def_file(file.c_str()) != 0) return errno;
      if (changed) *changed = true;
      return 0;
    }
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
  if (err == 0 && changed) *changed = true;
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

// Whose read (and, where writable, write) entries the id gets in the tree: every folder, file and socket,
// and with `defaults` a folder's default ACL too, the top's left out when `skip_top_default` (the caller
// sets it last). Writable folders always get one, so that what the id makes there stays its to write.
Result<void> grant_acl(const std::string& path, bool writable, uid_t id, bool defaults = false,
                       bool skip_top_default = false) {
  return walk_tree(path, [&](int fd, const std::string& at, const struct stat& st) -> Result<void> {
    if (!takes_entries(st)) return {};
    std::string file = fd_path(fd);
    if (int err = edit_acl(file, ACL_TYPE_ACCESS, id, lent_perms(st, writable)); err != 0)
      return fail(err == EOPNOTSUPP ? no_acl_error(at, err) : error_from_io(err, at));
    if (!S_ISDIR(st.st_mode) || !(writable || defaults) || (skip_top_default && at == path)) return {};
    acl_perm_t inherited = writable ? ACL_READ | ACL_WRITE | ACL_EXECUTE : ACL_READ | ACL_EXECUTE;
    if (int err = edit_acl(file, ACL_TYPE_DEFAULT, id, inherited); err != 0)
      return fail(err == EOPNOTSUPP ? no_acl_error(at, err) : error_from_io(err, at));
    return {};
  });
}

// The id's entries go, and what the id made goes to the owner of the place. True when a last walk found
// nothing of the id's: the first walk takes back, the second checks (a walk cut short, a change that
// failed or something made meanwhile leaves the place unsettled).
bool withdraw(const std::string& path, uid_t id) {
  struct stat top{};
  if (::lstat(path.c_str(), &top) != 0) return errno == ENOENT;
  for (int pass = 0; pass < 3; ++pass) {
    bool found = false;
    auto walked = walk_tree(path, [&](int fd, const std::string&, const struct stat& st) -> Result<void> {
      if (st.st_uid == id || st.st_gid == id) {
        found = true;
        uid_t uid = st.st_uid == id ? top.st_uid : st.st_uid;
        gid_t gid = st.st_gid == id ? top.st_gid : st.st_gid;
        ::fchownat(fd, "", uid == id ? 0 : uid, gid == id ? 0 : gid, AT_EMPTY_PATH);
      }
      if (!takes_entries(st)) return {};
      std::string file = fd_path(fd);
      bool changed = false;
      if (edit_acl(file, ACL_TYPE_ACCESS, id, std::nullopt, &changed) != 0) found = true;
      if (S_ISDIR(st.st_mode) && edit_acl(file, ACL_TYPE_DEFAULT, id, std::nullopt, &changed) != 0) found = true;
      if (changed) found = true;
      return {};
    });
    if (walked && !found) return true;
  }
  return false;
}

void release(const std::string& path) {
  std::lock_guard lock(mu);
  auto it = lent.find(path);
  if (it == lent.end() || --it->second.holders > 0) return;
  if (withdraw(path, it->second.id)) lent.erase(it);
  else it->second.holders = 0;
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

// Whether the folder's default ACL names the id: the mark of an economy lent once.
bool default_acl_names(const std::string& folder, uid_t id) {
  AclPtr acl(::acl_get_file(folder.c_str(), ACL_TYPE_DEFAULT));
  if (!acl) return false;
  acl_entry_t entry;
  for (int at = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), at, &entry) == 1; at = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
    bool mine = qualifier && *qualifier == id;
    ::acl_free(qualifier);
    if (mine) return true;
  }
  return false;
}

// The economy folder (<data>/economies/<id>) the path lies in, or none.
std::optional<std::string> economy_folder_of(const std::string& path, const std::string& data) {
  std::string economies = path_join(data, "economies");
  if (!path_within(path, economies) || path_equal(path, economies)) return std::nullopt;
  auto parts = path_components(path);
  auto base = path_components(economies);
  if (parts.size() <= base.size()) return std::nullopt;
  return path_join(economies, parts[base.size()]);
}

// Lends the economy folder for reading, once: a walk gives every entry the id's read entries and every
// folder a default ACL naming it, the economy folder's own default ACL last, which marks the lend done.
Result<void> lend_economy_once(const std::string& economy, uid_t id) {
  std::lock_guard lock(once_mu);
  if (economies_lent.contains({economy, id})) return {};
  if (!default_acl_names(economy, id)) {
    if (auto granted = grant_acl(economy, false, id, true, true); !granted) return granted;
    if (int err = edit_acl(economy, ACL_TYPE_DEFAULT, id, ACL_READ | ACL_EXECUTE); err != 0)
      return fail(err == EOPNOTSUPP ? no_acl_error(economy, err) : error_from_io(err, economy));
  }
  economies_lent.insert({economy, id});
  return {};
}

}  // namespace

Result<std::shared_ptr<void>> lend_without_idmap(const std::string& path, bool writable, uid_t id) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  if (path_within(path, *data)) {
    if (writable) {
      if (auto given = give_tree(path, id); !given) return fail(given.error());
    } else if (auto economy = economy_folder_of(path, *data)) {
      if (auto once = lend_economy_once(*economy, id); !once) return fail(once.error());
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
  if (lend.holders == 0 && lend.id != 0 && lend.id != id && !withdraw(path, lend.id))
    return fail("runtime_isolation_unavailable", path + " still holds what another id made there");
  lend.id = id;
  ++lend.holders;
  save_record_locked();
  if (auto granted = grant_acl(path, writable, id); !granted) {
    if (--lend.holders == 0 && withdraw(path, id)) lent.erase(path);
    save_record_locked();
    return fail(granted.error());
  }
  return std::shared_ptr<void>(new std::string(path), [](void* p) {
    std::unique_ptr<std::string> owned(static_cast<std::string*>(p));
    release(*owned);
  });
}

void lend_placed_to_host(const std::string& path) {
  auto id = recorded_sandbox_host_id();
  if (!id) return;
  auto data = canonical_path(data_dir());
  if (!data) return;
  auto economy = economy_folder_of(path, *data);
  if (!economy) return;
  {
    std::lock_guard lock(once_mu);
    if (!economies_lent.contains({*economy, *id}) && !default_acl_names(*economy, *id)) return;
  }
  (void)grant_acl(path, false, *id, true);
}

void withdraw_recorded_host_lends() {
  std::lock_guard lock(mu);
  for (const auto& [id, path] : read_record())
    if (!lent.contains(path)) lent[path] = Lend{id, 0};
  for (auto it = lent.begin(); it != lent.end();) {
    if (it->second.holders == 0 && withdraw(it->first, it->second.id)) it = lent.erase(it);
    else ++it;
  }
  save_record_locked();
}

std::vector<std::string> recorded_host_lends() {
  std::vector<std::string> places;
  for (auto& [id, path] : read_record()) places.push_back(std::move(path));
  return places;
}

}  // namespace quorvane
