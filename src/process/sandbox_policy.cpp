#include "process/sandbox_policy.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/host_id.h"
#include "platform/host_lend.h"
#include "platform/paths.h"
#include "platform/seccomp_filter.h"
#include "util/files.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"

namespace quorvane {

namespace {

bool is_symlink(const std::string& p, std::string& target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

bool within_any(const std::string& path, const std::vector<SandboxGrant>& grants) {
  return std::any_of(grants.begin(), grants.end(), [&](const SandboxGrant& g) { return path_within(path, g.path); });
}

}  // namespace

std::vector<SandboxDevice> confined_device_nodes() {
  return {{"/dev/null"}, {"/dev/zero"}, {"/dev/random"}, {"/dev/urandom"}};
}

std::vector<std::string> sandbox_system_read_paths() {
  return {"/bin",     "/sbin",           "/lib",        "/lib32",          "/lib64",       "/usr",
          "/opt/homebrew", "/etc/ssl", "/etc/resolv.conf", "/etc/ld.so.cache", "/etc/alternatives"};
}

std::string sandbox_relay_socket_path() {
  std::string run = path_join(data_dir(), "run");
  (void)create_private_dir(run);  // a missing folder shows as a missing socket
  return path_join(run, "agent-relay.sock");
}

Result<void> check_write_protection(const SandboxPolicy& policy) {
  for (const auto* set : {&policy.write_protected, &policy.protected_anchors})
    for (const auto& p : *set)
      if (auto resolved = canonical_path(p); !resolved) return fail(resolved.error());
  return {};
}

std::string confinement_text(const Command& confined) {
  // A launch's own folders lie in the private run folder under names of their own, and a bind's source may
  // be staged there for the launch: each is written as the run folder, and a bind by where it shows.
  const std::string run = canonical_path(private_run_dir()).value_or(private_run_dir());
  auto shown = [&](const std::string& arg) {
    return path_within(arg, run) ? std::string("<run>") : utf8_lossy(arg);
  };
  auto is_bind = [](std::string_view option) {
    return option == "--bind" || option == "--ro-bind" || option == "--bind-try" || option == "--ro-bind-try" ||
           option == "--dev-bind" || option == "--dev-bind-try";
  };
  std::string text;
  const auto& a = confined.args;
  for (size_t i = 0; i < a.size() && a[i] != "--";) {
    std::string line = a[i];
    size_t next = i + 1;
    while (next < a.size() && a[next] != "--" && !a[next].starts_with("--")) ++next;
    std::vector<std::string> operands(a.begin() + static_cast<std::ptrdiff_t>(i + 1),
                                      a.begin() + static_cast<std::ptrdiff_t>(next));
    if (a[i] == "--seccomp") operands = {"<fd>"};
    if (is_bind(a[i]) && operands.size() == 2) operands.erase(operands.begin());
    for (const auto& operand : operands) line += " " + shown(operand);
    text += line + "\n";
    i = next;
  }
  return text;
}

Result<Json> confinement_record(const Command& confined) {
  const std::string text = confinement_text(confined);
  Json filter = nullptr;
  if (confined.passed_fd && *confined.passed_fd) {
    // Read where it lies, never moving the offset bwrap reads it from.
    std::string program;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(confined.passed_fd->get(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(error_from_io(errno, "the system-call filter"));
      if (n == 0) break;
      program.append(buf, static_cast<size_t>(n));
      at += n;
    }
    filter = sha256_hex(program);
  }
  return Json{{"transport", "bwrap"},
              {"text", text},
              {"sha256", sha256_hex(text)},
              {"seccomp_sha256", filter},
              {"landlock_sha256", confined.scope_abstract_sockets && abstract_socket_scope_available()
                                      ? Json(sha256_hex(abstract_socket_scope_ruleset()))
                                      : Json(nullptr)}};
}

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
    if (g.writable) writable.push_back(g);
  }
  if (policy.hidden_readable) {
    std::vector<SandboxMount> kept;
    for (auto m : mounts) {
      bool hidden = std::any_of(policy.masked.begin(), policy.masked.end(),
                                [&](const std::string& h) { return path_within(m.path, h); });
      if (hidden) {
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

HostSocketFolders host_socket_folders() {
  HostSocketFolders found;
  for (const char* folder : {"/run", "/var/run", "/tmp"}) {
    auto resolved = canonical_path(folder);
    struct stat st{};
    if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::none_of(found.folders.begin(), found.folders.end(), [&](const std::string& f) { return path_equal(f, *resolved); }))
      found.folders.push_back(*resolved);
  }
  if (auto resolver = canonical_path("/etc/resolv.conf"))
    for (const auto& folder : found.folders)
      if (path_within(*resolver, folder)) found.resolver = *resolver;
  return found;
}

// Where the program lies, read-only, when a mask would hide it: the node_modules folder that holds an
// npm-installed CLI (its link in .bin, its package and what it loads), else the program's own folder.
std::vector<std::string> program_places_under(const std::string& program, const std::string& mask) {
  std::vector<std::string> places;
  if (program.empty() || program.front() != '/') return places;
  std::vector<std::string> paths = {program};
  if (auto real = canonical_path(program)) paths.push_back(*real);
  for (const auto& path : paths) {
    if (!path_within(path, mask) || path_equal(path, mask)) continue;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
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

// The folders a host's view keeps as private scratch space of its own: writable, like the host's.
bool is_scratch_folder(const std::string& path) { return path_equal(path, "/tmp") || path_equal(path, "/var/tmp"); }

// The interpreter a launcher's first line names ("#!/usr/bin/env node" looks the name up on the PATH the
// program gets), as it resolves; none for a program that names none.
std::optional<std::string> launcher_interpreter(const Command& inner) {
  auto program = canonical_path(inner.program);
  if (!program) return std::nullopt;
  auto fd = open_regular_file(*program);
  if (!fd) return std::nullopt;
  char head[256] = {};
  ssize_t n = ::read(fd->get(), head, sizeof head - 1);
  if (n < 2 || head[0] != '#' || head[1] != '!') return std::nullopt;
  std::string line(head + 2, static_cast<size_t>(n) - 2);
  line = line.substr(0, line.find('\n'));
  std::vector<std::string> words;
  for (size_t at = 0; at < line.size();) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? line.size() : end;
  }
  if (words.empty()) return std::nullopt;
  std::string interpreter = words[0];
  if (std::filesystem::path(interpreter).filename() == "env") {
    size_t i = 1;
    while (i < words.size() && words[i].starts_with('-')) ++i;
    if (i >= words.size()) return std::nullopt;
    std::optional<std::string> path = command_env_value(inner, "PATH");
    if (!path && !inner.clear_env)
      if (const char* own = std::getenv("PATH")) path = own;
    if (!path) return std::nullopt;
    for (size_t at = 0; at <= path->size();) {
      size_t end = path->find(':', at);
      if (end == std::string::npos) end = path->size();
      std::string folder = path->substr(at, end - at);
      at = end + 1;
      if (folder.empty() || folder.front() != '/') continue;
      std::string candidate = path_join(folder, words[i]);
      if (::access(candidate.c_str(), X_OK) == 0) return canonical_path(candidate).value_or(candidate);
    }
    return std::nullopt;
  }
  return canonical_path(interpreter).value_or(interpreter);
}

// Where an interpreter lies, read-only, when a mask would hide it: the installation whose bin folder holds
// it (such as ~/.nvm/versions/node/<version>), else its own folder.
std::vector<std::string> interpreter_places_under(const std::string& interpreter, const std::string& mask) {
  if (!path_within(interpreter, mask)) return {};
  std::filesystem::path folder = std::filesystem::path(interpreter).parent_path();
  if (folder.filename() == "bin" && path_within(folder.parent_path().string(), mask) &&
      !path_equal(folder.parent_path().string(), mask))
    folder = folder.parent_path();
  return {folder.string()};
}

// The nearest folder above the path that the host id cannot search: it would keep the id's bwrap from the
// mount point, and shows nothing the id may read, so it is hidden in place. None where every folder is open.
std::optional<std::string> closed_ancestor(const std::string& path, uid_t id) {
  std::vector<std::string> chain;
  for (std::string at = path_parent(path); !at.empty(); at = path_parent(at)) {
    chain.push_back(at);
    if (at == "/") break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st{};
    if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    bool open = st.st_uid == id ? (st.st_mode & S_IXUSR) != 0
                : st.st_gid == id ? (st.st_mode & S_IXGRP) != 0
                                  : (st.st_mode & S_IXOTH) != 0;
    if (!open) return *it;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The host id a launch without the host's view drops to, with its staging root and no source yet; none
// where the launch keeps the daemon's account.
Result<std::shared_ptr<HostIdDrop>> host_id_drop(const SandboxPolicy& policy) {
  // A root daemon's full-machine programs keep its account; every other view runs as the host id.
  if ((policy.host_view && policy.host_writable) || !host_id_launches()) return nullptr;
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
  std::vector<std::string> masks = policy.masked;
  for (const auto& m : policy.masked) entries.push_back({m, 0, !(policy.host_view && is_scratch_folder(m))});
  if (policy.host_view) {
    masks.push_back("/sys/fs/cgroup");
    entries.push_back({"/sys/fs/cgroup", 0});
  }
  if (!policy.host_view || !policy.host_writable) {
    // Hidden wherever the view shows them: the host's, or a mount above them.
    HostSocketFolders sockets = host_socket_folders();
    for (const auto& folder : sockets.folders) {
      bool shown = policy.host_view || std::any_of(mounts.begin(), mounts.end(), [&](const SandboxMount& m) {
                     return path_within(folder, m.path) && !path_equal(folder, m.path);
                   });
      if (!shown) continue;
      masks.push_back(folder);
      // The host's view keeps a /tmp of its own to write in.
      entries.push_back({folder, 0, !(policy.host_view && is_scratch_folder(folder))});
      if (sockets.resolver && path_within(*sockets.resolver, folder)) mounts.push_back({*sockets.resolver, false});
    }
  }
  const auto interpreter = policy.host_view ? launcher_interpreter(inner) : std::nullopt;
  if (drop && policy.host_view) {
    // The host id's bwrap reaches each mask, mount point and the program through the host's folders, as
    // the id; what lies in a mask it reaches through the mask's own folder.
    std::vector<std::string> reached = masks;
    reached.push_back(inner.program);
    if (auto real = canonical_path(inner.program)) reached.push_back(*real);
    if (interpreter) reached.push_back(*interpreter);
    for (const auto& m : mounts) reached.push_back(m.path);
    std::vector<std::string> closed;
    for (std::string path : reached) {
      if (path.empty() || path.front() != '/') continue;
      for (const auto& mask : masks)
        if (path_within(path, mask)) path = mask;
      if (auto folder = closed_ancestor(path, drop->id);
          folder && std::none_of(closed.begin(), closed.end(), [&](const std::string& c) { return path_equal(c, *folder); }))
        closed.push_back(*folder);
    }
    for (const auto& folder : closed) {
      masks.push_back(folder);
      entries.push_back({folder, 0});
    }
  }
  if (policy.host_view) {
    // A program installed under a hidden folder still runs, with the interpreter its launcher names.
    for (const auto& mask : masks) {
      for (const auto& place : program_places_under(inner.program, mask)) mounts.push_back({place, false});
      if (interpreter)
        for (const auto& place : interpreter_places_under(*interpreter, mask)) mounts.push_back({place, false});
    }
  }
  for (const auto& m : mounts) {
    bool covered = std::any_of(mounts.begin(), mounts.end(), [&](const SandboxMount& o) {
      if (&o == &m) return false;
      if (!path_within(m.path, o.path)) return false;
      if (path_equal(m.path, o.path)) return o.writable && !m.writable;
      return o.writable || !m.writable;
    });
    bool masked_inside = std::any_of(masks.begin(), masks.end(), [&](const std::string& mask) {
      return path_within(m.path, mask) && !path_equal(m.path, mask);
    });
    if (covered && !masked_inside) continue;
    entries.push_back({m.path, m.writable ? 2 : 1});
  }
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
    relay = ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && policy.port > 0 && policy.port < 65536;
  }

  Command c;
  c.program = kBwrapProgram;
  // The host id may not enter the program's folder outside; bwrap enters it inside (--chdir).
  c.cwd = drop ? std::optional<std::string>("/") : inner.cwd;
  c.clear_env = inner.clear_env;
  c.env = inner.env;
  c.stdin_mode = inner.stdin_mode;
  c.stdout_mode = inner.stdout_mode;
  c.stderr_mode = inner.stderr_mode;
  c.own_group = inner.own_group;
  // A workspace program reaches no listener of the host's, or of another sandbox, by an abstract name.
  c.scope_abstract_sockets = !(policy.host_view && policy.host_writable);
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
  if (!policy.namespaces.nested_user) {
    auto no_nesting = drop ? std::vector<std::string>{"--disable-userns"} : sandbox_no_nesting_args();
    a.insert(a.end(), no_nesting.begin(), no_nesting.end());
  }
  if (policy.namespaces.pid) a.push_back("--unshare-pid");
  if (policy.namespaces.ipc) a.push_back("--unshare-ipc");
  if (policy.namespaces.uts) a.push_back("--unshare-uts");
  if (policy.namespaces.cgroup) a.push_back("--unshare-cgroup-try");
  if (policy.network != SandboxNetwork::full) a.push_back("--unshare-net");
  if (policy.host_view) {
    a.insert(a.end(), {policy.host_writable ? "--bind" : "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                       "--ro-bind", "/proc/sys", "/proc/sys", "--ro-bind", "/sys", "/sys"});
  } else {
    // A read-only bind cannot be opened as a device (bwrap adds nodev); the node's own bits decide writes.
    for (const auto& d : policy.devices) a.insert(a.end(), {"--dev-bind", d.path, d.path});
  }
  // A mask is made read-only only after what lies inside it has been bound: bwrap creates the mount points.
  std::vector<std::string> seal;
  for (const auto& e : entries) {
    std::string target;
    if (e.kind == 0) {
      if (!e.sealed) a.insert(a.end(), {"--perms", "01777"});
      a.insert(a.end(), {"--tmpfs", e.path});
      if (e.sealed) seal.insert(seal.end(), {"--remount-ro", e.path});
    } else if (policy.host_view) {
      auto source = source_of(e.path, e.kind == 2);
      if (!source) return fail(source.error());
      a.insert(a.end(), {e.kind == 2 ? "--bind-try" : "--ro-bind-try", *source, e.path});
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
    a.insert(a.end(), {"--ro-bind", *exe_source, exe, "--ro-bind", *socket_source, kRelaySocketInside});
    program.insert(program.begin(), {exe, "__sandbox-relay", std::to_string(policy.port), kRelaySocketInside, "--"});
  }
  a.insert(a.end(), seal.begin(), seal.end());
  // The skeleton that bwrap builds around the mounts takes no writes either; the host's view stays the user's own.
  if (!policy.host_view) a.insert(a.end(), {"--remount-ro", "/"});
  if (inner.cwd) a.insert(a.end(), {"--chdir", *inner.cwd});
  a.push_back("--");
  a.insert(a.end(), program.begin(), program.end());
  c.host_drop = std::move(drop);
  return c;
}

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
  return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

// The folder directly under <data>/<parent> that holds the path, or none.
std::optional<std::string> entry_under(const std::string& data, std::string_view parent,
                                       const std::optional<std::string>& path) {
  if (!path) return std::nullopt;
  auto canonical = canonical_path(*path);
  if (!canonical) return std::nullopt;
  std::string top = path_join(data, std::string(parent));
  auto parts = path_components(*canonical);
  size_t depth = path_components(top).size();
  if (!path_within(*canonical, top) || parts.size() <= depth) return std::nullopt;
  return path_join(top, parts[depth]);
}

}  // namespace

Result<SandboxPolicy> private_state_sandbox_policy(const std::optional<std::string>& own_economy,
                                                   const std::optional<std::string>& own_job_artifacts,
                                                   const std::vector<SandboxMount>& own_run_entries,
                                                   const std::vector<std::string>& readable_files,
                                                   const std::optional<std::vector<std::string>>& writable_places) {
  auto data = canonical_path(data_dir());
  if (!data) return fail(data.error());
  SandboxPolicy policy;
  policy.host_view = true;
  policy.host_writable = !writable_places;
  policy.network = SandboxNetwork::full;
  policy.masked = {*data};
  if (auto economy = entry_under(*data, "economies", own_economy); economy && is_plain_entry(*economy))
    policy.mounts.push_back({*economy, policy.host_writable});
  if (auto job = entry_under(*data, "jobs", own_job_artifacts); job && is_plain_entry(*job)) {
    // The job's context stays as it is; only its artifacts take the run's writes.
    policy.mounts.push_back({*job, false});
    std::string artifacts = path_join(*job, "artifacts");
    if (is_plain_entry(artifacts)) policy.mounts.push_back({artifacts, policy.host_writable});
  }
  if (writable_places) {
    // Every home, and /var/tmp as /tmp is: what the owner keeps there is not the program's to read.
    std::vector<std::string> hidden;
    if (const char* home = std::getenv("HOME"); home && *home == '/') hidden.push_back(home);
    hidden.insert(hidden.end(), {"/root", "/home", "/var/tmp"});
    for (const auto& place : hidden) {
      auto canonical = canonical_path(place);
      struct stat st{};
      if (!canonical || *canonical == "/" || ::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (std::none_of(policy.masked.begin(), policy.masked.end(),
                       [&](const std::string& m) { return path_equal(m, *canonical); }))
        policy.masked.push_back(*canonical);
    }
    std::vector<SandboxMount> shown = policy.mounts;
    for (const auto& place : *writable_places) {
      auto canonical = canonical_path(place);
      if (!canonical || !is_plain_entry(*canonical)) continue;
      bool in_view = !path_within(*canonical, *data) ||
                     (!is_private_state_path(*canonical, *data) &&
                      std::any_of(shown.begin(), shown.end(), [&](const SandboxMount& m) { return path_within(*canonical, m.path); }));
      if (in_view) policy.mounts.push_back({*canonical, true});
    }
  }
  if (auto exe = canonical_path(current_binary_path())) policy.mounts.push_back({*exe, false});
  std::string run = path_join(*data, "run");
  std::vector<SandboxMount> visible = {{path_join(*data, "daemon.json"), false}};
  for (const auto& own : own_run_entries)
    visible.push_back({path_join(run, std::filesystem::path(own.path).filename().string()), own.writable});
  for (const auto& file : readable_files) {
    auto canonical = canonical_path(file);
    if (canonical && path_within(*canonical, *data) && !is_private_state_path(*canonical, *data))
      visible.push_back({*canonical, false});
  }
  for (auto& mount : visible)
    if (is_plain_entry(mount.path)) policy.mounts.push_back(std::move(mount));
  return policy;
}

}  // namespace quorvane
