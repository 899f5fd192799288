#include "platform/seccomp_filter.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <fcntl.h>
#include <seccomp.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvane {

namespace {

// Not yet named by every libseccomp the build may find; its number is the same on every architecture.
constexpr int kFchmodat2 = 452;

// Kernel open flags as the filter tests them: __O_TMPFILE alone is refused by the kernel, so its bit
// stands for O_TMPFILE.
constexpr scmp_datum_t kCreates[] = {O_CREAT, O_TMPFILE & ~O_DIRECTORY};
constexpr scmp_datum_t kSetIdBits[] = {S_ISUID, S_ISGID};

struct Built {
  UniqueFd memory;  // sealed, holding the BPF program
  AppError error;
};

struct FilterContext {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  ~FilterContext() {
    if (ctx) seccomp_release(ctx);
  }
};

// Modes and flags are ints: only the register's low bits count, so each test masks the argument.
int refuse_set_id(scmp_filter_ctx ctx, int syscall, unsigned mode_arg) {
  for (scmp_datum_t bit : kSetIdBits) {
    scmp_arg_cmp mode{mode_arg, SCMP_CMP_MASKED_EQ, bit, bit};
    if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), syscall, 1, &mode)) return rc;
  }
  return 0;
}

// open(2) and openat(2) refuse a set-id mode only when they create a file; otherwise the mode is unused.
int refuse_set_id_creation(scmp_filter_ctx ctx, int syscall, unsigned flags_arg) {
  for (scmp_datum_t creates : kCreates)
    for (scmp_datum_t bit : kSetIdBits) {
      scmp_arg_cmp both[2] = {{flags_arg, SCMP_CMP_MASKED_EQ, creates, creates},
                              {flags_arg + 1, SCMP_CMP_MASKED_EQ, bit, bit}};
      if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), syscall, 2, both)) return rc;
    }
  return 0;
}

int add_rules(scmp_filter_ctx ctx, int guarded_pids) {
  // The filter knows the native architecture alone; on x86_64 libseccomp also sends x32 calls here.
  if (int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS)) return rc;
  const std::pair<int, unsigned> modes[] = {{SCMP_SYS(chmod), 1},    {SCMP_SYS(fchmod), 1}, {SCMP_SYS(fchmodat), 2},
                                            {kFchmodat2, 2},         {SCMP_SYS(mknod), 1},  {SCMP_SYS(mknodat), 2},
                                            {SCMP_SYS(creat), 1}};
  for (auto [syscall, arg] : modes)
    if (int rc = refuse_set_id(ctx, syscall, arg)) return rc;
  if (int rc = refuse_set_id_creation(ctx, SCMP_SYS(open), 1)) return rc;
  if (int rc = refuse_set_id_creation(ctx, SCMP_SYS(openat), 2)) return rc;
  for (int syscall : {SCMP_SYS(openat2), SCMP_SYS(io_uring_setup)})
    if (int rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), syscall, 0)) return rc;
  for (scmp_datum_t pid = 1; pid <= static_cast<scmp_datum_t>(guarded_pids); ++pid) {
    scmp_arg_cmp target{1, SCMP_CMP_MASKED_EQ, 0xffffffff, pid};
    if (int rc = seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 1, &target)) return rc;
  }
  return 0;
}

Built build(int guarded_pids) {
  Built out;
  FilterContext filter;
  if (!filter.ctx) {
    out.error = AppError{"runtime_isolation_unavailable", "The sandbox's system-call filter could not be made"};
    return out;
  }
  if (int rc = add_rules(filter.ctx, guarded_pids)) {
    out.error = error_from_io(-rc, "the sandbox's system-call filter");
    return out;
  }
  UniqueFd memory(::memfd_create("quorvane-sandbox-filter", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!memory) {
    out.error = error_from_io(errno, "the sandbox's system-call filter");
    return out;
  }
  if (int rc = seccomp_export_bpf(filter.ctx, memory.get())) {
    out.error = error_from_io(-rc, "the sandbox's system-call filter");
    return out;
  }
  if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    out.error = error_from_io(errno, "the sandbox's system-call filter");
    return out;
  }
  out.memory = std::move(memory);
  return out;
}

}  // namespace

Result<UniqueFd> open_sandbox_filter(int guarded_pids) {
  if (guarded_pids < 1 || guarded_pids > kMostGuardedPids)
    return fail(invalid_error("the sandbox guards pids 1 to " + std::to_string(kMostGuardedPids) + " at most"));
  static std::mutex mu;
  static std::array<std::optional<Built>, kMostGuardedPids + 1> filters;
  std::lock_guard lock(mu);
  auto& slot = filters[static_cast<size_t>(guarded_pids)];
  if (!slot) slot = build(guarded_pids);
  const Built& built = *slot;
  if (!built.memory) return fail(built.error);
  // A fresh open file description: its own offset, read-only.
  std::string self = "/proc/self/fd/" + std::to_string(built.memory.get());
  UniqueFd fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(error_from_io(errno, "the sandbox's system-call filter"));
  return fd;
}

}  // namespace quorvane
