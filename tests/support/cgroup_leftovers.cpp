/*
 * Collects the cgroup parents of each noted data folder in one mutex-guarded set and, after the
 * last test, fails the program if one of them still exists. Removing a parent leaves its entry in
 * the set, so the final check still covers it.
 */
#include "support/cgroup_leftovers.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/cgroup.h"

namespace quorvane::testing {

namespace {

std::mutex g_cgroup_notes_mu;
std::set<std::string>& noted_cgroup_parents() {
  static std::set<std::string> parents;
  return parents;
}

bool cgroup_folder_exists(const std::string& dir) {
  // With an error code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec);
}

// After the last test of the program: no data folder it made left a parent group in any hierarchy.
class NoCgroupLeftovers : public ::testing::Environment {
 public:
  void TearDown() override {
    std::ostringstream left;
    std::lock_guard lock(g_cgroup_notes_mu);
    for (const std::string& dir : noted_cgroup_parents())
      if (cgroup_folder_exists(dir)) left << "\n  " << dir;
    EXPECT_TRUE(left.str().empty()) << "run cgroup parents of the tests' data folders are left behind:" << left.str();
  }
};

// Registered during static initialization, so it is in place before the tests run; GoogleTest owns
// and deletes the object.
[[maybe_unused]] ::testing::Environment* const g_cgroup_leftovers_check = ::testing::AddGlobalTestEnvironment(new NoCgroupLeftovers);

}  // namespace

std::vector<std::string> note_data_folder_cgroup_parents() {
  std::vector<std::string> parents = probe_run_cgroup_parents();
  std::lock_guard lock(g_cgroup_notes_mu);
  noted_cgroup_parents().insert(parents.begin(), parents.end());
  return parents;
}

void remove_data_folder_cgroup_parents(const std::vector<std::string>& parents) {
  for (const std::string& dir : parents)
    if (cgroup_folder_exists(dir)) remove_run_cgroup_tree(dir);
}

}  // namespace quorvane::testing
