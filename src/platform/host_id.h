#pragma once
// The unprivileged host id a root daemon's workspace sandboxes run as: one per data folder, recorded in
// its private run folder, naming no account and lying outside every range of ids that other programs
// hand out. What a sandbox may reach is lent to the id through idmapped clones of its sources, which
// show root's files as the id's, and land what the id makes there as root's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "util/error.h"

namespace quorvane {

// Above systemd's container range (524288-1879048191), below the ids that read as negative.
inline constexpr uid_t kHostIdFirst = 1879048192;
inline constexpr uid_t kHostIdLast = 2147483646;

// Whether the id may stand for a data folder's sandboxes, as uid and gid alike: in the range above, no
// user or group of that number, and outside every range of the subordinate-id texts (the layout of
// /etc/subuid and /etc/subgid, "name:first:count" a line).
bool host_id_is_free(uid_t id, std::string_view subuid_text, std::string_view subgid_text);

// The data folder's host id: the recorded one while it is still free, else a new one chosen at random
// and recorded.
Result<uid_t> sandbox_host_id();
// The recorded host id of the data folder, without choosing one: none when none is recorded or the
// record does not hold a free id.
std::optional<uid_t> recorded_sandbox_host_id();

// A user namespace that maps root (uid and gid) to the id, kept open for the life of the process:
// the namespace an idmapped clone lends root's files to the id through.
Result<int> idmap_user_namespace(uid_t id);

// The empty folder, root's and 0755, on which each launch mounts its own staging file system in a
// mount namespace of its own: a path any id can traverse, outside the data folder.
Result<std::string> sandbox_staging_root();

// The mount points of this process's namespace, as /proc/self/mountinfo names them.
std::vector<std::string> mount_points();
// Whether what lies at the path, with every mount beneath it (of `mounts`, from mount_points()), can be lent
// through an idmapped clone; the error names the folder that cannot. A missing path passes.
Result<void> check_idmapped_source(const std::string& path, const std::vector<std::string>& mounts);
// The same for the one mount at the path; each file system is tried once.
Result<void> check_idmapped_mount(const std::string& path);

}  // namespace quorvane
