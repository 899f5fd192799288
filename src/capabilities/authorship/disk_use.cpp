/*
 * Measures the disk space an agent's workspace and artifact folder take up, and holds the agent
 * back when that breaks a bound. A measure walks the folders without touching the database;
 * check_agent_hold then weighs it against the stored measures of the other agents, and
 * keep_agent_disk_use stores it for their checks. A held agent is a waiting one whose wait_reason
 * starts with kHeldForBytesPrefix, which tells it from agents waiting for something else.
 * release_agents_held_for_bytes runs the whole sequence again for held agents and sets those
 * within bounds to idle.
 */
#include "capabilities/authorship/disk_use.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "capabilities/authorship/kept_bytes.h"
#include "economy/records/agents.h"
#include "economy/records/economy.h"
#include "platform/paths.h"
#include "store/query.h"
#include "store/settings.h"
#include "store/store.h"
#include "util/files.h"

namespace quorvane {

namespace {

// Adds without overflow by stopping at INT64_MAX: plus(INT64_MAX - 10, 20) gives INT64_MAX. A sum
// that wrapped to a negative number would pass every bound.
int64_t plus(int64_t a, int64_t b) { return b > 0 && a > INT64_MAX - b ? INT64_MAX : a + b; }

// st_blocks counts units of 512 bytes whatever the file system's block size, so a 1-byte file
// holding 8 blocks counts as 4096, and a sparse file counts only the blocks it has.
int64_t allocated(const struct stat& st) {
  return st.st_blocks > INT64_MAX / 512 ? INT64_MAX : static_cast<int64_t>(st.st_blocks) * 512;
}

// One Measure serves all the folders of an agent, so a file hard-linked between them is counted
// once, in the folder walked first.
struct Measure {
  // Inodes with more than one name, counted already.
  std::set<std::pair<dev_t, ino_t>> seen;

  bool first_time(const struct stat& st) {
    // A file with a single name cannot be met twice and stays out of the set. Folders often have a
    // link count above 1 because of their subfolders, yet each is met once.
    if (st.st_nlink <= 1 || S_ISDIR(st.st_mode)) return true;
    return seen.emplace(st.st_dev, st.st_ino).second;
  }

  // Every entry below the folder (not the folder itself), hidden and skipped ones too, by a stat of each;
  // folders are entered through descriptors opened without following a link.
  Result<int64_t> folder(const std::string& path) {
    int root = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A missing folder, or a link or plain file in its place, measures zero. Other failures, such
    // as denied access, end the measure, since a total that left something out could let an agent
    // pass its bound.
    if (root < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) return 0;
    if (root < 0) return fail(error_from_io(errno, path));
    // The walk goes depth first on its own stack, so open descriptors grow with the depth of the
    // tree, not with its number of files.
    struct Frame {
      UniqueFd dir;
      std::string path;
      std::vector<FolderEntry> entries;
      size_t next = 0;
    };
    int64_t bytes = 0;
    std::vector<Frame> stack;
    stack.push_back(Frame{UniqueFd(root), path, {}, 0});
    auto listed = read_folder_entries(root, path);
    if (!listed) return fail(listed.error());
    stack.back().entries = std::move(*listed);
    while (!stack.empty()) {
      // This reference points into the vector and the push at the end of the loop can move the
      // frames, so it must not be used after that push.
      Frame& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      const std::string name = top.entries[top.next++].name;
      struct stat st{};
      // A link is counted by its own blocks and its target is left alone.
      if (::fstatat(top.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT) continue;  // removed since the listing
        return fail(error_from_io(errno, path_join(top.path, name)));
      }
      if (first_time(st)) bytes = plus(bytes, allocated(st));
      if (!S_ISDIR(st.st_mode)) continue;
      std::string inner = path_join(top.path, name);
      int fd = ::openat(top.dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // The folder may have been removed or replaced since the stat; its own blocks stay counted
      // and its contents are skipped.
      if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) continue;
      if (fd < 0) return fail(error_from_io(errno, inner));
      UniqueFd opened(fd);
      auto entries = read_folder_entries(fd, inner);
      if (!entries) return fail(entries.error());
      stack.push_back(Frame{std::move(opened), std::move(inner), std::move(*entries), 0});
    }
    return bytes;
  }
};

AppError hold_refusal(int64_t held, int64_t bound, std::string_view member, std::string_view whose) {
  return AppError{"limit_reached",
                  fmt::format("{} hold {} bytes on disk, over the bound of {} bytes {}; nothing of this turn was "
                              "recorded. Remove files from the workspace (caches and build output count too)",
                              whose, held, bound, limit_setting_note(member))};
}

// Each agent's last measure: its workspace and its artifact folder.
Result<std::map<std::string, int64_t>> holdings(Conn& c, std::string_view economy_id) {
  auto workspaces = kept_bytes_by_owner(c, economy_id, kKeptWorkspace);
  if (!workspaces) return fail(workspaces.error());
  auto shared = kept_bytes_by_owner(c, economy_id, kKeptShared);
  if (!shared) return fail(shared.error());
  std::map<std::string, int64_t> held = std::move(*workspaces);
  // The two excluded owners are shares that belong to no single agent. An agent with artifacts but
  // no stored workspace figure starts from zero here.
  for (const auto& [owner, bytes] : *shared)
    if (owner != kCommonShare && owner != kPublishedTools) held[owner] = plus(held[owner], bytes);
  return held;
}

}  // namespace

int64_t AgentDiskUse::total() const { return plus(workspace_bytes, artifact_bytes); }

// The workspace goes first, so a file linked into both folders is charged to it.
Result<AgentDiskUse> measure_agent_disk_use(const std::string& workspace, const std::string& artifacts) {
  Measure measure;
  AgentDiskUse use;
  auto in_workspace = measure.folder(workspace);
  if (!in_workspace) return fail(in_workspace.error());
  use.workspace_bytes = *in_workspace;
  auto in_artifacts = measure.folder(artifacts);
  if (!in_artifacts) return fail(in_artifacts.error());
  use.artifact_bytes = *in_artifacts;
  return use;
}

HoldBounds hold_bounds(const Json& limits) {
  HoldBounds bounds;
  bounds.per_economy = limit_of(limits, kWorkspaceBytesPerEconomy);
  bounds.per_agent = limit_member(limits, kWorkspaceBytesPerAgent).value_or(bounds.per_economy);
  return bounds;
}

// An error means the stored figures could not be read, an empty optional that the agent may go on,
// and a filled one is the refusal. Holding exactly the bound is still allowed.
Result<std::optional<AppError>> check_agent_hold(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                                 const AgentDiskUse& use, const HoldBounds& bounds) {
  const int64_t mine = use.total();
  if (mine > bounds.per_agent)
    return std::optional<AppError>(hold_refusal(mine, bounds.per_agent, kWorkspaceBytesPerAgent, "You"));
  auto held = holdings(c, economy_id);
  if (!held) return fail(held.error());
  (*held)[std::string(agent_id)] = mine;
  int64_t economy = 0;
  bool most = true;
  // With a bound of 100 and agents at 60 and 50, the sum of 110 is over: the agent at 60 is
  // refused and the one at 50 passes. Agents tied for the most are each refused when checked.
  for (const auto& [owner, bytes] : *held) {
    economy = plus(economy, std::max<int64_t>(bytes, 0));
    if (owner != agent_id && bytes > mine) most = false;
  }
  // Past the economy's bound, the agent holding most is the one held back; the others keep working.
  if (economy > bounds.per_economy && most)
    return std::optional<AppError>(hold_refusal(economy, bounds.per_economy, kWorkspaceBytesPerEconomy,
                                                fmt::format("The economy's agents (you the most, {} bytes)", mine)));
  return std::optional<AppError>();
}

Result<void> keep_agent_disk_use(Conn& c, std::string_view economy_id, std::string_view agent_id,
                                 const AgentDiskUse& use) {
  if (auto r = set_kept_bytes(c, economy_id, kKeptWorkspace, agent_id, use.workspace_bytes); !r) return r;
  return set_kept_bytes(c, economy_id, kKeptShared, agent_id, use.artifact_bytes);
}

Result<void> hold_agent_for_bytes(Conn& c, std::string_view agent_id, const AppError& refusal) {
  auto held = execute(c, "UPDATE agents SET status='waiting', wait_reason=?2 WHERE id=?1 AND status<>'retired'",
                      {agent_id, std::string(kHeldForBytesPrefix) + refusal.message});
  if (!held) return fail(held.error());
  return {};
}

// substr counts characters but the length bound here is in bytes, so the prefix must stay plain
// ASCII for the two to agree.
Result<bool> agent_held_for_bytes(Conn& c, std::string_view agent_id) {
  auto held = query_count(c,
                          "SELECT COUNT(*) FROM agents WHERE id=?1 AND status='waiting' AND "
                          "substr(wait_reason,1,?2)=?3",
                          {agent_id, static_cast<int64_t>(kHeldForBytesPrefix.size()), kHeldForBytesPrefix});
  if (!held) return fail(held.error());
  return *held != 0;
}

// An empty only_agent takes in every held agent. Each agent has its own transaction, so those let
// go before a failure stay idle although the call answers the error.
Result<int64_t> release_agents_held_for_bytes(Store& store, std::string_view only_agent) {
  auto agents = store.read_pooled([&](Conn& c) {
    return query_json(c,
                      "SELECT id,economy_id,workspace FROM agents WHERE status='waiting' AND substr(wait_reason,1,?1)=?2 AND "
                      "(?3='' OR id=?3)",
                      {static_cast<int64_t>(kHeldForBytesPrefix.size()), kHeldForBytesPrefix, only_agent},
                      kNoJsonColumns);
  });
  if (!agents) return fail(agents.error());
  if (agents->empty()) return 0;
  HoldBounds bounds = hold_bounds(read_setting(store, "limits").value_or(Json::object()));
  int64_t released = 0;
  for (const Json& agent : *agents) {
    std::string id = agent["id"].get<std::string>();
    std::string economy_id = agent["economy_id"].get<std::string>();
    // The walk can be long, so it is done before the write transaction opens.
    auto use = measure_agent_disk_use(agent["workspace"].get<std::string>(),
                                      path_join(economy_dir(economy_id), "shared/artifacts/" + id));
    if (!use) return fail(use.error());
    auto let_go = store.write_transaction([&](Conn& c) -> Result<bool> {
      // The agent's state may have changed during the walk; one no longer held for bytes is left
      // as it is.
      auto still = agent_held_for_bytes(c, id);
      if (!still) return fail(still.error());
      if (!*still) return false;
      if (auto kept = keep_agent_disk_use(c, economy_id, id, *use); !kept) return fail(kept.error());
      auto refusal = check_agent_hold(c, economy_id, id, *use, bounds);
      if (!refusal) return fail(refusal.error());
      if (*refusal) {
        // Still over a bound: the reason is rewritten with the new figures, and answering false
        // rather than an error lets the new measure be kept.
        if (auto r = hold_agent_for_bytes(c, id, **refusal); !r) return fail(r.error());
        return false;
      }
      if (auto r = set_agent_status(c, id, "idle", ""); !r) return fail(r.error());
      return true;
    });
    if (!let_go) return fail(let_go.error());
    if (*let_go) ++released;
  }
  return released;
}

}  // namespace quorvane
