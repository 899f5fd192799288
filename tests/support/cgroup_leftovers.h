#pragma once
// Run cgroups a test's data folder leaves behind: its parents (one per hierarchy) are removed when the data
// folder goes, whatever way its daemon ended, and the test program's end checks that none is left.

#include <string>
#include <vector>

namespace quorvane::testing {

// The parents the data folder QUORVANE_HOME names now would have; remembered for the final check.
std::vector<std::string> note_data_folder_cgroup_parents();
// Ends what runs in them and removes them.
void remove_data_folder_cgroup_parents(const std::vector<std::string>& parents);

}  // namespace quorvane::testing
