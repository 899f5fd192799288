/*
 * Stores file content under its SHA-256 hash and removes stored files that are no longer needed. A
 * snapshot checks the source, copies it to a temporary name beside the target, verifies the copy
 * and renames it into place. The sweep lists objects and temporary copies, drops those a version
 * references, and decides the rest again inside a write transaction. The two sides meet in a
 * process-wide table of pins: an ObjectPin taken before the snapshot and held until its version is
 * committed keeps the sweep off that hash.
 */
#include "capabilities/authorship/objects.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <unordered_map>

#include "platform/clone.h"
#include "platform/paths.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {

// A hash beginning "ab12" lands in objects/ab/ under its full name.
std::string object_path(std::string_view hash) {
  return path_join(path_join(path_join(data_dir(), "objects"), hash.substr(0, 2)), hash);
}

// Takes upper-case digits too, unlike is_object_name, which accepts lower case only.
static bool is_sha256_text(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char ch : hash)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

// The file itself, never what a link names, must be regular with exactly this size and hash.
Result<void> verify_object_file(const std::string& path, std::string_view hash, uint64_t size) {
  AppError changed{"snapshot_changed",
                   path + " does not match its recorded content hash/size; no retrievable version was claimed"};
  struct stat st{};
  if (::lstat(path.c_str(), &st) < 0) return fail(error_from_io(errno, path));
  // The size is compared before the hash, so a file of the wrong length is refused without being
  // read.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return fail(changed);
  // The path may have changed since the lstat: O_NOFOLLOW makes the open fail on a link put there,
  // and O_NONBLOCK keeps it from hanging on a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(error_from_io(errno, path));
  UniqueFd guard(fd);
  auto actual = sha256_fd(fd, path);
  if (!actual) return fail(actual.error());
  if (*actual != hash) return fail(changed);
  return {};
}

static Result<void> store_verified_copy(int source_fd, const std::string& temp, const std::string& target,
                                        std::string_view hash, uint64_t size) {
  // O_EXCL refuses a name that already exists, so two snapshots can never write into the same
  // temporary file.
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_from_io(errno, temp));
  UniqueFd out(fd);
  if (auto copied = clone_or_copy_file(source_fd, out.get()); !copied) return copied;
  // Verifying and flushing come before the rename, so content that fails the proof never gets the
  // object's name.
  if (auto verified = verify_object_file(temp, hash, size); !verified) return verified;
  if (auto flushed = flush_file(out.get()); !flushed) return flushed;
  out.reset();
  // Both names are in one folder, so the rename replaces the target in one step: a reader opening
  // it finds the old file or the whole new one, never a partial copy.
  if (::rename(temp.c_str(), target.c_str()) < 0) return fail(error_from_io(errno, target));
  return verify_object_file(target, hash, size);
}

bool is_object_name(std::string_view name) {
  return name.size() == 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

AppError object_damaged(std::string_view hash, std::string_view contribution_id, std::string_view version_id) {
  return {"object_damaged",
          fmt::format("the stored object {} of contribution {} version {} does not match its recorded content hash "
                      "and size; it is not served",
                      object_path(hash), contribution_id, version_id)};
}

Result<std::string> snapshot_object_fd(int source_fd, const std::string& source, std::string_view hash,
                                       uint64_t size) {
  if (!is_sha256_text(hash))
    return fail("snapshot_identity", "An immutable snapshot requires an actual SHA-256 content hash");
  struct stat st{};
  // The type is asked of the open descriptor, not of the path, so it describes the very file that
  // will be copied even if the name now leads elsewhere.
  if (::fstat(source_fd, &st) < 0) return fail(error_from_io(errno, source));
  if (!S_ISREG(st.st_mode)) return fail("invalid", "An immutable snapshot needs a regular saved file");
  std::string reference = "object:" + std::string(hash);
  std::string target = object_path(hash);
  struct stat existing{};
  // An object that already passes the proof is reused without copying. One that is there but fails
  // it falls through and is replaced by the rename.
  if (::lstat(target.c_str(), &existing) == 0 && verify_object_file(target, hash, size)) return reference;

  std::string folder = path_parent(target);
  if (folder.empty()) return fail("invalid", "Object snapshot directory missing");
  if (auto made = create_private_dir(folder); !made) return fail(made.error());
  auto suffix = new_id("snapshot");
  if (!suffix) return fail(suffix.error());
  // The form ".<hash>.<suffix>" is the one list_object_files recognises, so a copy left by a crash
  // can be swept later. Changing it here means changing it there.
  std::string temp = path_join(folder, "." + std::string(hash) + "." + *suffix);
  if (source.find('\0') != std::string::npos) return fail("invalid", "Snapshot source contains NUL");
  if (temp.find('\0') != std::string::npos) return fail("invalid", "Snapshot target contains NUL");
  auto stored = store_verified_copy(source_fd, temp, target, hash, size);
  // The result of the unlink is ignored: if the failure came after the rename, the temporary name
  // is already gone.
  if (!stored) {
    ::unlink(temp.c_str());
    return fail(stored.error());
  }
  return reference;
}

Result<std::string> snapshot_object(const std::string& source, std::string_view hash, uint64_t size) {
  if (!is_sha256_text(hash))
    return fail("snapshot_identity", "An immutable snapshot requires an actual SHA-256 content hash");
  // c_str() would end at the NUL and open a different, shorter path.
  if (source.find('\0') != std::string::npos) return fail("invalid", "Snapshot source contains NUL");
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // ELOOP is what O_NOFOLLOW yields when the last part of the path is a symbolic link, so it is
  // reported as a wrong kind of file rather than an I/O error.
  if (fd < 0 && errno == ELOOP) return fail("invalid", "An immutable snapshot needs a regular saved file");
  if (fd < 0) return fail(error_from_io(errno, source));
  UniqueFd guard(fd);
  return snapshot_object_fd(fd, source, hash, size);
}

namespace {

// How many live pins each hash has; the mutex must be held for every look at or change to counts.
struct Pins {
  std::mutex mu;
  std::unordered_map<std::string, int> counts;
};

Pins& pins() {
  static Pins instance;
  return instance;
}

// One file the sweep may remove: an object, or a temporary copy left by a snapshot.
struct SweepCandidate {
  std::string path;
  // For a temporary copy this is the hash inside its name, so a pin on the object protects the
  // copy as well.
  std::string hash;
  bool object = true;
};

// Both columns must match: a version with this hash whose content_ref points elsewhere does not
// keep the object.
Result<bool> object_referenced(Conn& c, const std::string& hash) {
  auto found = query_count(c, "SELECT 1 FROM versions WHERE content_hash=?1 AND content_ref=?2 LIMIT 1",
                           {hash, "object:" + hash});
  if (!found) return fail(found.error());
  return *found != 0;
}

// The objects and temporary copies in <data>/objects/<2 characters>/; every other entry is left alone.
Result<std::vector<SweepCandidate>> list_object_files(const std::string& root) {
  std::vector<SweepCandidate> out;
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // No objects folder yet means nothing to sweep, not a failure.
  if (root_fd < 0 && errno == ENOENT) return out;
  if (root_fd < 0) return fail(error_from_io(errno, root));
  UniqueFd root_guard(root_fd);
  auto folders = read_folder_entries(root_fd, root);
  if (!folders) return fail(folders.error());
  for (const FolderEntry& folder : *folders) {
    // Some filesystems report no entry type; those entries go on to the openat, where O_DIRECTORY
    // settles it.
    if (folder.name.size() != 2 || (folder.type != DT_DIR && folder.type != DT_UNKNOWN)) continue;
    std::string folder_path = path_join(root, folder.name);
    int fd = ::openat(root_fd, folder.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    UniqueFd guard(fd);
    auto files = read_folder_entries(fd, folder_path);
    if (!files) return fail(files.error());
    for (const FolderEntry& file : *files) {
      const std::string& name = file.name;
      if (is_sha256_text(name) && name.starts_with(folder.name)) {
        out.push_back({path_join(folder_path, name), name, true});
      } else if (name.size() > 66 && name[0] == '.' && name[65] == '.' && is_sha256_text(name.substr(1, 64)) &&
                 name.substr(1, 2) == folder.name) {
        // Position 0 is a dot, 1 to 64 the hash, 65 a dot, and the suffix starts at 66, so a size
        // above 66 means at least one suffix character.
        out.push_back({path_join(folder_path, name), name.substr(1, 64), false});
      }
    }
  }
  return out;
}

// The references that decide live in the database of the data folder whose objects these are; a store
// opened elsewhere cannot vouch for them, so nothing is removed for it.
bool store_of_data_folder(const Store& store) {
  struct stat ours{}, data{};
  std::string folder = path_parent(store.path());
  if (folder.empty() || ::stat(folder.c_str(), &ours) != 0 || ::stat(data_dir().c_str(), &data) != 0) return false;
  // Device and inode are compared instead of path text, so two spellings of one folder, or a link
  // to it, still match.
  return ours.st_dev == data.st_dev && ours.st_ino == data.st_ino;
}

Result<int64_t> remove_candidates(Store& store, const std::vector<SweepCandidate>& candidates) {
  if (candidates.empty() || !store_of_data_folder(store)) return 0;
  // Most objects are referenced; only the rest is looked at again under the writer.
  auto unreferenced = store.read_pooled([&](Conn& c) -> Result<std::vector<SweepCandidate>> {
    std::vector<SweepCandidate> out;
    for (const auto& candidate : candidates) {
      // Temporary copies skip this query, since versions refer only to finished objects; for them
      // the pins alone decide.
      if (candidate.object) {
        auto referenced = object_referenced(c, candidate.hash);
        if (!referenced) return fail(referenced.error());
        if (*referenced) continue;
      }
      out.push_back(candidate);
    }
    return out;
  });
  if (!unreferenced) return fail(unreferenced.error());
  if (unreferenced->empty()) return 0;
  // Under the writer no other transaction is open, so a snapshot made inside one (the legacy import)
  // has committed its reference or not begun; under the pins no scan can take the object meanwhile.
  return store.write_transaction([&](Conn& c) -> Result<int64_t> {
    int64_t removed = 0;
    for (const auto& candidate : *unreferenced) {
      // The lock is held from the pin check through the unlink. A new ObjectPin of this hash
      // therefore waits until the file is gone, and the snapshot after it stores the object
      // afresh.
      std::lock_guard lock(pins().mu);
      if (pins().counts.contains(candidate.hash)) continue;
      if (candidate.object) {
        // Asked a second time because a version may have been committed between the pooled read
        // and this transaction.
        auto referenced = object_referenced(c, candidate.hash);
        if (!referenced) return fail(referenced.error());
        if (*referenced) continue;
      }
      struct stat st{};
      if (::lstat(candidate.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Only files really removed are counted; a failed unlink does not stop the rest.
      if (::unlink(candidate.path.c_str()) == 0) ++removed;
    }
    return removed;
  });
}

}  // namespace

ObjectPin::ObjectPin(std::string hash) : hash_(std::move(hash)) {
  std::lock_guard lock(pins().mu);
  // operator[] starts a new hash at 0, so the first pin makes it 1.
  ++pins().counts[hash_];
}

ObjectPin::~ObjectPin() {
  // A pin that was moved from has an empty hash and must not release the count its successor now
  // holds.
  if (hash_.empty()) return;
  std::lock_guard lock(pins().mu);
  auto it = pins().counts.find(hash_);
  // The entry is erased at zero because the sweep takes its mere presence as a pin. With two pins
  // the count goes 2, 1, then erased.
  if (it != pins().counts.end() && --it->second <= 0) pins().counts.erase(it);
}

Result<int64_t> sweep_unreferenced_objects(Store& store) {
  auto candidates = list_object_files(path_join(data_dir(), "objects"));
  if (!candidates) return fail(candidates.error());
  return remove_candidates(store, *candidates);
}

Result<int64_t> remove_unreferenced_objects(Store& store, const std::vector<std::string>& hashes) {
  std::vector<SweepCandidate> candidates;
  // Anything that is not 64 hex digits is dropped before a path is built from it. A hash given
  // twice is counted once, as the second lstat finds no file.
  for (const auto& hash : hashes)
    if (is_sha256_text(hash)) candidates.push_back({object_path(hash), hash, true});
  return remove_candidates(store, candidates);
}

}  // namespace quorvane
