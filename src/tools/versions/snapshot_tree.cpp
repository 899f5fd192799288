/*
 * Computes one SHA-256 over a folder's tree and, when given a destination, recreates the tree
 * there in the same pass. hash_snapshot_tree turns a path into a checked handle and passes it to
 * snapshot_folder, which takes the agent's rights and runs a Walk. The Walk pops relative paths
 * off a stack, opens each beneath the root, feeds it to a shared running hash and pushes a
 * folder's children back on the stack. Links are hashed by their text, while follow_inside
 * separately decides whether to list them as external.
 */
#include "tools/versions/snapshot_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/clone.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// More links than any real chain holds inside one folder; the kernel stops at the same count.
constexpr int kMaxLinkHops = 40;
constexpr std::string_view kLeavesFolder = "not resolved: the link leads outside the published folder";

// Writes the value low byte first, so the digest does not depend on the host's byte order: mode
// 0755 is 0x1ED and goes in as ED 01 00 00.
void append_u32(Sha256& hash, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  hash.update(std::string_view(b, 4));
}

// The length goes first so that neighbouring fields cannot run together: "ab" then "c" hashes
// differently from "a" then "bc".
void append_bytes(Sha256& hash, std::string_view bytes) {
  uint64_t n = bytes.size();
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  hash.update(std::string_view(b, 8));
  hash.update(bytes);
}

std::string join(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  return root == "/" ? "/" + std::string(rel) : root + "/" + std::string(rel);
}

std::string join_rel(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// The link's target as stored, however long; `name` is empty for a descriptor of the link itself.
Result<std::string> read_link_at(int fd, const char* name, size_t size_hint, const std::string& shown) {
  // The spare byte lets a target of exactly the hinted length come back shorter than the buffer,
  // which is the sign that it was read whole.
  std::string buf(std::max<size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, name, buf.data(), buf.size());
    if (n < 0) return fail(error_from_io(errno, shown));
    // readlinkat cuts a long target without an error, so a full buffer may hold only part of it.
    // The read is then repeated with twice the room, 65 bytes becoming 130.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Text for a name that may not be UTF-8, with its bytes in hex beside it when it is not.
void put_text(Json& ref, const char* key, const char* hex_key, std::string_view bytes) {
  ref[key] = utf8_lossy(bytes);
  if (!is_valid_utf8(bytes)) ref[hex_key] = hex_encode(bytes);
}

// Where a link leads when followed only inside the folder: nowhere outside it is ever looked at.
struct LinkLead {
  // A value left at its defaults means the link leaves the folder; `error` is set only for a
  // failure met inside it.
  bool inside = false;
  int error = 0;  // for a link that does not lead inside: the failure inside the folder, or 0 for leaving it
};

// Resolves the target by hand, one component at a time: `at` is the real folder reached so far,
// `pending` the components still to take. For link "a/b" with target "../c", `at` starts as "a",
// ".." empties it, and "c" is then looked up in the root.
LinkLead follow_inside(int root_fd, std::string_view link_rel, std::string_view target, const std::string& shown) {
  if (target.empty() || target.front() == '/') return {};
  std::vector<std::string> at = path_components(link_rel);
  // A relative target counts from the folder holding the link, so the link's own name is dropped.
  at.pop_back();
  std::deque<std::string> pending;
  for (auto& part : path_components(target)) pending.push_back(std::move(part));
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // Going up from the root would leave the folder, so the walk stops before looking at
      // anything there.
      if (at.empty()) return {};
      at.pop_back();
      continue;
    }
    // Links are expanded before they can enter `at`, so it should name only real folders. Refusing
    // a link here catches one swapped in meanwhile; whatever makes this open fail is reported as
    // ELOOP.
    auto dir = open_beneath(root_fd, join_rel(at), FinalLink::refuse, shown);
    if (!dir) return {false, ELOOP};
    struct stat st {};
    if (::fstatat(dir->fd.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return {false, errno};
    if (S_ISLNK(st.st_mode)) {
      // Without this bound, a link naming itself would be put back into `pending` forever.
      if (++hops > kMaxLinkHops) return {false, ELOOP};
      auto next = read_link_at(dir->fd.get(), part.c_str(), static_cast<size_t>(st.st_size), shown);
      if (!next) return {false, EIO};
      if (next->empty() || next->front() == '/') return {};
      auto parts = path_components(*next);
      // The nested target goes before what is left, and `at` stays put because that target counts
      // from the folder holding the nested link. With "x" left, a link to "m/n" makes the list m,
      // n, x.
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    // The last component may be of any type, but one with more to follow, even "..", must be a
    // folder.
    if (!pending.empty() && !S_ISDIR(st.st_mode)) return {false, ENOTDIR};
    at.push_back(std::move(part));
  }
  return {true, 0};
}

Json external_reference(std::string_view rel, std::string_view target, const LinkLead& lead) {
  Json ref = Json::object();
  put_text(ref, "path", "path_bytes_hex", rel);
  put_text(ref, "target", "target_bytes_hex", target);
  ref["target_contents"] = "not included in this snapshot";
  ref["source_resolution"] = nullptr;
  ref["resolution_status"] = "unresolved";
  ref["resolution_error"] = lead.error ? error_from_io(lead.error).message : std::string(kLeavesFolder);
  return ref;
}

// State of one walk. It keeps references to the handle, name and private state, so these must
// outlive it, and run() moves `out` away, so each Walk serves a single run.
struct Walk {
  Walk(const PathHandle& root, const std::string& shown_root, const PrivateState& state, int copy_to)
      : root(root), shown_root(shown_root), state(state), copy_to(copy_to) {}

  const PathHandle& root;
  const std::string& shown_root;
  const PrivateState& state;
  int copy_to;
  Sha256 hash;
  SnapshotTree out{.sha256 = {}, .external_references = Json::array()};
  std::vector<std::string> pending;                       // relative paths, the next on top
  std::vector<std::pair<std::string, mode_t>> folders;    // copied folders, parents first

  // Puts the folder's entries on the stack so that they come next, in byte order of their names.
  Result<void> expand(const PathHandle& folder, const std::string& rel) {
    std::string shown = join(shown_root, rel);
    auto fd = reopen_for_reading(folder, shown);
    if (!fd) return fail(fd.error());
    auto entries = read_folder_entries(fd->get(), shown);
    if (!entries) return fail(entries.error());
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto& e : *entries) {
      // One private entry fails the whole snapshot rather than being skipped, and does so before
      // any entry of this folder is queued.
      if (state.is_private_entry(folder.st, e.name)) return fail(private_state_refusal(join(shown, e.name)));
      names.push_back(std::move(e.name));
    }
    // Sorted in reverse because the stack gives back the last name pushed first. A folder's
    // children land above its siblings, so "a/x" comes before "a.b", although plain text order of
    // the paths would swap them.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (const auto& name : names) pending.push_back(rel.empty() ? name : rel + "/" + name);
    return {};
  }

  // Adds one entry to the hash as path, permission bits, a type letter and then the content part.
  // A folder adds no content of its own, as its children follow as entries.
  Result<void> entry(const std::string& rel) {
    std::string shown = join(shown_root, rel);
    auto h = open_beneath(root.fd.get(), rel, FinalLink::keep, shown);
    if (!h) return fail(h.error());
    // Checks the entry actually opened, where the check in expand() had only the folder and a name
    // to go by.
    if (state.is_private(h->st)) return fail(private_state_refusal(shown));
    mode_t mode = h->st.st_mode & 07777;
    append_bytes(hash, rel);
    append_u32(hash, mode);
    if (S_ISREG(h->st.st_mode)) {
      auto fd = reopen_for_reading(*h, shown);
      if (!fd) return fail(fd.error());
      UniqueFd copy;
      if (copy_to >= 0) {
        // The parent already exists in the copy, since a folder is handled before its children.
        // Mode 0600 keeps the file writable here whatever the source's bits; fchmod sets the final
        // ones, which the umask cannot alter.
        copy.reset(::openat(copy_to, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!copy) return fail(error_from_io(errno, shown));
      }
      auto digest = hash_and_copy(fd->get(), copy.get(), shown);
      if (!digest) return fail(digest.error());
      if (copy && ::fchmod(copy.get(), mode & kCopiedModeBits) < 0) return fail(error_from_io(errno, shown));
      hash.update("f");
      // The digest has a fixed length, so it needs no length prefix.
      hash.update(*digest);
      out.bytes += static_cast<int64_t>(h->st.st_size);
    } else if (S_ISDIR(h->st.st_mode)) {
      hash.update("d");
      if (copy_to >= 0) {
        // Made with 0700 so that children can be created even when the source folder is read-only;
        // run() applies the recorded bits later.
        if (::mkdirat(copy_to, rel.c_str(), 0700) < 0) return fail(error_from_io(errno, shown));
        folders.emplace_back(rel, mode & kCopiedModeBits);
      }
      if (auto expanded = expand(*h, rel); !expanded) return fail(expanded.error());
    } else if (S_ISLNK(h->st.st_mode)) {
      hash.update("l");
      // The empty name reads the link through its open descriptor, so the text belongs to the same
      // link whose mode was hashed.
      auto target = read_link_at(h->fd.get(), "", static_cast<size_t>(h->st.st_size), shown);
      if (!target) return fail(target.error());
      LinkLead lead = follow_inside(root.fd.get(), rel, *target, shown);
      if (!lead.inside) out.external_references.push_back(external_reference(rel, *target, lead));
      append_bytes(hash, *target);
      if (copy_to >= 0 && ::symlinkat(target->c_str(), copy_to, rel.c_str()) < 0)
        return fail(error_from_io(errno, shown));
    } else {
      return fail("invalid",
                  fmt::format("Cannot snapshot live special file {}. Publish regular content or an archive.",
                              utf8_lossy(shown)));
    }
    return {};
  }

  Result<SnapshotTree> run() {
    if (!S_ISDIR(root.st.st_mode)) return fail(error_from_io(ENOTDIR, shown_root));
    // The root has no path or type letter in the hash, but its bits count: equal contents under
    // 0755 and 0700 give different hashes.
    append_u32(hash, root.st.st_mode & 07777);
    if (auto expanded = expand(root, ""); !expanded) return fail(expanded.error());
    while (!pending.empty()) {
      std::string rel = std::move(pending.back());
      pending.pop_back();
      if (auto done = entry(rel); !done) return fail(done.error());
    }
    // Filled folders take their bits last, innermost first, so read-only ones are filled before.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it)
      if (::fchmodat(copy_to, it->first.c_str(), it->second, 0) < 0)
        return fail(error_from_io(errno, join(shown_root, it->first)));
    out.sha256 = hash.finish_hex();
    return std::move(out);
  }
};

}  // namespace

// Hash and copy take the same buffer, so the copy matches the digest even if the file changes
// while it is read.
Result<std::string> hash_and_copy(int fd, int copy_to, const std::string& shown) {
  Sha256 hash;
  // One buffer per thread: publications hash many small files.
  thread_local std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal may interrupt a read before it delivers data; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(error_from_io(errno, shown));
    if (n == 0) break;
    std::string_view piece(buf.data(), static_cast<size_t>(n));
    hash.update(piece);
    if (copy_to >= 0 && !write_all(copy_to, piece)) return fail(error_from_io(errno, shown));
  }
  return hash.finish_hex();
}

Result<SnapshotTree> snapshot_folder(const PathHandle& root, const std::string& shown_root, const PrivateState& state,
                                     int copy_to) {
  // One scope of the agent's rights for the whole walk, so its opens need no capability calls of their own.
  AgentRightsScope rights;
  // `rights` lives until this function returns and so covers the whole walk, which must not start
  // without them.
  if (!rights.ok()) return fail("io", shown_root + ": the walk could not take the agent's rights");
  Walk walk(root, shown_root, state, copy_to);
  return walk.run();
}

Result<SnapshotTree> hash_snapshot_tree(const std::string& folder) {
  // c_str() would end at the NUL, and realpath would then resolve a shorter, different path.
  if (folder.find('\0') != std::string::npos) return fail("io", "path contains a NUL byte: " + utf8_lossy(folder));
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) return fail(error_from_io(errno, folder));
  std::string root(resolved.get());
  PrivateState state = PrivateState::load();
  auto handle = open_checked("/", root, state);
  if (!handle) return fail(handle.error());
  return snapshot_folder(*handle, root, state);
}

}  // namespace quorvane
