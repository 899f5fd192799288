#pragma once
// The object store: immutable copies of recorded file content in <data>/objects/<2 hex>/<sha256>.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace quorvane {

class Store;

// <data>/objects/<first two characters>/<hash>; the hash has at least two characters.
std::string object_path(std::string_view hash);
// Stores the content of the file (a symbolic link is not followed) under its hash and answers
// "object:<hash>" once the stored copy is proven to have that size and hash. A stored object that fails
// the proof is replaced the same way.
Result<std::string> snapshot_object(const std::string& source, std::string_view hash, uint64_t size);
// The same from an open descriptor of the file, read at explicit offsets; source names it in errors.
Result<std::string> snapshot_object_fd(int source_fd, const std::string& source, std::string_view hash,
                                       uint64_t size);

// Whether the file itself (never what a link names) is regular with exactly this size and hash;
// "snapshot_changed" when not.
Result<void> verify_object_file(const std::string& path, std::string_view hash, uint64_t size);
// Whether a name is one the object store gives: a SHA-256 in 64 lower-case hex digits.
bool is_object_name(std::string_view name);
// "object_damaged": the stored object of a version no longer holds what its name says, so it is refused.
AppError object_damaged(std::string_view hash, std::string_view contribution_id, std::string_view version_id);

// Keeps the sweep away from one object (and its temporary copies) from before a snapshot until the
// transaction that records it has ended; pins of the same hash nest.
class ObjectPin {
 public:
  explicit ObjectPin(std::string hash);
  ObjectPin(ObjectPin&& o) noexcept : hash_(std::move(o.hash_)) { o.hash_.clear(); }
  ObjectPin& operator=(ObjectPin&&) = delete;
  ObjectPin(const ObjectPin&) = delete;
  ObjectPin& operator=(const ObjectPin&) = delete;
  ~ObjectPin();
  const std::string& hash() const { return hash_; }

 private:
  std::string hash_;
};

// Removes the object files that no version references and no pin holds, and the temporary copies that
// no snapshot in flight owns; answers how many files went. Each removal is decided inside a write
// transaction, so no transaction can commit a reference to an object while it goes.
Result<int64_t> sweep_unreferenced_objects(Store& store);
// The same for the objects of these hashes only.
Result<int64_t> remove_unreferenced_objects(Store& store, const std::vector<std::string>& hashes);

}  // namespace quorvane
