/*
 * Keeps content-addressed copies of files. Both entry points lead to snapshot_object_fd, which
 * reuses a stored object that still passes its proof and otherwise writes a new one. The new copy
 * goes to a temporary name in the target's folder, is checked, flushed and renamed into place,
 * then checked again under its final name. Callers supply the expected hash and size, so new
 * content that no longer matches them fails as snapshot_changed.
 */
#include "authorship/objects.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clone.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/ids.h"

namespace quorvane {

std::string object_path(std::string_view hash) {
  return path_join(path_join(path_join(data_dir(), "objects"), hash.substr(0, 2)), hash);
}

// Checked before object_path is used, so text that becomes a path holds no slash, dot or NUL and
// is long enough for the two-character folder.
static bool is_sha256_text(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char ch : hash)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'))) return false;
  return true;
}

// The file itself, never what a link names, must be regular with exactly this size and hash.
static Result<void> verify_object_file(const std::string& path, std::string_view hash, uint64_t size) {
  AppError changed{"snapshot_changed",
                   path + " does not match its recorded content hash/size; no retrievable version was claimed"};
  struct stat st{};
  if (::lstat(path.c_str(), &st) < 0) return fail(error_from_io(errno, path));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) return fail(changed);
  // The flags cover a swap between lstat and this open: a link then fails, and a FIFO does not
  // block.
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
  // O_EXCL fails on a name that already exists instead of writing into that file.
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(error_from_io(errno, temp));
  UniqueFd out(fd);
  if (auto copied = clone_or_copy_file(source_fd, out.get()); !copied) return copied;
  if (auto verified = verify_object_file(temp, hash, size); !verified) return verified;
  // Flushed before the rename, so the final name appears only once the content has been flushed.
  if (auto flushed = flush_file(out.get()); !flushed) return flushed;
  out.reset();
  if (::rename(temp.c_str(), target.c_str()) < 0) return fail(error_from_io(errno, target));
  return verify_object_file(target, hash, size);
}

Result<std::string> snapshot_object_fd(int source_fd, const std::string& source, std::string_view hash,
                                       uint64_t size) {
  if (!is_sha256_text(hash))
    return fail("snapshot_identity", "An immutable snapshot requires an actual SHA-256 content hash");
  struct stat st{};
  if (::fstat(source_fd, &st) < 0) return fail(error_from_io(errno, source));
  if (!S_ISREG(st.st_mode)) return fail("invalid", "An immutable snapshot needs a regular saved file");
  std::string reference = "object:" + std::string(hash);
  std::string target = object_path(hash);
  struct stat existing{};
  // A hit returns without reading the source. An object that is missing or fails the proof falls
  // through to a new copy.
  if (::lstat(target.c_str(), &existing) == 0 && verify_object_file(target, hash, size)) return reference;

  std::string folder = path_parent(target);
  if (folder.empty()) return fail("invalid", "Object snapshot directory missing");
  if (auto made = create_private_dir(folder); !made) return fail(made.error());
  auto suffix = new_id("snapshot");
  if (!suffix) return fail(suffix.error());
  // The target's own folder keeps the rename within one file system, and the fresh id keeps
  // parallel snapshots of one hash apart.
  std::string temp = path_join(folder, "." + std::string(hash) + "." + *suffix);
  if (source.find('\0') != std::string::npos) return fail("invalid", "Snapshot source contains NUL");
  if (temp.find('\0') != std::string::npos) return fail("invalid", "Snapshot target contains NUL");
  auto stored = store_verified_copy(source_fd, temp, target, hash, size);
  if (!stored) {
    ::unlink(temp.c_str());
    return fail(stored.error());
  }
  return reference;
}

Result<std::string> snapshot_object(const std::string& source, std::string_view hash, uint64_t size) {
  if (!is_sha256_text(hash))
    return fail("snapshot_identity", "An immutable snapshot requires an actual SHA-256 content hash");
  if (source.find('\0') != std::string::npos) return fail("invalid", "Snapshot source contains NUL");
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  // With O_NOFOLLOW a symbolic link gives ELOOP, which is answered as an unsuitable file rather
  // than an I/O error.
  if (fd < 0 && errno == ELOOP) return fail("invalid", "An immutable snapshot needs a regular saved file");
  if (fd < 0) return fail(error_from_io(errno, source));
  UniqueFd guard(fd);
  return snapshot_object_fd(fd, source, hash, size);
}

}  // namespace quorvane
