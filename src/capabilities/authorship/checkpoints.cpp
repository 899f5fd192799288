/*
 * Finds changed files in an agent's workspace and in the economy's shared artifacts, keeps their
 * content as objects and records each as a draft contribution version. The work has three steps
 * around one PreparedCheckpoints: preparing walks and hashes on a read connection, recording
 * checks the files again and writes the rows inside a write transaction, and releasing drops the
 * pins and clears objects nobody refers to. Release must come after the transaction has ended,
 * because the pins stand for objects whose rows are not yet committed. A failure while preparing
 * is carried along and returned by the recording step.
 */
#include "capabilities/authorship/checkpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "capabilities/authorship/disk_use.h"
#include "capabilities/authorship/kept_bytes.h"
#include "capabilities/authorship/objects.h"
#include "capabilities/authorship/versions.h"
#include "economy/records/economy.h"
#include "platform/paths.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// One open folder on the walk's stack. Its descriptor stays open so that entries are opened
// relative to it, and `next` remembers where to go on after a subfolder is finished.
struct Frame {
  UniqueFd dir;
  std::string prefix;  // "" for the walked folder, else "<rel>/"
  std::string name;    // the folder's own name
  std::vector<FolderEntry> entries;
  size_t next = 0;
};

// Names of folders that are not walked at any depth. "Caches" counts only directly inside
// "Library", which is why the parent's name is needed: "Library/Caches" is skipped, "src/Caches"
// is walked.
bool skipped_folder(std::string_view name, std::string_view parent) {
  static constexpr std::array<std::string_view, 6> kSkipped = {"target", "__pycache__", "node_modules",
                                                                "build",  "dist",        "venv"};
  if (std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end()) return true;
  return name == "Caches" && parent == "Library";
}

// Unix milliseconds, rounded down; 0 before 1970.
int64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The path below base as text, or none when it does not lie there.
std::optional<std::string> relative_inside(std::string_view path, std::string_view base) {
  // For "/e/w/a" below "/e" the result is "w/a". A path equal to its base gives an empty text, not
  // none, so callers must tell the two apart.
  if (!path_within(path, base)) return std::nullopt;
  auto inner = path_components(path);
  auto outer = path_components(base);
  std::string out;
  for (size_t i = outer.size(); i < inner.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out += inner[i];
  }
  return out;
}

// CLOCK_REALTIME_COARSE is the clock the kernel stamps files with: a file written after this reading
// gets a change time at least this value.
int64_t file_clock_now_ns() {
  struct timespec ts{};
#ifdef CLOCK_REALTIME_COARSE
  ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
#else
  ::clock_gettime(CLOCK_REALTIME, &ts);
#endif
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t timespec_ns(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads a whole number that is not negative: 5 and 5.0 give 5, while -1, 2.5 and a quoted "5" give
// none. Values too large for the type are capped.
std::optional<int64_t> member_whole(const Json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX));
  if (it->is_number_integer()) return it->get<int64_t>() < 0 ? std::nullopt : std::optional<int64_t>(it->get<int64_t>());
  if (!it->is_number_float()) return std::nullopt;
  double d = it->get<double>();
  if (!std::isfinite(d) || d < 0 || d != std::trunc(d)) return std::nullopt;
  // This is 2 to the 63rd, the first double past the range; converting it or anything larger would
  // be undefined.
  return d >= 9223372036854775808.0 ? INT64_MAX : static_cast<int64_t>(d);
}

std::mutex& hook_mu() {
  static std::mutex mu;
  return mu;
}
// Guarded by hook_mu. A scan copies the function under the lock and calls its copy without holding
// it.
std::function<void(const std::string&)>& hash_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Used when a file changes while it is hashed and again when it no longer matches at recording.
AppError changed_error(const std::string& path) {
  return AppError{"snapshot_changed",
                  path + " does not match its recorded content hash/size; no retrievable version was claimed"};
}

// The hash is usable even without `identity`: the file must then be read again, but unchanged
// content is still recognised.
struct StoredCheckpoint {
  std::string hash;
  std::optional<FileStamp> identity;
};

Result<std::optional<StoredCheckpoint>> read_checkpoint(Conn& c, const std::string& owner, const std::string& key) {
  auto row = query_json_first(c,
                              "SELECT hash,size,dev,ino,mtime_ns,ctime_ns FROM checkpoints WHERE agent_id=?1 AND "
                              "rel_path=?2",
                              {owner, key}, kNoJsonColumns);
  if (!row) return fail(row.error());
  if (row->is_null()) return std::optional<StoredCheckpoint>{};
  StoredCheckpoint stored;
  stored.hash = (*row)["hash"].is_string() ? (*row)["hash"].get<std::string>() : "";
  bool whole = true;
  // One missing stamp column drops the whole identity, since a partial stamp could not show that a
  // file is unchanged.
  for (const char* column : {"size", "dev", "ino", "mtime_ns", "ctime_ns"})
    whole = whole && (*row)[column].is_number_integer();
  if (whole)
    stored.identity = FileStamp{(*row)["size"].get<int64_t>(), (*row)["dev"].get<int64_t>(),
                                   (*row)["ino"].get<int64_t>(), (*row)["mtime_ns"].get<int64_t>(),
                                   (*row)["ctime_ns"].get<int64_t>()};
  return std::optional<StoredCheckpoint>{std::move(stored)};
}

// Where one walked file goes: its checkpoint row and the contribution it is recorded as.
struct Placement {
  std::string owner, key, file_path, full_path, kind_of, name, path, author;
  std::optional<std::string> authorship;
};

// Adds without overflow by stopping at the largest value. A negative `b` is added plainly, which
// is how a size is taken off a sum.
int64_t plus(int64_t a, int64_t b) { return b > 0 && a > INT64_MAX - b ? INT64_MAX : a + b; }

// Where a walked file lies, for the economy's byte bounds.
enum class Share { workspace, own, common };

// The state of one scan across both walks. The workspace is walked first and the file and byte
// budget is shared, so a full workspace can leave nothing for the shared files.
struct Scan {
  Conn& c;
  PreparedCheckpoints& out;
  // Read before any file is opened; a change time at or after it does not vouch for content.
  int64_t started_ns;
  std::function<void(const std::string&)> hook;
  // What the economy keeps in shared folders outside this walk as its running totals stand, what the rest of
  // the shared artifacts held at their last scan, and the economy's kept objects.
  int64_t other_shared = 0, objects = 0;
  int64_t last_common_shared = 0;

  std::unordered_set<std::string> added;  // objects this scan counted already

  // Notes a file that a bound keeps out and lets the scan go on. The first refusal supplies the
  // message, while the counts cover all of them.
  void refuse(int64_t size, AppError why) {
    ++out.refused_files;
    out.refused_bytes = plus(out.refused_bytes, size);
    if (!out.refused) out.refused = std::move(why);
  }

  // Whether a shared file is within the shared bound: the agent's artifact folder as measured before the
  // walk, the rest as the larger of its last scan and what this walk has seen of it so far. The workspace
  // bounds were settled by the measure before the walk.
  bool within_place_bound(const Placement& where, Share share, int64_t size) {
    if (share == Share::workspace) return true;
    // If the other shared files held 500 bytes at the last scan and this walk has seen 200, 500
    // count; once it has seen 650, 650 count. Early files are thus not judged against a sum that
    // is still small.
    int64_t kept = plus(other_shared, plus(out.own_shared_bytes, std::max(last_common_shared, out.common_shared_bytes)));
    if (kept <= out.bounds.max_shared_bytes) return true;
    // `kept` already includes this file, so its size is taken off again for the message.
    refuse(size, kept_bytes_refusal(where.full_path + " was not recorded", plus(kept, -size), size,
                                    out.bounds.max_shared_bytes, kSharedBytesPerEconomy));
    return false;
  }

  // Decides what happens to one walked file, cheapest checks first: the stamp, the hold, the scan
  // budget, then the hash and the bounds that need it. Returning without an error means the walk
  // continues, whether or not the file was taken; an error ends the scan.
  Result<void> consider(const WalkedFile& file, Placement where, Share share) {
    FileStamp before = file_stamp(file.st);
    int64_t size = before.size;
    // Counted before the early returns below, because unchanged files take up room too and this
    // sum later replaces the stored total.
    if (share == Share::common) out.common_shared_bytes = plus(out.common_shared_bytes, size);
    auto stored = read_checkpoint(c, where.owner, where.key);
    if (!stored) return fail(stored.error());
    // An equal stamp means no reading and no use of the budget.
    if (*stored && (*stored)->identity && *(*stored)->identity == before) return {};
    // An agent holding more than it may keep has nothing of its own recorded.
    if (out.held && share != Share::common) {
      refuse(size, *out.held);
      return {};
    }
    // Subtracting avoids an overflow in the comparison. With 1000 bytes allowed and 700 hashed, a
    // file of 300 still fits and one of 301 is left. Its checkpoint does not change, so a later
    // scan considers it again, and a smaller file further on may still fit now.
    if (out.hashed_files >= out.bounds.max_files || size > out.bounds.max_bytes - out.hashed_bytes) {
      ++out.left_files;
      out.left_bytes += size;
      return {};
    }
    ++out.hashed_files;
    out.hashed_bytes += size;
    if (hook) hook(where.full_path);
    auto hash = sha256_fd(file.fd, where.full_path);
    if (!hash) return fail(hash.error());
    // Asks the open descriptor, so this is the file that was hashed even if its path now leads to
    // another.
    struct stat after{};
    if (::fstat(file.fd, &after) < 0) return fail(error_from_io(errno, where.full_path));
    bool stable = file_stamp(after) == before;
    // A change in the same tick as the hashing would leave the change time as it was: only an older
    // change time vouches for the content.
    bool kept = stable && before.ctime_ns < started_ns;
    // Same content under a new stamp, as after a touch, makes no new version. The stamp is
    // refreshed if it can be relied on, which spares the next scan the hashing.
    if (*stored && (*stored)->hash == *hash) {
      if (kept) out.refreshed.push_back({where.owner, where.key, *hash, before});
      return {};
    }
    // Comes after the hash comparison: a file that changed during hashing fails the scan only when
    // its content would have to be recorded.
    if (!stable) return fail(changed_error(where.full_path));
    if (!within_place_bound(where, share, size)) return {};
    // A copy the economy already keeps adds nothing; a new one counts against the kept objects' bound.
    auto known = economy_keeps_object(c, out.economy_id, *hash);
    if (!known) return fail(known.error());
    // Two new files with the same content share one object, so the second adds nothing to the sum.
    if (!*known && !added.contains(*hash)) {
      if (plus(objects, size) > out.bounds.max_object_bytes) {
        refuse(size, kept_bytes_refusal(where.full_path + " was not recorded", objects, size,
                                        out.bounds.max_object_bytes, kObjectBytesPerEconomy));
        return {};
      }
      objects = plus(objects, size);
      added.insert(*hash);
    }
    // Pinned before the object is stored; the pin stays in `out` until release, past the
    // transaction that refers to the object.
    out.pins.emplace_back(*hash);
    auto reference = snapshot_object_fd(file.fd, where.full_path, *hash, static_cast<uint64_t>(size));
    if (!reference) return fail(reference.error());
    PreparedFile prepared;
    prepared.owner = std::move(where.owner);
    prepared.key = std::move(where.key);
    prepared.file_path = std::move(where.file_path);
    prepared.full_path = std::move(where.full_path);
    prepared.kind = contribution_kind_for_file(where.kind_of);
    prepared.name = std::move(where.name);
    prepared.path = std::move(where.path);
    prepared.author = std::move(where.author);
    prepared.authorship = std::move(where.authorship);
    prepared.hash = std::move(*hash);
    prepared.content_ref = std::move(*reference);
    prepared.mtime_ms = mtime_ms(file.st);
    // The stamp from before hashing, which the recording step compares with the file as it is
    // then.
    prepared.identity = before;
    prepared.identity_kept = kept;
    out.files.push_back(std::move(prepared));
    return {};
  }
};

// Gathers the totals and bounds first, then walks the workspace and the shared artifacts. Results
// go into `out` step by step, so after a failure it still holds the pins taken so far.
Result<void> prepare_into(Conn& c, PreparedCheckpoints& out) {
  auto workspace = query_text(c, "SELECT workspace FROM agents WHERE id=?1", {out.agent_id});
  if (!workspace) return fail(workspace.error());
  if (!*workspace) return fail(error_from_storage("Query returned no rows"));
  Scan scan{c, out, file_clock_now_ns(), {}, 0, 0, 0, {}};
  {
    std::lock_guard lock(hook_mu());
    scan.hook = hash_hook();
  }
  auto shared = kept_bytes_by_owner(c, out.economy_id, kKeptShared);
  if (!shared) return fail(shared.error());
  // With 30 bytes for this agent, 50 in the common share and 20 for other agents, `other_shared`
  // is 20 and the next line gives 100 less 50, so 50.
  scan.other_shared = kept_total(*shared, {out.agent_id, kCommonShare});
  scan.last_common_shared = kept_total(*shared) - kept_total(*shared, {kCommonShare});
  auto objects = kept_object_bytes(c, out.economy_id);
  if (!objects) return fail(objects.error());
  scan.objects = *objects;
  std::string economy_folder = economy_dir(out.economy_id);
  // What the agent holds is measured where it lies, before anything is hashed.
  auto use = measure_agent_disk_use(**workspace, path_join(economy_folder, "shared/artifacts/" + out.agent_id));
  if (!use) return fail(use.error());
  out.workspace_bytes = use->workspace_bytes;
  out.own_shared_bytes = use->artifact_bytes;
  auto held = check_agent_hold(c, out.economy_id, out.agent_id, *use,
                               HoldBounds{out.bounds.max_agent_bytes, out.bounds.max_workspace_bytes});
  if (!held) return fail(held.error());
  // A hold is not an error: the walk goes on, the agent's own changed files are refused one by
  // one, and files of the common share can still be recorded.
  out.held = std::move(*held);
  // Recorded paths are relative to the economy folder when the workspace lies inside it: with "/e"
  // and "/e/w/a", the file "x.md" is recorded as "w/a/x.md". For a workspace elsewhere the prefix
  // stays empty.
  std::string workspace_prefix;
  if (auto inside = relative_inside(**workspace, economy_folder); inside && !inside->empty())
    workspace_prefix = *inside + "/";

  auto workspace_files = collect_workspace_files(**workspace, [&](const WalkedFile& file) -> Result<void> {
    // The rows get this valid UTF-8 form. The path used to reach the file keeps its raw bytes,
    // since a repaired name might not exist on disk.
    std::string rel = utf8_lossy(file.rel_path);
    return scan.consider(file,
                         Placement{out.agent_id, rel, path_join(**workspace, file.rel_path), path_join(**workspace, rel),
                                   rel, rel, workspace_prefix + rel, out.agent_id, std::nullopt},
                         Share::workspace);
  });
  if (!workspace_files) return fail(workspace_files.error());

  std::string artifacts = path_join(economy_folder, "shared/artifacts");
  // For agent "ag_1" this skips the top entry "ag_2" but walks "ag_1" and "notes".
  auto other_agents_folder = [&](std::string_view first) {
    return first.size() >= 3 && first.starts_with("ag_") && first != out.agent_id;
  };
  return collect_workspace_files(
      artifacts,
      [&](const WalkedFile& file) -> Result<void> {
        std::string rel = utf8_lossy(file.rel_path);
        size_t slash = rel.find('/');
        // A file inside the agent's own folder is credited to that agent. One at the top or in a
        // folder without an owner gets the unresolved author, because its place does not tell who
        // wrote it.
        bool own = slash != std::string::npos && rel.substr(0, slash) == out.agent_id;
        std::string path = "shared/artifacts/" + rel;
        std::string name = slash == std::string::npos ? rel : rel.substr(rel.rfind('/') + 1);
        // Shared files are keyed under the economy, not the agent, so scans by different agents
        // meet the same checkpoint row and do not record one content twice.
        return scan.consider(file,
                             Placement{out.economy_id, "shared:" + path, path_join(artifacts, file.rel_path),
                                       path_join(artifacts, rel), name, name, path,
                                       own ? out.agent_id : std::string(kUnresolvedAuthor),
                                       std::string(own ? "agent folder" : "unresolved")},
                             own ? Share::own : Share::common);
      },
      other_agents_folder);
}

Result<void> upsert_checkpoint(Conn& c, const PreparedFile& f) {
  std::optional<int64_t> dev, ino, mtime_ns, ctime_ns;
  // Without a stamp that vouches for the content, the columns are written as null, also over older
  // values, and the next scan hashes the file again.
  if (f.identity_kept) {
    dev = f.identity.dev;
    ino = f.identity.ino;
    mtime_ns = f.identity.mtime_ns;
    ctime_ns = f.identity.ctime_ns;
  }
  auto kept = execute(c,
                      "INSERT INTO checkpoints(agent_id,rel_path,hash,mtime,size,dev,ino,mtime_ns,ctime_ns) "
                      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(agent_id,rel_path) DO UPDATE SET "
                      "hash=excluded.hash, mtime=excluded.mtime, size=excluded.size, dev=excluded.dev, "
                      "ino=excluded.ino, mtime_ns=excluded.mtime_ns, ctime_ns=excluded.ctime_ns",
                      {f.owner, f.key, f.hash, f.mtime_ms, f.identity.size, dev, ino, mtime_ns, ctime_ns});
  if (!kept) return fail(kept.error());
  return {};
}

Json entry_json(const RecordedVersion& v, std::string_view path) {
  return Json{{"contribution_id", v.contribution_id}, {"version_id", v.version_id}, {"path", path}, {"created", v.created}};
}

}  // namespace

Result<void> collect_workspace_files(const std::string& folder,
                                     const std::function<Result<void>(const WalkedFile&)>& visit,
                                     const std::function<bool(std::string_view)>& skip_top) {
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that does not exist is an empty walk, not an error.
  if (root < 0 && errno == ENOENT) return {};
  if (root < 0) return fail(error_from_io(errno, folder));
  std::vector<Frame> stack;
  auto parts = path_components(folder);
  std::string root_name = parts.empty() ? "" : parts.back();
  stack.push_back(Frame{UniqueFd(root), "", std::move(root_name), {}, 0});
  auto listed = read_folder_entries(root, folder);
  if (!listed) return fail(listed.error());
  stack.back().entries = std::move(*listed);
  // Goes depth first with its own stack. Each round handles one entry of the top folder or closes
  // that folder when it has none left.
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const FolderEntry& entry = top.entries[top.next++];
    if (entry.name.starts_with('.')) continue;
    if (stack.size() == 1 && skip_top && skip_top(entry.name)) continue;
    // Some file systems do not report a type in the listing; those entries are opened, and fstat
    // below decides.
    if (entry.type != DT_DIR && entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;
    if (entry.type == DT_DIR && skipped_folder(entry.name, top.name)) continue;
    std::string rel = top.prefix + entry.name;
    // Without O_NONBLOCK, opening a named pipe would wait until somebody writes to it; an entry of
    // unknown type may be one.
    int fd = ::openat(top.dir.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A link (ELOOP) is never followed; an entry removed since the listing has nothing left to record.
    if (fd < 0 && (errno == ELOOP || errno == ENOENT)) continue;
    if (fd < 0) return fail(error_from_io(errno, path_join(folder, rel)));
    UniqueFd opened(fd);
    WalkedFile file;
    if (::fstat(fd, &file.st) < 0) return fail(error_from_io(errno, path_join(folder, rel)));
    if (S_ISDIR(file.st.st_mode)) {
      // Needed a second time for folders whose type the listing did not give.
      if (skipped_folder(entry.name, top.name)) continue;
      auto entries = read_folder_entries(fd, path_join(folder, rel));
      if (!entries) return fail(entries.error());
      std::string name = entry.name;
      // Adding a frame may move the others in memory, so `top` must not be used after this line.
      stack.push_back(Frame{std::move(opened), rel + "/", std::move(name), std::move(*entries), 0});
      continue;
    }
    if (!S_ISREG(file.st.st_mode)) continue;
    file.rel_path = std::move(rel);
    // Borrowed: `opened` closes it at the end of this round, so a visitor has to finish with it
    // before returning.
    file.fd = fd;
    if (auto visited = visit(file); !visited) return visited;
  }
  return {};
}

// "Report.PDF" is lower-cased, cut after its last dot to "pdf" and gives "document". A name
// without a dot is compared as a whole.
std::string contribution_kind_for_file(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  size_t dot = lower.rfind('.');
  std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  static const std::array<std::pair<std::string_view, std::array<std::string_view, 14>>, 4> kKinds = {{
      {"code", {"c", "py", "js", "ts", "rs", "go", "sh", "rb", "cpp", "mjs", "tsx", "jsx", "java", "swift"}},
      {"document", {"md", "txt", "pdf", "rst", "docx", "html"}},
      {"dataset", {"db", "csv", "tsv", "json", "xlsx", "jsonl", "sqlite", "parquet"}},
      {"image", {"png", "jpg", "gif", "svg", "jpeg", "webp"}},
  }};
  // The shorter extension lists are padded with empty entries, so an empty extension, as in
  // "notes.", would otherwise match one of them.
  if (ext.empty()) return "file";
  for (const auto& [kind, extensions] : kKinds)
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) return std::string(kind);
  return "file";
}

// A scan limit that is missing or not a whole number keeps the default of ScanBounds. 0 is
// accepted and means no file is hashed.
ScanBounds scan_bounds(const Json& limits) {
  ScanBounds bounds;
  if (auto files = member_whole(limits, "scan_max_files")) bounds.max_files = *files;
  if (auto bytes = member_whole(limits, "scan_max_bytes")) bounds.max_bytes = *bytes;
  HoldBounds hold = hold_bounds(limits);
  bounds.max_workspace_bytes = hold.per_economy;
  bounds.max_agent_bytes = hold.per_agent;
  bounds.max_shared_bytes = limit_of(limits, kSharedBytesPerEconomy);
  bounds.max_object_bytes = limit_of(limits, kObjectBytesPerEconomy);
  return bounds;
}

// The fields that must all be equal for a file to pass as unchanged. The change time matters
// because a program can set the modification time back, but not this one.
FileStamp file_stamp(const struct stat& st) {
  return FileStamp{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_dev),
                      static_cast<int64_t>(st.st_ino), timespec_ns(st.st_mtim), timespec_ns(st.st_ctim)};
}

PreparedCheckpoints prepare_workspace_checkpoints(Store& store, std::string_view economy_id,
                                                  std::string_view agent_id, std::string_view turn_id,
                                                  ScanBounds bounds) {
  PreparedCheckpoints out;
  out.economy_id = economy_id;
  out.agent_id = agent_id;
  out.turn_id = turn_id;
  out.bounds = bounds;
  auto prepared = store.read_pooled([&](Conn& c) { return prepare_into(c, out); });
  // Stored instead of returned, so that the caller can still release the pins taken before the
  // failure.
  if (!prepared) out.error = prepared.error();
  return out;
}

// Writes what was prepared and must run in a write transaction: one file that no longer matches
// fails the whole recording after earlier rows were written.
Result<std::vector<Json>> record_workspace_checkpoints(Conn& c, PreparedCheckpoints& prepared) {
  if (prepared.error) return fail(*prepared.error);
  std::vector<Json> recorded;
  for (const PreparedFile& f : prepared.files) {
    struct stat st{};
    // Time has passed since the hashing, so each file must still carry the same stamp. lstat does
    // not follow a link put in its place.
    if (::lstat(f.file_path.c_str(), &st) < 0) return fail(error_from_io(errno, f.full_path));
    if (!S_ISREG(st.st_mode) || file_stamp(st) != f.identity) return fail(changed_error(f.full_path));
    // Another scan (of a shared file) may have recorded this content since.
    auto stored = query_text(c, "SELECT hash FROM checkpoints WHERE agent_id=?1 AND rel_path=?2", {f.owner, f.key});
    if (!stored) return fail(stored.error());
    if (*stored && **stored == f.hash) continue;
    VersionInput input;
    input.economy_id = prepared.economy_id;
    input.kind = f.kind;
    input.name = f.name;
    input.path = f.path;
    input.content_hash = f.hash;
    input.content_ref = f.content_ref;
    input.agent_id = f.author;
    input.description = "";
    input.status = "draft";
    input.size = f.identity.size;
    input.turn_id = prepared.turn_id;
    auto version = record_contribution_version(c, input, false, std::nullopt);
    if (!version) return fail(version.error());
    // Written together with the version, so the next scan finds this content recorded.
    if (auto kept = upsert_checkpoint(c, f); !kept) return fail(kept.error());
    Json entry = entry_json(*version, f.path);
    if (f.authorship) entry["authorship"] = *f.authorship;
    recorded.push_back(std::move(entry));
  }
  for (const RefreshedCheckpoint& r : prepared.refreshed) {
    // The hash and size in the condition keep the new stamp off a row that has since been given
    // other content; such a row is left alone without an error.
    auto refreshed = execute(c,
                             "UPDATE checkpoints SET dev=?3, ino=?4, mtime_ns=?5, ctime_ns=?6 WHERE agent_id=?1 AND "
                             "rel_path=?2 AND hash=?7 AND size=?8",
                             {r.owner, r.key, r.identity.dev, r.identity.ino, r.identity.mtime_ns, r.identity.ctime_ns,
                              r.hash, r.identity.size});
    if (!refreshed) return fail(refreshed.error());
  }
  // The walk was whole: its measures replace the running totals of what it walked.
  for (auto [place, owner, bytes] : {std::tuple{kKeptWorkspace, std::string_view(prepared.agent_id), prepared.workspace_bytes},
                                     std::tuple{kKeptShared, std::string_view(prepared.agent_id), prepared.own_shared_bytes},
                                     std::tuple{kKeptShared, kCommonShare, prepared.common_shared_bytes}})
    if (auto kept = set_kept_bytes(c, prepared.economy_id, place, owner, bytes); !kept) return fail(kept.error());
  // Set at the very end: release keeps the stored objects only if this is true and the transaction
  // was committed.
  prepared.recorded = true;
  return recorded;
}

void release_workspace_checkpoints(Store& store, PreparedCheckpoints& prepared, bool committed) {
  std::vector<std::string> hashes;
  // Copied out first, because clearing the pins loses the hashes that the removal needs.
  for (const ObjectPin& pin : prepared.pins) hashes.push_back(pin.hash());
  prepared.pins.clear();
  // Every object of a committed recording is referenced by a version; the others may be orphans.
  if (committed && prepared.recorded) return;
  (void)remove_unreferenced_objects(store, hashes);
}

// Null when the budget left no file out, and also after an error, when the counts would describe
// an unfinished walk.
Json scan_limited_json(const PreparedCheckpoints& prepared) {
  if (prepared.error || prepared.left_files == 0) return nullptr;
  return Json{{"files", prepared.left_files},
              {"bytes", prepared.left_bytes},
              {"max_files", prepared.bounds.max_files},
              {"max_bytes", prepared.bounds.max_bytes},
              {"settings", "limits.scan_max_files, limits.scan_max_bytes"}};
}

Json scan_refused_json(const PreparedCheckpoints& prepared) {
  if (prepared.error || !prepared.refused) return nullptr;
  // Message and code come from the first refusal, while the two counts added below cover every
  // refused file.
  Json refused = error_json(*prepared.refused);
  refused["files"] = prepared.refused_files;
  refused["bytes"] = prepared.refused_bytes;
  return refused;
}

// Runs the three steps in their required order. Release is reached when the transaction fails as
// well, and the objects stored for it are then offered for removal.
Result<std::vector<Json>> scan_workspace_checkpoints(Store& store, std::string_view economy_id,
                                                     std::string_view agent_id, std::string_view turn_id,
                                                     ScanBounds bounds) {
  PreparedCheckpoints prepared = prepare_workspace_checkpoints(store, economy_id, agent_id, turn_id, bounds);
  auto recorded = store.write_transaction([&](Conn& c) { return record_workspace_checkpoints(c, prepared); });
  release_workspace_checkpoints(store, prepared, recorded.has_value());
  return recorded;
}

// An empty function switches the hook off. A scan that has already taken its copy keeps calling
// the old one.
void set_checkpoint_hash_hook_for_testing(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(hook_mu());
  hash_hook() = std::move(hook);
}

}  // namespace quorvane
