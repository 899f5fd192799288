#pragma once

#include <string>

#include "util/files.h"

namespace quorvane::testing {

// Sets the program path children are handed and puts the previous one back on leaving the scope. The
// test program always has one set (the quorvane executable), so the path read before is the path set.
class BinaryPathGuard {
 public:
  explicit BinaryPathGuard(std::string path) : before_(current_binary_path()) {
    set_current_binary_path(std::move(path));
  }
  BinaryPathGuard(const BinaryPathGuard&) = delete;
  BinaryPathGuard& operator=(const BinaryPathGuard&) = delete;
  ~BinaryPathGuard() { set_current_binary_path(before_); }

 private:
  std::string before_;
};

}  // namespace quorvane::testing
