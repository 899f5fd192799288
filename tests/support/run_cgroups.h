#pragma once
// For tests of run bounds: skips, naming why, where no run cgroup can be made; as root on a host whose
// cgroup file system is writable (as on CI) a missing run cgroup is a failure instead.

#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/cgroup.h"

#define QUORVANE_REQUIRE_RUN_CGROUPS()                                                                \
  do {                                                                                                \
    const ::quorvane::CgroupSupport& support_ = ::quorvane::run_cgroup_support();                     \
    if (support_.version.empty()) {                                                                   \
      if (::geteuid() == 0 && ::access("/sys/fs/cgroup", W_OK) == 0)                                  \
        FAIL() << "root on a writable cgroup file system, yet no run cgroup: " << support_.reason;   \
      GTEST_SKIP() << "no cgroup for run bounds: " << support_.reason;                              \
    }                                                                                                 \
  } while (0)
