/*
 * Computes one SHA-256 over a folder's contents and reports the links in it that depend on
 * something outside the folder. The root is first resolved to its canonical path, then walked into
 * a flat list of relative paths, which is sorted so that the order the file system returns names
 * in cannot change the digest. One running hash takes the root's mode, then for each entry its
 * path, mode, a type letter and, for files and links, the content digest or target. The order and
 * encoding of these updates define the digest, so altering either changes the result for an
 * unchanged tree. The first error ends the whole run without a partial result.
 */
#include "tools/snapshot_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// path_less without splitting: '/' sorts before every other byte, so a folder comes before its contents.
bool component_less(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII whether or not char is signed.
    // With '/' lowest, "a/b" comes before "a.txt", although '.' is the smaller byte.
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x == '/') return true;
    if (y == '/') return false;
    return x < y;
  }
  return a.size() < b.size();
}

// Low byte first on any machine: mode 0644 is 0x1A4 and goes in as A4 01 00 00.
void append_u32(Sha256& hash, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  hash.update(std::string_view(b, 4));
}

// The 8-byte length in front keeps neighbouring fields apart: without it "ab" then "c" would feed
// the same bytes as "a" then "bc".
void append_bytes(Sha256& hash, std::string_view bytes) {
  uint64_t n = bytes.size();
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  hash.update(std::string_view(b, 8));
  hash.update(bytes);
}

// The canonical absolute path, or the errno of the failure.
std::expected<std::string, int> canonical(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must be released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::string(resolved.get());
}

// A root of "/" already ends in the separator; adding another would give "//name".
std::string join(const std::string& root, std::string_view rel) {
  return root == "/" ? "/" + std::string(rel) : root + "/" + std::string(rel);
}

// The link's target as stored, however long.
Result<std::string> read_link(const std::string& path, size_t size_hint) {
  std::string buf(std::max<size_t>(size_hint, 64) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(error_from_io(errno, path));
    // readlink cuts off silently, so a completely full buffer may hold only part of the target.
    // Only a shorter result is accepted: with a hint of 0 the buffer is 65 bytes, and a 65-byte
    // target is read again with 130.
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

// The three resolution keys are set on both branches, with null where there is no value, so a
// reader can rely on them being present.
Json external_reference(std::string_view rel, std::string_view target, const std::expected<std::string, int>& resolved) {
  Json ref = Json::object();
  put_text(ref, "path", "path_bytes_hex", rel);
  put_text(ref, "target", "target_bytes_hex", target);
  ref["target_contents"] = "not included in this snapshot";
  if (resolved) {
    put_text(ref, "source_resolution", "source_resolution_bytes_hex", *resolved);
    ref["resolution_status"] = "resolved";
    ref["resolution_error"] = nullptr;
  } else {
    ref["source_resolution"] = nullptr;
    ref["resolution_status"] = "unresolved";
    ref["resolution_error"] = error_from_io(resolved.error()).message;
  }
  return ref;
}

// The flag only decides how the entry is opened later; the type that gets hashed comes from a
// fresh status call.
struct Entry {
  std::string rel;  // path relative to the root, components joined by '/'
  bool regular;     // a regular file by its folder entry
};

// Every entry below the root, walked with an explicit stack; types come from the folder entries.
Result<std::vector<Entry>> list_tree(const std::string& root) {
  std::vector<Entry> entries;
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    std::string dir = rel.empty() ? root : join(root, rel);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(error_from_io(errno, dir));
    auto listed = read_folder_entries(fd.get(), dir);
    if (!listed) return fail(listed.error());
    for (auto& e : *listed) {
      std::string child = rel.empty() ? std::move(e.name) : rel + "/" + e.name;
      unsigned char type = e.type;
      // Some file systems do not report a type in the folder entry. lstat keeps a link to a folder
      // from counting as a folder, so the walk never descends through links and cannot loop on
      // them.
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::lstat(join(root, child).c_str(), &st) < 0) return fail(error_from_io(errno, join(root, child)));
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      // Must copy child before the next line moves it away.
      if (type == DT_DIR) pending.push_back(child);
      entries.push_back({std::move(child), type == DT_REG});
    }
  }
  return entries;
}

}  // namespace

Result<SnapshotTree> hash_snapshot_tree(const std::string& folder) {
  // c_str() would end at the NUL and a different, shorter path would be hashed.
  if (folder.find('\0') != std::string::npos) return fail("io", "path contains a NUL byte: " + utf8_lossy(folder));
  auto root = canonical(folder);
  if (!root) return fail(error_from_io(root.error(), folder));
  auto entries = list_tree(*root);
  if (!entries) return fail(entries.error());
  std::stable_sort(entries->begin(), entries->end(),
                   [](const Entry& a, const Entry& b) { return component_less(a.rel, b.rel); });

  Sha256 hash;
  struct stat root_st{};
  if (::stat(root->c_str(), &root_st) < 0) return fail(error_from_io(errno, *root));
  // The root has no entry of its own, so its mode is added here; its path is left out, and a move
  // alone does not alter the digest.
  append_u32(hash, root_st.st_mode & 07777);
  SnapshotTree out{.sha256 = {}, .external_references = Json::array()};
  for (const auto& [rel, regular] : *entries) {
    std::string full = join(*root, rel);
    append_bytes(hash, rel);
    struct stat st{};
    UniqueFd file;
    if (regular) {
      // Opened without following links, a file's own status is the entry's; the open is reused to read it.
      file.reset(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!file || ::fstat(file.get(), &st) < 0) return fail(error_from_io(errno, full));
    } else if (::lstat(full.c_str(), &st) < 0) {
      return fail(error_from_io(errno, full));
    }
    append_u32(hash, st.st_mode & 07777);
    if (S_ISREG(st.st_mode)) {
      auto digest = file ? sha256_fd(file.get(), full) : sha256_file(full);
      if (!digest) return fail(digest.error());
      hash.update("f");
      hash.update(*digest);
    } else if (S_ISDIR(st.st_mode)) {
      hash.update("d");
    } else if (S_ISLNK(st.st_mode)) {
      hash.update("l");
      auto target = read_link(full, static_cast<size_t>(st.st_size));
      if (!target) return fail(target.error());
      auto resolved = canonical(full);
      bool absolute = !target->empty() && target->front() == '/';
      // An absolute target is listed even when it points inside the root, since it would still
      // name this location from a copy elsewhere. For root /a/b, a link to "../c" resolving to
      // /a/c is listed, and so is a dangling one.
      if (absolute || !resolved || !path_within(*resolved, *root))
        out.external_references.push_back(external_reference(rel, *target, resolved));
      append_bytes(hash, *target);
    } else {
      return fail("invalid",
                  fmt::format("Cannot snapshot live special file {}. Publish regular content or an archive.",
                              utf8_lossy(full)));
    }
  }
  out.sha256 = hash.finish_hex();
  return out;
}

}  // namespace quorvane
