#pragma once
// Tells, for the price of one non-blocking read, whether a set of places may have changed since they were
// watched: a folder gaining, losing or renaming an entry or changing an entry's attributes, or a file
// changing or going. A place that does not exist is watched through its nearest existing ancestor, so
// that its coming into being is seen too. What answers from a watch computes its answer after arming it,
// so that no change in between is missed.

#include <optional>
#include <string>
#include <vector>

#include "util/files.h"

namespace quorvane {

class PathWatch {
 public:
  // Watches the folders (their entries) and the files (their contents and attributes, through links).
  // Nothing when the system cannot watch them all; the caller then reads the places every time.
  static std::optional<PathWatch> arm(const std::vector<std::string>& folders);
  bool add_file(const std::string& path);
  // True once anything watched may have changed; it stays true.
  bool changed();

 private:
  explicit PathWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  bool add(const std::string& path, uint32_t mask);
  UniqueFd fd_;
  bool changed_ = false;
};

}  // namespace quorvane
