#pragma once
// Standard output redirected to a pseudo-terminal for one scope, so that colours are on.

#include <pty.h>
#include <unistd.h>

#include <cstdio>

namespace quorvane::testing {

class StdoutOnTerminal {
 public:
  StdoutOnTerminal() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0) ::dup2(slave_, STDOUT_FILENO);
  }
  ~StdoutOnTerminal() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(slave_);
    ::close(master_);
  }
  StdoutOnTerminal(const StdoutOnTerminal&) = delete;
  StdoutOnTerminal& operator=(const StdoutOnTerminal&) = delete;

 private:
  int saved_ = -1, master_ = -1, slave_ = -1;
};

}  // namespace quorvane::testing
