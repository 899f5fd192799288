/*
 * Both entry points do their work in one write transaction that first checks the system scope and
 * the action's launch admission, so an action that is no longer admitted changes nothing. The
 * contact path writes only database rows, which roll back together. The delete path also renames
 * an entry on disk, which a rollback cannot undo. It therefore walks the stored path through open
 * folder descriptors, keeps both ends of the rename, and moves the entry back if the transaction
 * fails.
 */
#include "scarce/actions/executions.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "economy/records/chat.h"
#include "economy/records/economy.h"
#include "economy/records/questions.h"
#include "scarce/records/actions.h"
#include "scarce/records/launch_guards.h"
#include "store/query.h"
#include "store/store.h"
#include "util/files.h"
#include "util/ids.h"
#include "util/json.h"
#include "util/params.h"

namespace quorvane {
namespace {

// Both checks read through the caller's connection, so their answer holds for the writes of the
// same transaction. A stale scope is reported first.
Result<void> admitted(Conn& c, const SystemScope& scope, const std::string& action_id) {
  if (auto live = check_system_scope(scope, c); !live) return live;
  return check_scarce_launch_admitted(c, action_id);
}

// O_NOFOLLOW refuses a link only in the last component of a path, so folders are opened one name
// at a time to have each of them checked.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A stored contribution path split into its folders and last component: relative, non-empty, no "..".
Result<std::vector<std::string>> path_components(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty() || path.front() == '/') return fail("invalid", "contribution path must be relative: " + path);
  size_t start = 0;
  // Empty parts and "." are dropped: "a//./b/" gives "a" and "b". The condition lets start equal
  // the size, which reads one last empty part after a trailing slash and then ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    // Climbing is refused rather than resolved, so "a/../b" fails even though it would stay inside
    // the folder.
    if (part == "..") return fail("invalid", "contribution path must not climb out of its folder: " + path);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  // A path such as "./" leaves no parts. Refusing it keeps the economy's own folder from becoming
  // the target, and lets callers use back() on the result.
  if (parts.empty()) return fail("invalid", "contribution path must name a file or folder: " + path);
  return parts;
}

// The folder that holds the last component, opened without following any link; none when a folder on
// the way is missing.
Result<std::optional<UniqueFd>> open_parent(const std::string& economy_id, const std::vector<std::string>& parts) {
  UniqueFd dir(::open(economy_dir(economy_id).c_str(), kDirFlags));
  if (!dir) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return fail(error_from_io(errno, economy_dir(economy_id)));
  }
  // Stops before the last part: for "work/report/a.txt" it opens "work", then "report", and leaves
  // "a.txt" for the caller to handle by name.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), kDirFlags));
    if (!next) {
      // Saved at once because the fstatat below can overwrite errno.
      int err = errno;
      struct stat st{};
      if (err == ENOENT) return std::optional<UniqueFd>();
      // A link and a plain file can both end in these errors, so the entry itself is examined. A
      // link is an error; anything else in the way means the path does not exist and counts as
      // missing.
      if ((err == ELOOP || err == ENOTDIR) && ::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return fail("invalid", "contribution path passes through a link: " + parts[i]);
        return std::optional<UniqueFd>();
      }
      return fail(error_from_io(err, parts[i]));
    }
    // The next name is looked up from this descriptor, so renaming a folder higher up cannot
    // redirect the rest of the walk.
    dir = std::move(next);
  }
  return std::optional<UniqueFd>(std::move(dir));
}

// A folder moved into the trash, kept open on both sides so it can be put back where it was.
struct TrashMove {
  UniqueFd from;
  UniqueFd to;
  std::string name;
};

}  // namespace

// The message and the question commit together, so a failure to raise the question also withdraws
// the message.
Result<void> deliver_user_contact(Store& store, const SystemScope& scope, const std::string& action_id,
                                  const std::string& agent_id, const std::string& economy_id,
                                  const std::string& message, double charge, const Json& args) {
  return store.write_transaction([&](Conn& c) -> Result<void> {
    if (auto ok = admitted(c, scope, action_id); !ok) return ok;
    auto job = query_text(c, "SELECT job_id FROM agents WHERE id=?1", {agent_id});
    if (!job) return fail(job.error());
    std::optional<std::string> conversation;
    // Two levels of optional: the query succeeded, but the agent may have no job. That case, and a
    // job without a conversation, both leave the choice to the harness conversation below.
    if (*job) {
      auto found = query_text(c, "SELECT conversation_id FROM jobs WHERE id=?1", {**job});
      if (!found) return fail(found.error());
      conversation = *found;
    }
    if (!conversation) {
      auto harness = ensure_harness_conversation(c, economy_id);
      if (!harness) return fail(harness.error());
      conversation = *harness;
    }
    Json data{{"agent", agent_display_name(c, agent_id)},
              {"agent_id", agent_id},
              {"charge", finite_or_null(charge)},
              {"scarce_action", action_id}};
    // The last argument is the same for each try of one action, "contact:a1" for action a1, which
    // is what ties a repeated delivery to the first post.
    auto posted = post_chat_message(c, *conversation, "agent", message, data, "contact:" + action_id);
    if (!posted) return fail(posted.error());
    if (param_bool(args, "needs_answer").value_or(false)) {
      auto raised = raise_question(c, economy_id, agent_id, "agent_question", message, Json::array(), action_id);
      if (!raised) return fail(raised.error());
    }
    return {};
  });
}

Result<std::string> delete_shared_to_trash(Store& store, const SystemScope& scope, const std::string& action_id,
                                           const std::string& economy_id, const std::string& target) {
  // Declared outside the transaction so the descriptors outlive a rollback and are still there for
  // the undo.
  std::optional<TrashMove> moved;
  auto done = store.write_transaction([&](Conn& c) -> Result<std::string> {
    if (auto ok = admitted(c, scope, action_id); !ok) return fail(ok.error());
    // The target may be an id or a stored path, but only within this economy. Later steps use the
    // id read here, since the target itself may be the path.
    auto row = query_json_first(c, "SELECT id, path FROM contributions WHERE economy_id=?1 AND (id=?2 OR path=?2)",
                                {economy_id, target});
    if (!row) return fail(row.error());
    if (row->is_null()) return fail(not_found_error("contribution", target));
    std::string contribution = member_text(*row, "id").value_or("");
    auto parts = path_components(member_text(*row, "path").value_or(""));
    if (!parts) return fail(parts.error());
    auto id = new_id("del");
    if (!id) return fail(id.error());
    const std::string trash = data_dir() + "/trash/" + *id;
    auto parent = open_parent(economy_id, *parts);
    if (!parent) return fail(parent.error());
    struct stat st{};
    const std::string& name = parts->back();
    if (*parent && ::fstatat((*parent)->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      std::error_code ec;
      std::filesystem::create_directories(trash, ec);
      if (ec) return fail(error_from_io(ec.value(), trash));
      UniqueFd into(::open(trash.c_str(), kDirFlags));
      if (!into) return fail(error_from_io(errno, trash));
      // The rename acts on the name itself: if the last component is a link, the link moves and
      // what it points to stays. A failure here, for example across file systems, leaves nothing
      // to undo.
      if (::renameat((*parent)->get(), name.c_str(), into.get(), name.c_str()) != 0)
        return fail(error_from_io(errno, name));
      // Set only after the rename succeeded, so the undo below cannot run for a move that never
      // happened.
      moved = TrashMove{std::move(**parent), std::move(into), name};
    }
    auto updated = execute(c, "UPDATE contributions SET status='deprecated', updated_at=?1 WHERE id=?2",
                           {now_ms(), contribution});
    if (!updated) return fail(updated.error());
    return fmt::format("moved to {} (recoverable); provenance and history kept", trash);
  });
  // Placed after the transaction call so that it also covers a failed commit, which the code
  // inside the transaction could not see.
  if (!done && moved) ::renameat(moved->to.get(), moved->name.c_str(), moved->from.get(), moved->name.c_str());
  return done;
}

}  // namespace quorvane
