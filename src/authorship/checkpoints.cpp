/*
 * Finds files whose content has changed since the last scan and records a draft version for each.
 * A folder walker hands open files one at a time to a visitor, which hashes the file, compares the
 * hash with the checkpoints table and, on a difference, snapshots the content, records a version
 * and updates the checkpoint. The scan runs this over the agent's workspace first and the
 * economy's shared/artifacts folder second, gathering one JSON entry per recorded version. Both
 * passes share one table: workspace rows are keyed by agent id, shared rows by economy id.
 */
#include "authorship/checkpoints.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "authorship/objects.h"
#include "authorship/versions.h"
#include "db/query.h"
#include "economy/economy.h"
#include "platform/paths.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// One open folder on the walk's stack. It owns the descriptor through which its children are
// opened, so a folder stays open until its whole subtree is done.
struct Frame {
  UniqueFd dir;
  std::string prefix;  // "" for the walked folder, else "<rel>/"
  std::string name;    // the folder's own name
  std::vector<FolderEntry> entries;
  size_t next = 0;
};

// Names match exactly, including case. "Caches" is skipped only directly under "Library", so
// "src/Caches" is still walked.
bool skipped_folder(std::string_view name, std::string_view parent) {
  static constexpr std::array<std::string_view, 6> kSkipped = {"target", "__pycache__", "node_modules",
                                                                "build",  "dist",        "venv"};
  if (std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end()) return true;
  return name == "Caches" && parent == "Library";
}

// Unix milliseconds, rounded down; 0 before 1970.
int64_t mtime_ms(const struct stat& st) {
  // Example: 1 s and 999,999,999 ns gives 1000 + 999 = 1999.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The path below base as text, or none when it does not lie there.
std::optional<std::string> relative_inside(std::string_view path, std::string_view base) {
  // Being within base guarantees that the components of base lead those of path, so the loop can
  // start at outer.size(). A path equal to base yields an empty string, not none.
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

struct Scan {
  Conn& c;
  std::string economy_id, agent_id, turn_id;
  std::vector<Json> recorded;

  // The version of one walked file unless the checkpoint under (owner, key) already holds its hash.
  Result<std::optional<RecordedVersion>> record_if_changed(const WalkedFile& file, const std::string& full_path,
                                                           const std::string& owner, const std::string& key,
                                                           std::string_view kind_of, std::string_view name,
                                                           std::string_view path, std::string_view author) {
    // The outer result reports a database failure; the inner optional is empty when the file has
    // no checkpoint yet.
    auto stored = query_text(c, "SELECT hash FROM checkpoints WHERE agent_id=?1 AND rel_path=?2", {owner, key});
    if (!stored) return fail(stored.error());
    // The content is hashed on every scan. The stored mtime and size are not consulted, so an edit
    // that preserves both is still noticed.
    auto hash = sha256_fd(file.fd, full_path);
    if (!hash) return fail(hash.error());
    if (*stored && **stored == *hash) return std::optional<RecordedVersion>{};
    auto size = static_cast<uint64_t>(file.st.st_size);
    // The snapshot comes before the version because the version carries its reference.
    auto reference = snapshot_object_fd(file.fd, full_path, *hash, size);
    if (!reference) return fail(reference.error());
    std::string kind = contribution_kind_for_file(kind_of);
    VersionInput input;
    input.economy_id = economy_id;
    input.kind = kind;
    input.name = name;
    input.path = path;
    input.content_hash = *hash;
    input.content_ref = *reference;
    input.agent_id = author;
    input.description = "";
    input.status = "draft";
    input.size = static_cast<int64_t>(size);
    input.turn_id = turn_id;
    auto version = record_contribution_version(c, input, false, std::nullopt);
    if (!version) return fail(version.error());
    // The checkpoint is written last: if the snapshot or the version fails, the old hash stays and
    // the next scan tries the file again.
    auto kept = execute(c,
                        "INSERT INTO checkpoints(agent_id,rel_path,hash,mtime,size) VALUES(?1,?2,?3,?4,?5) "
                        "ON CONFLICT(agent_id,rel_path) DO UPDATE SET hash=excluded.hash, mtime=excluded.mtime, "
                        "size=excluded.size",
                        {owner, key, *hash, mtime_ms(file.st), static_cast<int64_t>(size)});
    if (!kept) return fail(kept.error());
    return std::optional<RecordedVersion>{*version};
  }
};

Json entry_json(const RecordedVersion& v, std::string_view path) {
  return Json{{"contribution_id", v.contribution_id}, {"version_id", v.version_id}, {"path", path}, {"created", v.created}};
}

}  // namespace

// Depth-first walk with an explicit stack. The descriptor in WalkedFile is closed once the visitor
// returns, so a visitor must not keep it. A failing visitor ends the walk with its error. skip_top
// sees the names directly in the folder, files as well as folders.
Result<void> collect_workspace_files(const std::string& folder,
                                     const std::function<Result<void>(const WalkedFile&)>& visit,
                                     const std::function<bool(std::string_view)>& skip_top) {
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing folder counts as an empty one, so the visitor is not called.
  if (root < 0 && errno == ENOENT) return {};
  if (root < 0) return fail(error_from_io(errno, folder));
  std::vector<Frame> stack;
  auto parts = path_components(folder);
  std::string root_name = parts.empty() ? "" : parts.back();
  // The frame takes ownership of the descriptor before the listing is read, so a failed read still
  // closes it.
  stack.push_back(Frame{UniqueFd(root), "", std::move(root_name), {}, 0});
  auto listed = read_folder_entries(root, folder);
  if (!listed) return fail(listed.error());
  stack.back().entries = std::move(*listed);
  while (!stack.empty()) {
    // This reference and `entry` point into the stack; neither may be used after a push or pop,
    // which is why both branches continue at once.
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const FolderEntry& entry = top.entries[top.next++];
    if (entry.name.starts_with('.')) continue;
    if (stack.size() == 1 && skip_top && skip_top(entry.name)) continue;
    // DT_UNKNOWN passes because some file systems report no type; fstat decides below.
    if (entry.type != DT_DIR && entry.type != DT_REG && entry.type != DT_UNKNOWN) continue;
    if (entry.type == DT_DIR && skipped_folder(entry.name, top.name)) continue;
    std::string rel = top.prefix + entry.name;
    // Opening one name relative to the held folder lets O_NOFOLLOW cover the whole step.
    // O_NONBLOCK keeps a FIFO from stalling the open while it waits for a writer.
    int fd = ::openat(top.dir.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A link (ELOOP) is never followed; an entry removed since the listing has nothing left to record.
    if (fd < 0 && (errno == ELOOP || errno == ENOENT)) continue;
    if (fd < 0) return fail(error_from_io(errno, path_join(folder, rel)));
    UniqueFd opened(fd);
    WalkedFile file;
    if (::fstat(fd, &file.st) < 0) return fail(error_from_io(errno, path_join(folder, rel)));
    if (S_ISDIR(file.st.st_mode)) {
      // Repeated for folders that were listed as DT_UNKNOWN and so passed the earlier check.
      if (skipped_folder(entry.name, top.name)) continue;
      auto entries = read_folder_entries(fd, path_join(folder, rel));
      if (!entries) return fail(entries.error());
      std::string name = entry.name;
      stack.push_back(Frame{std::move(opened), rel + "/", std::move(name), std::move(*entries), 0});
      continue;
    }
    if (!S_ISREG(file.st.st_mode)) continue;
    file.rel_path = std::move(rel);
    file.fd = fd;
    if (auto visited = visit(file); !visited) return visited;
  }
  return {};
}

std::string contribution_kind_for_file(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  size_t dot = lower.rfind('.');
  // Without a dot the whole name serves as the extension: "Report.MD" gives "md", "Makefile" gives
  // "makefile", and a file called "go" counts as code.
  std::string ext = dot == std::string::npos ? lower : lower.substr(dot + 1);
  static const std::array<std::pair<std::string_view, std::array<std::string_view, 14>>, 4> kKinds = {{
      {"code", {"c", "py", "js", "ts", "rs", "go", "sh", "rb", "cpp", "mjs", "tsx", "jsx", "java", "swift"}},
      {"document", {"md", "txt", "pdf", "rst", "docx", "html"}},
      {"dataset", {"db", "csv", "tsv", "json", "xlsx", "jsonl", "sqlite", "parquet"}},
      {"image", {"png", "jpg", "gif", "svg", "jpeg", "webp"}},
  }};
  // The shorter lists are padded with empty entries up to 14, so a name such as "notes." would
  // otherwise match the padding and become a document.
  if (ext.empty()) return "file";
  for (const auto& [kind, extensions] : kKinds)
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) return std::string(kind);
  return "file";
}

Result<std::vector<Json>> scan_workspace_checkpoints(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                                     std::string_view turn_id) {
  auto workspace = query_text(c, "SELECT workspace FROM agents WHERE id=?1", {agent_id});
  if (!workspace) return fail(workspace.error());
  if (!*workspace) return fail(error_from_storage("Query returned no rows"));
  Scan scan{c, std::string(economy_id), std::string(agent_id), std::string(turn_id), {}};
  std::string economy_folder = economy_dir(economy_id);
  std::string workspace_prefix;
  // With economy folder /e and workspace /e/agents/ag_1, notes.md is reported as
  // "agents/ag_1/notes.md". A workspace outside the economy folder gets no prefix.
  if (auto inside = relative_inside(**workspace, economy_folder); inside && !inside->empty())
    workspace_prefix = *inside + "/";

  auto workspace_files = collect_workspace_files(**workspace, [&](const WalkedFile& file) -> Result<void> {
    std::string rel = utf8_lossy(file.rel_path);
    std::string path = workspace_prefix + rel;
    auto version = scan.record_if_changed(file, path_join(**workspace, rel), scan.agent_id, rel, rel, rel, path,
                                          scan.agent_id);
    if (!version) return fail(version.error());
    if (*version) scan.recorded.push_back(entry_json(**version, path));
    return {};
  });
  if (!workspace_files) return fail(workspace_files.error());

  std::string artifacts = path_join(economy_folder, "shared/artifacts");
  // During a scan for ag_1, the top-level entry "ag_2" is passed over while "ag_1" and "drafts"
  // are walked.
  auto other_agents_folder = [&](std::string_view first) {
    return first.size() >= 3 && first.starts_with("ag_") && first != agent_id;
  };
  auto shared_files = collect_workspace_files(
      artifacts,
      [&](const WalkedFile& file) -> Result<void> {
        std::string rel = utf8_lossy(file.rel_path);
        size_t slash = rel.find('/');
        // A file lying directly in artifacts has no slash and is never the agent's own, whatever
        // its name.
        bool own = slash != std::string::npos && rel.substr(0, slash) == agent_id;
        std::string author = own ? scan.agent_id : std::string(kUnresolvedAuthor);
        std::string path = "shared/artifacts/" + rel;
        std::string name = slash == std::string::npos ? rel : rel.substr(rel.rfind('/') + 1);
        // Keying by economy id makes the checkpoint common to all its agents, so a shared file
        // already recorded by one agent's scan is not recorded again by another's until it
        // changes.
        auto version = scan.record_if_changed(file, path_join(artifacts, rel), scan.economy_id, "shared:" + path, name,
                                              name, path, author);
        if (!version) return fail(version.error());
        if (!*version) return {};
        Json entry = entry_json(**version, path);
        entry["authorship"] = own ? "agent folder" : "unresolved";
        scan.recorded.push_back(std::move(entry));
        return {};
      },
      other_agents_folder);
  if (!shared_files) return fail(shared_files.error());
  // A member of a local is not moved implicitly on return, so the explicit move avoids copying the
  // list.
  return std::move(scan.recorded);
}

}  // namespace quorvane
