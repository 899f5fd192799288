#pragma once
// Workspace checkpoints: files an agent changed during a turn, recorded as versions it authored.
// The scan hashes and copies outside any transaction (prepare); the turn's transaction then records
// what it found (record) and the caller lets go of the scan once that transaction has ended (release).

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/authorship/objects.h"
#include "store/conn.h"

namespace quorvane {

class Store;

// One regular file met by the walk, open without following links; rel_path is its path below the
// walked folder as the file system spells it.
struct WalkedFile {
  std::string rel_path;
  int fd = -1;
  struct stat st{};
};

// Visits the regular files below the folder in the order the file system lists them, never following a
// link nor entering hidden, dependency, build or cache folders; hidden files are left out, and so are
// top-level entries that skip_top names. A missing folder yields nothing; an error of the visit ends the
// walk and is answered.
Result<void> collect_workspace_files(const std::string& folder,
                                     const std::function<Result<void>(const WalkedFile&)>& visit,
                                     const std::function<bool(std::string_view)>& skip_top = nullptr);
// code, document, dataset, image or file, by the lower-cased extension of the name.
std::string contribution_kind_for_file(std::string_view name);

inline constexpr int64_t kDefaultScanMaxFiles = 10'000;
inline constexpr int64_t kDefaultScanMaxBytes = int64_t{16} << 30;

// What one scan may hash and copy; files known unchanged by their identity cost nothing.
struct ScanBounds {
  int64_t max_files = kDefaultScanMaxFiles;
  int64_t max_bytes = kDefaultScanMaxBytes;
  // What the economy may keep: its workspaces, its shared artifacts, the versions in the object store; and
  // what one agent may keep on disk.
  int64_t max_workspace_bytes = INT64_MAX;
  int64_t max_agent_bytes = INT64_MAX;
  int64_t max_shared_bytes = INT64_MAX;
  int64_t max_object_bytes = INT64_MAX;
};
// The members scan_max_files, scan_max_bytes and the byte bounds of the `limits` setting; a member that is
// not a whole number of at least 0 keeps its default (the agent's bound: the economy's).
ScanBounds scan_bounds(const Json& limits);

// What the file system says of a file. A write always moves the change time, which no agent can set
// back, so a file whose identity is the one recorded still holds the recorded content.
struct FileStamp {
  int64_t size = 0;
  int64_t dev = 0;
  int64_t ino = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);

// A new or changed file, its content already in the object store.
struct PreparedFile {
  std::string owner;  // the checkpoint row: the agent, or the economy for shared files
  std::string key;
  std::string file_path;  // as the file system spells it
  std::string full_path;  // as text, for messages
  std::string kind, name, path, author;
  std::optional<std::string> authorship;  // shared files: "agent folder" or "unresolved"
  std::string hash, content_ref;
  int64_t mtime_ms = 0;
  FileStamp identity;  // as the file stood when it was hashed
  bool identity_kept = false;  // its change time is old enough to vouch for the content next time
};

// A file whose content is the recorded one but whose identity is not: its checkpoint learns the new one.
struct RefreshedCheckpoint {
  std::string owner, key, hash;
  FileStamp identity;
};

struct PreparedCheckpoints {
  std::string economy_id, agent_id, turn_id;
  std::optional<AppError> error;  // the scan failed; recording answers this error
  std::vector<PreparedFile> files;
  std::vector<RefreshedCheckpoint> refreshed;
  ScanBounds bounds;
  int64_t hashed_files = 0, hashed_bytes = 0;
  int64_t left_files = 0, left_bytes = 0;  // changed or unknown files past the bounds, left for a later scan
  // The bytes allocated to the agent's workspace and its own artifact folder, each file once, hidden and
  // skipped folders included; the length of the rest of the shared artifacts the walk saw.
  int64_t workspace_bytes = 0, own_shared_bytes = 0, common_shared_bytes = 0;
  // The agent holds more than its bounds let it keep: none of its own files is recorded, and the turn the scan
  // ends fails with this refusal.
  std::optional<AppError> held;
  std::optional<AppError> refused;          // the first file an economy's byte bound kept out
  int64_t refused_files = 0, refused_bytes = 0;
  std::vector<ObjectPin> pins;              // every object this scan stored or found
  bool recorded = false;                    // record succeeded (its transaction may still roll back)
};

// Outside any transaction: walks the agent's workspace and the economy's shared artifacts, hashes every
// file whose identity differs from its checkpoint (within the bounds) and copies new content into the
// object store. A failure is kept in the answer, never thrown away.
PreparedCheckpoints prepare_workspace_checkpoints(Store& store, std::string_view economy_id,
                                                  std::string_view agent_id, std::string_view turn_id,
                                                  ScanBounds bounds);
// Inside the caller's write transaction: records each prepared file as a version of the turn, after
// checking it is still the file that was hashed, and answers the entries. A failure leaves the undoing
// to the caller.
Result<std::vector<Json>> record_workspace_checkpoints(Conn& c, PreparedCheckpoints& prepared);
// After the transaction of record has ended: lets the objects go, and removes the ones this scan stored
// that no committed version references.
void release_workspace_checkpoints(Store& store, PreparedCheckpoints& prepared, bool committed);
// null, or {files, bytes} left unrecorded with the bounds and the settings that set them.
Json scan_limited_json(const PreparedCheckpoints& prepared);
// null, or the refusal of an economy's byte bound with the files and bytes it kept out.
Json scan_refused_json(const PreparedCheckpoints& prepared);

// The three steps with a write transaction of its own.
Result<std::vector<Json>> scan_workspace_checkpoints(Store& store, std::string_view economy_id,
                                                     std::string_view agent_id, std::string_view turn_id,
                                                     ScanBounds bounds = {});

// Called with a file's path before the scan hashes it, outside any transaction.
void set_checkpoint_hash_hook_for_testing(std::function<void(const std::string&)> hook);

}  // namespace quorvane
