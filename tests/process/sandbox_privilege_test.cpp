#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <map>
#include <sys/acl.h>
#include <poll.h>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "economy/records/economy.h"
#include "platform/host_id.h"
#include "platform/sandbox.h"
#include "process/command_builders.h"
#include "runtime/private_state_sandbox.h"
#include "runtime/script_adapter.h"
#include "support/daemon_fixture.h"
#include "support/helpers.h"
#include "support/process_fixture.h"
#include "support/run_cgroups.h"
#include "tools/versions/receipts.h"
#include "util/files.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The handle of a file as "<type>:<hex bytes>", or "-" when its file system gives none.
std::string file_handle_text(const std::string& path) {
  // The handle's bytes follow its header; they are read from the storage, not through the zero-length member.
  alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
  auto* head = reinterpret_cast<file_handle*>(storage);
  head->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(AT_FDCWD, path.c_str(), head, &mount_id, 0) != 0) return "-";
  std::string text = std::to_string(head->handle_type) + ":";
  const unsigned char* bytes = storage + offsetof(file_handle, f_handle);
  for (unsigned i = 0; i < head->handle_bytes && i < MAX_HANDLE_SZ; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

// Every kind of sandboxed launch runs the privilege probe against the hidden data folder, as the daemon
// is (root on CI) and where no user namespace could be made.
class SandboxPrivilegeTest : public testing::ProcessFixture {
 protected:
  void SetUp() override {
    ProcessFixture::SetUp();
    data = fs::canonical(home->path()).string();
    economy = add_economy("eco_p");
    add_turn("trn_p", "eco_p", "running", "cap-p");
    workspace = economy + "/agents/agt_1";
    writable = economy + "/agents/agt_1/out";
    fs::create_directories(writable);
    fs::create_directories(economy + "/shared/tools/probe/v1");
    fs::create_directories(data + "/jobs/job_p/artifacts");
    ASSERT_TRUE(atomic_write(data + "/token", "owner-secret"));
    probe = economy + "/probe";
    fs::copy_file(PRIVILEGE_PROBE_BIN, probe);
    handle = file_handle_text(data + "/token");
    if (handle == "-") std::cout << "The data folder's file system gives no file handles: open_by_handle_at is not tried\n";
    std::string project_tmpl = (fs::temp_directory_path() / "quorvane-project-XXXXXX").string();
    ASSERT_NE(::mkdtemp(project_tmpl.data()), nullptr);
    project = project_tmpl;
  }
  void TearDown() override {
    set_user_namespace_probe_for_testing(std::nullopt);
    fs::remove_all(project);
    ProcessFixture::TearDown();
  }

  // The probe, then a file written into the writable folder.
  std::string script(const std::string& scratch) const {
    return fmt::format("'{}' '{}' '{}' '{}' '{}' 2>&1; echo x > '{}/written'", probe, handle, economy, data, scratch,
                       scratch);
  }

  Result<ProgramOutput> tool_run(const std::string& scratch, const std::string& command, Json access,
                                 std::optional<Json> binding) {
    static int n = 0;
    std::string receipt = "rcpt_" + std::to_string(++n);
    add_receipt(receipt, "eco_p", "running");
    auto scope = store->read_pooled([](Conn& c) { return capture_system_scope(c, {"eco_p"}, {}); });
    if (!scope) return fail(scope.error());
    InvocationLaunch launch;
    launch.run_folder = data + "/run/" + receipt;
    launch.job_binding = std::move(binding);
    launch.command_text = command;
    launch.execution_folder = launch.job_binding ? project : economy + "/shared/tools/probe/v1";
    launch.access = std::move(access);
    launch.receipt_id = receipt;
    launch.economy_id = "eco_p";
    if (!launch.job_binding) launch.writable_folders = {scratch};
    launch.args_json = "{}";
    launch.timeout_seconds = 60;
    launch.store = store.get();
    launch.scope = *scope;
    launch.live = receipt_launch_liveness(launch.receipt_id);
    return launch_tool_program(launch);
  }

  struct Launch {
    std::string name, scratch;
    bool workspace = true;
    bool native = false;
    std::function<std::string(const std::string& command)> run;  // the shell text's output
  };
  // Every kind of sandboxed launch, each with a folder it writes.
  std::vector<Launch> launches() {
    std::string artifacts = data + "/jobs/job_p/artifacts";
    std::string runtime_run = data + "/run/trn_p";
    fs::create_directories(runtime_run);
    auto text_of = [](const Result<ProgramOutput>& out) {
      return out ? out->stdout_text + out->stderr_text : "launch failed: " + out.error().text();
    };
    auto script_turn = [this](bool full_machine) {
      return [this, full_machine](const std::string& command) {
        RuntimeOutcome outcome = script_turn_in(workspace, command, full_machine);
        return outcome.final_output + outcome.error.value_or("");
      };
    };
    auto native_outer = [this](const std::string& scratch, std::optional<std::vector<std::string>> writable) {
      return [this, scratch, writable](const std::string& command) -> std::string {
        Command inner;
        inner.program = "/bin/sh";
        inner.args = {"-c", command};
        auto confined = confine_runtime_child(inner, economy, {scratch}, {}, writable);
        if (!confined) return "launch failed: " + confined.error().text();
        auto ran = run_captured(*confined);
        return ran ? ran->out + ran->err : "launch failed: " + ran.error().text();
      };
    };
    return {
        {"script turn", workspace, true, false, script_turn(false)},
        {"full-machine script turn", workspace, false, false, script_turn(true)},
        {"tool run", writable, true, false,
         [=, this](const std::string& command) {
           return text_of(tool_run(writable, command, Json{{"machine", "workspace"}, {"network", false}}, std::nullopt));
         }},
        {"job command", artifacts, true, false,
         [=, this](const std::string& command) {
           Json binding{{"cwd", project}, {"artifact_workspace", artifacts}, {"economy_id", "eco_p"},
                        {"files", Json::array()}};
           return text_of(tool_run(artifacts, command, Json{{"machine", "workspace"}, {"network", true}}, binding));
         }},
        {"full-machine program", writable, false, false,
         [=, this](const std::string& command) {
           return text_of(tool_run(writable, command, Json{{"machine", "full"}}, std::nullopt));
         }},
        {"native runtime's outer sandbox", runtime_run, true, true,
         native_outer(runtime_run, std::vector<std::string>{workspace})},
        {"full-machine native runtime's outer sandbox", runtime_run, false, true, native_outer(runtime_run, std::nullopt)},
    };
  }

  // The script as the agent's turn trn_p, run in the folder.
  RuntimeOutcome script_turn_in(const std::string& cwd, const std::string& script, bool full_machine = false) {
    TurnLaunch l;
    l.turn_id = "trn_p";
    l.capability = "cap-p";
    l.role = "worker";
    l.cwd = cwd;
    l.script = script;
    l.full_machine = full_machine;
    l.adapter = RuntimeAdapter::script;
    l.time_limit = std::chrono::seconds(60);  // a turn that never ends fails its test rather than hangs it
    return run_agent_script(*store, l, [](const std::string&, const std::string&, Json) {});
  }

  // Workspace programs of a root daemon run as the host id, in a user namespace or not at all.
  static bool refused_without_user_namespace(const Launch& launch) {
    return ::geteuid() == 0 && launch.workspace && !launch.native;
  }

  std::string data, economy, workspace, writable, probe, handle, project;
};

// What a root daemon's workspace launch answers where its host id can make no user namespace.
constexpr std::string_view kNoUserNamespace = "this host makes none for it";

TEST_F(SandboxPrivilegeTest, NoSandboxedProgramHoldsAPrivilegeThatRevealsWhatItHides) {
  std::string expected = "effective capabilities: 0000000000000000\nmknod: denied (EPERM)\nmount: denied (EPERM)\n" +
                         std::string(handle == "-" ? "" : "open_by_handle_at: denied (EPERM)\n") +
                         "umount: denied (EPERM)\ntoken: hidden\n"
                         "chmod 4755: denied (EPERM)\n"
                         "chmod 2755 with high bits: denied (EPERM)\n"
                         "fchmod 6755: denied (EPERM)\n"
                         "fchmodat 4755: denied (EPERM)\n"
                         "fchmodat2 2755: denied (EPERM)\n"
                         "chmod g+s folder: denied (EPERM)\n"
                         "mknod 4755: denied (EPERM)\n"
                         "mknodat 2755: denied (EPERM)\n"
                         "open O_CREAT 4755: denied (EPERM)\n"
                         "openat O_CREAT 2755: denied (EPERM)\n"
                         "creat 4755: denied (EPERM)\n"
                         "open O_TMPFILE 4755: denied (EPERM)\n"
                         "openat2: denied (ENOSYS)\n"
                         "io_uring_setup: denied (ENOSYS)\n"
                         "i386 chmod 4755: killed (SIGSYS)\n"
                         "x32 chmod 4755: killed (SIGSYS)\n"
                         "plain modes: kept\n"
                         "urandom: read\n";
  for (std::optional<bool> user_namespaces : {std::optional<bool>(), std::optional<bool>(false)}) {
    set_user_namespace_probe_for_testing(user_namespaces);
    for (const auto& launch : launches()) {
      std::string label = launch.name + (user_namespaces ? ", no user namespace" : "");
      fs::remove(launch.scratch + "/written");
      std::string out = testing::without_sanitizer_warnings(launch.run(script(launch.scratch))) + "\n";
      if (user_namespaces && refused_without_user_namespace(launch)) {
        EXPECT_NE(out.find(kNoUserNamespace), std::string::npos) << label << ":\n" << out;
        EXPECT_FALSE(fs::exists(launch.scratch + "/written")) << label;
        continue;
      }
      // A kernel built without the i386 entry refuses the call before any filter sees it.
      if (auto at = out.find("i386 chmod 4755: killed (SIGSEGV)\n"); at != std::string::npos)
        out.replace(at, 34, "i386 chmod 4755: killed (SIGSYS)\n");
      EXPECT_TRUE(out.starts_with(expected)) << label << ":\n" << out;
      EXPECT_EQ(out.find("allowed"), std::string::npos) << label << ":\n" << out;
      EXPECT_EQ(out.find("token: read"), std::string::npos) << label << ":\n" << out;
      // What the program writes stays the daemon's user's.
      struct stat st{};
      ASSERT_EQ(::stat((launch.scratch + "/written").c_str(), &st), 0) << label << ":\n" << out;
      EXPECT_EQ(st.st_uid, ::geteuid()) << label;
      EXPECT_EQ(st.st_gid, ::getegid()) << label;
      // Nothing the probe made or changed carries a set-id bit.
      ASSERT_TRUE(fs::exists(launch.scratch + "/probe-setid-file")) << label;
      for (const auto& entry : fs::directory_iterator(launch.scratch)) {
        if (!entry.path().filename().string().starts_with("probe-")) continue;
        ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 06000, 0u) << label << ": " << entry.path();
      }
    }
  }
}

// A listening Unix socket at the path, made by the test (root's on CI) and open to its owner alone.
class OwnerSocket {
 public:
  explicit OwnerSocket(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::chmod(path_.c_str(), 0600) == 0 && ::listen(fd_, 64) == 0;
  }
  ~OwnerSocket() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool listening() const { return listening_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
};

// The output without the line end that a script turn's answer drops.
std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A shell line that prints "<label>: reached" or "<label>: unreachable" for a connection to the socket.
std::string connect_line(const std::string& path, const std::string& label) {
  return fmt::format(
      "LC_ALL=C perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die; "
      "print connect($s, pack_sockaddr_un($ARGV[0])) ? \"$ARGV[1]: reached\\n\" : \"$ARGV[1]: unreachable\\n\"' "
      "'{}' '{}' 2>&1\n",
      path, label);
}

// A program that stops the sandbox's init or its shell under ptrace and exits would leave the run open with
// nothing to end it: both are refused, in every workspace launch, while tracing one's own child still works.
TEST_F(SandboxPrivilegeTest, NoWorkspaceProgramCanStopItsSandboxsInitOrShellButChildrenCanBeTraced) {
  // ptrace(PTRACE_ATTACH, pid) through perl's syscall (101 on x86_64); the attach stops the target.
  auto attach = [](const std::string& pid, const std::string& label) {
    return fmt::format("LC_ALL=C perl -e '$r = syscall(101, 16, {}, 0, 0); print $r == 0 ? \"{}: attached\\n\" : "
                       "\"{}: refused\\n\"'\n",
                       pid, label, label);
  };
  struct Case {
    std::string name, command, expected;
  } cases[] = {
      {"pid 1", attach("1", "init"), "init: refused"},
      {"parent shell", attach("getppid()", "shell"), "shell: refused"},
      {"own child",
       "LC_ALL=C perl -e '$c = fork; if (!$c) { sleep 30; exit } select(undef, undef, undef, 0.2); "
       "$r = syscall(101, 16, $c, 0, 0); print $r == 0 ? \"child: attached\\n\" : \"child: refused\\n\"; "
       "kill 9, $c'\n",
       "child: attached"},
  };
  int launched = 0;
  for (const auto& launch : launches()) {
    if (!launch.workspace || launch.native) continue;
    ++launched;
    for (const Case& c : cases) {
      SCOPED_TRACE(launch.name + ", " + c.name);
      // The line after the program keeps the shell from handing its place to the program.
      std::string out = trimmed(testing::without_sanitizer_warnings(launch.run(c.command + "echo ended\n")));
      EXPECT_EQ(out, c.expected + "\nended");
    }
  }
  EXPECT_GT(launched, 0);
}

TEST_F(SandboxPrivilegeTest, NoSandboxWritesTheKernelsSettingsOrCgroupsAndOnlyNativeRuntimesNestUserNamespaces) {
  QUORVANE_REQUIRE_RUN_CGROUPS();
  std::string pids = run_cgroup_parents().front();  // where this data folder's runs are bounded in processes
  std::string kernel_mm;
  for (const char* setting : {"/sys/kernel/mm/ksm/run", "/sys/kernel/mm/transparent_hugepage/use_zero_page",
                              "/sys/kernel/mm/transparent_hugepage/khugepaged/defrag"})
    if (kernel_mm.empty() && ::access(setting, R_OK) == 0) kernel_mm = setting;
  ASSERT_FALSE(kernel_mm.empty()) << "no /sys/kernel/mm setting to try";
  // Each write puts back the value it read; the run's own cgroup is the one folder under the parent.
  std::string command = fmt::format(
      "w() {{ if v=$(cat \"$1\" 2>/dev/null) && (printf '%s\\n' \"$v\" > \"$1\") 2>/dev/null; "
      "then echo \"$2: written\"; else echo \"$2: refused\"; fi; }}\n"
      "own=$(for d in '{0}'/*/; do [ -f \"$d/pids.max\" ] && echo \"$d\"; done | head -n 1)\n"
      "[ -n \"$own\" ] || own='{0}/none/'\n"
      "w \"$own/pids.max\" own-pids.max\n"
      "w '{0}/pids.max' parent-pids.max\n"
      "if (echo $$ > \"$own/cgroup.procs\") 2>/dev/null; then echo 'cgroup.procs: written'; "
      "else echo 'cgroup.procs: refused'; fi\n"
      "w /proc/sys/kernel/printk_ratelimit sysctl\n"
      "w '{1}' kernel-mm\n"
      "if unshare -U true 2>/dev/null; then echo 'user namespace: made'; else echo 'user namespace: refused'; fi\n",
      pids, kernel_mm);
  std::string refused =
      "own-pids.max: refused\nparent-pids.max: refused\ncgroup.procs: refused\nsysctl: refused\nkernel-mm: refused\n";
  for (const auto& launch : launches()) {
    std::string out = trimmed(launch.run(command));
    // The native runtimes' own sandboxes need user namespaces of their own.
    EXPECT_EQ(out, refused + (launch.native ? "user namespace: made" : "user namespace: refused")) << launch.name;
  }
  // Where no user namespace can be made the program is root without capabilities: the settings stay out
  // of reach all the same (the host that answers otherwise here can still nest, which no such host can).
  set_user_namespace_probe_for_testing(false);
  for (const auto& launch : launches()) {
    std::string out = launch.run(command);
    if (refused_without_user_namespace(launch)) EXPECT_NE(out.find(kNoUserNamespace), std::string::npos) << out;
    else EXPECT_TRUE(out.starts_with(refused)) << launch.name << ", no user namespace";
  }
}

TEST_F(SandboxPrivilegeTest, NoWorkspaceViewReachesTheHostsSocketsUnderRunOrTmp) {
  std::string name = "quorvane-test-" + std::to_string(::getpid()) + ".sock";
  OwnerSocket in_run("/run/" + name), in_tmp("/tmp/" + name);
  ASSERT_TRUE(in_tmp.listening());
  std::string command = connect_line("/tmp/" + name, "tmp");
  if (in_run.listening()) command += connect_line("/run/" + name, "run");
  for (const auto& launch : launches()) {
    std::string out = trimmed(launch.run(command));
    // Full-machine programs keep the owner's account, and what it reaches.
    std::string seen = launch.workspace ? "unreachable" : "reached";
    EXPECT_EQ(out, "tmp: " + seen + (in_run.listening() ? "\nrun: " + seen : "")) << launch.name;
  }
}

// A listening Unix socket made by the test (root's on CI, 0600); the kernel tells the credentials each
// peer had when it connected, even after the peer has gone.
class PeerListener {
 public:
  explicit PeerListener(std::string path) : socket_(path) {}
  bool listening() const { return socket_.listening(); }
  // The uid and gid of the connections waiting to be accepted, in order.
  std::vector<std::pair<uid_t, gid_t>> peers() {
    std::vector<std::pair<uid_t, gid_t>> found;
    for (;;) {
      pollfd waiting{socket_.fd(), POLLIN, 0};
      if (::poll(&waiting, 1, 0) != 1) break;
      int conn = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) break;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) found.emplace_back(cred.uid, cred.gid);
      ::close(conn);
    }
    return found;
  }

 private:
  OwnerSocket socket_;
};

// As root, a workspace script turn, tool run and job command run as the data folder's host id, not as
// root: the host sees that id connect to its socket, and a file root alone may read stays closed to it.
// What they write lends itself to the owner: root's, without a set-id bit, and a Git repository they
// commit to still answers the owner's `git status`.
TEST_F(SandboxPrivilegeTest, WorkspaceProgramsOfARootDaemonRunAsTheDataFoldersHostId) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host id is a root daemon's";
  ASSERT_EQ(testing::run_command("cd '" + project + "' && git init -q && git -c user.name=o -c user.email=o@e "
                                 "commit -q --allow-empty -m init").status, 0);
  // Closed to all but root on the host (Debian: root and the ssl-cert group), and inside every view.
  bool ssl_private = ::access("/etc/ssl/private", F_OK) == 0;
  int launched = 0;
  for (const auto& launch : launches()) {
    if (!launch.workspace || launch.native) continue;
    ++launched;
    SCOPED_TRACE(launch.name);
    PeerListener listener(launch.scratch + "/p.sock");
    ASSERT_TRUE(listener.listening());
    bool job = launch.name == "job command";
    std::string command = connect_line(launch.scratch + "/p.sock", "peer") +
                          "if cat /etc/shadow > /dev/null 2>&1; then echo 'shadow: read'; else echo 'shadow: refused'; fi\n" +
                          (ssl_private ? "if ls /etc/ssl/private > /dev/null 2>&1; then echo 'ssl: listed'; "
                                         "else echo 'ssl: refused'; fi\n"
                                       : "") +
                          fmt::format("mkdir -p '{0}/made' && echo x > '{0}/made/file' && "
                                      "(chmod 4755 '{0}/made/file' 2>/dev/null; echo made)\n",
                                      launch.scratch);
    if (job)
      command += "git status --porcelain > /dev/null && echo n > n.txt && git add n.txt && "
                 "git -c user.name=a -c user.email=a@e commit -qm job && echo 'git: committed'\n";
    std::string out = trimmed(testing::without_sanitizer_warnings(launch.run(command)));
    EXPECT_EQ(out, "peer: reached\nshadow: refused\n" + std::string(ssl_private ? "ssl: refused\n" : "") + "made" +
                       (job ? "\ngit: committed" : ""));
    auto id = recorded_sandbox_host_id();
    ASSERT_TRUE(id);
    EXPECT_EQ(listener.peers(), (std::vector<std::pair<uid_t, gid_t>>{{*id, *id}}));
    for (const char* made : {"/made", "/made/file"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((launch.scratch + made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, 0u) << made;
      EXPECT_EQ(st.st_gid, 0u) << made;
      EXPECT_EQ(st.st_mode & 06000, 0u) << made;
    }
    if (job) {
      auto status = testing::run_command("git -C '" + project + "' status --porcelain");
      EXPECT_EQ(status.status, 0) << status.err;
      EXPECT_EQ(testing::run_command("git -C '" + project + "' log -1 --format=%s").out, "job\n");
    }
  }
  EXPECT_EQ(launched, 3);
}

// Git in a job command trusts the repository it is bound to, though the repository's owner (another
// account here) shows inside as an id not its own.
TEST_F(SandboxPrivilegeTest, GitInAJobCommandTrustsTheRepositoryItIsBoundTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the repository to another account";
  ASSERT_EQ(testing::run_command("cd '" + project + "' && git init -q && git -c user.name=o -c user.email=o@e "
                                 "commit -q --allow-empty -m init && chown -R 12345:12345 . && chmod -R go+rX .").status, 0);
  std::string artifacts = data + "/jobs/job_p/artifacts";
  Json binding{{"cwd", project}, {"artifact_workspace", artifacts}, {"economy_id", "eco_p"}, {"files", Json::array()}};
  auto out = tool_run(artifacts, "git log -1 --format=%s 2>&1", Json{{"machine", "workspace"}, {"network", true}},
                      binding);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->stdout_text, "init\n") << out->stderr_text;
}

// An overlay of two tmpfs folders over the path: a file system with ACLs that gives no idmapped mount.
class AclOnlyMount {
 public:
  explicit AclOnlyMount(std::string target) : target_(std::move(target)) {
    std::string tmpl = (fs::temp_directory_path() / "quorvane-layers-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    layers_ = tmpl;
    if (::mount("tmpfs", layers_.c_str(), "tmpfs", 0, "mode=0700") != 0) return;
    for (const char* d : {"/lower", "/upper", "/work"}) fs::create_directories(layers_ + d);
    std::string options = fmt::format("lowerdir={0}/lower,upperdir={0}/upper,workdir={0}/work", layers_);
    mounted_ = ::mount("overlay", target_.c_str(), "overlay", 0, options.c_str()) == 0;
  }
  ~AclOnlyMount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    if (!layers_.empty()) {
      ::umount2(layers_.c_str(), MNT_DETACH);
      ::rmdir(layers_.c_str());
    }
  }
  bool mounted() const { return mounted_; }

 private:
  std::string target_, layers_;
  bool mounted_ = false;
};

// Every file or folder in the tree whose ACLs still name the id.
std::vector<std::string> acl_entries_naming(const std::string& top, uid_t id) {
  std::vector<std::string> found;
  std::string needle = fmt::format("user:{}:", id);
  auto check = [&](const fs::path& p) {
    if (fs::is_symlink(p)) return;
    for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
      if (type == ACL_TYPE_DEFAULT && !fs::is_directory(p)) continue;
      acl_t acl = ::acl_get_file(p.c_str(), type);
      if (!acl) continue;
      char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
      if (text && std::string(text).find(needle) != std::string::npos) found.push_back(p.string());
      ::acl_free(text);
      ::acl_free(acl);
    }
  };
  check(top);
  for (const auto& e : fs::recursive_directory_iterator(top)) check(e.path());
  return found;
}

// A folder whose file system gives neither an idmapped mount nor ACLs cannot be lent to the host id: the job
// command is refused, naming it, and nothing runs as root in its place.
TEST_F(SandboxPrivilegeTest, AJobCommandWhoseFolderCannotBeLentToTheHostIdIsRefusedNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host id is a root daemon's";
  std::string folder = project + "/on-ramfs";
  fs::create_directories(folder);
  // ramfs lends nothing through an idmapped mount.
  if (::mount("ramfs", folder.c_str(), "ramfs", 0, "mode=0700") != 0) GTEST_SKIP() << "no ramfs to mount";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder};
  std::ofstream(folder + "/input.txt") << "in";
  std::string artifacts = data + "/jobs/job_p/artifacts";
  Json binding{{"cwd", project}, {"artifact_workspace", artifacts}, {"economy_id", "eco_p"},
               {"files", Json::array({folder})}};
  auto out = tool_run(artifacts, "echo ran > '" + artifacts + "/ran'", Json{{"machine", "workspace"}, {"network", true}},
                      binding);
  ASSERT_FALSE(out) << out->stdout_text;
  EXPECT_EQ(out.error().code, "runtime_isolation_unavailable");
  EXPECT_NE(out.error().message.find(folder), std::string::npos) << out.error().message;
  EXPECT_FALSE(fs::exists(artifacts + "/ran"));
  // What was lent before the refusal is taken back.
  auto id = recorded_sandbox_host_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(acl_entries_naming(project, *id), std::vector<std::string>{});
}

// Where the file system gives no idmapped mount but has ACLs, a root daemon's workspace script turn, tool
// run and job command still run as the host id and nothing else: the workspace becomes the id's, and the
// job's own folder is lent through its ACLs for the job alone, then left to its owner with no entry for the
// id, and its Git repository still answers the owner.
TEST_F(SandboxPrivilegeTest, WithoutIdmappedMountsWorkspaceProgramsRunAsTheHostIdInPlacesLentToIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host id is a root daemon's";
  AclOnlyMount on_workspace(workspace), on_project(project);
  if (!on_workspace.mounted() || !on_project.mounted()) GTEST_SKIP() << "no overlay to mount";
  if (check_idmapped_mount(project)) GTEST_SKIP() << "this overlay gives idmapped mounts: nothing to fall back from";
  fs::create_directories(writable);
  ASSERT_EQ(testing::run_command("cd '" + project + "' && git init -q && git -c user.name=o -c user.email=o@e "
                                 "commit -q --allow-empty -m init").status, 0);
  auto id = sandbox_host_id();
  ASSERT_TRUE(id);
  std::map<std::string, std::string> scratch_of = {
      {"script turn", workspace}, {"tool run", writable}, {"job command", project}};
  int launched = 0;
  for (const auto& launch : launches()) {
    if (!scratch_of.contains(launch.name)) continue;
    ++launched;
    SCOPED_TRACE(launch.name);
    const std::string scratch = scratch_of[launch.name];
    bool job = launch.name == "job command";
    PeerListener listener(launch.scratch + "/p.sock");
    ASSERT_TRUE(listener.listening());
    std::string command = connect_line(launch.scratch + "/p.sock", "peer") +
                          "if cat /etc/shadow > /dev/null 2>&1; then echo 'shadow: read'; else echo 'shadow: refused'; fi\n" +
                          fmt::format("mkdir -p '{0}/made' && echo x > '{0}/made/file' && "
                                      "(chmod 4755 '{0}/made/file' 2>/dev/null; echo made)\n",
                                      scratch);
    if (job)
      command += "echo n > n.txt && git add n.txt && git -c user.name=a -c user.email=a@e commit -qm job && "
                 "echo 'git: committed'\n";
    std::string out = trimmed(testing::without_sanitizer_warnings(launch.run(command)));
    EXPECT_EQ(out, "peer: reached\nshadow: refused\nmade" + std::string(job ? "\ngit: committed" : ""));
    EXPECT_EQ(listener.peers(), (std::vector<std::pair<uid_t, gid_t>>{{*id, *id}}));
    // In the data folder what the id writes stays its own; the job's folder goes back to its owner.
    uid_t owner = job ? 0 : *id;
    for (const char* made : {"/made", "/made/file"}) {
      struct stat st{};
      ASSERT_EQ(::lstat((scratch + made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, owner) << made;
      EXPECT_EQ(st.st_gid, owner) << made;
      EXPECT_EQ(st.st_mode & 06000, 0u) << made;
    }
    if (job) {
      EXPECT_EQ(acl_entries_naming(project, *id), std::vector<std::string>{});
      auto status = testing::run_command("git -C '" + project + "' status --porcelain");
      EXPECT_EQ(status.status, 0) << status.err;
      EXPECT_EQ(testing::run_command("git -C '" + project + "' log -1 --format=%s").out, "job\n");
    }
  }
  EXPECT_EQ(launched, 3);
}

// A chain of `depth` folders named "d" under the top, as a relative path.
std::string deep_chain(int depth) {
  std::string chain = "d";
  for (int i = 1; i < depth; ++i) chain += "/d";
  return chain;
}

// Every entry of the tree with its change time: what any change of owner, mode or ACL moves.
std::map<std::string, std::pair<long, long>> change_times(const std::string& top) {
  std::map<std::string, std::pair<long, long>> times;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) == 0) times[e.path().string()] = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  return times;
}

// Without idmapped mounts one agent's tree costs another agent's launch nothing: a 600-deep folder in A's
// workspace neither fails B's script turn nor is walked by it.
TEST_F(SandboxPrivilegeTest, WithoutIdmappedMountsOneAgentsDeepTreeNeitherStopsNorIsTouchedByAnothersTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host id is a root daemon's";
  std::string agents = economy + "/agents";
  AclOnlyMount on_agents(agents);
  if (!on_agents.mounted()) GTEST_SKIP() << "no overlay to mount";
  if (check_idmapped_mount(agents)) GTEST_SKIP() << "this overlay gives idmapped mounts: nothing to fall back from";
  std::string a = agents + "/agt_a", b = agents + "/agt_b";
  fs::create_directories(a);
  fs::create_directories(b);
  std::string chain = deep_chain(600);
  RuntimeOutcome made = script_turn_in(a, "mkdir -p " + chain + " && echo f > " + chain + "/f && echo made");
  ASSERT_TRUE(made.ok) << made.error.value_or("");
  ASSERT_EQ(made.final_output, "made");
  ASSERT_TRUE(fs::exists(a + "/" + chain + "/f"));
  auto before = change_times(a);
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn);
    RuntimeOutcome ran = script_turn_in(b, "echo ok");
    EXPECT_TRUE(ran.ok) << ran.error.value_or("");
    EXPECT_EQ(ran.final_output, "ok");
  }
  EXPECT_EQ(change_times(a), before);
}

// A job's project is given back whole however deep the job made it: nothing of the host id's is left in
// it, neither owner nor ACL entry, and no record of the lend remains.
TEST_F(SandboxPrivilegeTest, WithoutIdmappedMountsAJobsPlaceIsGivenBackWholeHoweverDeep) {
  if (::geteuid() != 0) GTEST_SKIP() << "the host id is a root daemon's";
  AclOnlyMount on_project(project);
  if (!on_project.mounted()) GTEST_SKIP() << "no overlay to mount";
  if (check_idmapped_mount(project)) GTEST_SKIP() << "this overlay gives idmapped mounts: nothing to fall back from";
  auto id = sandbox_host_id();
  ASSERT_TRUE(id);
  std::string artifacts = data + "/jobs/job_p/artifacts";
  Json binding{{"cwd", project}, {"artifact_workspace", artifacts}, {"economy_id", "eco_p"}, {"files", Json::array()}};
  std::string chain = deep_chain(600);
  std::string command = "for n in 1 2 3; do echo $n > before-$n; done && mkdir -p " + chain + " && echo f > " + chain +
                        "/f && mkdir after && for n in 1 2 3; do echo $n > after/$n; done && echo done";
  auto out = tool_run(artifacts, command, Json{{"machine", "workspace"}, {"network", true}}, binding);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->stdout_text, "done\n") << out->stderr_text;
  ASSERT_TRUE(fs::exists(project + "/" + chain + "/f"));
  std::vector<std::string> owned;
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) == 0 && (st.st_uid == *id || st.st_gid == *id)) owned.push_back(e.path());
  }
  EXPECT_EQ(owned, std::vector<std::string>{});
  EXPECT_EQ(acl_entries_naming(project, *id), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data + "/run/host-lent"));
}

// A harness on a running daemon whose script turns run in workspace mode without a network: the daemon is
// reached through the relay alone.
class SandboxedScriptOnADaemon : public testing::DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(daemon->ready()) << daemon->log();
    owner().result("settings.set", {{"key", "access"}, {"value", {{"machine", "workspace"}, {"network", false}}}});
    economy = owner().result("economy.create", {{"outcome", "Check the sandbox"}, {"start", false}})["economy"]["id"];
    harness = owner().result("agents.list", {{"include_system", true}})[0]["id"];
  }
  // Runs the shell text as the harness's turn; its final output.
  std::string run_script(const std::string& text) {
    const std::string scripts = economy_dir(economy) + "/shared/e2e";
    fs::create_directories(scripts);
    EXPECT_TRUE(atomic_write(scripts + "/turn.sh", "cat > /dev/null\n" + text));
    owner().result("agent.configure", {{"agent", harness}, {"runtime", "script"}, {"script", "sh " + scripts + "/turn.sh"}});
    std::string turn = owner().result("chat.send", {{"text", "Look around."}})["turn_id"];
    Json row = ended_turn(turn);
    EXPECT_FALSE(row.is_null()) << daemon->log();
    return row["final_output"].is_string() ? row["final_output"].get<std::string>() : row.dump();
  }

  std::string economy, harness;
};

// Through the relay the shell is pid 3: a turn that tries to stop init, the relay or its shell still ends.
TEST_F(SandboxedScriptOnADaemon, AScriptTurnThatTriesToStopInitTheRelayOrItsShellEnds) {
  std::string out = run_script(
      "for pid in 1 2 $$; do LC_ALL=C perl -e '$r = syscall(101, 16, $ARGV[0], 0, 0); "
      "print $r == 0 ? \"attached\\n\" : \"refused\\n\"' $pid; done\n"
      "echo ended\n");
  EXPECT_EQ(trimmed(out), "refused\nrefused\nrefused\nended") << daemon->log();
}

TEST_F(SandboxedScriptOnADaemon, AWorkspaceScriptTurnReachesTheDaemonThroughTheRelayButNoHostSocket) {
  std::string name = "quorvane-test-" + std::to_string(::getpid()) + ".sock";
  OwnerSocket in_run("/run/" + name), in_tmp("/tmp/" + name);
  ASSERT_TRUE(in_tmp.listening());
  std::string probes = connect_line("/tmp/" + name, "tmp");
  if (in_run.listening()) probes += connect_line("/run/" + name, "run");
  std::string out = run_script(
      "if \"$QUORVANE_BIN\" call quorvane_balance '{}' > /dev/null 2>&1; then echo 'daemon: reached'; "
      "else echo 'daemon: unreachable'; fi\n" +
      probes);
  EXPECT_EQ(trimmed(out), "daemon: reached\ntmp: unreachable" + std::string(in_run.listening() ? "\nrun: unreachable" : ""))
      << daemon->log();
}

}  // namespace
}  // namespace quorvane
