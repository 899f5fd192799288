/*
 * Turns one policy value into two renderings: the bubblewrap command line that confines a program
 * on Linux, and the text of a macOS sandbox profile with the same grants. A policy is filled
 * first, for example from the data folder with its private entries left out; its grants are then
 * reduced to a flat list of binds, checked against the hidden folders, sorted so parents come
 * before children, and written out as ordered arguments. Order carries meaning in both renderings,
 * because a later mount covers an earlier one and a later profile rule overrides an earlier one.
 * Where the launch drops to an unprivileged host id, the sources it lends are collected on the way
 * and travel with the finished command.
 */
#include "process/sandbox_policy.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/host_id.h"
#include "platform/host_lend.h"
#include "platform/paths.h"
#include "platform/seccomp_filter.h"
#include "util/files.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

// Everything starts denied, so each later piece of the profile only has to state what it opens, or
// what it closes again inside something opened.
constexpr std::string_view kRule1 =
    "(version 1)(deny default)(import \"system.sb\")(allow process-exec process-fork sysctl-read)"
    "(allow file-read-metadata)";
// The `(allow file-read* ` form is left open on purpose: both branches of sandbox_profile_text
// append their read grants to it and then write the closing parenthesis.
constexpr std::string_view kSystemReads =
    "(allow file-read* (subpath \"/bin\") (subpath \"/usr\") (subpath \"/opt/homebrew\") "
    "(subpath \"/Library/Developer\") (subpath \"/Library/Frameworks\") (subpath \"/Applications/Xcode.app\") "
    "(literal \"/Library/Preferences/com.apple.dt.Xcode.plist\") ";

// One readlink call answers both questions, since it fails on anything that is not a link. The
// bytes it writes carry no terminating zero, so the returned length sets the size; on false
// `target` keeps its old value.
bool is_symlink(const std::string& p, std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

// A folder grant covers all it holds (`subpath`), a single file only itself (`literal`):
// "/dev/null" without subtree gives (literal "/dev/null").
std::string path_rule(const SandboxGrant& g) {
  return std::string("(") + (g.subtree ? "subpath " : "literal ") + quote_sandbox_path(g.path) + ")";
}

// Only paths are compared; the grants' writable and subtree flags play no part, so callers pass a
// list already chosen for the right they ask about.
bool within_any(const std::string& path, const std::vector<SandboxGrant>& grants) {
  return std::any_of(grants.begin(), grants.end(), [&](const SandboxGrant& g) { return path_within(path, g.path); });
}

std::string network_rule(const SandboxPolicy& policy) {
  switch (policy.network) {
    case SandboxNetwork::full: return "(allow network-outbound)";
    case SandboxNetwork::daemon_port:
      return fmt::format("(allow network-outbound (remote ip \"localhost:{}\"))", policy.port);
    // No rule is needed to forbid the network, because the profile starts from deny default.
    case SandboxNetwork::none: return "";
  }
  return "";
}

// `(allow file-read* file-write* <writable devices><extra>)(allow file-read* <readable devices>)`.
std::string device_rules(const SandboxPolicy& policy, const std::string& extra_writable) {
  std::string writable, readable;
  for (const auto& d : policy.devices) {
    if (!d.in_profile) continue;
    std::string& list = d.writable ? writable : readable;
    if (!list.empty()) list += ' ';
    list += path_rule({d.path, d.writable, d.subtree, {}});
  }
  return "(allow file-read* file-write* " + writable + extra_writable + ")(allow file-read* " + readable + ")";
}

}  // namespace

std::vector<SandboxDevice> confined_device_nodes() {
  return {{"/dev/null", true, false, true, true},
          {"/dev/zero", true, false, true, false},
          {"/dev/fd", true, true, false, true},
          {"/dev/random", false, false, true, true},
          {"/dev/urandom", false, false, true, true}};
}

// Not every host has all of these. sandbox_command binds them with the `-try` options, so a
// missing /lib32 is skipped instead of stopping the launch.
std::vector<std::string> sandbox_system_read_paths() {
  return {"/bin",     "/sbin",           "/lib",        "/lib32",          "/lib64",       "/usr",
          "/opt/homebrew", "/etc/ssl", "/etc/resolv.conf", "/etc/ld.so.cache", "/etc/alternatives"};
}

std::string sandbox_relay_socket_path() {
  std::string run = path_join(data_dir(), "run");
  (void)create_private_dir(run);  // a missing folder shows as a missing socket
  return path_join(run, "agent-relay.sock");
}

// JSON quoting escapes quotes and backslashes, so a path such as a"b becomes "a\"b" and cannot end
// the profile's string early. The bytes are made valid UTF-8 first because JSON text has to be.
std::string quote_sandbox_path(std::string_view path) { return to_json_text(Json(utf8_lossy(path))); }

// Protects each path together with all its ancestors, since renaming or replacing a parent folder
// would move the path just as well. For /a/b and /a/c the members are /, /a, /a/b and /a/c, each
// once. They are literals, so other entries inside those folders are not touched. One path that
// does not resolve fails the whole rule.
Result<std::string> write_protect_rule(const std::vector<std::string>& paths) {
  // An empty set must yield no rule at all: a deny without a path filter would apply to every
  // path.
  if (paths.empty()) return std::string();
  std::vector<std::string> members;
  for (const auto& p : paths) {
    auto resolved = canonical_path(p);
    if (!resolved) return fail(resolved.error());
    std::string walk = *resolved;
    for (;;) {
      if (std::none_of(members.begin(), members.end(), [&](const std::string& m) { return path_equal(m, walk); }))
        members.push_back(walk);
      std::string parent = path_parent(walk);
      // The walk ends at the root, whose parent is empty or the root itself; without this test it
      // would never stop.
      if (parent.empty() || path_equal(parent, walk)) break;
      walk = parent;
    }
  }
  // Sorting makes the text depend on the set of paths and not on the order they were given in.
  std::sort(members.begin(), members.end(), [](const std::string& a, const std::string& b) { return path_less(a, b); });
  std::string literals;
  for (const auto& m : members) {
    if (!literals.empty()) literals += ' ';
    literals += "(literal " + quote_sandbox_path(m) + ")";
  }
  return "(deny file-write-unlink file-write-create " + literals + ")";
}

// The allows are written before the denies, because the last matching rule decides: the hidden
// folders and the write protection have to come after the grants they cut into. A protected path
// that does not resolve fails the whole profile.
Result<std::string> sandbox_profile_text(const SandboxPolicy& policy) {
  std::vector<SandboxGrant> reads, writes;
  for (const auto& g : policy.grants) (g.writable ? writes : reads).push_back(g);
  std::string profile(kRule1);
  profile += kSystemReads;
  if (policy.launch == SandboxLaunch::job) {
    profile += "(subpath \"/private/etc/ssl\") (literal \"/private/etc/resolv.conf\") ";
    for (const auto& g : reads) profile += path_rule(g);
    profile += ")";
    std::string extra;
    // Each rule brings its own leading space, since device_rules appends this text directly behind
    // the device list.
    for (const auto& g : writes) extra += " " + path_rule(g);
    profile += device_rules(policy, extra);
    for (const auto& g : policy.file_grants) {
      if (!g.writable) {
        profile += "(allow file-read* " + path_rule(g) + ")";
        continue;
      }
      profile += "(allow file-read* file-write* " + path_rule(g) + ")";
      // Folders that may be missing on the way to a declared output may be created, but as
      // literals: this gives no right to create anything else inside them.
      for (const auto& folder : g.creatable)
        profile += "(allow file-write-create (literal " + quote_sandbox_path(folder) + "))";
    }
    // Closes each hidden folder again except for the listed exceptions. With /h hidden, /h/x
    // readable and /h/x/out writable, reads are denied under /h but not under /h/x, and writes are
    // denied under /h but not under /h/x/out. Only file-read-data is denied, so metadata stays
    // readable through the first rule.
    for (const auto& hidden : policy.masked) {
      std::string readable, writable;
      for (const auto& e : policy.hidden_readable.value_or(std::vector<SandboxGrant>{}))
        readable += (readable.empty() ? "" : " ") + std::string("(require-not ") + path_rule(e) + ")";
      for (const auto& e : policy.hidden_writable) writable += " (require-not (subpath " + quote_sandbox_path(e) + "))";
      profile += "(deny file-read-data (require-all (subpath " + quote_sandbox_path(hidden) + ") " + readable + "))";
      profile += "(deny file-write* (require-all (subpath " + quote_sandbox_path(hidden) + ")" + writable + "))";
    }
  } else {
    profile += "(literal \"/private/var/db/xcode_select_link\") (subpath \"/private/etc/ssl\") (literal "
               "\"/private/etc/resolv.conf\")";
    for (const auto& g : reads) profile += " " + path_rule(g);
    profile += ")";
    profile += device_rules(policy, "");
    for (const auto& g : writes) profile += "(allow file-read* file-write* " + path_rule(g) + ")";
  }
  for (const auto* set : {&policy.write_protected, &policy.protected_anchors}) {
    auto rule = write_protect_rule(*set);
    if (!rule) return fail(rule.error());
    profile += *rule;
  }
  profile += network_rule(policy);
  return profile;
}

// Collects system paths, grants and file grants, filters those through the hidden folders, and
// adds the policy's own mounts last so that the filter does not touch them. Duplicates and nesting
// remain; sandbox_command resolves them.
std::vector<SandboxMount> sandbox_bound_paths(const SandboxPolicy& policy) {
  std::vector<SandboxMount> mounts;
  if (policy.system_reads)
    for (const auto& p : sandbox_system_read_paths()) mounts.push_back({p, false});
  std::vector<SandboxGrant> writable;
  for (const auto& g : policy.grants) {
    mounts.push_back({g.path, g.writable});
    if (g.writable) writable.push_back(g);
  }
  for (const auto& g : policy.file_grants) {
    // A declared output inside a writable folder is reached through it.
    if (g.writable && within_any(g.path, writable)) continue;
    mounts.push_back({g.path, g.writable});
    // A writable file grant joins the list too, so a later output inside it is skipped like one
    // inside a writable folder.
    if (g.writable) writable.push_back(g);
  }
  if (policy.hidden_readable) {
    std::vector<SandboxMount> kept;
    for (auto m : mounts) {
      bool hidden = std::any_of(policy.masked.begin(), policy.masked.end(),
                                [&](const std::string& h) { return path_within(m.path, h); });
      if (hidden) {
        // Inside a hidden folder a path must be listed as readable to survive, and as writable to
        // keep its write right. With /d hidden, /d/e readable and /d/e/out writable, a writable
        // grant of /d/e is kept read-only, /d/e/out stays writable and /d/other is dropped.
        if (!within_any(m.path, *policy.hidden_readable)) continue;
        if (m.writable && std::none_of(policy.hidden_writable.begin(), policy.hidden_writable.end(),
                                       [&](const std::string& w) { return path_within(m.path, w); }))
          m.writable = false;
      }
      kept.push_back(m);
    }
    mounts = std::move(kept);
  }
  mounts.insert(mounts.end(), policy.mounts.begin(), policy.mounts.end());
  return mounts;
}

namespace {

// The folders that hold the host's service sockets, as they resolve, and the resolver's file where it
// lies inside one of them.
struct HostSocketFolders {
  std::vector<std::string> folders;
  std::optional<std::string> resolver;
};

// Paths are resolved before they are compared because /var/run is commonly a link to /run; the
// folder is then listed once. A name that does not resolve to a folder is left out.
HostSocketFolders host_socket_folders() {
  HostSocketFolders found;
  for (const char* folder : {"/run", "/var/run", "/tmp"}) {
    auto resolved = canonical_path(folder);
    struct stat st{};
    if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::none_of(found.folders.begin(), found.folders.end(), [&](const std::string& f) { return path_equal(f, *resolved); }))
      found.folders.push_back(*resolved);
  }
  // On many hosts /etc/resolv.conf is a link into /run, so hiding /run would break name lookup
  // unless this file is bound back.
  if (auto resolver = canonical_path("/etc/resolv.conf"))
    for (const auto& folder : found.folders)
      if (path_within(*resolver, folder)) found.resolver = *resolver;
  return found;
}

// Where the program lies, read-only, when a mask would hide it: the node_modules folder that holds an
// npm-installed CLI (its link in .bin, its package and what it loads), else the program's own folder.
std::vector<std::string> program_places_under(const std::string& program, const std::string& mask) {
  std::vector<std::string> places;
  // A bare or relative name does not say where the program lies, so nothing is bound for it.
  if (program.empty() || program.front() != '/') return places;
  // Both the path as called and the file it resolves to have to stay reachable, as a link and its
  // target can lie in different folders.
  std::vector<std::string> paths = {program};
  if (auto real = canonical_path(program)) paths.push_back(*real);
  for (const auto& path : paths) {
    if (!path_within(path, mask) || path_equal(path, mask)) continue;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    // Climbs from the program's folder towards the mask and stops at the first node_modules. With
    // /tmp as the mask, /tmp/c/node_modules/.bin/x yields /tmp/c/node_modules; without such a
    // folder on the way, the program's own folder is kept.
    for (std::filesystem::path at = folder; !at.empty() && path_within(at.string(), mask) &&
                                            !path_equal(at.string(), mask);
         at = at.parent_path()) {
      if (at.filename() == "node_modules") {
        folder = at;
        break;
      }
      if (at == at.parent_path()) break;
    }
    places.push_back(folder.string());
  }
  return places;
}

}  // namespace

namespace {

// The host id a launch without the host's view drops to, with its staging root and no source yet; none
// where the launch keeps the daemon's account.
Result<std::shared_ptr<HostIdDrop>> host_id_drop(const SandboxPolicy& policy) {
  // A null pointer is a success here and means that no drop takes place; callers must tell it
  // apart from a failure.
  if (policy.host_view || !host_id_launches()) return nullptr;
  // Refuses the launch instead of quietly running the program with the daemon's root account.
  if (!host_id_user_namespaces())
    return fail("runtime_isolation_unavailable",
                "Workspace programs of a daemon running as root run as an unprivileged id in a user namespace of "
                "their own, and this host makes none for it; select full-machine mode or allow user namespaces");
  auto id = sandbox_host_id();
  if (!id) return fail(id.error());
  auto ns = idmap_user_namespace(*id);
  if (!ns) return fail(ns.error());
  auto root = sandbox_staging_root();
  if (!root) return fail(root.error());
  auto drop = std::make_shared<HostIdDrop>();
  drop->id = *id;
  drop->userns_fd = *ns;
  drop->staging_root = *root;
  return drop;
}

}  // namespace

Result<Command> sandbox_command(const SandboxPolicy& policy, const Command& inner) {
  auto host_drop = host_id_drop(policy);
  if (!host_drop) return fail(host_drop.error());
  std::shared_ptr<HostIdDrop> drop = std::move(*host_drop);
  // As the host id bwrap opens each source with the id's rights, so each is lent to it from the staging
  // root; the system folders every program reads are bound as they are, with what the id may read there.
  const std::vector<std::string> system_paths = sandbox_system_read_paths();
  // Read once for every source of this launch.
  const std::vector<std::string> mount_table = drop ? mount_points() : std::vector<std::string>{};
  // Gives the path bwrap should open for a bind. Without a drop it is the path itself, and so it
  // is for a read-only system folder. Any other source gets a staged name from its index, root/0
  // for the first and root/1 for the second, so the name has to be formed before the source is
  // added to the list.
  auto source_of = [&](const std::string& path, bool writable) -> Result<std::string> {
    if (!drop) return path;
    if (!writable && std::any_of(system_paths.begin(), system_paths.end(),
                                 [&](const std::string& s) { return path_equal(path, s); }))
      return path;
    std::string staged = path_join(drop->staging_root, std::to_string(drop->sources.size()));
    if (auto lendable = check_idmapped_source(path, mount_table); !lendable) {
      // Without an idmapped mount the place itself is lent, where its file system allows.
      auto lease = lend_without_idmap(path, writable, drop->id);
      if (!lease) return fail(lease.error());
      // The lease is kept in the drop, which ends up in the command, so it is held for as long as
      // the command holds the drop.
      if (*lease) drop->leases.push_back(std::move(*lease));
      drop->sources.push_back({path, staged, false});
      return staged;
    }
    drop->sources.push_back({path, staged});
    return staged;
  };
  std::vector<SandboxMount> mounts = sandbox_bound_paths(policy);
  // Nested mounts are laid parent first; a read-only path inside a writable one adds nothing.
  struct Entry {
    std::string path;
    int kind;  // 0 mask, 1 read, 2 write
    bool sealed = true;  // a mask takes no writes
  };
  std::vector<Entry> entries;
  // `masks` serves the cover test below and `entries` the mounting, so each mask has to go into
  // both. A mask missing here would let a bind inside it count as covered by a parent, and the
  // empty file system would then hide it.
  std::vector<std::string> masks = policy.masked;
  for (const auto& m : policy.masked) entries.push_back({m, 0});
  if (policy.host_view) {
    masks.push_back("/sys/fs/cgroup");
    entries.push_back({"/sys/fs/cgroup", 0});
  }
  if (!policy.host_view || !policy.host_writable) {
    // Hidden wherever the view shows them: the host's, or a mount above them.
    HostSocketFolders sockets = host_socket_folders();
    for (const auto& folder : sockets.folders) {
      // When the sandbox starts from nothing, a socket folder shows only through a mount strictly
      // above it. A mount of the folder itself was asked for by name and is not masked.
      bool shown = policy.host_view || std::any_of(mounts.begin(), mounts.end(), [&](const SandboxMount& m) {
                     return path_within(folder, m.path) && !path_equal(folder, m.path);
                   });
      if (!shown) continue;
      masks.push_back(folder);
      // The host's view keeps a /tmp of its own to write in.
      entries.push_back({folder, 0, !(policy.host_view && path_equal(folder, "/tmp"))});
      if (sockets.resolver && path_within(*sockets.resolver, folder)) mounts.push_back({*sockets.resolver, false});
      // A program installed under a hidden folder still runs.
      if (policy.host_view)
        for (const auto& place : program_places_under(inner.program, folder)) mounts.push_back({place, false});
    }
  }
  // Drops a mount when another one already gives the same path at least the same right: a
  // read-only path below any mount, or a writable one below a writable mount. Two identical mounts
  // do not cover each other, or both would vanish; the unique step below removes one of them.
  for (const auto& m : mounts) {
    bool covered = std::any_of(mounts.begin(), mounts.end(), [&](const SandboxMount& o) {
      if (&o == &m) return false;
      if (!path_within(m.path, o.path)) return false;
      if (path_equal(m.path, o.path)) return o.writable && !m.writable;
      return o.writable || !m.writable;
    });
    // A mount strictly inside a mask is kept even when covered, because the mask hides what the
    // parent mount showed there. With / and /d/x both read-only and /d masked, /d/x has to be
    // bound again.
    bool masked_inside = std::any_of(masks.begin(), masks.end(), [&](const std::string& mask) {
      return path_within(m.path, mask) && !path_equal(m.path, mask);
    });
    if (covered && !masked_inside) continue;
    entries.push_back({m.path, m.writable ? 2 : 1});
  }
  // bwrap applies its arguments in order, so this order is the mount order. On one path the mask
  // (0) comes before read (1) and write (2), which lets a bind lie over its mask and the wider
  // right win. Equal entries end up side by side, as std::unique needs.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (path_equal(a.path, b.path)) return a.kind < b.kind;
    return path_less(a.path, b.path);
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const Entry& a, const Entry& b) { return path_equal(a.path, b.path) && a.kind == b.kind; }),
                entries.end());

  bool relay = false;
  std::string socket = sandbox_relay_socket_path();
  if (policy.network == SandboxNetwork::daemon_port) {
    struct stat st{};
    // All conditions must hold, the port being between 1 and 65535; otherwise no relay is started
    // and the program is left in its empty network namespace.
    relay = ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && policy.port > 0 && policy.port < 65536;
  }

  Command c;
  c.program = kBwrapProgram;
  // The host id may not enter the program's folder outside; bwrap enters it inside (--chdir).
  c.cwd = drop ? std::optional<std::string>("/") : inner.cwd;
  // bwrap is the process actually spawned, so the environment, the stream modes and the process
  // group move to it, and the program inherits them. The working folder is handed over separately.
  c.clear_env = inner.clear_env;
  c.env = inner.env;
  c.stdin_mode = inner.stdin_mode;
  c.stdout_mode = inner.stdout_mode;
  c.stderr_mode = inner.stderr_mode;
  c.own_group = inner.own_group;
  auto& a = c.args;
  a = {"--die-with-parent"};
  const std::string inside_id = std::to_string(kSandboxUid);
  auto privilege = drop ? std::vector<std::string>{"--unshare-user", "--uid", inside_id, "--gid", inside_id}
                        : sandbox_privilege_args();
  a.insert(a.end(), privilege.begin(), privilege.end());
  // Without the filter's descriptor bwrap finds kPassedFd closed and starts nothing.
  // bwrap's init is pid 1, then the relay where there is one, then the shell that runs the program.
  if (auto filter = open_sandbox_filter(relay ? 3 : 2))
    c.passed_fd = std::make_shared<const UniqueFd>(std::move(*filter));
  a.insert(a.end(), {"--seccomp", std::to_string(kPassedFd)});
  // --disable-userns needs --unshare-user, which the drop's privilege arguments above already
  // hold.
  if (!policy.namespaces.nested_user) {
    auto no_nesting = drop ? std::vector<std::string>{"--disable-userns"} : sandbox_no_nesting_args();
    a.insert(a.end(), no_nesting.begin(), no_nesting.end());
  }
  if (policy.namespaces.pid) a.push_back("--unshare-pid");
  if (policy.namespaces.ipc) a.push_back("--unshare-ipc");
  if (policy.namespaces.uts) a.push_back("--unshare-uts");
  if (policy.namespaces.cgroup) a.push_back("--unshare-cgroup-try");
  // daemon_port gets an empty network namespace just like none; its only way out is the relay's
  // socket, which is bound in below.
  if (policy.network != SandboxNetwork::full) a.push_back("--unshare-net");
  if (policy.host_view) {
    // The root has to come first, because the fresh /dev and /proc and the read-only /proc/sys and
    // /sys are laid over it; in another order the root bind would cover them.
    a.insert(a.end(), {policy.host_writable ? "--bind" : "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                       "--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind", "/sys", "/sys"});
  } else {
    // A read-only bind cannot be opened as a device (bwrap adds nodev); the node's own bits decide writes.
    for (const auto& d : policy.devices)
      if (d.in_bwrap) a.insert(a.end(), {"--dev-bind", d.path, d.path});
  }
  // A mask is made read-only only after what lies inside it has been bound: bwrap creates the mount points.
  std::vector<std::string> seal;
  for (const auto& e : entries) {
    std::string target;
    if (e.kind == 0) {
      // --perms applies only to the option that follows it, so it must stand directly before its
      // --tmpfs. 01777 lets everyone write but only owners delete, as is usual for /tmp.
      if (!e.sealed) a.insert(a.end(), {"--perms", "01777"});
      a.insert(a.end(), {"--tmpfs", e.path});
      if (e.sealed) seal.insert(seal.end(), {"--remount-ro", e.path});
    } else if (policy.host_view) {
      // With the host's view host_id_drop returns null, so there is nothing to stage and source
      // and target are the same path.
      a.insert(a.end(), {e.kind == 2 ? "--bind-try" : "--ro-bind-try", e.path, e.path});
    } else if (e.path.find('/', 1) == std::string::npos && is_symlink(e.path, target)) {
      // Top-level links such as /bin -> usr/bin are recreated as links.
      a.insert(a.end(), {"--symlink", target, e.path});
    } else {
      auto source = source_of(e.path, e.kind == 2);
      if (!source) return fail(source.error());
      a.insert(a.end(), {e.kind == 2 ? "--bind-try" : "--ro-bind-try", *source, e.path});
    }
  }
  std::vector<std::string> program = {inner.program};
  program.insert(program.end(), inner.args.begin(), inner.args.end());
  if (relay) {
    std::string exe = current_binary_path();
    auto exe_source = source_of(exe, false);
    if (!exe_source) return fail(exe_source.error());
    auto socket_source = source_of(socket, false);
    if (!socket_source) return fail(socket_source.error());
    // These binds have no `-try`: without the binary or the socket the relay could not work, so
    // bwrap should fail. They come before the seals and the read-only root, since their mount
    // points may still have to be created.
    a.insert(a.end(), {"--ro-bind", *exe_source, exe, "--ro-bind", *socket_source, kRelaySocketInside});
    // The relay becomes the program and starts the real one after "--". With port 7000 the line
    // reads: our binary, __sandbox-relay, 7000, the socket's inside path, --, the program, its
    // arguments.
    program.insert(program.begin(), {exe, "__sandbox-relay", std::to_string(policy.port), kRelaySocketInside, "--"});
  }
  a.insert(a.end(), seal.begin(), seal.end());
  // The skeleton that bwrap builds around the mounts takes no writes either; the host's view stays the user's own.
  if (!policy.host_view) a.insert(a.end(), {"--remount-ro", "/"});
  if (inner.cwd) a.insert(a.end(), {"--chdir", *inner.cwd});
  // Ends bwrap's own options, so a program or argument that starts with a dash is not read as one
  // of them.
  a.push_back("--");
  a.insert(a.end(), program.begin(), program.end());
  // Moved out only now, because source_of uses the drop for every bind above, the relay's
  // included.
  c.host_drop = std::move(drop);
  return c;
}

// private_state_sandbox_policy shows the plain top-level entries of the data folder that are not
// excluded by name, so a new private file or folder has to be added here to stay hidden. The -wal
// and -shm files belong with the database, since SQLite keeps recent changes in the -wal file.
const std::vector<std::string_view>& private_data_entries() {
  static const std::vector<std::string_view> names = {
      "secrets",     "run",        "objects",     "legacy",          "attachments",     "trash",
      "bench",       "logs",       "token",       "owner.json",      "daemon.json",     "quorvane.db",
      "quorvane.db-wal", "quorvane.db-shm", "daemon.log", "daemon.lock", "cli_history"};
  return names;
}

bool is_private_data_entry(std::string_view name) {
  const auto& names = private_data_entries();
  return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// The regular file or folder itself, never a link that could lead elsewhere.
bool is_plain_entry(const std::string& path) {
  struct stat st{};
  // lstat looks at the entry itself, so a link fails the test whatever it points to. Sockets,
  // pipes and devices fail it as well, and so does a missing path.
  return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The folder directly under <data>/economies that holds the economy folder, or none.
std::optional<std::string> economy_entry(const std::string& data, const std::optional<std::string>& own_economy) {
  if (!own_economy) return std::nullopt;
  auto canonical = canonical_path(*own_economy);
  if (!canonical) return std::nullopt;
  std::string economies = path_join(data, "economies");
  auto parts = path_components(*canonical);
  size_t depth = path_components(economies).size();
  // The economies folder itself has no component at `depth` and yields none, so it is not exposed
  // as a whole. For <data>/economies/e1/sub the component at that index is e1, and the result is
  // <data>/economies/e1.
  if (!path_within(*canonical, economies) || parts.size() <= depth) return std::nullopt;
  return path_join(economies, parts[depth]);
}

}  // namespace

// Hides the whole data folder and then binds back what the run may see, entry by entry. The
// entries are listed at this moment, so one created in the data folder later does not appear in a
// sandbox already built.
Result<SandboxPolicy> private_state_sandbox_policy(const std::optional<std::string>& own_economy,
                                                   const std::vector<SandboxMount>& own_run_entries,
                                                   const std::vector<std::string>& readable_files,
                                                   const std::optional<std::vector<std::string>>& writable_places) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  SandboxPolicy policy;
  policy.host_view = true;
  // What counts is whether a list was given, not whether it holds anything: an empty list still
  // makes the host read-only, with no writable place added.
  policy.host_writable = !writable_places;
  policy.network = SandboxNetwork::full;
  policy.masked = {*data};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*data, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string entry = path_join(*data, name);
    // The economies folder is skipped as a whole so that other economies stay hidden; the run's
    // own is added after the loop.
    if (is_private_data_entry(name) || name == "host-requests" || name == "economies") continue;
    if (is_plain_entry(entry)) policy.mounts.push_back({entry, policy.host_writable});
  }
  // An error while listing refuses the policy instead of returning one with only part of the
  // entries.
  if (ec) return fail(error_from_io(ec.value(), *data));
  if (auto economy = economy_entry(*data, own_economy); economy && is_plain_entry(*economy))
    policy.mounts.push_back({*economy, policy.host_writable});
  if (writable_places) {
    // Copied before places are added, so a place in the data folder is judged by the entries shown
    // above and not by places added earlier.
    std::vector<SandboxMount> shown = policy.mounts;
    for (const auto& place : *writable_places) {
      auto canonical = canonical_path(place);
      // A place that does not resolve, or is neither a file nor a folder, is left out without
      // failing the launch.
      if (!canonical || !is_plain_entry(*canonical)) continue;
      // Outside the data folder any place is in view. Inside it, a place must not be private and
      // must lie under an entry already shown: with own economy e1, <data>/economies/e1/w becomes
      // writable, while <data>/economies/e2 is left out.
      bool in_view = !path_within(*canonical, *data) ||
                     (!is_private_state_path(*canonical, *data) &&
                      std::any_of(shown.begin(), shown.end(), [&](const SandboxMount& m) { return path_within(*canonical, m.path); }));
      if (in_view) policy.mounts.push_back({*canonical, true});
    }
  }
  if (auto exe = canonical_path(current_binary_path())) policy.mounts.push_back({*exe, false});
  std::string run = path_join(*data, "run");
  // daemon.json is on the private list and was skipped by the loop, so it is put back here,
  // read-only.
  std::vector<SandboxMount> visible = {{path_join(*data, "daemon.json"), false}};
  // Only the last component of the given path counts: /x/y/a stands for <data>/run/a.
  for (const auto& own : own_run_entries)
    visible.push_back({path_join(run, std::filesystem::path(own.path).filename().string()), own.writable});
  for (const auto& file : readable_files) {
    auto canonical = canonical_path(file);
    // A file outside the data folder needs no mount, as the host's view already shows it.
    if (canonical && path_within(*canonical, *data) && !is_private_state_path(*canonical, *data))
      visible.push_back({*canonical, false});
  }
  for (auto& mount : visible)
    if (is_plain_entry(mount.path)) policy.mounts.push_back(std::move(mount));
  return policy;
}

}  // namespace quorvane
