#pragma once
// A wake-up one thread sends to another that waits in poll(): an eventfd, readable from the first
// notify() until the waiter drains it.

#include "util/files.h"

namespace quorvane {

class WakeEvent {
 public:
  // Without an eventfd (descriptors exhausted) fd() is -1 and notify() does nothing: the waiter then only
  // notices on its own next pass.
  WakeEvent();
  int fd() const { return fd_.get(); }
  void notify() const;
  void drain() const;

 private:
  UniqueFd fd_;
};

}  // namespace quorvane
